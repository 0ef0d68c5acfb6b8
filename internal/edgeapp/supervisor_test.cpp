/*
 * Drives a real actor runtime with a supervisor and a worker pool, while a stub runner, a
 * recording publisher and an in-memory store stand behind the Manager. As the actors work
 * asynchronously, the test sends messages and then waits for log lines or published records. One
 * test goes through the whole life of an app: started, invoked, pushed again unchanged, and
 * removed.
 */
#include "internal/edgeapp/supervisor.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/edgeapp/testing_runner.h"

namespace edgeapp {
namespace {

using namespace std::chrono_literals;

// Keeps the kind of each record it is given. Workers publish in parallel, so the list is guarded
// by the mutex.
class RecordingPublisher : public Publisher {
 public:
  base::Status EnqueueWithPriority(const base::Context&, std::string_view kind, std::string_view,
                                   int64_t) override {
    std::lock_guard lock(mu);
    kinds.emplace_back(kind);
    return {};
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return kinds.size();
  }
  std::mutex mu;
  std::vector<std::string> kinds;
};


class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines arrive from the actors' threads, so they are appended under mu_.
    logger_ = base::Logger::ToFunction(
        [this](std::string_view l) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(l);
        },
        base::LogLevel::kDebug);
    publisher_ = std::make_shared<RecordingPublisher>();
    auto d = std::make_shared<Dispatcher>(publisher_, nullptr, logger_, nullptr);
    mgr_ = std::make_shared<Manager>(std::make_shared<testing::CountingRunner>(), d, logger_);
    mgr_->WithConfigStore(store_);
  }
  // Searches all lines logged since the test began, so a line that is already there counts at
  // once. The text must therefore be one that no earlier step has logged.
  bool WaitLogged(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_) {
          if (l.find(text) != std::string::npos) return true;
        }
      }
      // Sleeps with the lock released, so that actors can go on logging.
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger logger_;
  std::shared_ptr<RecordingPublisher> publisher_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<Manager> mgr_;
  // Declared last and so destroyed first, while the logger, lines and Manager that its actors use
  // still exist.
  dunmarrow::actor::Runtime rt_;
};

TEST_F(SupervisorTest, ReconcilesAndWorkersInvoke) {
  auto pool = NewWorkerPool(rt_, mgr_, logger_, 0);
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  EXPECT_EQ(pool->WorkerIDs.size(), 4u);  // 0 means four
  EXPECT_EQ(pool->WorkerIDs[3], "lua.bundle.worker.3");
  EXPECT_TRUE(WaitLogged("\"msg\":\"bundle worker pool started\",\"workers\":4,\"strategy\":\"round_robin\""));
  TrellanPolicy applied;
  SupervisorConfig cfg;
  cfg.ReplacePolicy = [&](const TrellanPolicy& p) { applied = p; };
  auto sup = NewSupervisor(rt_, mgr_, kWorkerRouterID, cfg, logger_);
  ASSERT_TRUE(sup.has_value()) << sup.error().Text();
  EXPECT_TRUE(WaitLogged("\"msg\":\"bundle supervisor started\",\"router\":\"lua.bundle\",\"poll_ms\":1000"));

  EdgeAppDefinition app;
  app.ID = "a";
  app.Version = "1";
  app.Handlers["tick"] = "trellan.publish('tick', params)";
  // "someday" is no known kind, so one trigger is declared and none starts; 0 < 1 puts the app on
  // the failed list.
  app.Triggers.push_back({"someday", "t", "tick", "", "", ""});
  ConfigUpdate update;
  update.Apps.push_back(app);
  update.Policy = TrellanPolicy{{"/data"}, {}};
  SendConfigToSupervisor(rt_, update, logger_);
  // This line is logged at the end of the policy update, which follows the reconciliation, so the
  // checks below see the results of both.
  ASSERT_TRUE(WaitLogged("trellan policy updated"));
  EXPECT_EQ(applied.AllowedIOPaths, std::vector<std::string>{"/data"});
  EXPECT_EQ(store_->ReadPolicy().value(), applied);
  EXPECT_TRUE(WaitLogged("\"msg\":\"unknown trigger kind\",\"bundle\":\"a\",\"trigger\":\"t\",\"kind\":\"someday\""));
  EXPECT_EQ(mgr_->HealthSnapshot().TriggerStartFailedIDs, std::vector<std::string>{"a"});

  for (int i = 0; i < 8; ++i) {
    auto ack = rt_.Send(base::Context::Background(), kWorkerRouterID, MsgInvokeBundleHandler{std::nullopt, "a", "tick", "{}"});
    EXPECT_EQ(ack.Result, "accepted");
  }
  // Fails inside a worker, which logs it; nothing is published, so the count below stays at eight.
  rt_.Send(base::Context::Background(), kWorkerRouterID, MsgInvokeBundleHandler{std::nullopt, "a", "nope", ""});
  EXPECT_TRUE(WaitLogged("\"msg\":\"bundle handler failed\",\"bundle\":\"a\",\"handler\":\"nope\",\"error\":\"handler not found: a/nope\""));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (publisher_->Count() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(publisher_->Count(), 8u);

  // An unexpected message fails, and the apps and the record stay.
  rt_.Send(base::Context::Background(), kSupervisorID, std::string("junk"));
  // The same definition again leaves everything alone, which shows that the junk message cost no
  // state.
  SendConfigToSupervisor(rt_, ConfigUpdate{{app}, std::nullopt}, logger_);
  ASSERT_TRUE(WaitLogged("\"started\":0,\"restarted\":0,\"stopped\":0,\"failed\":0,\"total\":1"));
  EXPECT_NE(mgr_->Get("a"), nullptr);

  // An empty push means no apps are wanted, so "a" is stopped and its failure mark goes with it.
  SendConfigToSupervisor(rt_, ConfigUpdate{}, logger_);
  ASSERT_TRUE(WaitLogged("\"stopped\":1,\"failed\":0,\"total\":0"));
  EXPECT_TRUE(mgr_->HealthSnapshot().TriggerStartFailedIDs.empty());
}

}  // namespace
}  // namespace edgeapp
