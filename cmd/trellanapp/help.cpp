/*
 * Prints the program's help page, which is a single format string with the version filled in. The
 * commands, flags, variables and defaults in it are plain text and are not derived from the code
 * that handles them. A change to an option or a default therefore has to be repeated here by hand,
 * or the page will tell users something else than the program does.
 */
#include "cmd/trellanapp/help.h"

#include <fmt/format.h>

#include "cmd/trellanapp/version.h"

namespace trellanapp {

namespace {

// This is an fmt format string, and the one pair of braces in the first line takes the version. A
// literal brace added to the text must be doubled, so a JSON example would start with "{{" and end
// with "}}". The raw string ends at the first closing parenthesis followed directly by a double
// quote, so that pair must not occur in the text. Spaces and line breaks are printed as they
// stand, which is why the text starts right after the opening parenthesis, without a blank line,
// and ends with a newline.
constexpr const char* kHelp = R"(amblen-trellan {} — Edge trellan for Lua scripting

USAGE:
  amblen-trellan [FLAGS]
  amblen-trellan [COMMAND]

COMMANDS:
  version                               Print version and exit
  help                                  Print this help message
  licenses [summary|full|json]          Show license information
  configure [--path X] [--cert-dir Y] <BUNDLE_OR_FILE>
                                        Decode a connect bundle, redeem its claim token
                                        against the platform and store the mTLS material
                                        and the env file. The argument is either the raw
                                        base64 bundle or a path to a file holding it (raw,
                                        or JSON with a "bundle" field, as downloaded).
                                        Flags may stand before or after the bundle argument.
                                        With --path, start the service with the same path
                                        through --config or CONFIG_PATH. Bundles are
                                        single-use; a network call to the platform is made.
  install                               Install the system service (systemd)
  uninstall                             Remove the system service (systemd)
  start                                 Start the system service (systemd)
  stop                                  Stop the system service (systemd)

FLAGS:
  --version, -v                         Print version and exit
  --help                                Print help and exit
  --licenses <FMT>                      Show license information (summary|full|json)
  --config <PATH>                       Path to env file (default: CONFIG_PATH env or platform default)

ENVIRONMENT VARIABLES:
  PLATFORM_URL            Platform URL (default: grpc://127.0.0.1:8443, no TLS)
  EDGE_WS_PATH            WebSocket path on the platform (default: /edge/v1)
  ACTOR_CLIENT_ID         Client id (default: trellan-<host>-<pid>)
  PORT                    Local HTTP port (default: 1903)
  HOST                    Local HTTP listen address (default: 0.0.0.0)
  LOG_LEVEL               debug, info, warn or error (default: info)
  LUA_MAX_EXECUTION_MS    Wall-time budget of one script run (default: 50)
  LUA_MAX_MEMORY_MB       Memory budget of one script run (default: 50)
  LUA_ENGINE_POOL_SIZE    Script engines (default: 10)
  EDGE_APP_STATE_PATH     SQLite path of the trellan.state.* functions (default: edge-app-state.sqlite3 in the data folder)
  EDGE_APP_CONFIG_PATH    Edge-app configuration store (default: edge-app-config.json in the data folder)
  EDGE_APP_WORKERS        Edge-app workers (default: as many as the middleware workers)
  EDGE_APP_POLL_MS        Edge-app poll interval (default: 1000)
  OFFLINE_BUFFER_ENABLED  Buffer cloud-bound messages while the link is down (default: false)
  TLS_CA_CERT             CA certificate of the platform (PEM)
  TLS_CLIENT_CERT         Client certificate (PEM)
  TLS_CLIENT_KEY          Client private key (PEM)
  TLS_TENANT_CA_CERT      Tenant CA certificate (PEM)
  SKELD_BASE_URL          SkeldApp URL for large file transfers
  SENTRY_DSN              DSN of failure reports
  DISABLE_SENTRY          Set to true or 1 to disable Sentry reporting

The file I/O allow-list (formerly ALLOWED_IO_PATHS) is managed by the platform
through the TrellanPolicy in "config.update" and stored in EDGE_APP_CONFIG_PATH.
Whether any edge app runs depends only on what the platform pushes.
)";

}  // namespace

// The caller picks the stream, so the same page can serve a help request on stdout or an error on
// stderr. The stream stays open and is not flushed here.
void PrintHelp(std::FILE* out) { fmt::print(out, kHelp, kVersion); }

}  // namespace trellanapp
