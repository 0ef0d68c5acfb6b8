// Black-box tests of "controller install|uninstall|start|stop" against the
// file-backed fake service manager.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a temporary folder of its own, which serves as PROGRAMDATA and also holds the
// fake manager's folder. The manager's state lives in files there, so it carries over from one
// controller process to the next, and a test can read or change it between commands.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("service_cmd_");
    scm_ = dir_ + "/scm";
    // The folder must exist before setState or failCalls runs: an ofstream does not create missing
    // parent folders, and the write would be lost without an error.
    fs::create_directories(scm_);
    options_.env["TRELLAN_FAKE_SERVICE_MANAGER_DIR"] = scm_;
    options_.env["PROGRAMDATA"] = dir_;
    options_.timeout = 20s;
  }
  void TearDown() override { fs::remove_all(dir_); }

  testsupport::ProcessResult controller(const std::string& command) {
    return testsupport::RunProcess(CONTROLLER_BIN, {command}, options_);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next controller starts. A later call replaces the earlier text.
  void failCalls(const std::string& lines) { std::ofstream(scm_ + "/fail") << lines; }
  void setState(const std::string& s) { std::ofstream(scm_ + "/TarnwickController.state") << s; }
  std::string state() { return testsupport::ReadFile(scm_ + "/TarnwickController.state"); }
  std::string calls() { return testsupport::ReadFile(scm_ + "/calls"); }

  std::string dir_, scm_;
  testsupport::ProcessOptions options_;
};

TEST_F(ServiceCommands, InstallStartStopUninstall) {
  auto r = controller("install");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Service \"Ovrane Amblen Trellan\" installed.\nConfig file: " + dir_ +
                       "/Tarnwick/AmblenTrellan/controller.env\nStart with: controller start\n");
  const std::string unit = testsupport::ReadFile(scm_ + "/TarnwickController.service");
  EXPECT_NE(unit.find("display_name=Ovrane Amblen Trellan\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("description=Ovrane on-premise integration trellan\n"), std::string::npos);
  // canonical resolves symbolic links and relative parts, so the unit must name the real absolute
  // path of the binary.
  EXPECT_NE(unit.find("binary_path=" + fs::canonical(CONTROLLER_BIN).string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("start=auto\n"), std::string::npos);
  // Both settings are matched as one string, so the reset line has to follow the recovery line
  // directly.
  EXPECT_NE(unit.find("recovery=5,10,30\nreset=86400\n"), std::string::npos);
  EXPECT_EQ(state(), "stopped");  // install does not start it

  r = controller("install");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Service is already installed.\n");

  r = controller("start");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Service \"Ovrane Amblen Trellan\" started.\n");
  EXPECT_EQ(state(), "running");

  r = controller("stop");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Service \"Ovrane Amblen Trellan\" stopped.\n");
  EXPECT_EQ(state(), "stopped");

  r = controller("stop");  // already stopped: the manager refuses
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "could not stop service: the service has not been started\n");

  // The state is written straight into the manager's file, so uninstall meets a running service
  // without another start command.
  setState("running");
  r = controller("uninstall");  // stop sent, then deleted
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Service \"Ovrane Amblen Trellan\" removed.\n");
  EXPECT_FALSE(fs::exists(scm_ + "/TarnwickController.service"));
  const std::string log = calls();
  // rfind takes the last place each word occurs, so a stop logged after the deletion fails the
  // check. So does a log with no stop in it, because npos is the largest value.
  EXPECT_LT(log.rfind("stop"), log.rfind("delete")) << log;
}

TEST_F(ServiceCommands, NotInstalled) {
  // The manager's folder is new and no install has run, so each command must end with the same
  // message on stderr and nothing on stdout.
  for (const char* cmd : {"uninstall", "start", "stop"}) {
    auto r = controller(cmd);
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_EQ(r.err, "service \"TarnwickController\" is not installed\n") << cmd;
  }
}

TEST_F(ServiceCommands, EachManagerCallFailing) {
  // "fail" is the call name written to the manager's fail file, "err" is the whole expected
  // stderr, and "installed" says whether a working install comes first. Two injected failures
  // still end with code 0: setting the recovery actions, which only warns, and the stop during an
  // uninstall, which prints nothing.
  struct Case {
    std::string command, fail, err;
    int code;
    bool installed;
  } cases[] = {
      {"install", "connect", "could not connect to service manager: connect: injected failure\n", 1, false},
      {"install", "create", "could not create service: create: injected failure\n", 1, false},
      {"install", "recovery", "warning: could not set recovery actions: recovery: injected failure\n", 0, false},
      {"start", "connect", "could not connect to service manager: connect: injected failure\n", 1, true},
      {"start", "start", "could not start service: start: injected failure\n", 1, true},
      {"stop", "stop", "could not stop service: stop: injected failure\n", 1, true},
      {"uninstall", "delete", "could not delete service: delete: injected failure\n", 1, true},
      {"uninstall", "stop", "", 0, true},  // a refused stop does not keep it from deletion
      {"start", "open", "service \"TarnwickController\" is not installed\n", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " with " + c.fail + " failing");
    // Clears the last case's service and its fail file. Without this, the "connect" left by the
    // first start case would still be in force when the next case runs its preparing install.
    fs::remove_all(scm_);
    fs::create_directories(scm_);
    if (c.installed) {
      ASSERT_EQ(controller("install").exit_code, 0);
    }
    // A fresh install leaves the service stopped, and the manager refuses to stop a stopped
    // service with a message of its own. Setting it to running leaves the injected failure as the
    // expected error.
    if (c.command == "stop") setState("running");
    // Written after the preparing install, so that only the command under test meets the failure.
    failCalls(c.fail + "\n");
    auto r = controller(c.command);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    if (c.fail == "create") {
      EXPECT_FALSE(fs::exists(scm_ + "/TarnwickController.service"));
    }
  }
}

// The notification socket systemd gives a service of type notify.
class NotifySocket {
 public:
  // Must be built before the controller starts, since the path has to be bound when the datagram
  // is sent. From then on datagrams wait in the socket until Next reads them.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // ADD_FAILURE records the failure and carries on; the fatal ASSERT macros return from the
    // function and cannot be used in a constructor.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
  }
  // Closing does not remove the socket's file; the fixture's TearDown deletes it with the folder.
  ~NotifySocket() { ::close(fd_); }
  // The next datagram, or "" after the time-out.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a time-out and -1 on an error, and both end as "".
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[512];
    // One recv takes exactly one datagram, so two notifications sent close together still come
    // back from two calls.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class UnderServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("service_run_");
    options_.env["TRELLAN_SERVICE_MANAGER"] = "systemd";  // what our unit sets
    options_.env["NOTIFY_SOCKET"] = dir_ + "/notify";
    options_.env["CONFIG_PATH"] = dir_ + "/controller.env";
    options_.timeout = 20s;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string logText() { return testsupport::ReadFile(dir_ + "/logs/controller.log"); }

  std::string dir_;
  testsupport::ProcessOptions options_;
};

// Runs the controller twice in the same folder: without controller.env it exits with 2, and with a
// value out of range (500, where 100 is the most) it exits with 1.
TEST_F(UnderServiceManager, MissingEnvFileStopsAtOnceWithTwo) {
  NotifySocket notify(dir_ + "/notify");
  // The config flag does not apply under the service manager.
  std::ofstream(dir_ + "/other.env") << "PORT=1\n";
  auto r = testsupport::RunProcess(CONTROLLER_BIN, {"--config", dir_ + "/other.env"}, options_);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(logText(), "Configuration is unavailable. Run Amblen Trellan Setup to configure this machine.\n");
  // The process has already exited, so anything it sent would be queued by now and a short wait is
  // enough.
  EXPECT_EQ(notify.Next(100ms), "");  // never reported ready

  std::ofstream(dir_ + "/controller.env") << "LUA_ENGINE_POOL_SIZE=500\n";
  r = testsupport::RunProcess(CONTROLLER_BIN, {}, options_);
  EXPECT_EQ(r.exit_code, 1);
  // The leading newline in the searched text means the error must start a line after earlier text,
  // so the second run has to add to the first run's log, not replace it.
  EXPECT_NE(logText().find("\nconfiguration error: LUA_ENGINE_POOL_SIZE must be between 1 and 100\n"),
            std::string::npos)
      << logText();
}

TEST_F(UnderServiceManager, ReadyThenStopsOnSigterm) {
  NotifySocket notify(dir_ + "/notify");
  std::ofstream(dir_ + "/controller.env")
      << "PORT=" << testsupport::FreeTCPPort() << "\nPLATFORM_URL=http://127.0.0.1:" << testsupport::FreeTCPPort()
      << "\nLOG_LEVEL=info\n";
  testsupport::RunningProcess p(CONTROLLER_BIN, {}, options_);
  // Next returns datagrams in the order they were sent, so the two checks also prove that nothing
  // else was sent before READY=1 or between it and STOPPING=1.
  EXPECT_EQ(notify.Next(10s), "READY=1");
  p.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(10s), "STOPPING=1");
  auto r = p.Wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the log goes to the log file
  EXPECT_NE(logText().find(R"("level":"INFO")"), std::string::npos) << logText();
}

}  // namespace
