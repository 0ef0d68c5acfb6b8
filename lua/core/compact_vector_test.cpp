#include "lua/core/compact_vector.h"

#include <gtest/gtest.h>

#include <utility>

#include "lua/core/string_object.h"

namespace lua {
namespace {

TEST(CompactVector, GrowsKeepingElementsAndTheirReferences) {
  Value s = StringObject::Make("text");
  const uint32_t held = s.AsObject()->refs;
  {
    CompactVector<Value> v;
    EXPECT_EQ(v.capacity(), 0u);  // an empty array owns no storage
    v.push_back(s);
    // Appending a copy of its own element at every doubling: the copy is
    // made before the old storage goes.
    for (int i = 0; i < 40; ++i) v.push_back(v[v.size() - 1]);
    ASSERT_EQ(v.size(), 41u);
    EXPECT_GE(v.capacity(), v.size());
    for (const Value& e : v) EXPECT_TRUE(e.SameBits(s));
    EXPECT_EQ(s.AsObject()->refs, held + 41);

    CompactVector<Value> moved = std::move(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(moved.size(), 41u);
    moved.resize(3);
    EXPECT_EQ(s.AsObject()->refs, held + 3);
    moved.resize(5);
    EXPECT_TRUE(moved[4].IsNil());
    moved.assign(2, s);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(s.AsObject()->refs, held + 2);
    const size_t capacity = moved.capacity();
    moved.clear();
    EXPECT_EQ(moved.capacity(), capacity);  // clear keeps the storage
    EXPECT_EQ(s.AsObject()->refs, held);
    moved.push_back(s);
  }
  EXPECT_EQ(s.AsObject()->refs, held);  // the destructor lets go of the rest
}

TEST(CompactVector, TrivialElementsAndReserve) {
  CompactVector<uint32_t> v;
  v.reserve(10);
  EXPECT_EQ(v.capacity(), 10u);
  for (uint32_t i = 0; i < 100; ++i) v.push_back(i);
  uint64_t sum = 0;
  for (uint32_t x : v) sum += x;
  EXPECT_EQ(sum, 4950u);
  v.assign(8, 7);
  EXPECT_EQ(v.size(), 8u);
  EXPECT_EQ(v.back(), 7u);
}

TEST(PairedVector, BothArraysGrowAndShrinkTogether) {
  Value s = StringObject::Make("text");
  const uint32_t held = s.AsObject()->refs;
  {
    PairedVector<Value, uint32_t> v;
    EXPECT_EQ(v.capacity(), 0u);
    v.push_back(s, 100u);
    // Its own element appended across every doubling; each companion must
    // survive the moves beside its element.
    for (uint32_t i = 1; i < 40; ++i) v.push_back(v[i - 1], 100u + i);
    ASSERT_EQ(v.size(), 40u);
    EXPECT_EQ(s.AsObject()->refs, held + 40);
    for (uint32_t i = 0; i < 40; ++i) {
      EXPECT_TRUE(v[i].SameBits(s));
      EXPECT_EQ(v.paired(i), 100u + i);
    }
    v.reserve(200);  // a new block: the companions move with the elements
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(v.paired(i), 100u + i);

    PairedVector<Value, uint32_t> moved = std::move(v);
    EXPECT_TRUE(v.empty());
    moved.resize(3);
    EXPECT_EQ(s.AsObject()->refs, held + 3);
    moved.resize(6);
    EXPECT_TRUE(moved[5].IsNil());
    EXPECT_EQ(moved.paired(5), 0u);
    EXPECT_EQ(moved.paired(2), 102u);
    const size_t capacity = moved.capacity();
    moved.clear();
    EXPECT_EQ(moved.capacity(), capacity);
    EXPECT_EQ(s.AsObject()->refs, held);
    moved.push_back(s, 7u);
  }
  EXPECT_EQ(s.AsObject()->refs, held);
}

TEST(IndexedVector, ElementsMoveAndTheIndexStartsEmptyInEachBlock) {
  Value s = StringObject::Make("text");
  const uint32_t held = s.AsObject()->refs;
  {
    IndexedVector<Value> v;
    EXPECT_TRUE(v.full());  // no block yet: the first append must reserve
    v.reserve(3);
    ASSERT_EQ(v.capacity(), 4u);  // a power of two
    ASSERT_EQ(v.indexSize(), 8u);
    for (size_t k = 0; k < v.indexSize(); ++k) EXPECT_EQ(v.indexSlot(k), 0u);
    for (int i = 0; i < 4; ++i) v.emplace_back(s);
    for (size_t k = 0; k < v.indexSize(); ++k) v.indexSlot(k) = static_cast<uint32_t>(k + 10);
    EXPECT_TRUE(v.full());
    EXPECT_TRUE(v[3].SameBits(s));  // the index lies beside the elements, not over them
    v.reserve(5);
    ASSERT_EQ(v.capacity(), 8u);
    for (size_t k = 0; k < v.indexSize(); ++k) EXPECT_EQ(v.indexSlot(k), 0u);
    for (const Value& e : v) EXPECT_TRUE(e.SameBits(s));
    EXPECT_EQ(s.AsObject()->refs, held + 4);
    v.indexSlot(15) = 7;
    v.clear();
    EXPECT_EQ(v.capacity(), 8u);
    EXPECT_EQ(v.indexSlot(15), 0u);
    EXPECT_EQ(s.AsObject()->refs, held);
    v.emplace_back(s);
  }
  EXPECT_EQ(s.AsObject()->refs, held);
}

}  // namespace
}  // namespace lua
