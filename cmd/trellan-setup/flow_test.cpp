/*
 * Tests the setup flow with scripted operations, the service watch with a scripted service, and
 * the file checks with real files in a temporary folder. The flow and service tests are tables:
 * each case sets up a fake, runs the code once, then compares the error and a record of what was
 * called. That record shows that steps after a failure were not reached.
 */
#include "cmd/trellan-setup/flow.h"

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/trellan-setup/operations.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A flow whose operations record that they ran and fail when told to.
struct ScriptedFlow {
  // The defaults describe an unconfigured machine on which each step works, so a case changes only
  // what it tests.
  base::Result<bool> configured = false;
  base::Result<std::string> chosen = std::string("/b.json");
  bool read_fails = false, provision_fails = false, start_fails = false;
  // One letter per operation in call order: c inspects, p picks, r reads, v provisions, s starts.
  // "cpr" means that the run ended at the read.
  std::string trail;

  base::Status run() {
    // The lambdas fill Flow's fields by position, so they must keep the order in which the struct
    // declares them. They capture by reference, which holds because Run is called before this
    // function returns.
    Flow f{
        [&] { trail += "c"; return configured; },
        [&] { trail += "p"; return chosen; },
        [&](const std::string& path) -> base::Result<std::string> {
          trail += "r";
          // Checks that the chosen path reaches the reader unchanged; the provisioning step below
          // does the same for the text.
          EXPECT_EQ(path, "/b.json");
          if (read_fails) return base::Fail("invalid bundle size");
          return std::string("TEXT");
        },
        [&](const std::string& text) -> base::Status {
          trail += "v";
          EXPECT_EQ(text, "TEXT");
          if (provision_fails) return base::Fail("claim refused");
          return {};
        },
        [&]() -> base::Status {
          trail += "s";
          if (start_fails) return base::Fail("service stopped");
          return {};
        },
    };
    return f.Run();
  }
};

TEST(Flow, EveryBranch) {
  // Declared before the table because a case keeps a pointer to it. It stands for an error that is
  // none of the fixed ones and must come through Run as it is.
  const base::Error picker("The file picker could not open. Run setup again or ask your administrator.");
  struct Case {
    const char* name;
    std::function<void(ScriptedFlow&)> arrange;
    const base::Error* want;  // nullptr: success
    std::string trail;
  } cases[] = {
      {"unconfigured", [](auto&) {}, nullptr, "cprvs"},
      {"configured", [](auto& f) { f.configured = true; }, nullptr, "cs"},
      {"inspect fails", [](auto& f) { f.configured = base::Fail("invalid config"); }, &ErrInspect(), "c"},
      {"picker fails", [&](auto& f) { f.chosen = base::Fail(picker); }, &picker, "cp"},
      {"cancelled", [](auto& f) { f.chosen = std::string(); }, &ErrCancelled(), "cp"},
      {"bad bundle", [](auto& f) { f.read_fails = true; }, &ErrInvalidBundle(), "cpr"},
      {"provisioning", [](auto& f) { f.provision_fails = true; }, &ErrProvisioning(), "cprv"},
      {"start", [](auto& f) { f.start_fails = true; }, &ErrStart(), "cprvs"},
      {"configured start", [](auto& f) { f.configured = true; f.start_fails = true; }, &ErrStart(), "cs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFlow f;
    c.arrange(f);
    auto r = f.run();
    EXPECT_EQ(f.trail, c.trail);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // ASSERT rather than EXPECT, since error() may not be read from a result that succeeded.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.want));
      EXPECT_EQ(r.error().Text(), c.want->Text());  // no cause attached to the text
    }
  }
  EXPECT_FALSE(base::Error(ErrCancelled().Text()).Is(ErrCancelled()));  // identity, not text
}

// A service whose states follow a script; the last one repeats.
class ScriptedService : public service::Service {
 public:
  // starts outlives the service, which the caller's Open hands away.
  ScriptedService(std::deque<base::Result<service::State>> states, int* starts)
      : starts_(starts), states_(std::move(states)) {}
  base::Status SetRecovery(const service::RecoveryActions&) override { return {}; }
  base::Status Start() override {
    ++*starts_;
    return {};
  }
  base::Status Stop() override { return {}; }
  base::Status Delete() override { return {}; }
  // Hands out the front state and drops it unless it is the last, so the script must hold at least
  // one entry. With {kStopped, kStartPending} the first call gives kStopped and each later one
  // kStartPending, which is how a service that hangs is played.
  base::Result<service::State> Query() override {
    auto s = states_.front();
    if (states_.size() > 1) states_.pop_front();
    return s;
  }
 private:
  int* starts_;
  std::deque<base::Result<service::State>> states_;
};

// Gives its service away on the first Open. After that, or when built with nullptr, Open answers
// "not installed".
class OneServiceManager : public service::ServiceManager {
 public:
  explicit OneServiceManager(std::unique_ptr<service::Service> s) : svc_(std::move(s)) {}
  base::Result<std::unique_ptr<service::Service>> Open(const std::string& name) override {
    EXPECT_EQ(name, "TarnwickController");
    if (!svc_) return base::Fail("not installed");
    return std::move(svc_);
  }
  base::Result<std::unique_ptr<service::Service>> Create(const std::string&, const service::ServiceConfig&) override {
    return base::Fail("unused");
  }

 private:
  std::unique_ptr<service::Service> svc_;
};

TEST(StartAndWatch, States) {
  using service::State;
  // Deadline, settle and poll in that order, cut to milliseconds so that the timeout case ends
  // after about 300 ms rather than the default 30 s.
  const StartTimings fast{300ms, 20ms, 5ms};
  // The first state answers the query that decides whether to start; the rest answer the polls and
  // the check after settling. In {kStopped, kRunning, kStopped} the service is started, seen
  // running at the first poll, and found stopped after the settle time, hence "service stopped
  // during startup".
  struct Case {
    const char* name;
    std::deque<base::Result<State>> states;
    std::string want;  // "" for success
    int starts;
  } cases[] = {
      {"starts and keeps running", {State::kStopped, State::kStartPending, State::kRunning}, "", 1},
      {"already running is not started again", {State::kRunning}, "", 0},
      {"stops right after running", {State::kStopped, State::kRunning, State::kStopped}, "service stopped during startup", 1},
      {"query fails after running", {State::kStopped, State::kRunning, base::Fail("gone")}, "service stopped during startup", 1},
      {"stops while starting", {State::kStopped, State::kStartPending, State::kStopped}, "service stopped", 1},
      {"never gets there", {State::kStopped, State::kStartPending}, "service start timeout", 1},
      {"first query fails", {base::Fail("access denied")}, "access denied", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int starts = 0;
    // The states are copied into the service, which StartAndWatch destroys before it returns; the
    // count lives out here so that it can still be read.
    OneServiceManager mgr(std::make_unique<ScriptedService>(c.states, &starts));
    auto r = StartAndWatch(mgr, fast);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want);
    EXPECT_EQ(starts, c.starts);
  }
  OneServiceManager none(nullptr);
  EXPECT_EQ(StartAndWatch(none, fast).error().Text(), "not installed");
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("setup_files_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(Files, Configured) {
  EXPECT_EQ(Configured((dir_ / "missing.env").string()), false);
  EXPECT_EQ(Configured(write("full.env", "A=1\n")), true);
  EXPECT_EQ(Configured(write("empty.env", "")).error().Text(), "invalid config");
  // A folder exists but is not a regular file, so it must give the error of an empty file and not
  // count as unconfigured.
  EXPECT_EQ(Configured(dir_.string()).error().Text(), "invalid config");
}

TEST_F(Files, ReadBundleLimits) {
  EXPECT_EQ(ReadBundle(write("empty", "")).error().Text(), "invalid bundle size");
  // 1048577 is one byte over the 1 MiB limit, the smallest size that must be refused.
  EXPECT_EQ(ReadBundle(write("big", std::string(1048577, 'A'))).error().Text(), "invalid bundle size");
  // The size is fine here, so the refusal has to come from parsing or decoding; its wording is
  // left open.
  EXPECT_FALSE(ReadBundle(write("junk", "{\"bundle\": \"!!!\"}")));
  EXPECT_FALSE(ReadBundle((dir_ / "none").string()));
}

}  // namespace
}  // namespace setup
