/*
 * Drives Execute end to end on the test's own thread and checks three outputs: the exit code, the
 * text of the log file and the order of status reports. The fixture points CONFIG_PATH at an env
 * file in a temporary directory, and each test decides whether that file exists before Execute is
 * called. Run functions passed in ExecuteOptions take the place of the composition root. In the
 * stop tests a second thread pushes requests into the queue that Execute reads.
 */
#include "cmd/trellanapp/service_execute.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace trellanapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::RequestKind;
using service::State;
using service::Status;

class RecordingSink : public service::StatusSink {
 public:
  void Report(const Status& s) override {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
  }
  std::vector<Status> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Status> seen_;
};

const Status kStartPending{State::kStartPending, false};
const Status kRunning{State::kRunning, true};
const Status kStopPending{State::kStopPending, false};
const Status kStopped{State::kStopped, false};

class ExecuteTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart. The env file is only named here, not
  // created, so a test that skips writeEnv meets a missing file.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("execute_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    env_ = (dir_ / "controller.env").string();
    ::setenv("CONFIG_PATH", env_.c_str(), 1);
    ::unsetenv("LUA_MAX_EXECUTION_MS");
  }
  void TearDown() override {
    ::unsetenv("CONFIG_PATH");
    ::unsetenv("LUA_MAX_EXECUTION_MS");
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is written out before
  // Execute reads it.
  void writeEnv(const std::string& text) { std::ofstream(env_) << text; }
  std::string logText() {
    std::ifstream in(dir_ / "logs" / "controller.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int execute(RunFunction run, std::chrono::milliseconds stop_wait = 15s) {
    return Execute(requests_, sink_, ExecuteOptions{std::move(run), stop_wait});
  }

  fs::path dir_;
  std::string env_;
  service::ChangeRequests requests_;
  RecordingSink sink_;
};

RunFunction untilStopped() {
  return [](const base::Context& ctx, const config::Config&, const base::Logger&) -> base::Status {
    ctx.Wait();
    return {};
  };
}

TEST_F(ExecuteTest, MissingEnvFileLeavesThePlainLineAndExitsWithTwo) {
  bool ran = false;
  EXPECT_EQ(execute([&](auto&, auto&, auto&) -> base::Status { ran = true; return {}; }), 2);
  EXPECT_FALSE(ran);
  EXPECT_EQ(logText(), std::string(kConfigurationUnavailable) + "\n");
  EXPECT_EQ(sink_.seen(), (std::vector<Status>{kStartPending, kStopped}));
  // Masked to the permission bits, this is 0644: the owner writes, everyone reads.
  EXPECT_EQ(fs::status(dir_ / "logs" / "controller.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ExecuteTest, ConfigurationErrorExitsWithOne) {
  // Zero is just below the lower bound of 1. Should Execute start the run after all, the test
  // would hang, since untilStopped waits for a stop that nobody sends.
  writeEnv("LUA_MAX_EXECUTION_MS=0\n");
  EXPECT_EQ(execute(untilStopped()), 1);
  EXPECT_EQ(logText(), "configuration error: LUA_MAX_EXECUTION_MS must be between 1 and 60000\n");
  EXPECT_EQ(sink_.seen(), (std::vector<Status>{kStartPending, kStopped}));
}

TEST_F(ExecuteTest, StopAndShutdownCancelTheRun) {
  for (RequestKind kind : {RequestKind::kStop, RequestKind::kShutdown}) {
    RecordingSink sink;
    writeEnv("LOG_LEVEL=info\n");
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      requests_.Push({RequestKind::kOther, {}});  // ignored
      requests_.Push({RequestKind::kInterrogate, kRunning});
      requests_.Push({kind, {}});
    });
    EXPECT_EQ(Execute(requests_, sink, ExecuteOptions{untilStopped(), 15s}), 0);
    stopper.join();
    // The second kRunning answers the interrogate request; kOther adds no report.
    EXPECT_EQ(sink.seen(), (std::vector<Status>{kStartPending, kRunning, kRunning, kStopPending, kStopped}));
  }
}

TEST_F(ExecuteTest, StopNotHonouredInTimeIsReportedStoppedAnyway) {
  writeEnv("\n");
  // The run holds its own reference to the flag, because it is still polling it after Execute has
  // returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    requests_.Push({RequestKind::kStop, {}});
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(execute(
                [release](auto&, auto&, auto&) -> base::Status {
                  while (!*release) std::this_thread::sleep_for(10ms);
                  return {};
                },
                300ms),
            0);
  // The stop comes after about 50 ms and the wait is 300 ms, so Execute should need some 350 ms; 5
  // s leaves room for a slow machine yet stays under the default wait of 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
  EXPECT_EQ(sink_.seen().back(), kStopped);
  *release = true;  // the detached run ends; requests_ outlives it only briefly
  std::this_thread::sleep_for(50ms);
}

TEST_F(ExecuteTest, RunEndingByItself) {
  writeEnv("\n");
  EXPECT_EQ(execute([](auto&, auto&, auto&) -> base::Status { return base::Fail("listen: address in use"); }), 1);
  EXPECT_NE(logText().find(R"("level":"ERROR","msg":"service error","error":"listen: address in use")"),
            std::string::npos)
      << logText();
  // No stop was requested, so kStopPending does not appear in the sequence.
  EXPECT_EQ(sink_.seen(), (std::vector<Status>{kStartPending, kRunning, kStopped}));

  RecordingSink sink;
  EXPECT_EQ(Execute(requests_, sink, ExecuteOptions{[](auto&, auto&, auto&) -> base::Status { return {}; }, 15s}), 0);
  EXPECT_EQ(sink.seen(), (std::vector<Status>{kStartPending, kRunning, kStopped}));
}

}  // namespace
}  // namespace trellanapp
