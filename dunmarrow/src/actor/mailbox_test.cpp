#include "dunmarrow/src/actor/mailbox.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(mb.StorageSize(), 6u);
  EXPECT_STREQ(mb.Enqueue(Msg(7)), kRejectedFull);
  // Order survives the consumed slots.
  for (uint64_t want : {3, 4, 5, 6}) {
    ASSERT_TRUE(mb.Dequeue(out));
    EXPECT_EQ(out.ID, want);
  }
  EXPECT_EQ(mb.StorageSize(), 0u);
}

TEST(Mailbox, CompactsOnceMoreThan64SlotsMakeHalfTheStorage) {
  struct Case {
    int live;
    int compacting_take;
  };
  for (Case c : {Case{130, 65}, Case{131, 66}}) {
    Mailbox mb(1000);
    for (int i = 1; i <= c.live; ++i) ASSERT_STREQ(mb.Enqueue(Msg(static_cast<uint64_t>(i))), kAccepted);
    Message out;
    for (int take = 1; take <= c.compacting_take; ++take) {
      ASSERT_TRUE(mb.Dequeue(out));
      if (take < c.compacting_take) {
        ASSERT_EQ(mb.StorageSize(), static_cast<size_t>(c.live)) << "take " << take;
      }
    }
    EXPECT_EQ(mb.StorageSize(), static_cast<size_t>(c.live - c.compacting_take)) << c.live;
    ASSERT_TRUE(mb.Dequeue(out));
    EXPECT_EQ(out.ID, static_cast<uint64_t>(c.compacting_take + 1));
  }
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

TEST(Mailbox, AtMostOneTokenAndATokenWhileMessagesRemain) {
  Mailbox mb(10);
  EXPECT_FALSE(mb.Notify().TokenPending());
  mb.Enqueue(Msg(1));
  mb.Enqueue(Msg(2));
  EXPECT_TRUE(mb.Notify().Wait());
  EXPECT_FALSE(mb.Notify().TokenPending());  // two sends, one token
  Message out;
  ASSERT_TRUE(mb.Dequeue(out));
  EXPECT_TRUE(mb.Notify().TokenPending());  // one left behind
  EXPECT_TRUE(mb.Notify().Wait());
  ASSERT_TRUE(mb.Dequeue(out));
  EXPECT_FALSE(mb.Notify().TokenPending());
  mb.Notify().Shut();
  EXPECT_FALSE(mb.Notify().Wait());
}

}  // namespace
}  // namespace dunmarrow::actor
