/*
 * Tests the settings code from outside, by setting real environment variables and real files and
 * then looking at the returned record, the error text or the file on disk. All tests share one
 * process environment, so the fixture clears the known variables before each test and gives it a
 * temporary folder of its own. Tests that run Load several times have to undo what the previous
 * round set. Error texts are compared word for word where this code writes them, and by their
 * beginning where a library or the system adds to them.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace config {
namespace {

namespace fs = std::filesystem;

// Covers the variables Load and EnvFilePath read, so that neither the developer's shell nor an
// earlier test can change a result. A new setting has to be added here too. PROGRAMDATA is absent
// because unsetting it now would not move the data folder.
const char* const kKeys[] = {
    "PLATFORM_URL", "EDGE_WS_PATH", "HOST", "PORT", "LOG_LEVEL", "ACTOR_CLIENT_ID", "EDGE_BACKOFF_MAX_SECONDS",
    "LUA_MAX_EXECUTION_MS", "LUA_MAX_MEMORY_MB", "LUA_ENGINE_POOL_SIZE", "OFFLINE_BUFFER_ENABLED",
    "OFFLINE_BUFFER_PATH", "OFFLINE_BUFFER_MAX_MESSAGES", "OFFLINE_BUFFER_DEFAULT_TTL_SECONDS",
    "OFFLINE_BUFFER_RETRY_BASE_MS", "OFFLINE_BUFFER_RETRY_MAX_MS", "OFFLINE_BUFFER_MAX_ATTEMPTS",
    "OFFLINE_BUFFER_FLUSH_BATCH_SIZE", "OFFLINE_BUFFER_CLEANUP_INTERVAL_SECONDS", "OFFLINE_BUFFER_CLEANUP_MAX_ENTRIES",
    "OFFLINE_BUFFER_CLEANUP_MAX_AGE_SECONDS", "TLS_CA_CERT", "TLS_CLIENT_CERT", "TLS_CLIENT_KEY", "TLS_TENANT_CA_CERT",
    "EDGE_APP_WORKERS", "EDGE_APP_POLL_MS", "EDGE_APP_STATE_PATH", "EDGE_APP_CONFIG_PATH", "TRELLAN_PREFERRED_IP",
    "TRELLAN_MDNS_ENABLED", "TRELLAN_DISCOVERY_NAME", "TRELLAN_MDNS_INTERFACES", "SKELD_BASE_URL", "CONFIG_PATH",
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing happens before a test, not after, so values set by the previous test are still
    // present until here. Names outside the list, such as A or FIRST, are not cleared; tests using
    // them have to set or unset them.
    for (const char* k : kKeys) ::unsetenv(k);
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("config_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted run whose process id has been reused may have left this folder behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of its statement, so the content is flushed
  // before the path is returned.
  std::string file(const std::string& name, const std::string& content) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Binary mode, so the comparison sees the bytes exactly as written.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Host, "0.0.0.0");
  EXPECT_EQ(c->Port, 1903);
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->Edge.Host, "127.0.0.1");
  EXPECT_EQ(c->Edge.Port, 8443);
  EXPECT_FALSE(c->Edge.TLS);
  EXPECT_EQ(c->Edge.WSPath, "/edge/v1");
  EXPECT_EQ(c->Edge.BackoffMax, std::chrono::seconds(30));
  // The host name differs between machines, so only the fixed start and the process id at the end
  // are checked. rfind with position 0 looks at the start alone.
  EXPECT_EQ(c->Edge.ClientID.rfind("trellan-", 0), 0u);
  EXPECT_TRUE(c->Edge.ClientID.ends_with("-" + std::to_string(::getpid())));
  EXPECT_EQ(c->Lua.MaxExecutionMS, 50);
  EXPECT_EQ(c->Lua.MaxMemoryMB, 50);
  EXPECT_EQ(c->Lua.PoolSize, 10);
  const auto& ob = c->OfflineBuffer;
  EXPECT_FALSE(ob.Enabled);
  EXPECT_EQ(ob.Path, DefaultOutboxPath());
  EXPECT_EQ(ob.MaxMessages, 10000);
  EXPECT_EQ(ob.DefaultTTLSec, 86400);
  EXPECT_EQ(ob.RetryBaseMS, 1000);
  EXPECT_EQ(ob.RetryMaxMS, 60000);
  EXPECT_EQ(ob.MaxAttempts, 20);
  EXPECT_EQ(ob.FlushBatchSize, 10);
  EXPECT_EQ(ob.CleanupIntervalSec, 600);
  EXPECT_EQ(ob.CleanupMaxEntries, 10000);
  EXPECT_EQ(ob.CleanupMaxAgeSec, 86400);
  EXPECT_EQ(c->EdgeApp.Workers, 0);
  EXPECT_EQ(c->EdgeApp.PollMS, 0);
  EXPECT_EQ(c->EdgeApp.StatePath, DefaultStatePath());
  EXPECT_EQ(c->EdgeApp.ConfigPath, DefaultAppConfigPath());
  EXPECT_FALSE(c->TLS.Enabled());
  EXPECT_TRUE(c->Discovery.Interfaces.empty());
  // Only the tail is fixed; the front depends on PROGRAMDATA at program start.
  EXPECT_TRUE(DefaultOutboxPath().ends_with("Tarnwick/AmblenTrellan/controller-outbox.sqlite3"));
  EXPECT_EQ(EnvFilePath(), JoinPath(DataDir(), "controller.env"));
}

TEST_F(ConfigTest, PlatformURLForms) {
  struct Case {
    const char* url;
    const char* ws_path;  // EDGE_WS_PATH, or nullptr
    const char* host;
    int64_t port;
    bool tls;
    const char* want_path;
  };
  // The cases cover the default port for a secure scheme, a trailing slash, EDGE_WS_PATH winning
  // over the URL, an upper-case scheme, IPv6 brackets and a path of nothing but slashes, which
  // counts as no path.
  const Case cases[] = {
      {"https://10.0.0.5", nullptr, "10.0.0.5", 8443, true, "/edge/v1"},
      {"wss://example.test:9000/edge/v2/", nullptr, "example.test", 9000, true, "/edge/v2"},
      {"wss://example.test:9000/edge/v2/", "/custom", "example.test", 9000, true, "/custom"},
      {"WS://[::1]:7000", nullptr, "::1", 7000, false, "/edge/v1"},
      {"grpcs://h", nullptr, "h", 8443, true, "/edge/v1"},
      {"http://h:80///", nullptr, "h", 80, false, "/edge/v1"},
  };
  for (const auto& tc : cases) {
    ::setenv("PLATFORM_URL", tc.url, 1);
    // Without the unset, "/custom" from the third case would leak into the ones after it.
    if (tc.ws_path) ::setenv("EDGE_WS_PATH", tc.ws_path, 1); else ::unsetenv("EDGE_WS_PATH");
    auto c = Load();
    ASSERT_TRUE(c) << tc.url << ": " << c.error().Text();
    EXPECT_EQ(c->Edge.Host, tc.host) << tc.url;
    EXPECT_EQ(c->Edge.Port, tc.port) << tc.url;
    EXPECT_EQ(c->Edge.TLS, tc.tls) << tc.url;
    EXPECT_EQ(c->Edge.WSPath, tc.want_path) << tc.url;
  }
}

TEST_F(ConfigTest, ValidationFailures) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string want;  // exact error text, or prefix when ending in '*'
  };
  // These two must exist: validate looks at the CA, the certificate and then the key, so the last
  // case reaches the missing key only if the first two are found.
  const std::string ca = file("ca.pem", "x"), crt = file("c.crt", "x");
  const std::string missing_key = (dir_ / "nope.key").string();
  // Texts starting "PLATFORM_URL: " come from parsing the URL. Port 70000 parses and is refused
  // later by validate, so its text has no colon after the name. Twenty nines overflow int64_t and
  // fail while parsing.
  const Case cases[] = {
      {{{"PLATFORM_URL", "ftp://x"}}, R"(PLATFORM_URL: unsupported scheme "ftp" (want http/https, ws/wss, or grpc/grpcs))"},
      {{{"PLATFORM_URL", "127.0.0.1:8443"}}, "PLATFORM_URL: invalid URL: *"},
      {{{"PLATFORM_URL", "ws:///path"}}, "PLATFORM_URL: missing host"},
      {{{"PLATFORM_URL", "ws://h:99999999999999999999"}}, R"(PLATFORM_URL: invalid port "99999999999999999999": *)"},
      {{{"PLATFORM_URL", "ws://h:70000"}}, "PLATFORM_URL port must be between 1 and 65535, got 70000"},
      {{{"PLATFORM_URL", "https://h:abc"}}, R"(PLATFORM_URL: invalid port "abc": invalid syntax)"},
      {{{"PLATFORM_URL", "https://h:12a/edge"}}, R"(PLATFORM_URL: invalid port "12a": invalid syntax)"},
      {{{"PLATFORM_URL", "https://[::1]:+-5"}}, R"(PLATFORM_URL: invalid port "+-5": invalid syntax)"},
      {{{"PORT", "0"}}, "PORT must be between 1 and 65535, got 0"},
      {{{"PORT", "-5"}}, "PORT must be between 1 and 65535, got -5"},
      {{{"LUA_MAX_EXECUTION_MS", "60001"}}, "LUA_MAX_EXECUTION_MS must be between 1 and 60000"},
      {{{"LUA_MAX_MEMORY_MB", "0"}}, "LUA_MAX_MEMORY_MB must be between 1 and 1024"},
      {{{"LUA_ENGINE_POOL_SIZE", "101"}}, "LUA_ENGINE_POOL_SIZE must be between 1 and 100"},
      {{{"PORT", "0"}, {"LUA_ENGINE_POOL_SIZE", "101"}}, "PORT must be between 1 and 65535, got 0"},  // first wins
      {{{"TLS_CA_CERT", ca}}, "mTLS requires all three: TLS_CA_CERT, TLS_CLIENT_CERT, TLS_CLIENT_KEY"},
      {{{"TLS_CA_CERT", ca}, {"TLS_CLIENT_KEY", missing_key}}, "mTLS requires all three: TLS_CA_CERT, TLS_CLIENT_CERT, TLS_CLIENT_KEY"},
      {{{"TLS_CA_CERT", ca}, {"TLS_CLIENT_CERT", crt}, {"TLS_CLIENT_KEY", missing_key}},
       "TLS_CLIENT_KEY: file not found: " + missing_key},
  };
  for (const auto& tc : cases) {
    // Each round starts clean; otherwise PORT=0 from an earlier case would hide the later errors,
    // as the first failure wins.
    for (const char* k : kKeys) ::unsetenv(k);
    for (const auto& [k, v] : tc.env) ::setenv(k, v.c_str(), 1);
    auto c = Load();
    // Has to be an ASSERT: error() below may be called only on a failed result.
    ASSERT_FALSE(c) << tc.want;
    if (tc.want.ends_with("*")) {
      // size() - 1 leaves out the '*', so both sides are cut to the same length. An error text
      // that is too short simply compares unequal.
      EXPECT_EQ(c.error().Text().substr(0, tc.want.size() - 1), tc.want.substr(0, tc.want.size() - 1)) << c.error().Text();
    } else {
      EXPECT_EQ(c.error().Text(), tc.want);
    }
  }
}

TEST_F(ConfigTest, ReadingRules) {
  ::setenv("PORT", " 8080", 1);                // not a whole number: default
  ::setenv("LUA_ENGINE_POOL_SIZE", "many", 1);  // default
  ::setenv("LUA_MAX_MEMORY_MB", "+64", 1);      // sign allowed
  ::setenv("LUA_MAX_EXECUTION_MS", "+-5", 1);   // one sign only: default
  ::setenv("EDGE_APP_WORKERS", "--2", 1);       // default
  ::setenv("OFFLINE_BUFFER_ENABLED", "YES", 1);
  ::setenv("TRELLAN_MDNS_ENABLED", "on", 1);
  ::setenv("LOG_LEVEL", "DEBUG", 1);
  ::setenv("HOST", " 127.0.0.1 ", 1);  // text is taken as it is
  ::setenv("TRELLAN_DISCOVERY_NAME", "  box  ", 1);
  ::setenv("TRELLAN_MDNS_INTERFACES", " eth0, ,wlan0 ,", 1);
  ::setenv("OFFLINE_BUFFER_MAX_MESSAGES", "-3", 1);  // left to the consumer
  ::setenv("ACTOR_CLIENT_ID", "me", 1);
  // One Load serves all the rules, because each variable fills its own field and none of the
  // values fails validation.
  auto c = Load();
  ASSERT_TRUE(c) << c.error().Text();
  // The leading space makes the text malformed, so the default comes back instead of 8080 or an
  // error.
  EXPECT_EQ(c->Port, 1903);
  EXPECT_EQ(c->Lua.PoolSize, 10);
  EXPECT_EQ(c->Lua.MaxMemoryMB, 64);
  EXPECT_EQ(c->Lua.MaxExecutionMS, 50);
  EXPECT_EQ(c->EdgeApp.Workers, 0);
  EXPECT_TRUE(c->OfflineBuffer.Enabled);
  // Only "true", "1" and "yes" switch a flag on, so "on" reads as false.
  EXPECT_FALSE(c->Discovery.MDNSEnabled);
  EXPECT_EQ(c->LogLevel, "debug");
  EXPECT_EQ(c->Host, " 127.0.0.1 ");
  EXPECT_EQ(c->Discovery.Name, "box");
  // Items are trimmed; the blank one between the commas and the empty one at the end are dropped.
  EXPECT_EQ(c->Discovery.Interfaces, (std::vector<std::string>{"eth0", "wlan0"}));
  // A parsed number survives even when negative, since validate sets no range for this field.
  EXPECT_EQ(c->OfflineBuffer.MaxMessages, -3);
  EXPECT_EQ(c->Edge.ClientID, "me");
}

// The files hold just "x": Load checks that they exist and does not look at their content.
TEST_F(ConfigTest, TLSFilesPresentEnablesTLS) {
  ::setenv("TLS_CA_CERT", file("ca.pem", "x").c_str(), 1);
  ::setenv("TLS_CLIENT_CERT", file("c.crt", "x").c_str(), 1);
  ::setenv("TLS_CLIENT_KEY", file("c.key", "x").c_str(), 1);
  auto c = Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->TLS.Enabled());
}

TEST_F(ConfigTest, LoadEnvFileMergesLines) {
  ::setenv("B", "keep", 1);
  ::setenv("A", "old", 1);
  ::unsetenv("C");
  // In order: spaces and '\r' around a value, a comment, a line without '=', a second '=' inside a
  // value, an empty value, an empty key and quotes.
  const auto path = file("controller.env", "A = 1\r\n#B=2\nC\n  D=x=y  \nE=\n=novalue\nQ=\"quoted\"\n");
  ASSERT_TRUE(LoadEnvFile(path));
  EXPECT_STREQ(std::getenv("A"), "1");
  // The line for B is commented out, so the earlier value stays.
  EXPECT_STREQ(std::getenv("B"), "keep");
  EXPECT_EQ(std::getenv("C"), nullptr);
  EXPECT_STREQ(std::getenv("D"), "x=y");
  // An empty value sets the variable to an empty string rather than removing it, hence the null
  // check first.
  ASSERT_NE(std::getenv("E"), nullptr);
  EXPECT_STREQ(std::getenv("E"), "");
  EXPECT_STREQ(std::getenv("Q"), "\"quoted\"");
}

TEST_F(ConfigTest, LoadEnvFileErrors) {
  auto missing = LoadEnvFile((dir_ / "absent.env").string());
  ASSERT_FALSE(missing);
  // The lower-case "no" also proves that errnoText changed the first letter of the system's
  // message.
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos) << missing.error().Text();

  // Lines before an overlong one stay applied.
  const auto path = file("long.env", "FIRST=1\nLONG=" + std::string(70000, 'x') + "\nAFTER=1\n");
  ::unsetenv("FIRST");
  ::unsetenv("AFTER");
  // LONG= with 70000 characters is beyond the 65536-byte limit.
  EXPECT_FALSE(LoadEnvFile(path));
  EXPECT_STREQ(std::getenv("FIRST"), "1");
  // Reading stops at the overlong line instead of skipping it, so AFTER is not reached.
  EXPECT_EQ(std::getenv("AFTER"), nullptr);
}

TEST_F(ConfigTest, WriteEnvFileSortsDropsEmptyAndIsPrivate) {
  // Neither "sub" nor "dir" exists yet, so the call has to create both levels.
  const std::string path = (dir_ / "sub" / "dir" / "controller.env").string();
  file("unused", "");
  auto written = WriteEnvFile(path, {{"B", "2"}, {"A", "1"}, {"C", ""}});
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(*written, path);
  // Given as B, A, C, written in key order, with the empty C left out.
  EXPECT_EQ(read(path), "A=1\nB=2\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves out the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  // Checks the upper folder, to show that created parents get the private mode as well, not just
  // the innermost one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Rewritten whole: old keys are gone.
  ASSERT_TRUE(WriteEnvFile(path, {{"Z", "9"}}));
  // The new text has 4 bytes and the old had 8; without truncation "B=2" would still follow.
  EXPECT_EQ(read(path), "Z=9\n");

  // An empty path means EnvFilePath().
  const std::string via_env = (dir_ / "by-config-path.env").string();
  ::setenv("CONFIG_PATH", via_env.c_str(), 1);
  // CONFIG_PATH was set just above and already counts, because EnvFilePath reads it at the time of
  // the call.
  auto defaulted = WriteEnvFile("", {{"K", "v"}});
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(*defaulted, via_env);
}

TEST_F(ConfigTest, WriteEnvFileReportsFolderFailure) {
  const std::string blocker = file("blocker", "not a folder");
  // A plain file stands where a folder is needed. mkdir on "blocker" reports that it exists, which
  // is passed over, and creating "blocker/x" then fails.
  auto r = WriteEnvFile(blocker + "/x/controller.env", {{"A", "1"}});
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest holds the temporary path and the system's wording.
  EXPECT_EQ(r.error().Text().rfind("create config directory: ", 0), 0u) << r.error().Text();
}

}  // namespace
}  // namespace config
