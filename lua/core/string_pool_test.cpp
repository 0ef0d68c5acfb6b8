#include "lua/core/string_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lua {
namespace {

// A new string with the set's reference taken and its pooled mark set,
// ready for Insert or Restore.
Value PooledString(const std::string& text) {
  Value v = StringObject::Make(text);
  Retain(v.AsString());  // the set's reference
  v.AsString()->SetPooled(true);
  return v;
}

// Two different texts with one hash, found by trying prefix0, prefix1, ...
// (hashes are 32 bits wide, so a few hundred thousand tries find one).
std::pair<std::string, std::string> CollidingTexts(const std::string& prefix) {
  std::unordered_map<uint64_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string t = prefix + std::to_string(i);
    auto [it, added] = seen.emplace(StringObject::HashBytes(t), t);
    if (!added) return {it->second, t};
  }
}

TEST(StringObject, HashReadsEveryByte) {
  // Short texts, texts around the length where the hash turns to whole
  // blocks, and long ones: a change of any single byte changes the hash.
  for (size_t size : {1u, 3u, 7u, 8u, 31u, 63u, 64u, 65u, 95u, 96u, 127u, 300u, 4099u}) {
    std::string text(size, 'a');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    const uint64_t original = StringObject::HashBytes(text);
    std::unordered_map<uint64_t, size_t> changed;
    for (size_t i = 0; i < size; ++i) {
      std::string other = text;
      other[i] = '#';
      uint64_t h = StringObject::HashBytes(other);
      ASSERT_NE(h, original) << "size " << size << ", byte " << i;
      auto [it, added] = changed.emplace(h, i);
      ASSERT_TRUE(added) << "size " << size << ": bytes " << it->second << " and " << i;
    }
    // The length counts too: a text and its prefix differ.
    ASSERT_NE(StringObject::HashBytes(std::string_view(text).substr(0, size - 1)), original) << size;
  }
}

TEST(StringPool, FindsExactTextsAcrossGrowthAndSharedHashes) {
  std::vector<Value> strings;
  StringPool pool(true);
  for (int i = 0; i < 5000; ++i) {
    strings.push_back(StringObject::Make("text" + std::to_string(i)));
    pool.Insert(strings.back().AsString());
  }
  // Texts with one hash must still be told apart by their bytes.
  auto [textA, textB] = CollidingTexts("c");
  uint64_t shared = StringObject::HashBytes(textA);
  ASSERT_EQ(StringObject::HashBytes(textB), shared);
  Value a = StringObject::Make(textA);
  Value b = StringObject::Make(textB);
  pool.Insert(a.AsString());
  pool.Insert(b.AsString());
  EXPECT_EQ(pool.size(), 5002u);

  for (int i = 0; i < 5000; ++i) {
    std::string t = "text" + std::to_string(i);
    ASSERT_EQ(pool.Find(t, StringObject::HashBytes(t)), strings[i].AsString()) << t;
    ASSERT_TRUE(pool.MayHold(StringObject::HashBytes(t))) << t;
  }
  EXPECT_EQ(pool.Find(textA, shared), a.AsString());
  EXPECT_EQ(pool.Find(textB, shared), b.AsString());
  EXPECT_EQ(pool.Find("c", shared), nullptr);
  EXPECT_EQ(pool.Find("text5000", StringObject::HashBytes("text5000")), nullptr);
  EXPECT_EQ(pool.Find("", StringObject::HashBytes("")), nullptr);

  size_t seen = 0;
  pool.ForEach([&](StringObject*) { ++seen; });
  EXPECT_EQ(seen, 5002u);
  pool.Clear();
  EXPECT_EQ(pool.Find(textA, shared), nullptr);
  EXPECT_FALSE(pool.MayHold(shared));
  // Moved, the filter goes with the strings; a set without one may hold
  // anything.
  pool.Insert(a.AsString());
  StringPool moved = std::move(pool);
  EXPECT_TRUE(moved.MayHold(shared));
  EXPECT_FALSE(pool.MayHold(shared));
  EXPECT_TRUE(StringPool().MayHold(shared));
}

TEST(StringPool, TextsUnderOneHashDifferInAnyByte) {
  // All under one hash, so every lookup compares texts: for each length
  // (the short ones compared a word or a byte at a time, the longer as a
  // whole) a text and each copy of it changed in one byte are told apart,
  // and so is a text from its own prefix.
  constexpr uint64_t kShared = 0x5eed;
  std::vector<Value> strings;
  std::vector<std::string> texts;
  StringPool pool;
  for (size_t size = 1; size <= 24; ++size) {
    std::string base(size, 'a');
    for (size_t i = 0; i < size; ++i) base[i] = static_cast<char>('a' + i);
    for (size_t changed = 0; changed <= size; ++changed) {
      std::string t = base;
      if (changed < size) t[changed] = '#';
      texts.push_back(t);
      strings.push_back(StringObject::Make(t, kShared));
      pool.Insert(strings.back().AsString());
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(pool.Find(texts[i], kShared), strings[i].AsString()) << texts[i];
  }
  for (const char* absent : {"", "abd", "abcdz", "abcdefghijz", "abcdefghijklmnopqrsz", "abcdefghijklmnopqrstuvwxyz"}) {
    EXPECT_EQ(pool.Find(absent, kShared), nullptr) << absent;
  }
}

TEST(StringPool, LargeSetsAnswerAsSmallOnes) {
  // Across many growths: every text is found whether it was just filed or
  // filed long ago, absent ones are not, a text filed before the growths
  // and one of the same hash filed after them are both found, and a second
  // string of an already filed text stays behind the first.
  std::vector<Value> strings;
  StringPool pool;
  auto [earlyText, lateText] = CollidingTexts("shared");
  Value early = StringObject::Make(earlyText);
  pool.Insert(early.AsString());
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
  Value late = StringObject::Make(lateText);
  pool.Insert(second.AsString());
  pool.Insert(late.AsString());
  for (int i = 0; i < 5000; ++i) {
    strings.push_back(StringObject::Make("late" + std::to_string(i)));
    pool.Insert(strings.back().AsString());
  }
  EXPECT_EQ(pool.size(), kCount + 5003u);
  EXPECT_EQ(pool.Find("word7", StringObject::HashBytes("word7")), strings[7].AsString());
  EXPECT_EQ(pool.Find(earlyText, early.AsString()->hash()), early.AsString());
  EXPECT_EQ(pool.Find(lateText, early.AsString()->hash()), late.AsString());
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
  EXPECT_EQ(seen, kCount + 5003u);
  EXPECT_EQ(seconds, 1u);
  moved.Clear();
  EXPECT_EQ(moved.Find("late1", StringObject::HashBytes("late1")), nullptr);
  EXPECT_TRUE(moved.empty());
}

TEST(StringPool, SplitIntoSegmentsKeepsEveryString) {
  // Past a few hundred thousand strings the set splits into segments, twice
  // here; a set reserved that large starts split. Every string stays found,
  // a replacement of the same text takes its place, and clearing leaves a
  // set that fills again from nothing.
  constexpr int kCount = 450000;
  std::vector<Value> strings;
  strings.reserve(kCount);
  StringPool grown, reserved;
  reserved.Reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    strings.push_back(StringObject::Make("k" + std::to_string(i)));
    grown.Insert(strings.back().AsString());
    reserved.Insert(strings.back().AsString());
  }
  Value twin = StringObject::Make("k123");
  grown.ReplaceEach([&](StringObject* s) { return s == strings[123].AsString() ? twin.AsString() : s; });
  for (StringPool* pool : {&grown, &reserved}) {
    ASSERT_EQ(pool->size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; i += 7) {
      std::string_view t = strings[i].AsString()->view();
      StringObject* want = pool == &grown && i == 123 ? twin.AsString() : strings[i].AsString();
      ASSERT_EQ(pool->Find(t, StringObject::HashBytes(t)), want) << t;
    }
    size_t seen = 0;
    pool->ForEach([&](StringObject*) { ++seen; });
    EXPECT_EQ(seen, static_cast<size_t>(kCount));
    EXPECT_EQ(pool->Find("k-1", StringObject::HashBytes("k-1")), nullptr);
  }
  // Just past a split a set is about 5/8 full (doubling every segment at
  // once left three eighths, heirs made half full a half); a reserved one
  // at least half.
  EXPECT_LE(grown.capacity(), 5 * static_cast<size_t>(kCount) / 3);
  EXPECT_LE(reserved.capacity(), 2 * static_cast<size_t>(kCount));
  StringPool moved = std::move(grown);
  EXPECT_EQ(moved.Find("k123", StringObject::HashBytes("k123")), twin.AsString());
  EXPECT_EQ(grown.Find("k123", StringObject::HashBytes("k123")), nullptr);
  grown.Insert(strings[5].AsString());
  EXPECT_EQ(grown.Find("k5", StringObject::HashBytes("k5")), strings[5].AsString());
  moved.Clear();
  EXPECT_EQ(moved.Find("k5", StringObject::HashBytes("k5")), nullptr);
  moved.Insert(strings[9].AsString());
  EXPECT_EQ(moved.Find("k9", StringObject::HashBytes("k9")), strings[9].AsString());
  EXPECT_EQ(moved.size(), 1u);
}


TEST(StringPool, ASplitWhoseStringsAllFallToOneHeirKeepsThemAll) {
  // The top bit of the hash picks the heir at the first split; texts whose
  // hashes all have it clear send every string to one heir, made for only
  // half of them.
  constexpr size_t kCount = 220000;
  std::vector<Value> strings;
  strings.reserve(kCount);
  StringPool pool;
  for (int i = 0; strings.size() < kCount; ++i) {
    std::string text = "s" + std::to_string(i);
    if (StringObject::HashBytes(text) & 0x80000000u) continue;
    strings.push_back(StringObject::Make(text));
    pool.Insert(strings.back().AsString());
  }
  ASSERT_EQ(pool.size(), kCount);
  for (const Value& v : strings) {
    std::string_view t = v.AsString()->view();
    ASSERT_EQ(pool.Find(t, StringObject::HashBytes(t)), v.AsString()) << t;
  }
  EXPECT_EQ(pool.Find("s-1", StringObject::HashBytes("s-1")), nullptr);
}

TEST(StringPool, AnOwningSetKeepsTheTextsOnlyItHoldsBare) {
  // The set is handed a reference to each string. Of the strings dropped
  // by everyone else before a split, the short ASCII ones become bare
  // texts: still answered for, their strings gone. A string still held
  // elsewhere, a longer one and one that is not ASCII stay strings. A new
  // string of a bare text takes its place again.
  struct Kind {
    const char* name;
    std::string (*text)(int);
    bool dropped;
    bool bare;
  };
  const std::vector<Kind> kinds = {
      {"held elsewhere", [](int i) { return "held" + std::to_string(i); }, false, false},
      {"short, ASCII, dropped", [](int i) { return "gone" + std::to_string(i); }, true, true},
      {"a byte past the longest bare length", [](int i) { return std::to_string(i) + std::string(StringPool::kBareMax, 'x'); }, true, false},
      {"exactly the longest bare length",
       [](int i) {
         std::string t = std::to_string(i);
         return t + std::string(StringPool::kBareMax - t.size(), 'y');
       },
       true, true},
      {"not ASCII", [](int i) { return "caf\xc3\xa9" + std::to_string(i); }, true, false},
  };
  StringPool pool = StringPool::Owning();
  auto add = [&pool](const std::string& text) {
    Value v = PooledString(text);
    pool.Insert(v.AsString());
    return v;
  };
  constexpr int kEach = 500;
  std::vector<std::pair<const Kind*, std::vector<Value>>> early;
  for (const Kind& k : kinds) {
    std::vector<Value> held;
    for (int i = 0; i < kEach; ++i) held.push_back(add(k.text(i)));
    if (k.dropped) held.clear();
    early.emplace_back(&k, std::move(held));
  }
  // Enough strings after them that the set splits, which moves every slot.
  std::vector<Value> late;
  for (int i = 0; i < 250000; ++i) late.push_back(add("late" + std::to_string(i)));

  size_t bare = 0;
  for (const auto& [kind, held] : early) {
    SCOPED_TRACE(kind->name);
    for (int i = 0; i < kEach; ++i) {
      const std::string t = kind->text(i);
      bool isBare = true;
      StringObject* found = pool.Find(t, StringObject::HashBytes(t), isBare);
      ASSERT_EQ(isBare, kind->bare) << t;
      ASSERT_EQ(found == nullptr, kind->bare) << t;
      if (found) {
        ASSERT_EQ(found->view(), t);
      }
      if (!held.empty()) {
        ASSERT_EQ(found, held[i].AsString());
      }
      bare += isBare;
    }
  }
  EXPECT_EQ(pool.BareCount(), bare);
  EXPECT_EQ(bare, 2u * kEach);
  EXPECT_EQ(pool.size(), kinds.size() * kEach + late.size());
  size_t strings = 0;
  pool.ForEach([&](StringObject*) { ++strings; });
  EXPECT_EQ(strings, pool.size() - bare);

  // Restored, and the set moved: the string is found again where its bare
  // text was, the other bare texts move with the set.
  Value again = StringObject::Make("gone7");
  Retain(again.AsString());
  pool.Restore(again.AsString());
  StringPool moved = std::move(pool);
  EXPECT_EQ(moved.Find("gone7", StringObject::HashBytes("gone7")), again.AsString());
  bool isBare = false;
  EXPECT_EQ(moved.Find("gone8", StringObject::HashBytes("gone8"), isBare), nullptr);
  EXPECT_TRUE(isBare);
  EXPECT_EQ(moved.BareCount(), bare - 1);
  // The set's own references, as its owner lets go of them.
  moved.ForEach([](StringObject* s) { Release(s); });
}

TEST(StringPool, AStringToldDeadGoesBareOnceEnoughOthersFollow) {
  // Of the strings told dead, each stays a string while the next ones are
  // told of, then goes bare, unless it is held again or its text was asked
  // for again; a growth, which lets go of the dead strings itself, forgets
  // the ones told so far.
  StringPool pool = StringPool::Owning();
  pool.SetDeadKept(4);
  auto add = [&pool](const std::string& text) {
    Value v = PooledString(text);
    pool.Insert(v.AsString());
    return v;
  };
  auto bare = [&pool](const std::string& text) {
    bool isBare = false;
    StringObject* s = pool.Find(text, StringObject::HashBytes(text), isBare);
    EXPECT_EQ(s == nullptr, isBare) << text;
    return isBare;
  };
  auto die = [&pool](Value v) { pool.NoteDead(v.AsString()); };

  die(add("dying"));
  Value held = add("held again");
  die(held);  // its note stays with the set, the string with held
  Value asked = add("asked");
  asked.AsString()->SetAsked();
  die(std::exchange(asked, Value()));
  for (int i = 0; i < 4; ++i) die(add("filler" + std::to_string(i)));
  // Four notes after each, the first three are due.
  EXPECT_TRUE(bare("dying"));
  EXPECT_FALSE(bare("held again"));
  EXPECT_FALSE(bare("asked"));
  EXPECT_FALSE(bare("filler0"));
  EXPECT_EQ(pool.BareCount(), 1u);

  // Growths let go of the dead strings themselves and forget the notes:
  // none comes due after them, and a string noted twice counts once.
  std::vector<Value> late;
  for (int i = 0; i < 200; ++i) late.push_back(add("late" + std::to_string(i)));
  EXPECT_TRUE(bare("filler0"));
  const size_t bareAfterGrowth = pool.BareCount();
  Value twice = add("twice");
  die(twice);
  die(twice);
  for (int i = 0; i < 3; ++i) die(add("more" + std::to_string(i)));
  EXPECT_EQ(pool.BareCount(), bareAfterGrowth);
  twice = Value();
  die(add("last"));
  EXPECT_TRUE(bare("twice"));
  EXPECT_EQ(pool.BareCount(), bareAfterGrowth + 1);
  pool.ForEach([](StringObject* s) { Release(s); });
}

TEST(StringPool, ATextThatDiesOverAndOverKeepsOneRoom) {
  // Made again from its bare text and let die, time after time: its room
  // is reused, so the bare texts' storage does not grow with each death.
  StringPool pool = StringPool::Owning();
  pool.SetDeadKept(1);
  for (int round = 0; round < 100000; ++round) {
    Value v = PooledString("again and again");
    if (round == 0) {
      pool.Insert(v.AsString());
    } else {
      pool.Restore(v.AsString());
    }
    StringObject* s = v.AsString();
    v = Value();
    pool.NoteDead(s);
    // Another's death makes it due.
    Value other = PooledString("other" + std::to_string(round % 2));
    bool isBare = false;
    if (pool.Find(other.AsString()->view(), other.AsString()->hash(), isBare) == nullptr && !isBare) {
      pool.Insert(other.AsString());
    } else if (isBare) {
      pool.Restore(other.AsString());
    }
    StringObject* o = other.AsString();
    other = Value();
    pool.NoteDead(o);
    ASSERT_TRUE(pool.Find("again and again", StringObject::HashBytes("again and again"), isBare) == nullptr && isBare)
        << round;
  }
  EXPECT_EQ(pool.BareChunkCount(), 1u);
  pool.ForEach([](StringObject* s) { Release(s); });
}

}  // namespace
}  // namespace lua
