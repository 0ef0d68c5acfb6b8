// Text conversion (numberText, Text, inspect) and nominal operator sets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lua/core/test_support.h"

namespace lua {
namespace {

// Rows on both sides of each format change: 1e13 has 14 digits and still prints in full, 1e14
// needs a fifteenth and turns to an exponent. The smallest subnormal takes the shortest-digits
// loop.
TEST(NumberText, Forms) {
  struct {
    double x;
    const char* text;
  } cases[] = {
      {1, "1.0"},
      {100, "100.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.33333333333333"},
      {1e13, "10000000000000.0"},
      {1e14, "1e+14"},
      {9007199254740992.0, "9.007199254741e+15"},
      {-0.0, "-0.0"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {NAN, "nan"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {-2.5, "-2.5"},
  };
  for (auto& c : cases) EXPECT_EQ(NumberText(c.x), c.text) << c.text;
}

// Floor division and modulo round toward minus infinity for every sign
// mix; a zero divisor and the one overflowing quotient fail.
TEST(Arithmetic, IntegerFloorDivisionAndModulo) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1000}));
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Rows with a positive y are answered by the early branch of Arith, the others by its general
  // switch, so the two must round alike. For the smallest int64 and 7, C++ leaves remainder -1;
  // the quotient drops by one and the modulo becomes -1 + 7 = 6.
  struct {
    int64_t x, y;
    const char* idiv;
    const char* mod;
  } cases[] = {
      {7, 2, "3", "1"},
      {-7, 2, "-4", "1"},
      {7, -2, "-4", "-1"},
      {-7, -2, "3", "-1"},
      {6, 3, "2", "0"},
      {-6, 3, "-2", "0"},
      {0, 5, "0", "0"},
      {kMin, 1, "-9223372036854775808", "0"},
      {kMin, 7, "-1317624576693539402", "6"},
      {kMin, -1, "integer arithmetic overflow", "0"},
      {5, 0, "integer division by zero", "integer modulo by zero"},
  };
  // Turns a result into one text, so that values and failures share the columns of the table. A
  // ScriptError shows its message without the kind.
  auto show = [](const base::Result<Value>& r) {
    if (r) return testing::Describe(*r);
    const ScriptError* se = r.error().As<ScriptError>();
    return se ? se->Message : r.error().Text();
  };
  for (auto& c : cases) {
    Value x = Value::Integer(c.x), y = Value::Integer(c.y);
    EXPECT_EQ(show(ex.Binary(BinaryOp::IDiv, x, y)), c.idiv) << c.x << " // " << c.y;
    EXPECT_EQ(show(ex.Binary(BinaryOp::Mod, x, y)), c.mod) << c.x << " % " << c.y;
  }
}

TEST(Inspect, Rendering) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), testing::DefaultLimits()));
  // One binding serves all the executions below, but the function value is made anew for each,
  // since MakeHostFunction takes the execution it belongs to.
  Binding inspect;
  inspect.name = "inspect";
  inspect.native = [](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    // Every call starts with an empty path and depth 1, which fixes the level where "<deep>"
    // appears: the fifth nested table in the cases below.
    std::unordered_set<const Table*> seen;
    auto text = e.Inspect(1, seen, a.empty() ? Value() : a[0]);
    if (!text) return std::unexpected(text.error());
    auto v = e.String(*text);
    if (!v) return std::unexpected(v.error());
    return ValueVec{*v};
  };
  // The text column holds the bare rendering; the quotes of a returned string are added when
  // comparing. Of the row that returns two values, only the first is checked.
  struct {
    const char* source;
    const char* text;
  } cases[] = {
      {"return inspect({1, 2, x = 3})", "{1, 2, x = 3}"},
      {"return inspect('a\"b\\n')", "\"a\\\"b\\n\""},
      {"local t = {} t['end'] = 1 return inspect(t)", "{[\"end\"] = 1}"},
      {"local t = {} t['a b'] = 1 return inspect(t)", "{[\"a b\"] = 1}"},
      {"local t = {} t[5] = true return inspect(t)", "{[5] = true}"},
      {"local t = {} t[1] = t return inspect(t)", "{<cycle>}"},
      {"return inspect({{{{{}}}}})", "{{{{<deep>}}}}"},
      {"local s = {} return inspect({s, s})", "{{}, {}}"},
      {"return inspect({})", "{}"},
      {"return inspect(1.5), inspect(nil)", "1.5"},
  };
  for (auto& c : cases) {
    // A fresh execution for each source, so no global or spent unit carries over from one row to
    // the next.
    Execution run;
    ASSERT_TRUE(run.Start(base::Context::Background(), testing::DefaultLimits()));
    run.SetGlobal("inspect", MakeHostFunction(inspect, &run));
    auto o = testing::RunIn(run, c.source);
    ASSERT_TRUE(o.ok) << testing::Show(o);
    // The outcome lists a string value in quoted form, so the expected text goes through QuoteText
    // as well.
    EXPECT_EQ(o.values[0], QuoteText(c.text)) << c.source;
  }
  Execution small;
  // Ten bytes are enough for two items and not for three: the count starts at 2 and grows by 3 an
  // item, to 5, 8 and 11.
  ASSERT_TRUE(small.Start(base::Context::Background(), Limits{.Instructions = 100000, .StringBytes = 10}));
  small.SetGlobal("inspect", MakeHostFunction(inspect, &small));
  EXPECT_EQ(testing::Show(testing::RunIn(small, "return inspect({1, 2, 3, 4, 5})")),
            "stringLimitExceeded: inspect exceeds string limit");
}

TEST(Text, ToStringHooks) {
  Binding smt;
  smt.name = "setmetatable";
  smt.native = [](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    // Reads both arguments without counting them; each source that calls it passes two.
    if (auto st = e.SetMetatable(a[0], a[1]); !st) return std::unexpected(st.error());
    // Returns the table, so that the call can stand directly inside tostring(...).
    return ValueVec{a[0]};
  };
  Binding tostr;
  tostr.name = "tostring";
  tostr.native = [](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    auto t = e.Text(a[0]);
    if (!t) return std::unexpected(t.error());
    return ValueVec{*e.String(*t)};
  };
  // Expected texts list the values separated by commas, with strings quoted, or show a failure as
  // its kind and message. The last row fails while looking up print, before tostring is called.
  struct {
    const char* source;
    const char* expect;
  } cases[] = {
      {"return tostring({}), tostring(1), tostring(1.0), tostring(nil), tostring(false)",
       "\"table\", \"1\", \"1.0\", \"nil\", \"false\""},
      {"return tostring(setmetatable({}, {__tostring = function() return 'T' end}))", "\"T\""},
      {"return tostring(setmetatable({}, {__tostring = function() return 42 end}))",
       "typeMismatch: __tostring must return string"},
      {"return tostring(setmetatable({}, {__tostring = 'x'}))", "unsupported: invalid __tostring hook"},
      {"return tostring(print)", "unknownGlobal: unknown global 'print'"},
  };
  for (auto& c : cases) {
    Execution ex;
    ASSERT_TRUE(ex.Start(base::Context::Background(), testing::DefaultLimits()));
    ex.SetGlobal("setmetatable", MakeHostFunction(smt, &ex));
    ex.SetGlobal("tostring", MakeHostFunction(tostr, &ex));
    EXPECT_EQ(testing::Show(testing::RunIn(ex, c.source)), c.expect) << c.source;
  }
}

// A toy nominal type: a table {v = n} tagged "Box", with add (lifting
// integers), lt, eq and tostring.
std::shared_ptr<Environment> BoxEnvironment() {
  // Every step may fail under a tight budget or memory limit; a failure is
  // handed back, never read as a value.
  auto box = [](Execution& e, int64_t n) -> base::Result<Value> {
    // A Box is an ordinary table with one field, so its creation can fail at the table, at the key
    // or at the store; each failure is returned as it is.
    auto t = e.NewTable();
    if (!t) return t;
    auto key = e.String("v");
    if (!key) return key;
    if (auto st = e.Set(*t, *key, Value::Integer(n)); !st) return std::unexpected(st.error());
    // The tag makes the table nominal; it is the same name under which the operators are
    // registered at the end.
    t->AsTable()->nominal = "Box";
    return t;
  };
  auto field = [](Execution& e, const Value& t) -> base::Result<int64_t> {
    auto key = e.String("v");
    if (!key) return std::unexpected(key.error());
    auto v = e.Index(t, *key);
    if (!v) return std::unexpected(v.error());
    // Read without a kind test: box stores an integer in v, and the sources here do not overwrite
    // it.
    return v->AsInteger();
  };
  auto native = [](std::string name, NativeFunction f) {
    Binding b;
    b.name = std::move(name);
    b.native = std::move(f);
    return b;
  };
  // The fields of both operands, or the first failure.
  auto fields = [=](Execution& e, std::span<const Value> a) -> base::Result<std::pair<int64_t, int64_t>> {
    // Both arguments are indexed as tables, so a plain integer operand must have been lifted to a
    // Box before an operation runs.
    auto x = field(e, a[0]);
    if (!x) return std::unexpected(x.error());
    auto y = field(e, a[1]);
    if (!y) return std::unexpected(y.error());
    return std::pair{*x, *y};
  };
  std::map<std::string, Binding> ops;
  // The operations capture by copy, as they are stored in the environment and run after this
  // function has returned; references to box or fields would dangle.
  ops["add"] = native("add", [=](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    auto f = fields(e, a);
    if (!f) return std::unexpected(f.error());
    auto r = box(e, f->first + f->second);
    if (!r) return std::unexpected(r.error());
    return ValueVec{*r};
  });
  // Serves "<" and, with the operands swapped, ">". No "le" is declared, so "<=" between two Boxes
  // has no handler.
  ops["lt"] = native("lt", [=](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    auto f = fields(e, a);
    if (!f) return std::unexpected(f.error());
    return ValueVec{Value::Boolean(f->first < f->second)};
  });
  // Also answers "~=", whose result Binary negates.
  ops["eq"] = native("eq", [=](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    auto f = fields(e, a);
    if (!f) return std::unexpected(f.error());
    return ValueVec{Value::Boolean(f->first == f->second)};
  });
  // Supplies the text that a Box contributes to a concatenation.
  ops["tostring"] = native("tostring", [=](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    auto x = field(e, a[0]);
    if (!x) return std::unexpected(x.error());
    auto text = e.String("Box(" + std::to_string(*x) + ")");
    if (!text) return std::unexpected(text.error());
    return ValueVec{*text};
  });
  // Has two uses: it lifts an integer operand to a Box, and scripts call it as the constructor
  // Box(n).
  Binding lift = native("Box", [=](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    auto r = box(e, a[0].AsInteger());
    if (!r) return std::unexpected(r.error());
    return ValueVec{*r};
  });
  Binding set = RawNominalOperators("Box", ops, true, {lift});
  // The declaration reports its problems through err, so null means that the set was accepted.
  EXPECT_EQ(set.err, nullptr);
  auto env = std::make_shared<Environment>();
  env->operators["Box"] = set.operators;
  env->bindings["Box"] = lift;
  return env;
}

TEST(Nominal, OperatorsDispatch) {
  auto env = BoxEnvironment();
  // Box(1) > Box(2) is asked as "lt" of Box(2) and Box(1), thus 2 < 1, false. An integer is lifted
  // on either side of "+", but 2.5 is not and ends in the numeric type failure. So do "-" and
  // "<=", which the set does not declare.
  struct {
    const char* source;
    const char* expect;
  } cases[] = {
      {"local a = Box(1) + 2 return a.v", "3"},
      {"local a = 2 + Box(1) return a.v", "3"},
      {"return Box(1) < Box(2), Box(1) > Box(2), Box(3) > Box(2)", "true, false, true"},
      {"return Box(1) == Box(1), Box(1) ~= Box(1), Box(1) ~= Box(2)", "true, false, true"},
      {"return 'x' .. Box(7)", "\"xBox(7)\""},
      {"return Box(1) + 2.5", "typeMismatch: numeric operands required"},
      {"return Box(1) - Box(1)", "typeMismatch: numeric operands required"},
      {"return Box(1) <= Box(1)", "typeMismatch: numeric operands required"},
  };
  for (auto& c : cases) EXPECT_EQ(testing::Show(testing::RunScript(c.source, testing::DefaultLimits(), env)), c.expect)
      << c.source;
}

// One run of source with Box under a budget and a memory limit: the outcome,
// the modeled memory and the units left.
std::string RunBoxes(const std::string& source, uint64_t budget, int64_t memoryBytes, bool fuse) {
  Execution ex(BoxEnvironment());
  // Fusion is switched off before Start, so the whole run goes without it.
  if (!fuse) ex.DisableFusionForTesting();
  // EXPECT rather than ASSERT: the fatal form returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = budget, .MemoryBytes = memoryBytes}));
  std::string out = testing::Show(testing::RunIn(ex, source));
  // Everything to be compared goes into one string, so a single equality covers result, memory and
  // units.
  return out + " memory " + std::to_string(ex.Memory()) + " remaining " + std::to_string(ex.Remaining());
}

TEST(Nominal, FusedOperatorsOverBoxesAndNumbersRunAlike) {
  // The operand of a fused operator turns from a Box to a number and back,
  // so the register its load writes holds a Box when the operator next
  // runs on numbers: every budget and every memory limit end both runs
  // alike, collections meeting the same values. The sums are assigned and
  // chained, so the registers of results and of selections hold Boxes too.
  const std::string source =
      "local v, n, boxed = Box(1), 0, true\nfor i = 1, 9 do\n  local y = v + 2\n  local w = (v + 1) + (v + 2)\n"
      "  if boxed then n = n + y.v + w.v else n = n + y + w end\n  boxed = i % 3 ~= 0\n"
      "  if boxed then v = Box(i) else v = i * 1.5 end\nend\nreturn n";
  const uint64_t kFull = 1'000'000;
  // Runs once with ample units to measure how many the program needs and how much memory it ends
  // with; the two loops below take their upper ends from it.
  Execution probe(BoxEnvironment());
  ASSERT_TRUE(probe.Start(base::Context::Background(), Limits{.Instructions = kFull}));
  // Each round adds (v + 2) + (v + 1) + (v + 2) = 3v + 5 to n. Over the nine rounds v is 1, 1, 2,
  // 4.5, 4, 5, 9, 7 and 8, which sum to 41.5, so n ends at 3 * 41.5 + 9 * 5 = 169.5.
  ASSERT_EQ(testing::Show(testing::RunIn(probe, source)), "169.5");
  uint64_t used = kFull - probe.Remaining();
  // Raises the budget one unit at a time, so that the program is stopped at each point where units
  // can run out. ASSERT ends the sweep at the first difference.
  for (uint64_t budget = 1; budget <= used; ++budget) {
    ASSERT_EQ(RunBoxes(source, budget, 0, true), RunBoxes(source, budget, 0, false)) << "budget " << budget;
  }
  // The same sweep over memory limits, in steps of 8 bytes. It goes 1024 bytes past the memory the
  // probe ended with, so that higher needs during the run are met too.
  for (int64_t bytes = 16; bytes <= probe.Memory() + 1024; bytes += 8) {
    ASSERT_EQ(RunBoxes(source, kFull, bytes, true), RunBoxes(source, kFull, bytes, false)) << "memory " << bytes;
  }
}

TEST(Nominal, DeclarationErrors) {
  Binding native;
  native.name = "f";
  native.native = [](Execution&, std::span<const Value>) { return base::Result<ValueVec>(ValueVec{}); };
  // Has a name but no native function, which is what the declarations using it are refused for.
  Binding hostOnly;
  hostOnly.name = "g";
  // Each row breaks one rule. The flag and the list of lifts must agree: true without a lift and
  // false with one are both refused. The type name must be an identifier, and both operators and
  // lifts need a native function.
  struct {
    Binding b;
    const char* err;
  } cases[] = {
      {RawNominalOperators("Box", {{"div", native}}, false), "unsupported nominal operator \"div\""},
      {RawNominalOperators("Box", {{"add", hostOnly}}, false), "operator requires native implementation"},
      {RawNominalOperators("Box", {}, true), "invalid nominal operator lifting declaration"},
      {RawNominalOperators("Box", {}, false, {native}), "invalid nominal operator lifting declaration"},
      {RawNominalOperators("not a name", {}, false), "invalid nominal operator lifting declaration"},
      {RawNominalOperators("Box", {}, true, {hostOnly}), "operator lift requires native constructor"},
  };
  for (auto& c : cases) {
    // Fatal, because the next line dereferences err.
    ASSERT_NE(c.b.err, nullptr) << c.err;
    EXPECT_EQ(c.b.err->Text(), c.err);
  }
}

TEST(Globals, ResolutionRules) {
  auto env = std::make_shared<Environment>();
  Binding len;
  len.name = "string.len";
  len.native = [](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    return ValueVec{Value::Integer(static_cast<int64_t>(a[0].Text().size()) + 0 * e.depth())};
  };
  env->bindings["string.len"] = len;
  // The namespace lists the short name, the binding is stored under the full one. Both
  // string.len(...) and the method call on a string resolve through it, and a missing member is
  // reported by its full name, as "string.upper".
  env->namespaces["string"] = {"len"};
  int globalReads = 0;
  Binding answer;
  answer.name = "answer";
  // Counts its calls through a reference, so globalReads must outlive the runs that use env.
  answer.global = [&globalReads](Execution&) -> base::Result<Value> {
    ++globalReads;
    return Value::Integer(42);
  };
  env->globals["answer"] = answer;
  // A namespace refuses new fields, yet the global string itself can be replaced: in the last row
  // the first call still reaches the binding and gives 1, the second finds the script's own table.
  struct {
    const char* source;
    const char* expect;
  } cases[] = {
      {"return ('abc'):len(), string.len('ab')", "3, 2"},
      {"return ('abc'):upper()", "unknownGlobal: unknown global 'string.upper'"},
      {"string.x = 1", "frozenMutation: table is frozen"},
      {"return answer + answer", "84"},
      {"return require", "unknownGlobal: unknown global 'require'"},
      {"local a = string.len('x') string = {len = function() return 'mine' end} return a, string.len('x')",
       "1, \"mine\""},
  };
  for (auto& c : cases) {
    // Reset for each row, so the bound below holds for a single run.
    globalReads = 0;
    EXPECT_EQ(testing::Show(testing::RunScript(c.source, testing::DefaultLimits(), env)), c.expect) << c.source;
    // answer + answer gives 84 from a single read, so the second use must take the value already
    // fetched. Rows that do not mention answer read it zero times, hence a bound and not an exact
    // count.
    EXPECT_LE(globalReads, 1);
  }
}

}  // namespace
}  // namespace lua
