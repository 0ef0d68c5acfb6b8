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

TEST(StringPool, LargeSetsAnswerAsSmallOnes) {
  // Across many growths: every text is found whether it was just filed or
  // filed long ago, absent ones are not, and a second string of an already
  // filed text stays behind the first.
  std::vector<Value> strings;
  StringPool pool;
  constexpr int kCount = 150000;
  for (int i = 0; i < kCount; ++i) {
    std::string t = "word" + std::to_string(i);
    strings.push_back(StringObject::Make(t));
    pool.Insert(strings.back().AsString());
    if (i % 997 == 0) {
      ASSERT_EQ(pool.Find(t, StringObject::HashBytes(t)), strings.back().AsString()) << t;
      std::string earlier = "word" + std::to_string(i / 2);
      ASSERT_EQ(pool.Find(earlier, StringObject::HashBytes(earlier)), strings[i / 2].AsString()) << earlier;
      std::string later = "word" + std::to_string(i + 1);
      ASSERT_EQ(pool.Find(later, StringObject::HashBytes(later)), nullptr) << later;
    }
  }
  Value second = StringObject::Make("word7");
  Value shared = StringObject::Make("shared");
  pool.Insert(second.AsString());
  pool.Insert(shared.AsString(), strings[5].AsString()->hash());
  for (int i = 0; i < 5000; ++i) {
    strings.push_back(StringObject::Make("late" + std::to_string(i)));
    pool.Insert(strings.back().AsString());
  }
  EXPECT_EQ(pool.size(), kCount + 5002u);
  EXPECT_EQ(pool.Find("word7", StringObject::HashBytes("word7")), strings[7].AsString());
  EXPECT_EQ(pool.Find("shared", strings[5].AsString()->hash()), shared.AsString());
  EXPECT_EQ(pool.Find("word5", strings[5].AsString()->hash()), strings[5].AsString());
  for (size_t i = 0; i < strings.size(); ++i) {
    std::string_view t = strings[i].AsString()->view();
    ASSERT_EQ(pool.Find(t, StringObject::HashBytes(t)), strings[i].AsString()) << t;
  }

  StringPool moved = std::move(pool);
  EXPECT_EQ(pool.Find("word1", StringObject::HashBytes("word1")), nullptr);
  size_t seen = 0, seconds = 0;
  moved.ForEach([&](StringObject* s) {
    ++seen;
    if (s == second.AsString()) ++seconds;
  });
  EXPECT_EQ(seen, kCount + 5002u);
  EXPECT_EQ(seconds, 1u);
  moved.Clear();
  EXPECT_EQ(moved.Find("late1", StringObject::HashBytes("late1")), nullptr);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace lua
