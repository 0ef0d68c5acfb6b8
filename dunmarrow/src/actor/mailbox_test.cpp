#include "dunmarrow/src/actor/mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace dunmarrow::actor {
namespace {

Message Msg(uint64_t id) {
  Message m;
  m.ID = id;
  m.Payload = static_cast<int>(id);
  return m;
}

int FillUntilFull(Mailbox& mb) {
  int n = 0;
  while (std::string_view(mb.Enqueue(Msg(static_cast<uint64_t>(n + 1)))) == kAccepted) ++n;
  return n;
}

TEST(Mailbox, CapacityDefaultsTo16WhenNotPositive) {
  for (int64_t cap : {0, -3}) {
    Mailbox mb(cap);
    EXPECT_EQ(FillUntilFull(mb), 16) << cap;
  }
  Mailbox one(1);
  EXPECT_STREQ(one.Enqueue(Msg(1)), kAccepted);
  EXPECT_STREQ(one.Enqueue(Msg(2)), kRejectedFull);
  Message out;
  ASSERT_TRUE(one.Dequeue(out));
  EXPECT_STREQ(one.Enqueue(Msg(3)), kAccepted);
}

TEST(Mailbox, FullCountsLiveMessagesOnly) {
  Mailbox mb(4);
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_STREQ(mb.Enqueue(Msg(i)), kAccepted);
  Message out;
  ASSERT_TRUE(mb.Dequeue(out));
  ASSERT_TRUE(mb.Dequeue(out));
  EXPECT_STREQ(mb.Enqueue(Msg(5)), kAccepted);
  EXPECT_STREQ(mb.Enqueue(Msg(6)), kAccepted);
  EXPECT_EQ(mb.Depth(), 4);
  int64_t depth = 0;
  EXPECT_STREQ(mb.Enqueue(Msg(7), &depth), kRejectedFull);
  EXPECT_EQ(depth, 4);
  // Order survives the consumed slots.
  for (uint64_t want : {3, 4, 5, 6}) {
    ASSERT_TRUE(mb.Dequeue(out));
    EXPECT_EQ(out.ID, want);
  }
  EXPECT_EQ(mb.Depth(), 0);
  EXPECT_FALSE(mb.Dequeue(out));
}

TEST(Mailbox, BatchTakesInArrivalOrder) {
  Mailbox mb(10);
  EXPECT_TRUE(mb.DequeueBatch(5).empty());
  for (uint64_t i = 1; i <= 3; ++i) mb.Enqueue(Msg(i));
  auto one = mb.DequeueBatch(0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ID, 1u);
  auto rest = mb.DequeueBatch(10);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].ID, 2u);
  EXPECT_EQ(rest[1].ID, 3u);
}

TEST(Mailbox, CloseRefusesNewButKeepsQueued) {
  Mailbox mb(10);
  mb.Enqueue(Msg(1));
  mb.Enqueue(Msg(2));
  mb.Close();
  EXPECT_STREQ(mb.Enqueue(Msg(3)), kRejectedStopped);
  Message out;
  ASSERT_TRUE(mb.Dequeue(out));
  EXPECT_EQ(out.ID, 1u);
  ASSERT_TRUE(mb.Dequeue(out));
  EXPECT_EQ(out.ID, 2u);
  EXPECT_FALSE(mb.Dequeue(out));
}

TEST(Mailbox, WaitAnswersQueuedMessagesAndShut) {
  Mailbox mb(10);
  mb.Enqueue(Msg(1));
  EXPECT_TRUE(mb.Wait());
  Message out;
  ASSERT_TRUE(mb.Dequeue(out));
  // Nothing queued: Wait sleeps until a send from another thread.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mb.Enqueue(Msg(2));
  });
  EXPECT_TRUE(mb.Wait());
  sender.join();
  ASSERT_TRUE(mb.Dequeue(out));
  EXPECT_EQ(out.ID, 2u);
  // Shut wakes a sleeping Wait, which answers false from then on.
  std::thread shutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mb.Shut();
  });
  EXPECT_FALSE(mb.Wait());
  shutter.join();
  EXPECT_FALSE(mb.Wait());
}

// The last drain of a stopping actor takes in batches: a batch that empties
// a shut mailbox must end, not wait for the messages it has itself taken.
TEST(Mailbox, ABatchEmptiesAShutMailboxAndEnds) {
  Mailbox mb(10);
  for (uint64_t id = 1; id <= 3; ++id) mb.Enqueue(Msg(id));
  mb.Close();
  mb.Shut();
  auto batch = mb.DequeueBatch(10);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[2].ID, 3u);
  EXPECT_TRUE(mb.DequeueBatch(10).empty());
}

// Senders racing each other and the taker: nothing is lost or duplicated,
// each sender's messages come out in the order it sent them, the depth never
// passes the capacity, and a close in the middle refuses every later send
// while what it accepted before stays takeable.
TEST(Mailbox, ConcurrentSendersKeepOrderBoundAndClose) {
  constexpr int kSenders = 6;
  constexpr uint64_t kPerSender = 20000;
  Mailbox mb(64);
  std::atomic<int64_t> accepted{0};
  std::atomic<bool> closed{false};
  std::atomic<int> late_accepts{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint64_t i = 1; i <= kPerSender;) {
        bool was_closed = closed.load();
        std::string_view r = mb.Enqueue(Msg(static_cast<uint64_t>(s) << 32 | i));
        if (r == kAccepted) {
          accepted.fetch_add(1);
          if (was_closed) late_accepts.fetch_add(1);
          ++i;
        } else if (r == kRejectedStopped) {
          return;
        } else {
          std::this_thread::yield();  // full: retry the same message
        }
      }
    });
  }
  std::vector<uint64_t> last(kSenders, 0);
  int64_t taken = 0;
  bool order_ok = true;
  int64_t max_depth = 0;
  Message out;
  auto take_all = [&] {
    while (mb.Dequeue(out)) {
      auto s = static_cast<size_t>(out.ID >> 32);
      uint64_t i = out.ID & 0xffffffffu;
      order_ok = order_ok && i == last[s] + 1;
      last[s] = i;
      ++taken;
    }
  };
  while (taken < kSenders * static_cast<int64_t>(kPerSender) / 2) {
    max_depth = std::max(max_depth, mb.Depth());
    take_all();
  }
  mb.Close();
  closed.store(true);
  for (auto& t : senders) t.join();
  take_all();
  EXPECT_TRUE(order_ok);
  EXPECT_LE(max_depth, 64);
  EXPECT_EQ(late_accepts.load(), 0);
  EXPECT_EQ(taken, accepted.load());
  EXPECT_EQ(mb.Depth(), 0);
}

}  // namespace
}  // namespace dunmarrow::actor
