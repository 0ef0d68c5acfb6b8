/*
 * Checks replay passes and clean-ups, mostly against a fake outbox and a link whose answers the
 * test chooses. The fixture wires outbox, sender, connection flag and log into a ReplayState,
 * which the tests feed through the replay functions. A tick returns a new state, and the test must
 * carry it on, because the window and the success count live there. The fake's list of calls shows
 * what was done and in which order. The last test runs one pass over a real SQLite file to see the
 * marks stored.
 */
#include "internal/actorsys/replay.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/actorsys/replay_test_util.h"
#include "internal/outbox/sqlite_outbox.h"

namespace actorsys {
namespace {

using ::testing::ElementsAre;
using fakes::FakeOutbox;

// The fixture's link sets no isLinkDown, and a pass still takes this error for an outage.
const base::Error& linkDownError() {
  static const base::Error e("no transport connected");
  return e;
}

// The fixture records a payload before asking answer for the result, so refused sends are listed
// too. Sends succeed until a test replaces answer.
struct Sender {
  std::vector<std::string> payloads;
  std::function<base::Status(const std::string& payload)> answer = [](const std::string&) -> base::Status {
    return {};
  };
};

class ReplayTest : public ::testing::Test {
 protected:
  // The closures capture this, so the returned state must not outlive the fixture. A second call
  // replaces ob_ with a new outbox, while sender_ and log_ keep what they have gathered.
  ReplayState state(int records, int64_t flush_batch = 10) {
    ob_ = std::make_shared<FakeOutbox>(records);
    config::OfflineBufferConfig cfg;
    cfg.FlushBatchSize = flush_batch;
    ReplayLink link;
    link.send = [this](const base::Context&, std::string_view, std::string_view payload) {
      sender_.payloads.emplace_back(payload);
      return sender_.answer(std::string(payload));
    };
    link.connected = [this] { return connected_; };
    auto logger = base::Logger::ToFunction(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
        },
        base::LogLevel::kDebug);
    return NewReplayState(ob_, std::move(link), logger, cfg);
  }

  // Level and message must be on the same line. The closing quote is part of the search, so a
  // longer message that merely begins with msg does not match.
  bool logged(std::string_view level, std::string_view msg) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_) {
      if (l.find("\"level\":\"" + std::string(level) + "\"") != std::string::npos &&
          l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<FakeOutbox> ob_;
  Sender sender_;
  bool connected_ = true;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ReplayTest, WindowGrowsWhileWholePassesSucceed) {
  struct Case {
    int64_t flush_batch;
    std::vector<int64_t> windows;  // the window before each pass
  };
  // Growth is capped at the batch size: with 10, the window after 8 would be 16 and becomes 10.
  // The six passes of the first row send 1+2+4+8+10+10 = 35 records.
  const Case cases[] = {
      {10, {1, 2, 4, 8, 10, 10}},
      {0, {1, 2, 4, 8, 10, 10}},  // 0 or less means 10
      {-3, {1, 2, 4, 8, 10}},
      // 31 sent after the pass of 16, so it doubles to 32; 63 after that, so +16.
      {100, {1, 2, 4, 8, 16, 32, 48, 64, 80, 96, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flush_batch);
    // The longest row sends 551 records, so with 1000 no pass runs short.
    ReplayState s = state(1000, c.flush_batch);
    int64_t total = 0;
    for (int64_t want : c.windows) {
      ASSERT_EQ(s.window, want);
      const size_t before = ob_->due.size();
      s = HandleReplayTick(s);
      // batchSize already holds the corrected setting, 10 for a given 0 or -3; with a raw -3 the
      // minimum would be negative and no pass could match it.
      total += std::min(want, s.batchSize);
      EXPECT_EQ(static_cast<int64_t>(before - ob_->due.size()), std::min(want, s.batchSize));
    }
    // The count runs on across passes and counts records, not passes.
    EXPECT_EQ(s.consecutiveSuccess, total);
  }
}

TEST_F(ReplayTest, ShortAndEmptyPasses) {
  ReplayState s = state(3);
  s.window = 4;
  s = HandleReplayTick(s);  // finds 3 of the 4 it may take: the window grows all the same
  EXPECT_EQ(s.window, 8);
  EXPECT_EQ(s.consecutiveSuccess, 3);
  EXPECT_THAT(sender_.payloads, ElementsAre("payload-0", "payload-1", "payload-2"));
  s = HandleReplayTick(s);  // nothing due: nothing changes
  // If empty passes counted as successes, an idle outbox would widen the window with no send to
  // show that the link can take it.
  EXPECT_EQ(s.window, 8);
  EXPECT_EQ(s.consecutiveSuccess, 3);
  EXPECT_FALSE(logged("WARN", "replay batch error"));
  EXPECT_TRUE(logged("DEBUG", "replayed message"));
}

TEST_F(ReplayTest, FirstFailureEndsThePass) {
  ReplayState s = state(3);
  // The window has room for all three records, so only the failure can stop the pass. r0 stays
  // sent, r1 is marked failed with the error's text, and r2 is left unmarked for a later pass. One
  // success before the failure does not help: window and count both start over.
  s.window = 8;
  s.consecutiveSuccess = 7;
  sender_.answer = [](const std::string& p) -> base::Status {
    if (p == "payload-1") return base::Fail("platform said no");
    return {};
  };
  s = HandleReplayTick(s);
  EXPECT_THAT(ob_->calls, ElementsAre("dequeue 8", "sent r0", "failed r1 platform said no"));
  EXPECT_THAT(sender_.payloads, ElementsAre("payload-0", "payload-1"));  // the third is not tried
  EXPECT_EQ(s.window, 1);
  EXPECT_EQ(s.consecutiveSuccess, 0);
  EXPECT_TRUE(logged("WARN", "replay batch error"));
  EXPECT_TRUE(logged("DEBUG", "replay failed"));
}

TEST_F(ReplayTest, LinkDownSpendsNoAttempt) {
  // Known to be down before the pass: nothing is even dequeued.
  ReplayState s = state(3);
  s.window = 4;
  connected_ = false;
  s = HandleReplayTick(s);
  EXPECT_TRUE(ob_->calls.empty());
  EXPECT_TRUE(sender_.payloads.empty());
  // A skipped pass keeps the window at 4, whereas an outage met during a send, below, resets it to
  // 1.
  EXPECT_EQ(s.window, 4);

  // Down by the send's own answer, bare or wrapped: the pass ends, nothing is marked failed.
  for (const base::Error& err : {linkDownError(), base::Error::Wrap("edge call", linkDownError())}) {
    connected_ = true;
    ob_->calls.clear();
    // Holds err by reference, so this answer is good only inside the loop; it is replaced before
    // the next pass after it.
    sender_.answer = [&err](const std::string&) -> base::Status { return base::Fail(err); };
    s.window = 4;
    s = HandleReplayTick(s);
    EXPECT_THAT(ob_->calls, ElementsAre("dequeue 4")) << err.Text();
    EXPECT_EQ(ob_->due.size(), 3u);
    EXPECT_EQ(s.window, 1);
  }

  // A real refusal from the platform still counts.
  ob_->calls.clear();
  sender_.answer = [](const std::string&) -> base::Status { return base::Fail("transport closed"); };
  // The last outage left the window at 1, so one record is dequeued. The text speaks of the
  // transport, but it is not the outage error, so the attempt is counted.
  s = HandleReplayTick(s);
  EXPECT_THAT(ob_->calls, ElementsAre("dequeue 1", "failed r0 transport closed"));
}

TEST_F(ReplayTest, ASendThatNeverReturnsIsBoundedAndCounted) {
  ReplayState s = state(2);
  // The pass gives the send a context that ends after this time. Wait then returns, and the
  // deadline error is handled like a refusal: the record is marked failed and the window stays at
  // 1. Without the bound, this send would hold up the pass for good.
  s.sendTimeout = std::chrono::milliseconds(20);
  s.link.send = [](const base::Context& ctx, std::string_view, std::string_view) -> base::Status {
    ctx.Wait();  // a platform that stays connected and never answers
    return std::unexpected(*ctx.Err());
  };
  s = HandleReplayTick(s);
  EXPECT_THAT(ob_->calls, ElementsAre("dequeue 1", "failed r0 context deadline exceeded"));
  EXPECT_EQ(s.window, 1);
}

TEST_F(ReplayTest, OutboxFailuresAreLoggedAndSurvived) {
  ReplayState s = state(2);
  s.window = 2;

  // The sends themselves work, so the window grows from 2 to 4 although no record leaves the
  // outbox. The next pass therefore meets the same two records again.
  ob_->markSentError = base::Error("disk I/O error");
  s = HandleReplayTick(s);  // both count as sent; they stay due
  EXPECT_EQ(s.consecutiveSuccess, 2);
  EXPECT_TRUE(logged("WARN", "replay mark sent failed"));
  EXPECT_EQ(ob_->due.size(), 2u);
  ob_->markSentError.reset();

  ob_->markFailedError = base::Error("disk I/O error");
  sender_.answer = [](const std::string&) -> base::Status { return base::Fail("no"); };
  // The first of the two records is refused and ends the pass. That its mark cannot be stored
  // either is only logged; the window falls back to 1 as after other failures.
  s = HandleReplayTick(s);
  EXPECT_TRUE(logged("WARN", "replay mark failed error"));
  EXPECT_EQ(s.window, 1);

  ob_->dequeueError = base::Error("database is locked");
  // Raised by hand so that the reset to 1 by a failed dequeue can be seen.
  s.window = 4;
  s = HandleReplayTick(s);
  EXPECT_EQ(s.window, 1);
  // Two sends in the first pass and the refused one in the second; the failed dequeue added none.
  EXPECT_EQ(sender_.payloads.size(), 3u);  // nothing more was sent

  ob_->cleanupError = base::Error("database is locked");
  // The clean-up returns nothing, so its error can be seen only in the log.
  RunReplayCleanup(s);
  EXPECT_TRUE(logged("WARN", "outbox cleanup error"));
}

TEST_F(ReplayTest, OneBatchGivesOneCleanupThenOnePass) {
  ReplayState s = state(1);
  // The first flag asks for the clean-up, the second for the pass. With neither set, the outbox is
  // not touched.
  s = HandleReplayMessages(s, true, true);
  EXPECT_THAT(ob_->calls, ElementsAre("cleanup", "dequeue 1", "sent r0"));
  ob_->calls.clear();
  s = HandleReplayMessages(s, true, false);
  EXPECT_THAT(ob_->calls, ElementsAre("cleanup"));
  ob_->calls.clear();
  s = HandleReplayMessages(s, false, false);
  EXPECT_TRUE(ob_->calls.empty());
}

TEST(ReplaySettingsTest, CleanupIntervalFallsBackTo600Seconds) {
  config::OfflineBufferConfig cfg;
  for (const auto& [given, want] : {std::pair<int64_t, int64_t>{0, 600}, {-1, 600}, {42, 42}}) {
    cfg.CleanupIntervalSec = given;
    EXPECT_EQ(ReplayCleanupInterval(cfg), std::chrono::seconds(want)) << given;
  }
}

// Through the real outbox: what lands in the database after a pass that
// meets a failure on its second record.
TEST(ReplaySQLiteTest, MarksLandInTheDatabase) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart; the directory is cleared first in case an
  // earlier run with the same id left files behind.
  const fs::path dir = fs::temp_directory_path() / ("replay_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  config::OfflineBufferConfig cfg;
  cfg.Path = (dir / "outbox.sqlite3").string();
  cfg.MaxMessages = 100;
  cfg.DefaultTTLSec = 3600;
  cfg.RetryBaseMS = 1000;
  cfg.RetryMaxMS = 60000;
  cfg.MaxAttempts = 20;
  auto opened = outbox::NewSQLiteOutbox(cfg, base::Logger());
  ASSERT_TRUE(opened);
  std::shared_ptr<outbox::Outbox> ob = std::move(*opened);
  const auto ctx = base::Context::Background();
  // Priorities fall in the order of the calls, so the records come out as first, second, third
  // whether priority or age decides.
  ASSERT_TRUE(ob->EnqueueWithPriority(ctx, "edgeApp.event", "first", 3));
  ASSERT_TRUE(ob->EnqueueWithPriority(ctx, "edgeApp.graphql", "second", 2));
  ASSERT_TRUE(ob->EnqueueWithPriority(ctx, "trellan/proxy", "third", 1));

  std::vector<std::string> topics;
  ReplayLink link;
  link.send = [&](const base::Context&, std::string_view topic, std::string_view payload) -> base::Status {
    topics.emplace_back(topic);
    if (payload == "second") return base::Fail("decode CloudBoundCast: bad wire type");
    return {};
  };
  ReplayState s = NewReplayState(ob, link, base::Logger(), cfg);
  // Wide enough for all three records, so the third stays behind because of the failure and not
  // for lack of room.
  s.window = 3;
  s = HandleReplayTick(s);
  EXPECT_THAT(topics, ElementsAre("edgeApp.event", "edgeApp.graphql"));
  auto h = ob->HealthSnapshot(ctx);
  ASSERT_TRUE(h);
  // The pass leaves one record in each condition: the first sent, the second failed, and the
  // third, never tried, still pending.
  EXPECT_EQ(h->Sent, 1);
  EXPECT_EQ(h->Failed, 1);
  EXPECT_EQ(h->Pending, 1);
  auto due = ob->DequeueBatch(ctx, 10);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);  // the failed one waits out its back-off
  EXPECT_EQ((*due)[0].Payload, "third");
  // Closed before the directory is removed, since the outbox has its database file open until
  // then.
  ASSERT_TRUE(ob->Close());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace actorsys
