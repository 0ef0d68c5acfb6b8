// Black-box tests of "controller configure" against the fake claim endpoint.
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/fakeclaim/bundle_text.h"
#include "tests/fakeclaim/fake_claim_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakeclaim::FakeClaimServer;

// Used below as the start of the expected stderr, since the flag descriptions may follow it.
const std::string kUsageLine = "usage: amblen-trellan configure [flags] <BASE64_BUNDLE_OR_FILE>\n";

// Each test has its own PROGRAMDATA, so the default env file and certificates land under data_
// inside a temporary folder. The controller runs as a separate process and reaches the in-process
// claim server through the URL and CA certificate in the bundle.
class ConfigureCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("configure_cli_");
    options_.env["PROGRAMDATA"] = dir_;  // the default env file and certificates land here
    options_.timeout = 30s;
    data_ = dir_ + "/Tarnwick/AmblenTrellan";
  }
  void TearDown() override { fs::remove_all(dir_); }

  testsupport::ProcessResult configure(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"configure"};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunProcess(CONTROLLER_BIN, all, options_);
  }
  // The bundle carries this server's port and CA, so it is of use only while that server object
  // lives. The server answers 400 unless claim_token equals its expected token. The mqtt_username
  // is the name shown in the "Provisioned gw-17" line.
  std::string bundleFor(const FakeClaimServer& server) {
    return fakeclaim::Base64(boost::json::serialize(boost::json::object{{"platform_url", "wss://platform.example:8443"},
                                                             {"claim_url", server.url()},
                                                             {"claim_token", "claim-token-1"},
                                                             {"server_ca_cert_pem", server.ca().cert_pem()},
                                                             {"mqtt_username", "gw-17"},
                                                             {"mqtt_client_id", "client-17"}}));
  }
  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // Binary mode keeps the text byte for byte, including a byte order mark and CR LF line ends.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_, data_;
  testsupport::ProcessOptions options_;
};

TEST_F(ConfigureCLI, BundleTextWithDefaults) {
  FakeClaimServer server;
  auto r = configure({bundleFor(server)});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Provisioned gw-17\n  env:   " + data_ + "/controller.env\n  certs: " + data_ + "/certs\n");
  EXPECT_NE(testsupport::ReadFile(data_ + "/controller.env").find("TLS_CLIENT_CERT=" + data_ + "/certs/client.crt\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(data_ + "/certs/client.key"));
}

TEST_F(ConfigureCLI, PathFolderBeforeOrAfterTheBundleFile) {
  // "name" is used for both the bundle file and the expected folder: "after" gives after.json and
  // the folder after.
  struct Case {
    std::string name;
    bool path_first;
    std::string path_arg;  // relative to dir_
  };
  // "after/" does not exist yet, so its trailing slash is what marks it as a folder; "before" is
  // created ahead of the run and goes without one.
  const Case cases[] = {{"after", false, "after/"}, {"before", true, "before"}};
  for (const auto& c : cases) {
    FakeClaimServer server;
    fs::create_directories(dir_ + "/before");  // an existing folder needs no trailing slash
    // The JSON is wrapped in a UTF-8 byte order mark, a space and a CR LF, all of which the
    // controller has to accept around the object.
    const std::string file =
        writeFile(c.name + ".json", "\xEF\xBB\xBF {\"bundle\": \"" + bundleFor(server) + "\"}\r\n");
    const std::string path = dir_ + "/" + c.path_arg;
    auto r = c.path_first ? configure({"--path", path, file}) : configure({file, "--path", path});
    EXPECT_EQ(r.err, "") << c.name;
    ASSERT_EQ(r.exit_code, 0) << c.name;
    // Built without the trailing slash of path_arg, so for "after/" the output must still show a
    // single slash before controller.env.
    const std::string folder = dir_ + "/" + c.name;
    EXPECT_EQ(r.out, "Provisioned gw-17\n  env:   " + folder + "/controller.env\n  certs: " + folder +
                         "/certs\n\nStart the daemon with:\n  amblen-trellan --config " + folder + "/controller.env\n");
    EXPECT_TRUE(fs::exists(folder + "/certs/client.crt")) << c.name;
    EXPECT_FALSE(fs::exists(data_ + "/controller.env")) << c.name;
  }
}

// Also covers the single-dash "-flag=value" form. The env file stays at its default place, and the
// output then ends without the "Start the daemon with" lines that a --path run prints.
TEST_F(ConfigureCLI, CertDirAloneKeepsTheDefaultEnvFile) {
  FakeClaimServer server;
  auto r = configure({"-cert-dir=" + dir_ + "/mtls", bundleFor(server)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Provisioned gw-17\n  env:   " + data_ + "/controller.env\n  certs: " + dir_ + "/mtls\n");
  EXPECT_TRUE(fs::exists(dir_ + "/mtls/client.key"));
}

TEST_F(ConfigureCLI, UsageErrorsExitWithTwo) {
  // Here "bundle" is a number instead of a string, which is reported as a parse error; the next
  // file is valid JSON that lacks the field, which has a message of its own.
  const std::string bad_file = writeFile("bad.json", "{\"bundle\": 1}");
  const std::string empty_bundle = writeFile("empty.json", "{\"name\": \"x\"}");
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const Case cases[] = {
      {{}, kUsageLine},
      {{"a", "b"}, kUsageLine},
      {{"--path", dir_}, kUsageLine},
      {{"-h"}, kUsageLine},
      {{"--bogus", "x"}, "flag provided but not defined: -bogus\n" + kUsageLine},
      {{"x", "--path"}, kUsageLine},  // --path swallows x, nothing positional remains
      {{bad_file}, "configure: \"" + bad_file + "\": parse bundle file as JSON: "},
      {{empty_bundle}, "configure: \"" + empty_bundle + "\": bundle file has no \"bundle\" field\n"},
  };
  for (const auto& c : cases) {
    auto r = configure(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // rfind with position 0 looks only at the start of the text, so this is a prefix check. It
    // leaves open what follows, such as the parser's own words after "as JSON: ".
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Help goes to stderr, and the defaults it shows must follow the PROGRAMDATA of this run.
  auto help = configure({"-h"});
  EXPECT_NE(help.err.find("  -path string\n    \tPath to env file (default: " + data_ + "/controller.env)\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("  -cert-dir string\n    \tDirectory to hold mTLS material (default: " + data_ + "/certs)\n"),
            std::string::npos)
      << help.err;
}

TEST_F(ConfigureCLI, ProvisioningFailuresExitWithOne) {
  FakeClaimServer refusing({.mode = fakeclaim::Mode::kForbiddenLongBody});
  struct Case {
    std::string bundle;
    std::string err;  // whole stderr, or its start when it ends with "..."
  };
  // The server's 403 body is two spaces, a newline and 600 x, 603 bytes in all. A cut at 512 bytes
  // followed by a trim of the 3 leading ones leaves the 509 x expected here. In "not*base64" the
  // star is at offset 3, counted from zero. The empty object must have all its missing required
  // fields named at once; mqtt_client_id is not among them.
  const Case cases[] = {
      {bundleFor(refusing), "configure error: claim rejected: 403 Forbidden: " + std::string(509, 'x') + "\n"},
      {"not*base64", "configure error: decode bundle base64: illegal base64 data at input byte 3\n"},
      {fakeclaim::Base64("{}"),
       "configure error: connect bundle is missing required fields: "
       "[platform_url claim_url claim_token server_ca_cert_pem mqtt_username]\n"},
  };
  for (const auto& c : cases) {
    auto r = configure({c.bundle});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checks the folder itself after all the cases, so even an empty one left behind would fail.
  EXPECT_FALSE(fs::exists(data_)) << "nothing is written when the claim fails";
}

}  // namespace
