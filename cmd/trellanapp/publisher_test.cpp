/*
 * Drives the publisher against a real SQLite outbox in a temporary folder and a fake link that
 * counts what it is given. Each test sets the link's state, publishes, and then compares the calls
 * and casts with the number of pending messages. The cases are no link or a link that is down, a
 * link that answers, and a link that hangs until a deadline ends the send.
 */
#include "cmd/trellanapp/publisher.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/outbox/sqlite_outbox.h"

namespace trellanapp {
namespace {

using namespace std::chrono_literals;
namespace v1 = tarnwick::trellan::v1;

struct FakeSender final : actorsys::CloudSender {
  bool up = true;
  bool hang = false;  // calls wait for their context
  std::mutex mu;
  int calls = 0, casts = 0;
  base::Result<v1::CloudBoundResponse> Call(const base::Context& ctx, const v1::CloudBoundCall&) override {
    {
      // The lock covers the counter only, so a hanging call does not hold it while it waits.
      std::lock_guard lock(mu);
      ++calls;
    }
    if (hang) {
      // Returns only when the context ends, so hang needs a context with a deadline or a cancel;
      // the publisher's send timeout supplies one.
      ctx.Wait();
      return std::unexpected(*ctx.Err());
    }
    return v1::CloudBoundResponse();
  }
  base::Status Cast(const base::Context&, const v1::CloudBoundCast&) override {
    std::lock_guard lock(mu);
    ++casts;
    return {};
  }
  bool Connected() override { return up; }
};

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, so TearDown must empty it or the counts of the next test would be off.
    dir_ = std::filesystem::temp_directory_path() / ("publisher_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    config::OfflineBufferConfig c;
    c.Enabled = true;
    c.Path = (dir_ / "outbox.sqlite3").string();
    c.MaxMessages = 100;
    c.DefaultTTLSec = 3600;
    c.MaxAttempts = 5;
    auto ob = outbox::NewSQLiteOutbox(c, base::Logger());
    ASSERT_TRUE(ob);
    outbox_ = std::move(*ob);
  }
  void TearDown() override {
    (void)outbox_->Close();
    std::filesystem::remove_all(dir_);
  }
  int64_t stored() { return outbox_->HealthSnapshot(base::Context::Background())->Pending; }
  // Captures the publisher's log lines in log_, under mu_. The outbox gets a logger of its own, so
  // using it while mu_ is held cannot block on this one.
  base::Logger logger() {
    return base::Logger::ToFunction([this](std::string_view l) { std::lock_guard lock(mu_); log_.append(l); },
                                    base::LogLevel::kDebug);
  }

  std::filesystem::path dir_;
  std::shared_ptr<outbox::Outbox> outbox_;
  std::mutex mu_;
  std::string log_;
};

std::string eventPayload() {
  v1::CloudBoundCall call;
  call.mutable_edge_app_event()->set_edge_app_id("app-1");
  return call.SerializeAsString();
}

std::string graphqlPayload() {
  v1::CloudBoundCast cast;
  cast.mutable_edge_app_graphql()->set_operation("mutation { x }");
  return cast.SerializeAsString();
}

TEST_F(PublisherTest, StoredUntilASenderIsUp) {
  DirectCloudPublisher pub(outbox_, logger());
  const auto ctx = base::Context::Background();
  // No sender has been set yet, and a null sender is treated like a link that is down.
  EXPECT_TRUE(pub.EnqueueWithPriority(ctx, "edgeApp.event", eventPayload(), 1));
  EXPECT_EQ(stored(), 1);
  auto sender = std::make_shared<FakeSender>();
  sender->up = false;
  pub.SetSender(sender);
  // While down even an undecodable payload is stored unread.
  EXPECT_TRUE(pub.EnqueueWithPriority(ctx, "edgeApp.event", "\xff\xff", 1));
  EXPECT_EQ(stored(), 2);
  EXPECT_EQ(sender->calls, 0);
}

TEST_F(PublisherTest, SentAtOnceWhileUp) {
  DirectCloudPublisher pub(outbox_, logger());
  auto sender = std::make_shared<FakeSender>();
  pub.SetSender(sender);
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(pub.EnqueueWithPriority(ctx, "edgeApp.event", eventPayload(), 1));
  EXPECT_TRUE(pub.EnqueueWithPriority(ctx, "edgeApp.log", eventPayload(), 1));
  EXPECT_TRUE(pub.EnqueueWithPriority(ctx, "edgeApp.graphql", graphqlPayload(), 1));
  // The event and log topics both travel as calls, which is why the event payload serves for
  // either; the GraphQL topic travels as a cast.
  EXPECT_EQ(sender->calls, 2);
  EXPECT_EQ(sender->casts, 1);
  EXPECT_EQ(stored(), 0);

  // With the link up the payload is decoded, so the kind of bytes that were stored unread while it
  // was down now fail and leave the outbox empty.
  auto bad = pub.EnqueueWithPriority(ctx, "edgeApp.event", "\xff\xff\xff", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "decode CloudBoundCall: invalid wire-format data");
  EXPECT_EQ(stored(), 0);
}

TEST_F(PublisherTest, AFailedSendIsStoredEvenWhenItUsedUpTheCallersTime) {
  DirectCloudPublisher pub(outbox_, logger(), 100ms);
  auto sender = std::make_shared<FakeSender>();
  sender->hang = true;
  pub.SetSender(sender);
  // The send's own bound ends first.
  EXPECT_TRUE(pub.EnqueueWithPriority(base::Context::Background(), "edgeApp.event", eventPayload(), 3));
  EXPECT_EQ(stored(), 1);
  // The caller's deadline ends first: the message is stored all the same.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  // The send is bounded by the caller's 50 ms, less than the 100 ms send timeout, so ctx has
  // already expired when the message is stored.
  EXPECT_TRUE(pub.EnqueueWithPriority(ctx, "edgeApp.event", eventPayload(), 1));
  cancel();
  EXPECT_EQ(stored(), 2);
  std::lock_guard lock(mu_);
  EXPECT_NE(log_.find("\"level\":\"WARN\",\"msg\":\"cloud send failed; falling back to outbox\",\"topic\":\"edgeApp.event\","
                      "\"error\":\"context deadline exceeded\""),
            std::string::npos)
      << log_;
  // Priority 3 was given to the first message, so reading it back shows that the fallback passes
  // the priority on.
  auto batch = outbox_->DequeueBatch(base::Context::Background(), 1);
  ASSERT_TRUE(batch && !batch->empty());
  EXPECT_EQ((*batch)[0].Priority, 3);
}

}  // namespace
}  // namespace trellanapp
