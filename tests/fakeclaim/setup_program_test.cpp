// Black-box tests of amblen-trellan-setup: one whole provisioning driven in a
// terminal (tmux), and the other outcomes with answers piped to it. The
// service is the file-backed fake service manager; the claim goes to the
// fake claim endpoint.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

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

// Both texts are matched verbatim against the program's output, so a change of wording in the
// program has to be made here too.
const std::string kInstructions = "Select the downloaded provisioning bundle to configure this trellan.";
const std::string kSuccess = "Amblen Trellan is configured and its system service is running.";

// Gives each test its own temporary directory, which serves as PROGRAMDATA and also holds the fake
// service manager's files. No test sees another's configuration, lock or service state. Tests
// drive the program through setup() and then judge it by its output, the files under data_ and
// state().
class SetupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("setup_program_");
    data_ = dir_ + "/Tarnwick/AmblenTrellan";
    scm_ = dir_ + "/scm";
    fs::create_directories(scm_);
    // An installed, stopped service.
    std::ofstream(scm_ + "/TarnwickController.service") << "display_name=Ovrane Amblen Trellan\n";
    // Written without a newline because state() returns the whole file and the tests compare it
    // with bare words such as "stopped".
    std::ofstream(scm_ + "/TarnwickController.state") << "stopped";
    options_.env["PROGRAMDATA"] = dir_;
    options_.env["TRELLAN_FAKE_SERVICE_MANAGER_DIR"] = scm_;
    options_.timeout = 30s;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a bundle that points at the given server: a JSON object, Base64-encoded, inside a small
  // JSON wrapper. The claim token equals the default expected_token of ServerOptions, so a server
  // with default options accepts it. A second bundle in the same test needs another name, or it
  // overwrites the first.
  std::string bundleFile(const FakeClaimServer& server, const std::string& name = "bundle.json") {
    const std::string bundle = fakeclaim::Base64(boost::json::serialize(boost::json::object{
        {"platform_url", "wss://platform.example:8443"},
        {"claim_url", server.url()},
        {"claim_token", "claim-token-1"},
        {"server_ca_cert_pem", server.ca().cert_pem()},
        {"mqtt_username", "gw-17"},
        {"mqtt_client_id", "client-17"}}));
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, so the file is complete and
    // closed before its path is returned.
    std::ofstream(path) << "{\"bundle\": \"" << bundle << "\"}\n";
    return path;
  }
  // Runs the program with input piped to it and at most one argument.
  testsupport::ProcessResult setup(const std::string& input, const std::string& arg = "") {
    // In the script $0 is the program, $1 the input and $2 the argument. $2 is unquoted on
    // purpose: an empty one vanishes instead of becoming an empty argument, and
    // "--start-if-configured --elevated" splits into two. The pipeline's exit status is that of
    // the program, and the program sees end of input once the text is used up.
    return testsupport::RunProcess("/bin/sh", {"-c", "printf '%s' \"$1\" | \"$0\" $2", SETUP_BIN, input, arg},
                                   options_);
  }
  std::string state() { return testsupport::ReadFile(scm_ + "/TarnwickController.state"); }

  std::string dir_, data_, scm_;
  testsupport::ProcessOptions options_;
};

// tmux on a server of the test's own.
class Tmux {
 public:
  // Starts a detached session that runs the command. TMUX_TMPDIR and -L keep its socket apart from
  // a user's own tmux, and -f /dev/null keeps personal settings from changing the behaviour.
  Tmux(const std::string& dir, const std::string& command) : dir_(dir) {
    options_.env["TMUX_TMPDIR"] = dir;
    options_.env["TERM"] = "xterm";
    options_.timeout = 10s;
    auto r = tmux({"new-session", "-d", "-s", "setup", "-x", "200", "-y", "60", command});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // Ends the command in the pane as well, including a trailing sleep that has not finished.
  ~Tmux() { tmux({"kill-server"}); }
  // -J joins lines that were wrapped at the pane's width, so a long path is still found as one
  // string. -S -200 also takes in up to 200 lines that have scrolled off.
  std::string Screen() { return tmux({"capture-pane", "-p", "-J", "-t", "setup", "-S", "-200"}).out; }
  // Polls the screen until the text appears or time runs out. It matches anything still in the
  // captured history, so wait for a text that has not been shown before; otherwise it returns at
  // once.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // With -l the text is typed literally, and tmux does not read words in it as key names. Enter
  // has to be a call of its own for that reason: under -l it would be typed as five letters.
  void Type(const std::string& text) {
    if (!text.empty()) tmux({"send-keys", "-t", "setup", "-l", text});
    tmux({"send-keys", "-t", "setup", "Enter"});
  }

 private:
  testsupport::ProcessResult tmux(std::vector<std::string> args) {
    // These are options of tmux itself and have to stand before the subcommand.
    args.insert(args.begin(), {"-L", "setup-test", "-f", "/dev/null"});
    return testsupport::RunProcess("/usr/bin/tmux", args, options_);
  }
  std::string dir_;
  testsupport::ProcessOptions options_;
};

TEST_F(SetupProgram, WholeProvisioningInATerminal) {
  FakeClaimServer server;
  const std::string bundle = bundleFile(server);
  // env -i gives the program nothing but the variables listed here, whatever the tmux server
  // inherited. The values go into a shell command unquoted, so the temporary path must not contain
  // blanks or shell characters.
  std::string command = "env -i PATH=/usr/bin:/bin HOME=" + dir_;
  for (const auto& [k, v] : options_.env) command += " " + k + "=" + v;
  // The echo puts the exit status on the screen, where WaitFor can see it. The sleep keeps the
  // pane open, since tmux closes the session when its command ends.
  command += std::string(" ") + SETUP_BIN + "; echo EXIT=$?; sleep 60";
  Tmux term(dir_, command);

  ASSERT_TRUE(term.WaitFor(kInstructions)) << term.Screen();
  EXPECT_NE(term.Screen().find("== Amblen Trellan Setup ==\n[Information] " + kInstructions), std::string::npos)
      << term.Screen();
  term.Type("");
  ASSERT_TRUE(term.WaitFor("Path to the bundle file (empty to cancel): ")) << term.Screen();
  // A path that does not exist must lead to another question rather than end the program, as the
  // next answer typed is the real bundle.
  term.Type(dir_ + "/no-such-file");
  ASSERT_TRUE(term.WaitFor("File not found: " + dir_ + "/no-such-file")) << term.Screen();
  term.Type(bundle);
  ASSERT_TRUE(term.WaitFor(kSuccess)) << term.Screen();
  const std::string screen = term.Screen();
  EXPECT_NE(screen.find("Configuring securely. Please wait... This can take up to 90 seconds."), std::string::npos)
      << screen;
  term.Type("");
  ASSERT_TRUE(term.WaitFor("EXIT=0")) << term.Screen();

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].claim_token, "claim-token-1");
  const std::string env = testsupport::ReadFile(data_ + "/controller.env");
  EXPECT_NE(env.find("TLS_CLIENT_CERT=" + data_ + "/certs/client.crt\n"), std::string::npos) << env;
  EXPECT_TRUE(fs::exists(data_ + "/certs/client.key"));
  EXPECT_EQ(state(), "running");
}

// The middle case arrives as two arguments. "--elevated" by itself is accepted, as
// WithoutAdministratorRights shows; here it is refused in combination, and so is the spelling with
// one dash. Refusal means status 2 and no output at all.
TEST_F(SetupProgram, Arguments) {
  for (const char* arg : {"--help", "--start-if-configured --elevated", "-elevated"}) {
    auto r = setup("", arg);
    EXPECT_EQ(r.exit_code, 2) << arg;
    EXPECT_EQ(r.out + r.err, "") << arg;
  }
}

TEST_F(SetupProgram, OutcomesOfTheInteractiveFlow) {
  FakeClaimServer server;
  const std::string good = bundleFile(server);
  std::ofstream(dir_ + "/empty.b64").flush();
  // Each input is a list of answers, one per line. For "\n\n" the first line dismisses the
  // instructions and the second is an empty path, which cancels. A lone "\n" leaves the path
  // question at end of input, which is reported as a picker that could not open.
  struct Case {
    const char* name;
    std::string input;
    std::string box;  // the last box shown
    bool provisioned;
    size_t claims;
  } cases[] = {
      {"cancelled", "\n\n", "[Information] setup was cancelled;", false, 0},
      {"empty bundle", "\n" + dir_ + "/empty.b64\n\n", "[Error] the selected file is not a valid Amblen Trellan bundle;",
       false, 0},
      {"picker without an answer", "\n", "[Error] The file picker could not open.", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = setup(c.input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(c.box), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(data_ + "/controller.env"));
    // The server is shared by all rows, so this compares a running total; it works because none of
    // the rows makes a claim.
    EXPECT_EQ(server.requests().size(), c.claims);
    EXPECT_EQ(state(), "stopped");
  }

  // A refused claim: the provisioning box, nothing written.
  {
    // Only the expected token differs from the defaults, so the claim reaches the server and is
    // turned down there.
    FakeClaimServer refusing(fakeclaim::ServerOptions{.expected_token = "another-token"});
    auto r = setup("\n" + bundleFile(refusing, "refused.json") + "\n\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("[Error] provisioning did not complete;"), std::string::npos) << r.out;
    EXPECT_EQ(refusing.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(data_ + "/controller.env"));
    EXPECT_FALSE(fs::exists(data_ + "/certs/client.crt"));
  }

  // Provisioned, but the service does not start: the start box; the configuration stays.
  std::ofstream(scm_ + "/fail") << "start\n";
  // The file "fail" names the service manager call that is to fail. The claim succeeds first, so
  // controller.env has to survive the failed start for the next run to use.
  auto r = setup("\n" + good + "\n\n");
  EXPECT_NE(r.out.find("[Error] configuration is saved, but the service did not remain running;"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(data_ + "/controller.env"));

  // Configured now: no picker, the service is started.
  fs::remove(scm_ + "/fail");
  r = setup("\n\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("Path to the bundle file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Information] " + kSuccess), std::string::npos) << r.out;
  EXPECT_EQ(state(), "running");
  // The single claim is the one from the run whose service start failed; the later run reused the
  // saved configuration.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SetupProgram, SilentMode) {
  auto r = setup("", "--start-if-configured");  // not configured: nothing happens
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(state(), "stopped");

  fs::create_directories(data_);
  // The existence of controller.env is enough to count as configured here; no certificates are
  // written.
  std::ofstream(data_ + "/controller.env") << "PORT=1903\n";
  std::ofstream(scm_ + "/fail") << "start\n";
  r = setup("", "--start-if-configured");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out + r.err, "");

  // With no output allowed, the exit status is the only sign of failure, so each failing call must
  // give 1 and leave the service stopped.
  for (const char* call : {"connect", "open", "query"}) {  // every call of the service manager that setup makes
    std::ofstream(scm_ + "/fail") << call << "\n";
    r = setup("", "--start-if-configured");
    EXPECT_EQ(r.exit_code, 1) << call;
    EXPECT_EQ(r.out + r.err, "") << call;
    EXPECT_EQ(state(), "stopped") << call;
  }

  fs::remove(scm_ + "/fail");
  r = setup("", "--start-if-configured");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(state(), "running");
}

TEST_F(SetupProgram, SecondInstanceIsRefused) {
  fs::create_directories(data_);
  // The test holds the lock itself. flock belongs to the open file description, so the program's
  // own open of the file conflicts with it. O_CLOEXEC keeps the started program from inheriting
  // this descriptor.
  const int fd = ::open((data_ + "/setup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = setup("\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("[Error] Another setup is running, or its lock cannot be acquired. Try again after it finishes."),
            std::string::npos)
      << r.out;
  r = setup("", "--start-if-configured");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  ::close(fd);
}

TEST_F(SetupProgram, WithoutAdministratorRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  // Lets the unprivileged user enter and write the directory, so file permissions on it are not
  // what makes the program fail.
  fs::permissions(dir_, fs::perms::all);
  auto as_nobody = [&](const std::string& arg) {
    // Runs the program directly, without the shell of setup(), because setpriv has to drop user,
    // group and supplementary groups before the program starts.
    return testsupport::RunProcess("/usr/bin/setpriv",
                                   {"--reuid=65534", "--regid=65534", "--clear-groups", SETUP_BIN, arg}, options_);
  };
  auto r = as_nobody("--start-if-configured");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  r = as_nobody("--elevated");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("[Error] Administrator access is required. Run Amblen Trellan Setup as administrator."),
            std::string::npos)
      << r.out;
}

}  // namespace
