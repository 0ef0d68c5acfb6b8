// Black-box tests of the controller program's command line and foreground run.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::RunProcess;

class ControllerCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("controller_cli_");
    // A private data folder, so no env file of the machine is picked up.
    options_.env["PROGRAMDATA"] = dir_;
    // Every run serves HTTP: a port of its own, so tests can run side by side.
    port_ = std::to_string(testsupport::FreeTCPPort());
    options_.env["PORT"] = port_;
    options_.timeout = 20s;
  }
  void TearDown() override { fs::remove_all(dir_); }

  testsupport::ProcessResult run(const std::vector<std::string>& args) { return RunProcess(CONTROLLER_BIN, args, options_); }
  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  std::string port_;
  ProcessOptions options_;
};

TEST_F(ControllerCLI, VersionForms) {
  for (const auto& args : {std::vector<std::string>{"version"}, {"-v"}, {"--version"}, {"-version=true"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, "amblen-trellan 2.2.0\n") << args[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ControllerCLI, HelpForms) {
  for (const auto& args : {std::vector<std::string>{"help"}, {"-help"}, {"--help", "version"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("amblen-trellan 2.2.0 \xE2\x80\x94 Edge trellan for Lua scripting\n", 0), 0u) << r.out;
    for (const char* section : {"USAGE:", "COMMANDS:", "FLAGS:", "ENVIRONMENT VARIABLES:", "DISABLE_SENTRY"}) {
      EXPECT_NE(r.out.find(section), std::string::npos) << section;
    }
  }
}

TEST_F(ControllerCLI, LicenceReportForms) {
  auto summary = run({"licenses"});
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_EQ(summary.out.rfind("License Summary\n===============\n\nTotal dependencies: ", 0), 0u) << summary.out;
  EXPECT_NE(summary.out.find("\nApache-2.0:          "), std::string::npos) << summary.out;
  EXPECT_TRUE(summary.out.ends_with("Run with --licenses=full for detailed information.\n\n")) << summary.out;
  EXPECT_EQ(run({"licenses", "xml", "ignored"}).out, summary.out);
  EXPECT_EQ(run({"-licenses", "summary"}).out, summary.out);

  auto full = run({"--licenses=full"});
  EXPECT_EQ(full.exit_code, 0);
  const size_t unknown = full.out.find("\nUnknown\n=======\nLicense information not available.\n\nComponents:\n");
  ASSERT_NE(unknown, std::string::npos) << full.out;
  EXPECT_NE(full.out.find("  \u2022 lua (v0.0.0)\n", unknown), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("PROPRIETARY SOFTWARE NOTICE"), std::string::npos);
  EXPECT_NE(full.out.find("libssl3 ("), std::string::npos);

  auto json = run({"licenses", "json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out.rfind("{", 0), 0u);
  EXPECT_NE(json.out.find("\"specVersion\": \"1.6\""), std::string::npos);
}

TEST_F(ControllerCLI, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of controller:\n"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of controller:\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
      {{"frob"}, 2, "unknown command: frob\n"},
      {{"Version"}, 2, "unknown command: Version\n"},  // commands are case-sensitive
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ControllerCLI, ConfigurationErrorsExitOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::string ca = writeFile("ca.pem", "x"), crt = writeFile("client.crt", "x");
  const Case cases[] = {
      {{{"PORT", "0"}}, "configuration error: PORT must be between 1 and 65535, got 0\n"},
      {{{"PLATFORM_URL", "ftp://x"}},
       "configuration error: PLATFORM_URL: unsupported scheme \"ftp\" (want http/https, ws/wss, or grpc/grpcs)\n"},
      {{{"LUA_ENGINE_POOL_SIZE", "101"}}, "configuration error: LUA_ENGINE_POOL_SIZE must be between 1 and 100\n"},
      {{{"TLS_CA_CERT", ca}, {"TLS_CLIENT_CERT", crt}, {"TLS_CLIENT_KEY", dir_ + "/missing.key"}},
       "configuration error: TLS_CLIENT_KEY: file not found: " + dir_ + "/missing.key\n"},
  };
  for (const auto& c : cases) {
    auto opts = options_;
    for (const auto& [k, v] : c.env) opts.env[k] = v;
    auto r = RunProcess(CONTROLLER_BIN, {}, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ControllerCLI, EnvFileErrorsExitOne) {
  // A folder where the env file should be: it exists but cannot be read.
  fs::create_directories(dir_ + "/not-a-file.env");
  auto r = run({"-config", dir_ + "/not-a-file.env"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("error loading config file " + dir_ + "/not-a-file.env: ", 0), 0u) << r.err;

  // Values from the file override the process environment.
  const std::string env_file = writeFile("custom.env", "PORT=0\n");
  auto opts = options_;
  opts.env["PORT"] = "1904";
  auto r2 = RunProcess(CONTROLLER_BIN, {"--config=" + env_file}, opts);
  EXPECT_EQ(r2.exit_code, 1);
  EXPECT_EQ(r2.err, "configuration error: PORT must be between 1 and 65535, got 0\n");
}

// Starts the program, checks its start line, interrupts it.
void expectStartAndStop(const std::vector<std::string>& args, const ProcessOptions& opts, const std::string& want) {
  testsupport::RunningProcess p(CONTROLLER_BIN, args, opts);
  auto first = p.WaitForLine("\"msg\":\"starting amblen-trellan\"", 15s);
  ASSERT_TRUE(first.has_value()) << "no start line";
  EXPECT_EQ(first->rfind("{\"time\":\"", 0), 0u) << *first;
  EXPECT_NE(first->find("\"level\":\"INFO\",\"msg\":\"starting amblen-trellan\",\"version\":\"2.2.0\""), std::string::npos)
      << *first;
  EXPECT_NE(first->find(want), std::string::npos) << *first;
  p.Signal(SIGINT);
  auto r = p.Wait(15s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"msg\":\"shutting down\""), std::string::npos) << r.out;
}

TEST_F(ControllerCLI, ForegroundRunStopsOnInterrupt) {
  expectStartAndStop({}, options_,
                     R"("host":"0.0.0.0","port":)" + port_ + R"(,"platform_host":"127.0.0.1","platform_port":8443,)"
                     R"("platform_tls":false,"lua_workers":5})");
}

TEST_F(ControllerCLI, ConfigFlagEnvFileSetsPort) {
  const std::string port = std::to_string(testsupport::FreeTCPPort());
  const std::string env_file =
      writeFile("site/controller.env", "# site settings\nPORT = " + port + "\nLUA_ENGINE_POOL_SIZE=2\n");
  expectStartAndStop({"-config", env_file}, options_, R"("port":)" + port + ",");
}

TEST_F(ControllerCLI, DefaultEnvFileInDataFolderAndTerm) {
  writeFile("Tarnwick/AmblenTrellan/controller.env", "PLATFORM_URL=wss://127.0.0.2:9443/edge\n");
  testsupport::RunningProcess p(CONTROLLER_BIN, {}, options_);
  auto first = p.WaitForLine("\"msg\":\"starting amblen-trellan\"", 15s);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find(R"("platform_host":"127.0.0.2","platform_port":9443,"platform_tls":true)"), std::string::npos)
      << *first;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s).exit_code, 0);
}

}  // namespace
