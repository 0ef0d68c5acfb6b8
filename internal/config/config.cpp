/*
 * Turns environment variables into a checked Config, and reads and writes the KEY=VALUE file that
 * can feed that environment. Load takes text through small helpers that put defaults in place of
 * missing or malformed values, splits PLATFORM_URL into its parts, and hands the filled record to
 * validate, whose first failure becomes the result. LoadEnvFile passes its values on only through
 * the process environment, so it has to run before Load. The data folder is worked out during
 * static initialisation, and the default paths are built from it. Expected failures come back as
 * error results with the variable or path in the text.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace config {
namespace {

// A variable set to an empty string counts as unset, so a line like "HOST=" in the env file yields
// the default.
std::string envOr(const char* key, const std::string& fallback) {
  const char* v = std::getenv(key);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string trimSpace(std::string_view s) {
  // The unsigned char parameter matters: isspace is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A whole decimal number with one optional sign; the failure is the reason
// ("invalid syntax" or "value out of range").
std::expected<int64_t, std::string> parseInt(std::string_view s) {
  // Takes off one sign at most. "+-5" leaves "-5", whose '-' is no digit, so it is refused; s
  // itself keeps its '-' for from_chars.
  const std::string_view digits = !s.empty() && (s.front() == '+' || s.front() == '-') ? s.substr(1) : s;
  // Also refuses empty text and a lone sign, which makes the s.front() below valid.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected("invalid syntax");
  }
  // from_chars takes a leading '-' but not a '+'.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Well-formed but too large for int64_t, such as twenty nines.
  if (ec == std::errc::result_out_of_range) return std::unexpected("value out of range");
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected("invalid syntax");
  return v;
}

// Unset, empty, malformed and overflowing text all give the fallback: PORT=" 8080" has a space and
// yields 1903. A number that parses is kept even when out of range, so PORT=0 reaches validate and
// is reported there.
int64_t envInt(const char* key, int64_t fallback) {
  const char* v = std::getenv(key);
  if (v == nullptr) return fallback;
  return parseInt(v).value_or(fallback);
}

// The port text of a URL's authority exactly as written ("" when none). The
// URL parser stops the port at its first non-digit and takes the rest as a
// path, so "h:abc" would otherwise read as a host with no port.
std::string_view rawPort(std::string_view raw) {
  const size_t start = raw.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view authority = raw.substr(start + 2);
  // Cut here first, so that an '@' or ':' in the path or query is not taken for part of the
  // authority. With none of these characters, npos keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user info, whose own colon would otherwise look like the start of the port: "u:p@h:80"
  // becomes "h:80".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t host_end = 0;
  // The colons inside an IPv6 literal are not port separators. For "[::1]:7000" the ']' is at 4,
  // host_end becomes 5 and ":7000" remains.
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return {};
    ++host_end;
  } else {
    // min turns npos into the full length, which remove_prefix below can take.
    host_end = std::min(authority.find(':'), authority.size());
  }
  authority.remove_prefix(host_end);
  return authority.starts_with(':') ? authority.substr(1) : std::string_view{};
}

// Ignores case but not surrounding spaces; other words, "on" included, read as false.
bool envBool(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr) return false;
  const std::string s = lower(v);
  return s == "true" || s == "1" || s == "yes";
}

std::vector<std::string> envList(const char* key) {
  std::vector<std::string> items;
  const std::string v = envOr(key, "");
  size_t start = 0;
  // The <= admits one last, empty item after a trailing comma. For "a," start goes 0, 2, 3: the
  // item at 2 is empty and dropped, and 3 ends the loop.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::string item = trimSpace(std::string_view(v).substr(start, comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items;
}

struct PlatformURL {
  std::string host;
  int64_t port = 8443;
  bool tls = false;
  std::string path;
};

base::Result<PlatformURL> parsePlatformURL(const std::string& raw) {
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) {
    return base::FailWrap("invalid URL", base::Error(fmt::format("parse {}: {}", base::Quote(raw), parsed.error().message())));
  }
  const auto& u = *parsed;
  PlatformURL out;
  const std::string scheme = lower(std::string(u.scheme()));
  if (scheme == "ws" || scheme == "http" || scheme == "grpc") {
    out.tls = false;
  } else if (scheme == "wss" || scheme == "https" || scheme == "grpcs") {
    out.tls = true;
  } else {
    return base::Failf("unsupported scheme {} (want http/https, ws/wss, or grpc/grpcs)", base::Quote(scheme));
  }
  std::string host(u.encoded_host().data(), u.encoded_host().size());
  // Stores an IPv6 host without its brackets: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::Fail("missing host");
  out.host = host;
  if (const std::string port(rawPort(raw)); !port.empty()) {
    auto v = parseInt(port);
    if (!v) return base::FailWrap(fmt::format("invalid port {}", base::Quote(port)), base::Error(v.error()));
    out.port = *v;
  }
  // With trailing slashes gone, "/" and "///" become empty, which lets Load fall back to its
  // default path; "/edge/v2/" becomes "/edge/v2".
  std::string path(u.encoded_path().data(), u.encoded_path().size());
  while (!path.empty() && path.back() == '/') path.pop_back();
  out.path = path;
  return out;
}

std::string generateClientID() {
  // Zeroed, and gethostname gets one byte less, so the name ends in a null byte even if it was cut
  // short.
  char name[256] = {0};
  std::string host;
  if (gethostname(name, sizeof(name) - 1) == 0) host = name;
  if (host.empty()) host = "trellan";
  // The process id tells instances on one host apart, but it also means the generated ID can
  // change with each start; ACTOR_CLIENT_ID gives a stable one.
  return fmt::format("trellan-{}-{}", host, static_cast<long>(getpid()));
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The order of the checks decides which error is reported when several values are bad. Offline
// buffer, edge app and backoff numbers are not checked, so a negative one reaches its consumer.
base::Status validate(const Config& c) {
  if (c.Port < 1 || c.Port > 65535) return base::Failf("PORT must be between 1 and 65535, got {}", c.Port);
  if (c.Lua.MaxExecutionMS < 1 || c.Lua.MaxExecutionMS > 60000) {
    return base::Fail("LUA_MAX_EXECUTION_MS must be between 1 and 60000");
  }
  if (c.Lua.MaxMemoryMB < 1 || c.Lua.MaxMemoryMB > 1024) return base::Fail("LUA_MAX_MEMORY_MB must be between 1 and 1024");
  if (c.Lua.PoolSize < 1 || c.Lua.PoolSize > 100) return base::Fail("LUA_ENGINE_POOL_SIZE must be between 1 and 100");
  if (c.Edge.Host.empty()) return base::Fail("PLATFORM_URL must include a host");
  if (c.Edge.Port < 1 || c.Edge.Port > 65535) {
    return base::Failf("PLATFORM_URL port must be between 1 and 65535, got {}", c.Edge.Port);
  }
  // Counts the paths that are set, each bool adding 0 or 1. None means no mTLS; one or two is an
  // incomplete setup. TenantCACertPath does not count.
  const int set = !c.TLS.CACertPath.empty() + !c.TLS.ClientCertPath.empty() + !c.TLS.ClientKeyPath.empty();
  if (set == 1 || set == 2) return base::Fail("mTLS requires all three: TLS_CA_CERT, TLS_CLIENT_CERT, TLS_CLIENT_KEY");
  if (set == 3) {
    const std::pair<const char*, const std::string*> files[] = {
        {"TLS_CA_CERT", &c.TLS.CACertPath},
        {"TLS_CLIENT_CERT", &c.TLS.ClientCertPath},
        {"TLS_CLIENT_KEY", &c.TLS.ClientKeyPath},
    };
    for (const auto& [key, path] : files) {
      if (!fileExists(*path)) return base::Failf("{}: file not found: {}", key, *path);
    }
  }
  return {};
}

// The lowercase first letter lets the system's text follow a colon, as in "open x: no such file or
// directory".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Creates dir and its parents with the given mode.
base::Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading '/'. For "/a/b" the prefixes are "/a" and
    // "/a/b"; the last search gives npos, which takes the whole path and ends the loop.
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    // An existing folder is fine and keeps its mode. A plain file in the middle of the path also
    // gives EEXIST, but then the next level down fails.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Failf("mkdir {}: {}", prefix, errnoText(errno));
    }
  }
  return {};
}

std::string computeDataDir() {
  const char* base = std::getenv("PROGRAMDATA");
  const std::string inner = JoinPath("Tarnwick", "AmblenTrellan");
  // Linux has no PROGRAMDATA; its program-data folder is /var/lib. A
  // relative folder would move with the working folder.
  return JoinPath(base != nullptr && *base != '\0' ? base : "/var/lib", inner);
}

// Fixed before main runs, so nothing read later (the env file) can move it.
const std::string kDataDir = computeDataDir();

}  // namespace

// An empty dir adds no slash, so the name stays relative; a trailing slash in dir is not doubled.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The reference stays valid until static destruction. Do not call this from static initialisers in
// other source files: their order relative to kDataDir is not fixed.
const std::string& DataDir() { return kDataDir; }
std::string DefaultCertDir() { return JoinPath(DataDir(), "certs"); }
std::string DefaultOutboxPath() { return JoinPath(DataDir(), "controller-outbox.sqlite3"); }
std::string DefaultStatePath() { return JoinPath(DataDir(), "edge-app-state.sqlite3"); }
std::string DefaultAppConfigPath() { return JoinPath(DataDir(), "edge-app-config.json"); }

// Looks at the environment on each call, so a CONFIG_PATH set while running takes effect, unlike a
// late PROGRAMDATA.
std::string EnvFilePath() { return envOr("CONFIG_PATH", JoinPath(DataDir(), "controller.env")); }

base::Result<Config> Load() {
  Config c;
  // Parsed before the rest, so a bad URL is reported ahead of any range error.
  auto platform = parsePlatformURL(envOr("PLATFORM_URL", "grpc://127.0.0.1:8443"));
  if (!platform) return base::FailWrap("PLATFORM_URL", platform.error());

  c.Host = envOr("HOST", "0.0.0.0");
  c.Port = envInt("PORT", 1903);
  c.LogLevel = lower(envOr("LOG_LEVEL", "info"));

  c.Edge.Host = platform->host;
  c.Edge.Port = platform->port;
  c.Edge.TLS = platform->tls;
  c.Edge.ClientID = envOr("ACTOR_CLIENT_ID", generateClientID());
  // EDGE_WS_PATH wins over the path in the URL, and that over the built-in one.
  c.Edge.WSPath = envOr("EDGE_WS_PATH", platform->path.empty() ? "/edge/v1" : platform->path);
  c.Edge.BackoffMax = std::chrono::seconds(envInt("EDGE_BACKOFF_MAX_SECONDS", 30));

  c.Lua.MaxExecutionMS = envInt("LUA_MAX_EXECUTION_MS", 50);
  c.Lua.MaxMemoryMB = envInt("LUA_MAX_MEMORY_MB", 50);
  c.Lua.PoolSize = envInt("LUA_ENGINE_POOL_SIZE", 10);

  auto& ob = c.OfflineBuffer;
  ob.Enabled = envBool("OFFLINE_BUFFER_ENABLED");
  ob.Path = envOr("OFFLINE_BUFFER_PATH", DefaultOutboxPath());
  ob.MaxMessages = envInt("OFFLINE_BUFFER_MAX_MESSAGES", 10000);
  ob.DefaultTTLSec = envInt("OFFLINE_BUFFER_DEFAULT_TTL_SECONDS", 86400);
  ob.RetryBaseMS = envInt("OFFLINE_BUFFER_RETRY_BASE_MS", 1000);
  ob.RetryMaxMS = envInt("OFFLINE_BUFFER_RETRY_MAX_MS", 60000);
  ob.MaxAttempts = envInt("OFFLINE_BUFFER_MAX_ATTEMPTS", 20);
  ob.FlushBatchSize = envInt("OFFLINE_BUFFER_FLUSH_BATCH_SIZE", 10);
  ob.CleanupIntervalSec = envInt("OFFLINE_BUFFER_CLEANUP_INTERVAL_SECONDS", 600);
  ob.CleanupMaxEntries = envInt("OFFLINE_BUFFER_CLEANUP_MAX_ENTRIES", 10000);
  ob.CleanupMaxAgeSec = envInt("OFFLINE_BUFFER_CLEANUP_MAX_AGE_SECONDS", 86400);

  c.TLS.CACertPath = envOr("TLS_CA_CERT", "");
  c.TLS.ClientCertPath = envOr("TLS_CLIENT_CERT", "");
  c.TLS.ClientKeyPath = envOr("TLS_CLIENT_KEY", "");
  c.TLS.TenantCACertPath = envOr("TLS_TENANT_CA_CERT", "");

  c.EdgeApp.Workers = envInt("EDGE_APP_WORKERS", 0);
  c.EdgeApp.PollMS = envInt("EDGE_APP_POLL_MS", 0);
  c.EdgeApp.StatePath = envOr("EDGE_APP_STATE_PATH", DefaultStatePath());
  c.EdgeApp.ConfigPath = envOr("EDGE_APP_CONFIG_PATH", DefaultAppConfigPath());

  // Trimmed, unlike HOST, so a value of only spaces ends up empty.
  c.Discovery.PreferredIP = trimSpace(envOr("TRELLAN_PREFERRED_IP", ""));
  c.Discovery.MDNSEnabled = envBool("TRELLAN_MDNS_ENABLED");
  c.Discovery.Name = trimSpace(envOr("TRELLAN_DISCOVERY_NAME", ""));
  c.Discovery.Interfaces = envList("TRELLAN_MDNS_INTERFACES");

  c.SkeldBaseURL = envOr("SKELD_BASE_URL", "");

  // Passed on without a prefix, since validate's texts already name the variable.
  if (auto ok = validate(c); !ok) return std::unexpected(ok.error());
  return c;
}

// Each line is applied as soon as it is read, so a failure further down does not undo the earlier
// ones.
base::Status LoadEnvFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Failf("open {}: {}", path, errnoText(errno));
  constexpr size_t kMaxLine = 65536;
  std::string line;
  base::Status result;
  int c;
  bool more = true;
  while (more) {
    line.clear();
    for (;;) {
      c = std::fgetc(f);
      if (c == EOF) {
        // Ends the outer loop only after this pass, so a last line without a newline is still
        // handled.
        more = false;
        break;
      }
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
      if (line.size() >= kMaxLine) break;
    }
    // The limit counts the newline: 65535 bytes plus '\n' pass, 65536 bytes without one fail.
    // Leaving by break, not return, lets fclose run.
    if (line.size() >= kMaxLine && line.back() != '\n') {
      result = base::Failf("read {}: line too long", path);
      break;
    }
    // fgetc returns EOF for both the end and a read error. Checking before the text is used keeps
    // a half-read line out of the environment.
    if (std::ferror(f)) {
      result = base::Failf("read {}: {}", path, errnoText(errno));
      break;
    }
    // Also removes the '\r' of files with Windows line ends.
    const std::string text = trimSpace(line);
    if (text.empty() || text.front() == '#') continue;
    // Splits at the first '=', so "D=x=y" sets D to "x=y". Quotes are kept as part of the value.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimSpace(std::string_view(text).substr(0, eq));
    const std::string value = trimSpace(std::string_view(text).substr(eq + 1));
    if (key.empty()) continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  std::fclose(f);
  return result;
}

base::Result<std::string> WriteEnvFile(const std::string& path_in, const std::map<std::string, std::string>& values) {
  const std::string path = path_in.empty() ? EnvFilePath() : path_in;
  const size_t slash = path.rfind('/');
  // Without a slash the file goes into the working folder, and a slash at 0 means the root;
  // neither needs creating.
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = makeDirs(path.substr(0, slash), 0700); !ok) return base::FailWrap("create config directory", ok.error());
  }
  std::string text;
  for (const auto& [key, value] : values) {  // std::map keeps byte order
    if (value.empty()) continue;
    text += key + "=" + value + "\n";
  }
  // Passing 0600 at creation leaves no moment in which a new file is readable by others.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailWrap("write env file", base::Error(fmt::format("open {}: {}", path, errnoText(errno))));
  size_t done = 0;
  // write may take fewer bytes than asked: if 4 of 10 are taken, the next round sends 6 from
  // offset 4. Empty text skips the loop and leaves an empty file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal came before any byte was written, so the same write is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::FailWrap("write env file", base::Error(fmt::format("write {}: {}", path, errnoText(err))));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not claimed before this.
  if (::close(fd) != 0) {
    return base::FailWrap("write env file", base::Error(fmt::format("close {}: {}", path, errnoText(errno))));
  }
  return path;
}

}  // namespace config
