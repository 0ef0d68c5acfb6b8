// Raw tables through the execution's API: normalized keys, borders,
// iteration order, positional primitives, limits and ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "lua/core/test_support.h"

namespace lua {
namespace {

class Tables : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000})); }

  Value S(std::string_view s) { return *ex.String(s); }
  Value I(int64_t i) { return Value::Integer(i); }
  Value N(double d) { return Value::Number(d); }
  Value T() { return *ex.NewTable(); }
  void Put(const Value& t, const Value& k, const Value& v) { ASSERT_TRUE(ex.Set(t, k, v)) << ValueText(k); }
  std::string Kind(const base::Error& e) {
    const ScriptError* se = e.As<ScriptError>();
    return se ? se->Kind + ": " + se->Message : e.Text();
  }
  // Iteration order as "key=value" items; keys shown as the entries list them.
  std::string Order(const Value& t) {
    std::string out;
    auto entries = ex.Entries(t);
    for (const Entry& e : *entries) {
      if (!out.empty()) out += " ";
      out += testing::Describe(e.Key) + "=" + testing::Describe(e.Value);
    }
    return out;
  }
  // The walk the pairs primitives give, keys as written.
  std::string Positions(const Value& t) {
    std::string out;
    Entry e;
    for (int64_t n = 0; *ex.PairAt(t, n, e); ++n) {
      if (!out.empty()) out += " ";
      out += testing::Describe(e.Key);
    }
    return out;
  }

  Execution ex;
};

TEST_F(Tables, KeysAreNormalized) {
  Value t = T();
  Put(t, N(1.0), S("one"));
  EXPECT_EQ(testing::Describe(*ex.Index(t, I(1))), "\"one\"");
  EXPECT_EQ(t.AsTable()->length(), 1);
  EXPECT_EQ(Order(t), "1=\"one\"");       // entries give the integer
  EXPECT_EQ(Positions(t), "1.0");          // the walk gives the key as written

  Put(t, N(-0.0), S("zero"));
  EXPECT_EQ(testing::Describe(*ex.Index(t, I(0))), "\"zero\"");
  Put(t, N(9223372036854775808.0), S("big"));
  EXPECT_EQ(testing::Describe(*ex.Index(t, I(INT64_MAX))), "nil");
  EXPECT_EQ(testing::Describe(*ex.Index(t, N(9223372036854775808.0))), "\"big\"");

  Put(t, S("\xC3\xA9"), I(1));
  Put(t, S("e\xCC\x81"), I(2));  // the same key, written in the other form
  EXPECT_EQ(t.AsTable()->count(), 4);
  EXPECT_EQ(testing::Describe(*ex.Index(t, S("\xC3\xA9"))), "2");
  EXPECT_EQ(Positions(t), "1.0 -0.0 9.2233720368548e+18 \"\xC3\xA9\"");

  EXPECT_EQ(testing::Describe(*ex.Index(t, Value())), "nil");
  EXPECT_EQ(testing::Describe(*ex.Index(t, N(NAN))), "nil");
  EXPECT_EQ(Kind(ex.Set(t, Value(), I(1)).error()), "invalidTableKey: nil key");
  EXPECT_EQ(Kind(ex.Set(t, N(NAN), Value()).error()), "invalidTableKey: NaN key");
  EXPECT_EQ(Kind(ex.Index(I(1), I(1)).error()), "typeMismatch: attempt to index a non-table");
}

TEST_F(Tables, BordersAndOrder) {
  Value a = T();
  Put(a, I(3), S("c"));
  Put(a, I(2), S("b"));
  EXPECT_EQ(a.AsTable()->length(), 0);
  Put(a, I(1), S("a"));
  EXPECT_EQ(a.AsTable()->length(), 3);
  EXPECT_EQ(Order(a), "1=\"a\" 2=\"b\" 3=\"c\"");

  Value b = T();
  Put(b, I(1), I(10));
  Put(b, I(2), I(20));
  Put(b, I(3), I(30));
  Put(b, S("s"), I(0));
  Put(b, I(2), Value());
  EXPECT_EQ(b.AsTable()->length(), 1);
  EXPECT_EQ(Order(b), "1=10 \"s\"=0 3=30");
  Put(b, I(2), I(22));
  EXPECT_EQ(b.AsTable()->length(), 3);
  EXPECT_EQ(Order(b), "1=10 2=22 3=30 \"s\"=0");

  Value c = T();
  Put(c, I(5), I(1));
  EXPECT_EQ(c.AsTable()->length(), 0);
  Put(c, S("gone"), Value());  // deleting an absent key changes nothing
  EXPECT_EQ(c.AsTable()->count(), 1);
}

TEST_F(Tables, ManyDeletionsKeepTheOrder) {
  // Enough deletions to compact the slot list; the order must survive it.
  Value t = T();
  for (int i = 0; i < 100; ++i) Put(t, S("k" + std::to_string(i)), I(i));
  for (int i = 0; i < 100; i += 3) Put(t, S("k" + std::to_string(i)), Value());
  for (int i = 0; i < 100; i += 3) Put(t, S("k" + std::to_string(i)), I(-i));
  std::string want;
  for (int i = 0; i < 100; ++i) {
    if (i % 3 == 0) continue;
    want += (want.empty() ? "" : " ") + std::string("\"k") + std::to_string(i) + "\"=" + std::to_string(i);
  }
  for (int i = 0; i < 100; i += 3) want += " \"k" + std::to_string(i) + "\"=" + std::to_string(-i);
  EXPECT_EQ(Order(t), want);
  EXPECT_EQ(t.AsTable()->count(), 100);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(ex.Index(t, S("k" + std::to_string(i)))->IsInteger());
}

TEST_F(Tables, Charges) {
  Value t = T();
  uint64_t r0 = ex.Remaining();
  Put(t, I(1), I(1));  // 1 + one border step
  EXPECT_EQ(r0 - ex.Remaining(), 2u);
  r0 = ex.Remaining();
  Put(t, S(std::string(32, 'k')), I(1));  // 1 + 32/16 for the key (String charged 2 more)
  EXPECT_EQ(r0 - ex.Remaining(), 2u + 3u);
  r0 = ex.Remaining();
  ASSERT_TRUE(ex.Index(t, I(1)));
  EXPECT_EQ(r0 - ex.Remaining(), 1u);
  r0 = ex.Remaining();
  Put(t, I(1), Value());  // 1 + the two keys in the order
  EXPECT_EQ(r0 - ex.Remaining(), 3u);
  r0 = ex.Remaining();
  ASSERT_TRUE(ex.Entries(t));
  EXPECT_EQ(r0 - ex.Remaining(), 2u);
}

TEST_F(Tables, BorderGrowthIsAllOrNothing) {
  Value t = T();
  for (int i = 2; i <= 6; ++i) Put(t, I(i), I(i));
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 4}));
  // Writing key 1 takes 1 unit plus 6 border steps; only 4 are left.
  auto st = ex.Set(t, I(1), I(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(Kind(st.error()), "instructionLimitExceeded: instruction budget exhausted");
  EXPECT_EQ(t.AsTable()->length(), 0);
  EXPECT_EQ(t.AsTable()->count(), 5);
  EXPECT_EQ(t.AsTable()->Find(TableKey::OfInteger(1)), nullptr);
}

TEST_F(Tables, LimitsFreezingAndOwners) {
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000, .TableEntries = 2}));
  Value t = T();
  Put(t, I(1), I(1));
  Put(t, I(2), I(2));
  Put(t, I(2), I(3));  // an update needs no new entry
  EXPECT_EQ(Kind(ex.Set(t, I(3), I(3)).error()), "tableLimitExceeded: table entry limit exceeded");

  ASSERT_TRUE(ex.Freeze(t));
  EXPECT_EQ(Kind(ex.Set(t, I(1), Value()).error()), "frozenMutation: table is frozen");
  EXPECT_EQ(Kind(ex.Freeze(I(1)).error()), "typeMismatch: expected table");

  Execution other;
  ASSERT_TRUE(other.Start(base::Context::Background(), Limits{.Instructions = 1000}));
  Value foreign = *other.NewTable();
  EXPECT_EQ(Kind(ex.Set(foreign, I(1), Value()).error()), "invalidArgument: table belongs to another execution");
  EXPECT_TRUE(ex.Index(foreign, I(1)));  // reading is fine

  EXPECT_EQ(*ex.Length(S("abc")), 3);
  EXPECT_EQ(Kind(ex.Length(I(1)).error()), "typeMismatch: expected string or table");
}

TEST_F(Tables, MetatableKeysAreChecked) {
  Value t = T();
  Value mt = T();
  ASSERT_TRUE(ex.SetMetatable(t, mt));
  Binding b;
  b.name = "f";
  b.native = [](Execution&, std::span<const Value>) { return base::Result<ValueVec>(ValueVec{}); };
  Value fn = MakeHostFunction(b, &ex);
  EXPECT_EQ(Kind(ex.Set(mt, S("__add"), fn).error()), "unsupported: unsupported metamethod");
  EXPECT_TRUE(ex.Set(mt, S("__add"), Value()));
  EXPECT_TRUE(ex.Set(mt, S("__index"), fn));
  EXPECT_TRUE(ex.Set(mt, S("__whatever"), fn));
  EXPECT_TRUE(ex.Metatable(t).IsTable());
  EXPECT_TRUE(ex.Metatable(I(1)).IsNil());
}

TEST_F(Tables, PairPrimitives) {
  Value t = T();
  Put(t, I(1), I(1));
  Put(t, I(2), I(2));
  Put(t, S("x"), I(3));
  Put(t, S("y"), I(4));
  EXPECT_EQ(*ex.PairPosition(t, I(2)), 1);
  EXPECT_EQ(*ex.PairPosition(t, S("y")), 3);
  EXPECT_EQ(*ex.PairPosition(t, S("nope")), -1);
  EXPECT_EQ(*ex.PairPosition(t, Value()), -1);
  Entry e;
  uint64_t seq = 0;
  uint64_t sx = ex.SequenceOf(t, S("x"));
  ASSERT_TRUE(*ex.PairAfter(t, sx, e, seq));
  EXPECT_EQ(testing::Describe(e.Key), "\"y\"");
  // A deleted key's number still finds its successor.
  Put(t, S("x"), Value());
  ASSERT_TRUE(*ex.PairAfter(t, sx, e, seq));
  EXPECT_EQ(testing::Describe(e.Key), "\"y\"");
  EXPECT_FALSE(*ex.PairAfter(t, seq, e, seq));
  EXPECT_EQ(Positions(t), "1 2 \"y\"");
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

// A key deleted and stored again is a new key: it comes back at the end of
// the order, in every walk.
TEST_F(Tables, ReaddedKeyMovesToTheEnd) {
  Value t = T();
  Put(t, S("x"), I(1));
  Put(t, S("y"), I(2));
  Put(t, S("x"), Value());
  Put(t, S("x"), I(3));
  EXPECT_EQ(Order(t), "\"y\"=2 \"x\"=3");
  EXPECT_EQ(Positions(t), "\"y\" \"x\"");
  Entry e;
  uint64_t seq = 0;
  ASSERT_TRUE(*ex.PairAfter(t, ex.SequenceOf(t, S("y")), e, seq));
  EXPECT_EQ(testing::Describe(e.Key), "\"x\"");

  // Across index growth too: every key once deleted is gone, and back once stored.
  Value u = T();
  for (int i = 0; i < 40; ++i) Put(u, S("k" + std::to_string(i)), I(i));
  for (int i = 0; i < 40; ++i) {
    Put(u, S("k" + std::to_string(i)), Value());
    EXPECT_EQ(testing::Describe(*ex.Index(u, S("k" + std::to_string(i)))), "nil") << i;
  }
  EXPECT_EQ(Order(u), "");
  for (int i = 0; i < 40; ++i) Put(u, S("k" + std::to_string(i)), I(i));
  EXPECT_EQ(ex.Entries(u)->size(), 40u);
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

// A direct transcription of the table rules (entries, the ordered key list,
// sequence numbers, the border), against which random write/delete mixes
// are checked: order, positions, sequence walks, borders and charges.
class ReferenceTable {
 public:
  struct Key {
    bool isString = false;
    int64_t integer = 0;
    std::string text;
    bool asFloat = false;  // written as the number i.0
    bool operator==(const Key& o) const { return isString == o.isString && integer == o.integer && text == o.text; }
  };

  // Returns the instruction units the write charges.
  uint64_t Set(const Key& k, std::optional<int64_t> v) {
    uint64_t charge = 1;
    int at = Find(k);
    if (v) {
      if (at < 0) {
        items_.push_back({k, *v, ++nextSeq_});
      } else {
        items_[at].value = *v;
      }
      if (!k.isString && k.integer == length_ + 1) {
        while (Find(Int(length_ + 1)) >= 0) {
          ++charge;
          ++length_;
        }
      }
      return charge;
    }
    if (at < 0) return charge;
    charge += items_.size();
    int64_t old = length_;
    items_.erase(items_.begin() + at);
    if (!k.isString && k.integer >= 1 && k.integer <= length_) length_ = k.integer - 1;
    std::vector<Item> moved;
    for (int64_t j = length_ + 2; j <= old; ++j) {  // length_ + 1 is the deleted key
      int m = Find(Int(j));
      moved.push_back(items_[m]);
      items_.erase(items_.begin() + m);
    }
    for (Item& it : moved) {
      it.seq = ++nextSeq_;
      items_.push_back(it);
    }
    return charge;
  }

  int64_t length() const { return length_; }
  // Keys in iteration order, as the positional walk gives them (as written).
  std::vector<Key> Walk() const {
    std::vector<Key> out;
    for (int64_t i = 1; i <= length_; ++i) out.push_back(items_[Find(Int(i))].key);
    for (const Item& it : items_) {
      if (!InBorder(it.key)) out.push_back(it.key);
    }
    return out;
  }
  // Values in iteration order.
  std::vector<int64_t> Values() const {
    std::vector<int64_t> out;
    for (int64_t i = 1; i <= length_; ++i) out.push_back(items_[Find(Int(i))].value);
    for (const Item& it : items_) {
      if (!InBorder(it.key)) out.push_back(it.value);
    }
    return out;
  }
  bool InBorder(const Key& k) const { return !k.isString && k.integer >= 1 && k.integer <= length_; }
  static Key Int(int64_t i) { return Key{false, i, "", false}; }
  // The sequence number of a present key outside the border, else 0.
  uint64_t Sequence(const Key& k) const {
    int at = Find(k);
    return at < 0 || InBorder(k) ? 0 : items_[at].seq;
  }
  // Sequence numbers of the keys outside the border, in order.
  std::vector<uint64_t> Sequences() const {
    std::vector<uint64_t> out;
    for (const Item& it : items_) {
      if (!InBorder(it.key)) out.push_back(it.seq);
    }
    return out;
  }
  // The first key outside the border numbered above seq, if any.
  std::optional<Key> After(uint64_t seq) const {
    for (const Item& it : items_) {
      if (!InBorder(it.key) && it.seq > seq) return it.key;
    }
    return std::nullopt;
  }

 private:
  struct Item {
    Key key;
    int64_t value;
    uint64_t seq;
  };
  int Find(const Key& k) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].key == k) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<Item> items_;
  int64_t length_ = 0;
  uint64_t nextSeq_ = 0;
};

TEST_F(Tables, RandomWritesAndDeletesFollowTheRules) {
  auto asValue = [&](const ReferenceTable::Key& k) {
    if (k.isString) return S(k.text);
    return k.asFloat ? N(static_cast<double>(k.integer)) : I(k.integer);
  };
  auto show = [](const ReferenceTable::Key& k) {
    if (k.isString) return "\"" + k.text + "\"";
    return std::to_string(k.integer) + (k.asFloat ? ".0" : "");
  };
  // Dense low keys (the array part and its border), sparse high keys (the
  // hash), a few string keys; one run in four also starts far from key 1.
  uint64_t rng = 0x2545F4914F6CDD1Dull;
  auto next = [&](uint64_t n) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng % n;
  };
  for (int run = 0; run < 60; ++run) {
    ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 100'000'000}));
    Value t = T();
    ReferenceTable ref;
    // Numbers an iteration could hold from the last check, whose keys may
    // be gone since and the order compacted.
    std::vector<uint64_t> held;
    int64_t span = run % 4 == 0 ? 300 : 40;
    for (int step = 0; step < 400; ++step) {
      ReferenceTable::Key k;
      uint64_t pick = next(20);
      if (pick < 2) {
        k.isString = true;
        k.text = std::string(1, static_cast<char>('a' + next(5)));
      } else if (pick < 3) {
        k.integer = static_cast<int64_t>(next(1000)) - 500;
      } else {
        k.integer = static_cast<int64_t>(next(static_cast<uint64_t>(span))) + (run % 4 == 1 ? 2 : 0);
        k.asFloat = next(8) == 0;
      }
      std::optional<int64_t> v;
      if (next(4) != 0) v = step;
      SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(step) + " key " + show(k) +
                   (v ? " = " + std::to_string(*v) : " = nil"));
      uint64_t before = ex.Remaining();
      ASSERT_TRUE(ex.Set(t, asValue(k), v ? I(*v) : Value()));
      uint64_t charged = before - ex.Remaining();
      uint64_t want = ref.Set(k, v);
      ASSERT_EQ(charged, want);
      ASSERT_EQ(t.AsTable()->length(), ref.length());
      if (step % 10 != 9) continue;

      std::vector<ReferenceTable::Key> keys = ref.Walk();
      std::vector<int64_t> values = ref.Values();
      ASSERT_EQ(t.AsTable()->count(), static_cast<int64_t>(keys.size()));
      std::string want_walk, want_entries;
      for (size_t i = 0; i < keys.size(); ++i) {
        std::string sep = i ? " " : "";
        want_walk += sep + show(keys[i]);
        // The entries list gives border keys as integers, the rest as written.
        want_entries += sep + (ref.InBorder(keys[i]) ? std::to_string(keys[i].integer) : show(keys[i])) + "=" +
                        std::to_string(values[i]);
      }
      ASSERT_EQ(Positions(t), want_walk);
      ASSERT_EQ(Order(t), want_entries);
      for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(*ex.PairPosition(t, asValue(keys[i])), static_cast<int64_t>(i)) << show(keys[i]);
      }
      // The walk by sequence numbers past the border part meets the same keys.
      std::string seqWalk;
      uint64_t seq = 0;
      Entry e;
      while (*ex.PairAfter(t, seq, e, seq)) seqWalk += (seqWalk.empty() ? "" : " ") + testing::Describe(e.Key);
      std::string wantSeq;
      for (const auto& k : keys) {
        if (!ref.InBorder(k)) wantSeq += (wantSeq.empty() ? "" : " ") + show(k);
      }
      ASSERT_EQ(seqWalk, wantSeq);
      for (const auto& k : keys) ASSERT_EQ(ex.SequenceOf(t, asValue(k)), ref.Sequence(k)) << show(k);
      for (uint64_t h : held) {
        std::optional<ReferenceTable::Key> want = ref.After(h);
        uint64_t at = 0;
        ASSERT_EQ(*ex.PairAfter(t, h, e, at), want.has_value()) << "after " << h;
        if (want) {
          ASSERT_EQ(testing::Describe(e.Key), show(*want)) << "after " << h;
          ASSERT_EQ(at, ref.Sequence(*want));
        }
      }
      held = ref.Sequences();
    }
  }
}

// Dead tables are recycled; one that comes back must be as good as new,
// whether it was a frozen nominal table or somebody's metatable.
TEST_F(Tables, ARecycledTableStartsClean) {
  // Empty the cache of spent tables first: one that earlier tests left full
  // would keep these two no more.
  std::vector<Value> holding;
  for (int i = 0; i < 20000; ++i) holding.push_back(T());
  std::set<Table*> dead;
  {
    Value t = T();
    for (int i = 1; i <= 3; ++i) Put(t, I(i), I(i));
    Put(t, S("k"), I(4));
    Put(t, I(2), Value());
    Value mt = T();
    ASSERT_TRUE(ex.SetMetatable(t, mt));
    t.AsTable()->nominal = "Decimal";
    ASSERT_TRUE(ex.Freeze(t));
    dead = {t.AsTable(), mt.AsTable()};
    ex.ClearTransient();
  }
  Value again[2] = {T(), T()};
  EXPECT_EQ((std::set<Table*>{again[0].AsTable(), again[1].AsTable()}), dead);  // both reused
  for (const Value& u : again) {
    Table* t = u.AsTable();
    EXPECT_EQ(t->count(), 0);
    EXPECT_EQ(t->length(), 0);
    EXPECT_FALSE(t->frozen);
    EXPECT_FALSE(t->isMetatable);
    EXPECT_EQ(t->metatable, nullptr);
    EXPECT_TRUE(t->nominal.empty());
    EXPECT_EQ(t->owner, &ex);
    EXPECT_EQ(testing::Describe(*ex.Index(u, I(3))), "nil");
    Put(u, S("a"), I(1));
    Put(u, I(1), I(2));
    EXPECT_EQ(Order(u), "1=2 \"a\"=1");
    Entry e;
    uint64_t seq = 0;
    ASSERT_TRUE(*ex.PairAfter(u, 0, e, seq));
    EXPECT_EQ(seq, 1u);  // numbering starts over
  }
}

// A tree of small tables that dies all at once is rebuilt from the dead
// tables, while a table that grew very large is not kept with its storage.
TEST_F(Tables, SpentTablesAreKeptInBulkButNotTheirLargeStorage) {
  // Hold more tables than the cache of spent ones can keep, so it starts
  // empty whatever earlier tests left in it.
  std::vector<Value> holding;
  for (int i = 0; i < 20000; ++i) holding.push_back(T());
  std::set<Table*> dead;
  {
    Value root = T();
    dead.insert(root.AsTable());
    for (int i = 1; i <= 2000; ++i) {
      Value node = T();
      Put(node, I(1), I(i));
      Put(node, I(2), S("leaf"));
      Put(root, I(i), node);
      dead.insert(node.AsTable());
    }
    ex.ClearTransient();
  }
  std::set<Table*> again;
  std::vector<Value> rebuilt;
  for (size_t i = 0; i < dead.size(); ++i) {
    rebuilt.push_back(T());
    again.insert(rebuilt.back().AsTable());
  }
  EXPECT_EQ(again, dead);
  for (const Value& t : rebuilt) ASSERT_EQ(t.AsTable()->count(), 0);

  // A table that grew past what the cache keeps is freed, not handed out
  // again with its storage. (Another execution: this one's entry limit is
  // too low for such a table.)
  Execution roomy;
  ASSERT_TRUE(roomy.Start(base::Context::Background(),
                          Limits{.Instructions = 10'000'000, .MemoryBytes = 256 << 20, .TableEntries = 1'000'000}));
  {
    Value big = *roomy.NewTable();
    for (int i = 1; i <= 400000; ++i) ASSERT_TRUE(roomy.Set(big, I(i), I(i)));
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(roomy.Set(big, *roomy.String("k" + std::to_string(i)), I(i)));
    ASSERT_GT(big.AsTable()->StorageBytes(), size_t{8} << 20);
    roomy.ClearTransient();
  }
  Value next = *roomy.NewTable();
  EXPECT_LT(next.AsTable()->StorageBytes(), size_t{8} << 20);
}

// The sieve shape: keys 2..n with no key 1, then key 1 joins them all into
// the border in one write, which costs one unit per border step.
TEST_F(Tables, KeysWithoutOneJoinTheBorderLater) {
  Value t = T();
  for (int i = 2; i <= 1000; ++i) Put(t, I(i), I(i));
  EXPECT_EQ(t.AsTable()->length(), 0);
  EXPECT_EQ(t.AsTable()->count(), 999);
  EXPECT_EQ(testing::Describe(*ex.Index(t, I(500))), "500");
  Put(t, S("s"), I(0));
  uint64_t before = ex.Remaining();
  Put(t, I(1), I(1));
  EXPECT_EQ(before - ex.Remaining(), 1u + 1000u);
  EXPECT_EQ(t.AsTable()->length(), 1000);
  EXPECT_EQ(ex.SequenceOf(t, I(500)), 0u);  // a border key has no number
  // Deleting inside the border sends the keys above it to the end, after "s".
  Put(t, I(998), Value());
  EXPECT_EQ(t.AsTable()->length(), 997);
  Entry e;
  ASSERT_TRUE(*ex.PairAt(t, 997, e));
  EXPECT_EQ(testing::Describe(e.Key), "\"s\"");
  ASSERT_TRUE(*ex.PairAt(t, 998, e));
  EXPECT_EQ(testing::Describe(e.Key), "999");
  EXPECT_GT(ex.SequenceOf(t, I(999)), ex.SequenceOf(t, S("s")));
  // A sparse far key stays out of the array part and still reads back.
  Put(t, I(1'000'000'000), I(7));
  EXPECT_EQ(testing::Describe(*ex.Index(t, I(1'000'000'000))), "7");
  EXPECT_EQ(t.AsTable()->count(), 1001);
}

// Hashed keys hold one counted reference to an object key, let go of it
// when deleted, and give every key back as written, through growth of the
// hashed part and its compaction.
TEST_F(Tables, HashedKeysAreHeldOnceAndComeBackAsWritten) {
  Value t = T();
  Value tableKey = T();
  Value stringKey = S("name");
  ASSERT_TRUE(ex.Index(t, stringKey));  // finds its canonical twin, which the execution keeps
  const uint32_t tableRefs = tableKey.AsObject()->refs;
  const uint32_t stringRefs = stringKey.AsObject()->refs;
  Put(t, tableKey, I(1));
  Put(t, stringKey, I(2));
  Put(t, Value::Boolean(true), I(3));
  Put(t, N(-0.0), I(4));
  Put(t, N(1e300), I(5));
  Put(t, N(1099511627776.0), I(6));  // 2^40, an integer key written as a float
  EXPECT_EQ(tableKey.AsObject()->refs, tableRefs + 1);
  EXPECT_EQ(stringKey.AsObject()->refs, stringRefs + 1);
  // Enough further keys to grow the hashed part several times, then
  // deletions enough to compact it.
  for (int i = 0; i < 100; ++i) Put(t, S("k" + std::to_string(i)), I(i));
  for (int i = 0; i < 100; ++i) Put(t, S("k" + std::to_string(i)), Value());
  EXPECT_EQ(tableKey.AsObject()->refs, tableRefs + 1);
  EXPECT_EQ(Positions(t), testing::Describe(tableKey) + " \"name\" true -0.0 1e+300 1099511627776.0");
  EXPECT_EQ(testing::Describe(*ex.Index(t, I(0))), "4");
  EXPECT_EQ(testing::Describe(*ex.Index(t, I(int64_t{1} << 40))), "6");
  EXPECT_EQ(testing::Describe(*ex.Index(t, stringKey)), "2");
  Put(t, tableKey, Value());
  Put(t, stringKey, Value());
  EXPECT_EQ(tableKey.AsObject()->refs, tableRefs);
  EXPECT_EQ(stringKey.AsObject()->refs, stringRefs);
}

TEST_F(Tables, IntegerReadsAgreeWithFind) {
  // An array part with a hole, integer keys hashed below it and far above
  // it, a float-written key, and a table with no integer key hashed at all.
  Value t = T();
  for (int i = 1; i <= 6; ++i) Put(t, I(i), I(i * 10));
  Put(t, I(4), Value());
  Put(t, I(0), S("zero"));
  Put(t, I(-3), S("minus"));
  Put(t, I(1'000'000), S("far"));
  Put(t, N(7.0), S("seven"));
  Value plain = T();
  Put(plain, I(1), I(1));
  Put(plain, S("k"), I(2));
  for (const Value& table : {t, plain}) {
    const Table* raw = table.AsTable();
    for (int64_t i : {int64_t{-3}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{3}, int64_t{4}, int64_t{6},
                      int64_t{7}, int64_t{8}, int64_t{1'000'000}, int64_t{1'000'001}, INT64_MIN, INT64_MAX}) {
      const Value* found = raw->Find(TableKey::OfInteger(i));
      EXPECT_EQ(testing::Describe(raw->GetInteger(i)), found ? testing::Describe(*found) : "nil") << i;
    }
  }
}

TEST_F(Tables, KeyZeroIsFoundWhereverItsEntryGoes) {
  // Key 0 is read first at the entry where it was placed last. Deletes,
  // growth, compaction and an entry too far along to remember move it or
  // put other keys where it was: reads of it and of its neighbours give
  // what was stored all along.
  struct Case {
    const char* name;
    int64_t hashedBefore;  // negative integer keys hashed ahead of key 0
  };
  for (const Case& c : {Case{"near", 0}, Case{"past the hint's reach", 70'000}}) {
    ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 10'000'000}));
    Value t = T();
    for (int64_t i = 1; i <= c.hashedBefore; ++i) Put(t, I(-i), I(-i));
    std::optional<std::string> zero;
    auto put = [&](const char* v) {
      Put(t, I(0), v ? S(v) : Value());
      zero = v ? std::optional<std::string>(std::string("\"") + v + "\"") : std::nullopt;
    };
    auto agree = [&](const std::string& when) {
      const Table* raw = t.AsTable();
      const Value* found = raw->Find(TableKey::OfInteger(0));
      EXPECT_EQ(found ? testing::Describe(*found) : "nil", zero.value_or("nil")) << c.name << ", " << when;
      EXPECT_EQ(testing::Describe(raw->GetInteger(0)), zero.value_or("nil")) << c.name << ", " << when;
      EXPECT_EQ(testing::Describe(raw->GetInteger(1)), "1") << c.name << ", " << when;
      if (c.hashedBefore > 0) {
        EXPECT_EQ(testing::Describe(raw->GetInteger(-1)), "-1") << c.name << ", " << when;
      }
    };
    Put(t, I(1), I(1));
    agree("before key 0");
    put("a");
    agree("at first");
    for (int i = 0; i < 20; ++i) Put(t, S("k" + std::to_string(i)), I(i));
    agree("after growth");
    put(nullptr);
    agree("deleted");
    put("b");
    agree("added again");
    for (int i = 0; i < 20; ++i) Put(t, S("k" + std::to_string(i)), Value());
    agree("after compaction");
    put(nullptr);
    for (int i = 0; i < 40; ++i) Put(t, S("m" + std::to_string(i)), I(i));
    for (int i = 0; i < 39; ++i) Put(t, S("m" + std::to_string(i)), Value());
    agree("deleted, its entry given to another key");
    put("c");
    agree("back once more");
  }
}

TEST_F(Tables, HintedStringReadsAgreeWithFind) {
  // One hint carried between two tables that hold the same names at other
  // entries, across a delete and re-add, a growth past the table's room and
  // a name that is absent: every read gives what Find gives, so a hint
  // left behind is only ever a miss.
  Value a = T(), b = T();
  std::vector<Value> names;
  for (const char* n : {"x", "y", "z", "w"}) names.push_back(S(n));
  for (size_t i = 0; i < names.size(); ++i) {
    Put(a, names[i], I(static_cast<int64_t>(i)));
    Put(b, names[names.size() - 1 - i], I(static_cast<int64_t>(10 + i)));
  }
  auto key = [](const Value& name) {
    return TableKey{Kind::String, reinterpret_cast<uint64_t>(name.AsString()->KnownCanonical())};
  };
  uint32_t hint = UINT32_MAX;
  auto agree = [&](const std::string& when) {
    for (const Value& table : {a, b, a}) {
      for (const Value& name : names) {
        const Table* raw = table.AsTable();
        const Value* want = raw->Find(key(name));
        const Value* got = raw->FindStringHinted(key(name), hint);
        EXPECT_EQ(got ? testing::Describe(*got) : "nil", want ? testing::Describe(*want) : "nil")
            << when << " " << name.AsString()->view();
      }
    }
  };
  agree("at first");
  Put(a, names[1], Value());
  agree("after a delete");
  Put(a, names[1], I(99));
  agree("after the name came back");
  for (int i = 0; i < 40; ++i) Put(a, S("k" + std::to_string(i)), I(i));
  agree("after growth");
  names.push_back(S("absent"));
  agree("with an absent name");
}

TEST_F(Tables, NamesStoredInPlaceAreFoundPastAStaleHint) {
  // A field store puts a new name straight into the room a table has. A
  // hinted read that misses its hint then trusts the table's record of the
  // names it was given to call a name absent: the names stored in place
  // must be in that record.
  Value t = T();
  for (const char* n : {"x", "y", "z", "w", "v"}) Put(t, S(n), I(1));
  auto key = [](const Value& name) {
    return TableKey{Kind::String, reinterpret_cast<uint64_t>(name.AsString()->KnownCanonical())};
  };
  Table* raw = t.AsTable();
  int inPlace = 0;
  Value other = T();
  for (const char* n : {"p", "q", "r", "s", "u"}) {
    Value name = S(n);
    Put(other, name, I(0));  // a name a store has used is its own key
    if (!raw->AppendsStringInPlace(key(name), name)) break;
    ASSERT_TRUE(ex.Allocate(32));  // what the field store charges for the entry
    raw->AppendStringInPlace(key(name), name, I(++inPlace));
    for (int stored = 1; stored <= inPlace; ++stored) {
      const Value storedName = S(std::string(1, "pqrsu"[stored - 1]));
      uint32_t hint = 0;  // the entry of "x"
      const Value* got = raw->FindStringHinted(key(storedName), hint);
      ASSERT_NE(got, nullptr) << n << ": " << storedName.AsString()->view();
      EXPECT_EQ(testing::Describe(*got), std::to_string(stored));
    }
  }
  EXPECT_GT(inPlace, 0);
}

}  // namespace
}  // namespace lua
