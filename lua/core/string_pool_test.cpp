#include "lua/core/string_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lua {
namespace {

TEST(StringPool, FindsExactTextsAcrossGrowthAndSharedHashes) {
  std::vector<Value> strings;
  StringPool pool;
  for (int i = 0; i < 5000; ++i) {
    strings.push_back(StringObject::Make("text" + std::to_string(i)));
    pool.Insert(strings.back().AsString());
  }
  // Texts filed under one hash must still be told apart by their bytes.
  Value a = StringObject::Make("a");
  Value b = StringObject::Make("b");
  pool.Insert(a.AsString(), 42);
  pool.Insert(b.AsString(), 42);
  EXPECT_EQ(pool.size(), 5002u);

  for (int i = 0; i < 5000; ++i) {
    std::string t = "text" + std::to_string(i);
    ASSERT_EQ(pool.Find(t, StringObject::HashBytes(t)), strings[i].AsString()) << t;
  }
  EXPECT_EQ(pool.Find("a", 42), a.AsString());
  EXPECT_EQ(pool.Find("b", 42), b.AsString());
  EXPECT_EQ(pool.Find("c", 42), nullptr);
  EXPECT_EQ(pool.Find("text5000", StringObject::HashBytes("text5000")), nullptr);
  EXPECT_EQ(pool.Find("", StringObject::HashBytes("")), nullptr);

  size_t seen = 0;
  pool.ForEach([&](StringObject*) { ++seen; });
  EXPECT_EQ(seen, 5002u);
  pool.Clear();
  EXPECT_EQ(pool.Find("a", 42), nullptr);
}

}  // namespace
}  // namespace lua
