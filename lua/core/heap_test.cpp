// Modeled memory, interned strings, the collector's recount and the real
// reclamation of unreachable objects.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lua/core/test_support.h"

namespace lua {
namespace {

std::string KindOf(const base::Error& e) {
  const ScriptError* se = e.As<ScriptError>();
  return se ? se->Kind + ": " + se->Message : "plain: " + e.Text();
}

TEST(Strings, ChargesLimitsAndInterning) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1000, .StringBytes = 40}));
  auto empty = ex.String("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(ex.Remaining(), 1000u);
  EXPECT_EQ(ex.Memory(), 0);

  std::string forty(40, 'a');
  auto s1 = ex.String(forty);
  ASSERT_TRUE(s1);
  EXPECT_EQ(ex.Remaining(), 1000u - 40 / 16);
  EXPECT_EQ(ex.Memory(), 40);
  auto s2 = ex.String(forty);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s1->AsString(), s2->AsString());  // one pooled copy
  EXPECT_EQ(ex.Memory(), 40);                 // counted once

  auto tooLong = ex.String(std::string(41, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(KindOf(tooLong.error()), "stringLimitExceeded: string byte limit exceeded");
  // UTF-8 is checked before the length.
  auto invalid = ex.String(std::string(41, '\xff'));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(KindOf(invalid.error()), "invalidReturn: invalid UTF-8 text");
}

// A pooled string serves as its text's canonical twin; when a collection
// drops the text from the pool while the string lives on, a new string of
// that text must still reach the same table entry.
TEST(Strings, ATwinOutlivesItsPooledText) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  Value key = *ex.String("name");
  Value t = *ex.NewTable();
  ASSERT_TRUE(ex.Set(t, key, Value::Integer(1)));
  ex.ClearTransient();
  ASSERT_TRUE(ex.Collect());  // nothing is reachable: "name" leaves the pool
  const int64_t before = ex.Memory();
  Value again = *ex.String("name");
  EXPECT_EQ(ex.Memory(), before + 4);  // charged as a new pooled copy
  EXPECT_EQ(testing::Describe(*ex.Index(t, again)), "1");
  ASSERT_TRUE(ex.Set(t, again, Value::Integer(2)));
  EXPECT_EQ(t.AsTable()->count(), 1);
  EXPECT_EQ(testing::Describe(*ex.Index(t, key)), "2");
}

// The pool's ASCII strings have no room for a twin other than themselves,
// so whatever order strings of one text are made, canonicalized and
// dropped from the pool in, each of them either is its text's twin or has
// room to point at it, and all of them reach one table entry.
TEST(Strings, EveryStringOfATextFindsOneTwin) {
  struct Step {
    const char* name;
    std::vector<std::string> order;  // "const", "pooled", "key:<which>", "collect"
  };
  const std::vector<Step> cases = {
      {"a constant's twin first, then a pooled copy", {"const", "key:const", "pooled", "key:pooled"}},
      {"a pooled copy's twin first, then a constant", {"pooled", "key:pooled", "const", "key:const"}},
      {"pooled, dropped from the pool alive, pooled again",
       {"pooled", "collect", "pooled", "key:pooled", "const", "key:const"}},
      {"a constant's twin dropped from the pool", {"const", "key:const", "pooled", "collect", "pooled", "key:pooled"}},
  };
  for (const Step& c : cases) {
    SCOPED_TRACE(c.name);
    Execution ex;
    ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
    Value t = *ex.NewTable();
    std::vector<Value> made;  // every string made, kept alive to the end
    std::map<std::string, Value> latest;
    int64_t stored = 0;
    for (const std::string& step : c.order) {
      if (step == "collect") {
        ex.ClearTransient();
        ASSERT_TRUE(ex.Collect());
      } else if (step == "const") {
        latest["const"] = Execution::DirectString("field");
        made.push_back(latest["const"]);
      } else if (step == "pooled") {
        latest["pooled"] = *ex.String("fie" + std::string("ld"));
        // A new object of its own, or the constant that already is the
        // text's twin taken into the pool.
        EXPECT_TRUE(!latest["pooled"].AsString()->HasTwinRoom() ||
                    (latest.contains("const") && latest["pooled"].AsString() == latest["const"].AsString()));
        made.push_back(latest["pooled"]);
      } else {
        const Value& key = latest[step.substr(4)];
        if (stored == 0) {
          ASSERT_TRUE(ex.Set(t, key, Value::Integer(++stored)));
        } else {
          EXPECT_EQ(testing::Describe(*ex.Index(t, key)), std::to_string(stored)) << step;
        }
      }
    }
    for (const Value& s : made) {
      StringObject* twin = ex.Canonical(s.AsString());
      EXPECT_EQ(twin, ex.Canonical(made.front().AsString()));
      EXPECT_TRUE(twin == s.AsString() || s.AsString()->HasTwinRoom());
      EXPECT_EQ(testing::Describe(*ex.Index(t, s)), "1");
    }
    EXPECT_EQ(t.AsTable()->count(), 1);
  }
}

// Should a string without twin room still meet another twin of its text
// (here one execution's pooled string in another), the execution keeps the
// pair: lookups stay right and both strings are let go at the end.
TEST(Strings, AStringWithoutRoomStillFindsItsTwin) {
  Execution owner;
  ASSERT_TRUE(owner.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  Value pooled = *owner.String("name");
  ASSERT_FALSE(pooled.AsString()->HasTwinRoom());
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  Value constant = Execution::DirectString("name");
  Value t = *ex.NewTable();
  ASSERT_TRUE(ex.Set(t, constant, Value::Integer(7)));
  EXPECT_EQ(ex.Canonical(pooled.AsString()), ex.Canonical(constant.AsString()));
  EXPECT_EQ(pooled.AsString()->KnownCanonical(), nullptr);  // kept beside it, not in it
  EXPECT_EQ(testing::Describe(*ex.Index(t, pooled)), "7");
  ex.ClearTransient();
  ASSERT_TRUE(ex.Collect());  // still held here: the pair stays
  EXPECT_EQ(ex.Canonical(pooled.AsString()), ex.Canonical(constant.AsString()));
}

// A text whose string nothing holds any more stays in the pool until a
// collection, though the pool may keep only its bytes once it has grown
// past it: making it again charges nothing, and the new string works as
// any other of its text (as a key, equal to a constant, as a twin).
TEST(Strings, ATextDroppedBeforeACollectionIsNotChargedAgain) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 100'000'000, .MemoryBytes = 64 << 20}));
  Value t = *ex.NewTable();
  ASSERT_TRUE(ex.Set(t, Execution::DirectString("kept"), Value::Integer(1)));
  ASSERT_TRUE(ex.String("gone"));
  ASSERT_TRUE(ex.String("kept"));
  ex.ClearTransient();
  // Enough other texts that the pool grows and splits past both.
  std::vector<Value> others;
  for (int i = 0; i < 250000; ++i) others.push_back(*ex.String("other" + std::to_string(i)));
  ex.ClearTransient();
  const int64_t before = ex.Memory();
  Value gone = *ex.String("gone");
  Value kept = *ex.String("kept");
  EXPECT_EQ(ex.Memory(), before);
  EXPECT_EQ(gone.AsString()->view(), "gone");
  EXPECT_EQ(testing::Describe(*ex.Index(t, kept)), "1");
  ASSERT_TRUE(ex.Set(t, gone, Value::Integer(2)));
  EXPECT_EQ(testing::Describe(*ex.Index(t, Execution::DirectString("gone"))), "2");
  EXPECT_TRUE(*ex.Equal(gone, Execution::DirectString("gone")));
  EXPECT_EQ(gone.AsString(), ex.String("gone")->AsString());  // one pooled copy again
  EXPECT_EQ(ex.Memory(), before + 32);  // the new entry alone
  // After a collection that does not reach it, a text is charged anew.
  ASSERT_TRUE(ex.String("dropped"));
  ex.ClearTransient();
  others.clear();
  ASSERT_TRUE(ex.Collect());
  const int64_t collected = ex.Memory();
  ASSERT_TRUE(ex.String("dropped"));
  EXPECT_EQ(ex.Memory(), collected + 7);
}

// A text that may decompose keeps the room: its twin is another text.
TEST(Strings, ADecomposingTextPointsAtItsTwin) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  Value composed = *ex.String("caf\xc3\xa9");     // e with acute, one code point
  Value decomposed = *ex.String("cafe\xcc\x81");  // e, then the combining accent
  ASSERT_TRUE(composed.AsString()->HasTwinRoom());
  EXPECT_EQ(ex.Canonical(composed.AsString()), ex.Canonical(decomposed.AsString()));
  EXPECT_EQ(ex.Canonical(composed.AsString())->view(), "cafe\xcc\x81");
  ex.ClearTransient();
  decomposed = Value();
  ASSERT_TRUE(ex.Collect());  // the twin lives on through composed
  EXPECT_EQ(ex.Canonical(composed.AsString())->view(), "cafe\xcc\x81");
}

TEST(Memory, AllocateAndCollect) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000, .MemoryBytes = 1000}));
  EXPECT_TRUE(ex.Allocate(1000));
  EXPECT_TRUE(ex.Allocate(0));  // fits without collecting
  EXPECT_EQ(ex.Memory(), 1000);
  auto neg = ex.Allocate(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(KindOf(neg.error()), "memoryLimitExceeded: modeled memory limit exceeded");
  // Nothing above was reachable: a reservation that does not fit collects.
  EXPECT_TRUE(ex.Allocate(900));
  EXPECT_EQ(ex.Memory(), 900);
  EXPECT_TRUE(ex.Allocate(200));
  EXPECT_EQ(ex.Memory(), 200);
  auto over = ex.Allocate(1001);
  ASSERT_FALSE(over);
  EXPECT_EQ(KindOf(over.error()), "memoryLimitExceeded: modeled memory limit exceeded");
}

TEST(Memory, CollectCountsWhatIsReachable) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  auto t = ex.NewTable();
  ASSERT_TRUE(t);
  auto k = ex.String("key");
  ASSERT_TRUE(ex.Set(*t, *k, *t));  // refers to itself
  ASSERT_TRUE(ex.Set(*t, Value::Integer(1), *k));
  ex.SetGlobal("a", *t);
  ex.SetGlobal("b", *t);  // reachable twice, counted once
  ex.SetGlobal("s", *k);  // the same text again
  ASSERT_TRUE(ex.Collect());
  // The transient roots still hold the table and string made above.
  EXPECT_EQ(ex.Memory(), 64 + 2 * 32 + 3);
  ex.SetGlobal("a", Value());
  ex.SetGlobal("b", Value());
  ex.SetGlobal("s", Value());
  auto big = ex.NewTable();
  ASSERT_TRUE(big);
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(ex.Set(*big, Value::Integer(i), Value::Boolean(true)));
  ASSERT_TRUE(ex.Collect());
  // Transient roots hold both tables until the host's step ends.
  EXPECT_EQ(ex.Memory(), 64 + 2 * 32 + 3 + 64 + 100 * 32);
}

TEST(Memory, ReachableHeapOverTheLimit) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  auto t = ex.NewTable();
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(ex.Set(*t, Value::Integer(i), Value::Integer(i)));
  ex.SetGlobal("t", *t);
  // A later call with a smaller limit finds the heap already too large.
  auto st = ex.StartCall(base::Context::Background(), Limits{.Instructions = 1'000'000, .MemoryBytes = 1000});
  ASSERT_FALSE(st);
  EXPECT_EQ(KindOf(st.error()), "memoryLimitExceeded: reachable modeled heap exceeds memory limit");
}

TEST(Memory, EachCallStartsFromTheReachableHeap) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  auto kept = ex.NewTable();
  ex.SetGlobal("kept", *kept);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ex.NewTable());  // garbage once the step ends
  ex.logs.push_back("line");
  ASSERT_TRUE(ex.ReserveScratch(100));
  EXPECT_EQ(ex.Memory(), 11 * 64 + 100);
  ASSERT_TRUE(ex.StartCall(base::Context::Background(), Limits{.Instructions = 500}));
  EXPECT_EQ(ex.Memory(), 64);
  EXPECT_EQ(ex.Scratch(), 0);
  EXPECT_TRUE(ex.logs.empty());
  EXPECT_EQ(ex.Remaining(), 500u - 1);  // the collection visited one value
}

TEST(Memory, ScratchLastsForTheCall) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  Binding b;
  b.name = "reserve";
  b.native = [](Execution& e, std::span<const Value>) -> base::Result<ValueVec> {
    if (auto st = e.ReserveScratch(500); !st) return std::unexpected(st.error());
    EXPECT_EQ(e.Scratch(), 500);
    return ValueVec{};
  };
  Value fn = MakeHostFunction(b, &ex);
  int64_t before = ex.Memory();
  ASSERT_TRUE(ex.Call(fn, {}));
  EXPECT_EQ(ex.Scratch(), 0);
  EXPECT_EQ(ex.Memory(), before);
}

TEST(Memory, ModeledSizesInScripts) {
  // Inside one run a table costs 64 + 32 per entry, a closure 64 + 16 per
  // upvalue and a captured cell 32; a native reads the count as it goes.
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), testing::DefaultLimits()));
  Binding mem;
  mem.name = "mem";
  mem.native = [](Execution& e, std::span<const Value>) -> base::Result<ValueVec> {
    return ValueVec{Value::Integer(e.Memory())};
  };
  ex.SetGlobal("mem", MakeHostFunction(mem, &ex));
  auto o = testing::RunIn(ex,
                          "local a = mem() local t = {} local b = mem() t.x = 1 t.y = 2 local c = mem() "
                          "local n = 0 local f = function() return n end local d = mem() "
                          "return b - a, c - b, d - c");
  // Every assignment also builds a one-value list (16 bytes):
  //   b - a: list of a, the table (64), list of t;
  //   c - b: list of b, per field a list, the one-byte key text and an entry (32);
  //   d - c: lists of c, n and f, the cell of n (32), the closure (64 + 16).
  EXPECT_EQ(testing::Show(o), "96, 114, 160");
}

TEST(Memory, RealMemoryStaysBounded) {
  // Ten thousand short-lived tables, half of them in reference cycles: the
  // live object count must stay far below what the loop made.
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(),
                       Limits{.Instructions = 100'000'000, .MemoryBytes = 256 * 1024}));
  Binding live;
  live.name = "live";
  size_t peak = 0;
  live.native = [&peak](Execution& e, std::span<const Value>) -> base::Result<ValueVec> {
    peak = std::max(peak, e.LiveObjects());
    return ValueVec{};
  };
  ex.SetGlobal("live", MakeHostFunction(live, &ex));
  auto o = testing::RunIn(ex,
                          "for i = 1, 100000 do local t = {} if i % 2 == 0 then t.self = t end "
                          "if i % 1000 == 0 then live() end end return 1");
  ASSERT_TRUE(o.ok) << testing::Show(o);
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 20'000u);
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

TEST(Memory, SpentClosuresAndCellsComeBackEmpty) {
  // Freed closures and cells are reused: one made again, in the same run
  // or by another execution, starts with no captures of its past life and
  // leaves the execution that freed it.
  Execution a, b;
  ASSERT_TRUE(a.Start(base::Context::Background(), testing::DefaultLimits()));
  ASSERT_TRUE(b.Start(base::Context::Background(), testing::DefaultLimits()));
  auto first = testing::RunIn(a,
                              "local fs = {}\nfor i = 1, 300 do\n  local n, m = i, -i\n"
                              "  fs[i] = function() n = n + m return n end\n  if i % 2 == 0 then fs[i] = nil end\nend\n"
                              "fs = nil\nlocal s = 0\nfor i = 1, 300 do local k = i local f = function() return k end "
                              "s = s + f() end\nreturn s");
  ASSERT_TRUE(first.ok) << testing::Show(first);
  EXPECT_EQ(first.values[0], "45150");
  size_t liveA = a.LiveObjects();
  auto second = testing::RunIn(b,
                               "local s = 0\nfor i = 1, 300 do\n  local x, y = i, 2 * i\n"
                               "  local f = function() return y - x end\n  s = s + f()\nend\nreturn s");
  ASSERT_TRUE(second.ok) << testing::Show(second);
  EXPECT_EQ(second.values[0], "45150");
  EXPECT_EQ(a.LiveObjects(), liveA);
}

TEST(Memory, CellsDieWithTheirLastClosure) {
  // A cell shared by two closures outlives the first one freed; a chain of
  // closures, each captured by the next one's cell, goes as a whole once
  // its head does, and leaves nothing tracked behind.
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), testing::DefaultLimits()));
  auto warm = testing::RunIn(ex, "return 0");
  ASSERT_TRUE(warm.ok) << testing::Show(warm);
  const size_t before = ex.LiveObjects();
  auto o = testing::RunIn(ex,
                          "local function pair()\n  local n = 0\n  return function() n = n + 1 end, function() return n end\n"
                          "end\nlocal s = 0\nfor i = 1, 50 do\n  local inc, get = pair()\n  inc()\n  inc = nil\n  s = s + get()\nend\n"
                          "local head = function() return 0 end\nfor i = 1, 40 do\n  local prev = head\n"
                          "  head = function() return prev() + 1 end\nend\ns = s + head()\nhead = nil\nreturn s");
  ASSERT_TRUE(o.ok) << testing::Show(o);
  EXPECT_EQ(o.values[0], "90");
  EXPECT_EQ(ex.LiveObjects(), before);
}

TEST(Memory, CollectCountsRegistersAndLists) {
  // A collection inside a run counts the frame's registers and each value
  // list a register holds, whatever shape the interpreter gives it.
  const char* source = "local a = 'text' local b, c = 1, {} return collectmem()";
  auto program = Compile(source);
  ASSERT_TRUE(program);
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), testing::DefaultLimits()));
  Binding b;
  b.name = "collectmem";
  b.native = [](Execution& e, std::span<const Value>) -> base::Result<ValueVec> {
    if (auto st = e.Collect(); !st) return std::unexpected(st.error());
    return ValueVec{Value::Integer(e.Memory())};
  };
  ex.SetGlobal("collectmem", MakeHostFunction(b, &ex));
  auto o = testing::RunIn(ex, source);
  ASSERT_TRUE(o.ok) << testing::Show(o);
  // Registers, the main function's closure (64), the list of a (16), the
  // list of b and c (32), the text (4), the table (64) and the empty
  // argument list of the call.
  int64_t registers = (*program)->registers;
  EXPECT_EQ(o.values[0], std::to_string(16 * registers + 64 + 16 + 32 + 4 + 64));
}

}  // namespace
}  // namespace lua
