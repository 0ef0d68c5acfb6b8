/*
 * Checks the table functions by running short Lua snippets and comparing the printed results, or
 * the printed error, with expected text. The behaviour tests hand pairs of source and expectation
 * to RunCases. Two further tests look at cost instead: UnitsUsed compiles and runs a snippet under
 * a fixed budget and reports what it consumed, and the tests compare those figures between
 * snippets that differ in one respect. Such comparisons hold even if the base cost of loading or
 * looping changes.
 */
#include <cctype>
#include <string>

#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(TableLibrary, Edits) {
  // Return expressions run from left to right, so one snippet can show a chain of edits. From {1,
  // 2, 3}, the first remove takes the 3 at the end, the second takes the 1 at position 1, and then
  // #t is 1 and t[1] is 2. For concat, a range that ends before it starts, such as 3 to 2, gives
  // an empty text, but a range that covers a missing element is a type error. The append case
  // passes five values: the nil is skipped and the fifth is not stored, which leaves 1, 3, 4.
  RunCases({
      {"local t = {1, 2} table.insert(t, 3) table.insert(t, 1, 0) return unpack(t)", "0, 1, 2, 3"},
      // A nil value or a float position appends.
      {"local t = {1} table.insert(t, 2, nil) table.insert(t, 2.0, 'x') return unpack(t)", "1, 2, 2.0"},
      {"table.insert({1}, 3, 'x')", "invalidArgument: insert position out of range"},
      {"local t = {1, 2, 3} return table.remove(t), table.remove(t, 1), #t, t[1]", "3, 1, 1, 2"},
      {"return table.remove({})", "nil"},
      {"table.remove({}, 1)", "invalidArgument: remove position out of range"},
      {"return table.concat({1, 2.5, 'x'}, ', '), table.concat({1, 2, 3}, '', 2), table.concat({}, 'x'),"
       " table.concat({1, 2}, ',', 3, 2)",
       "\"1, 2.5, x\", \"23\", \"\", \"\""},
      {"table.concat({1, {}})", "typeMismatch: concat requires strings or numbers"},
      {"table.concat({1, nil, 3}, ',', 1, 3)", "typeMismatch: concat requires strings or numbers"},
      // Elements from the array part and the hashed part, negative and
      // extreme positions, number texts, separators of one byte and more.
      {"local t = {1, 2} t[4] = 'x' t[3] = 3 return table.concat(t, '--'), table.concat(t, ';', 2, 4)",
       "\"1--2--3--x\", \"2;3;x\""},
      {"return table.concat({1.5, 2, -0.0, 1e100}, ''), table.concat({[-1] = 'a', [0] = 'b', [1] = 'c'}, '.', -1, 1)",
       "\"1.52-0.01e+100\", \"a.b.c\""},
      {"return table.concat({[math.maxinteger] = 'z'}, ',', math.maxinteger, math.maxinteger)", "\"z\""},
      {"table.concat({}, ',', math.maxinteger, math.maxinteger)", "typeMismatch: concat requires strings or numbers"},
      {"local t = {} table.append(t, 1, nil, 3, 4, 5) return unpack(t)", "1, 3, 4"},
      {"local t = {1, x = 2} return table.clear(t) == t, table.isempty(t)", "true, true"},
      {"local t = {'a'} t[1.0] = 'b' return table.maxn({[2.5] = 1, [1] = 1}), table.maxn({x = 1}), t[1]",
       "2.5, 0, \"b\""},
  });
}

// The units a snippet uses with the core libraries.
uint64_t UnitsUsed(const std::string& source) {
  // The result is the budget minus what remains, so the budget must stay well above the cost of
  // the snippets; a run that used it up would fail the check on the call.
  constexpr uint64_t kBudget = 1'000'000;
  auto program = Compile(source);
  EXPECT_TRUE(program) << source;
  // EXPECT_TRUE records a failure but carries on, so this return keeps the code below from
  // dereferencing a program that did not compile.
  if (!program) return 0;
  Execution ex(CoreEnvironment());
  EXPECT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = kBudget}));
  auto r = ex.Call(*ex.Load(*program), {});
  // The error may be read only when the call failed, hence the choice inside the message.
  EXPECT_TRUE(r) << source << ": " << (r ? "" : r.error().Text());
  return kBudget - ex.Remaining();
}

// table.concat charges one unit per element it reads, whatever the
// separator (the results stay short of a text charge of their own).
TEST(TableLibrary, ConcatChargesOneUnitPerElement) {
  // An empty separator, one of a single byte and one of two bytes, so that a shortcut for any of
  // these lengths has to charge the same.
  for (const char* sep : {"''", "','", "'--'"}) {
    auto used = [&](int last) {
      // The fill loop always runs to 20 whatever the last position is, so its cost cancels when
      // two runs are subtracted. Empty elements keep the results short: with '--' and eight
      // elements the text is just 14 bytes of separators.
      return UnitsUsed("local t = {} for i = 1, 20 do t[i] = '' end\n"
                       "return table.concat(t, " + std::string(sep) + ", 1, " + std::to_string(last) + ")");
    };
    // Going from 2 to 8 adds the elements 3 to 8, which is six reads and so six units.
    EXPECT_EQ(used(8) - used(2), 6u) << sep;
  }
}

// The default order charges one unit per comparison on every road: keys
// that are all integers take their own, strings the general one.
TEST(TableLibrary, DefaultOrderChargesAlikeForIntegersAndStrings) {
  // The same nine keys mixed, already ascending and descending, since the number of comparisons a
  // sort makes can depend on the order it starts from.
  for (const char* keys : {"5, 3, 9, 1, 7, 2, 8, 6, 4", "1, 2, 3, 4, 5, 6, 7, 8, 9", "9, 8, 7, 6, 5, 4, 3, 2, 1"}) {
    std::string texts;
    for (char c : std::string(keys)) {
      // Puts quotes around each digit and copies the rest, so "5, 3" becomes "'5', '3'". This
      // needs keys of one digit: 10 would turn into two quoted pieces. One digit also makes text
      // order agree with number order, so both sorts face the same comparisons. The cast is there
      // because isdigit is undefined for negative char values.
      if (std::isdigit(static_cast<unsigned char>(c))) {
        texts += std::string("'") + c + "'";
      } else {
        texts += c;
      }
    }
    // The two snippets differ in nothing but the kind of their keys, so any gap in units would
    // come from the sort itself or from the table constructor.
    EXPECT_EQ(UnitsUsed("local t = {" + std::string(keys) + "} table.sort(t) return t[1]"),
              UnitsUsed("local t = {" + texts + "} table.sort(t) return t[1]"))
        << keys;
  }
}

TEST(TableLibrary, ListingsAndSearches) {
  // A negative position counts from the end: slice from 2 to -2 over four elements covers
  // positions 2 and 3. A key that holds false is still present for has, because absence means nil.
  // A function passed to find is called as a test on each element, while indexof compares it as a
  // plain value. Extending 5 with an empty table returns 5, as nothing is written; the error
  // appears once there is an element to store.
  RunCases({
      {"local k = table.keys({10, 20, x = 1}) return k[1], k[2], k[3]", "1, 2, \"x\""},
      {"local v = table.values({10, x = 1}) return v[1], v[2]", "10, 1"},
      {"local i = table.items({x = 1}) return i[1].key, i[1].value", "\"x\", 1"},
      {"return table.size({1, 2, x = 3}), table.isempty({}), table.has({x = false}, 'x'), table.has({}, nil)",
       "3, true, true, false"},
      // Searches do not mix the integer and float kinds.
      {"return table.contains({1, 2}, 2), table.contains({1}, 1.0), table.indexof({'a', 'b'}, 'b')", "true, false, 2"},
      {"return table.find({5, 6, 7}, function(e) return e > 5 end), table.findindex({5, 6}, function(e, k) return k == 2 end)",
       "6, 2"},
      {"local f = print return table.indexof({f}, f), table.find({1}, 9)", "1, nil"},
      {"return unpack(table.slice({1, 2, 3, 4}, 2, -2))", "2, 3"},
      {"return unpack(table.slice({1, 2, 3}, -2))", "2, 3"},
      {"return unpack(table.reverse({1, 2, 3}))", "3, 2, 1"},
      {"return #table.take({1, 2, 3}, 5), table.drop({1, 2, 3}, 2)[1], #table.take({1}, -1)", "3, 3, 0"},
      {"return table.reverse('abc')", "invalidArgument: argument 1 violates host contract"},
      {"local m = table.merge({a = 1, b = 1}, {b = 2}) return m.a, m.b", "1, 2"},
      {"local t = {1} local c = table.clone(setmetatable(t, {})) return c ~= t, getmetatable(c), c[1]", "true, nil, 1"},
      {"return table.clone(5)", "typeMismatch: expected table"},
      {"return table.extend(5, {}), table.extend({1}, {2})[1]", "5, 2"},
      {"table.extend(5, {1})", "typeMismatch: attempt to index a non-table"},
      {"local t = table.defaults({a = 1}, {a = 2, b = 3}) return t.a, t.b", "1, 3"},
      {"return unpack(table.flatten({{1, 2}, {}, {3}}))", "1, 2, 3"},
      {"table.flatten({{1}, 'x'})", "typeMismatch: expected table"},
      {"table.flatten({{1}, 2})", "typeMismatch: expected string or table"},
      {"return table.unpack({1, 2, 3}, 2)", "2, 3"},
  });
}

TEST(TableLibrary, Sorting) {
  // Sort works in place and returns nil, whereas sorted and sort_by leave their argument alone and
  // return a new table. Texts compare by byte, which puts 'C' before 'a'. The case with the
  // extreme integers would go wrong if two keys were compared by subtracting them, since that
  // difference overflows.
  RunCases({
      {"local t = {3, 1, 2} return table.sort(t), unpack(t)", "nil, 1, 2, 3"},
      {"local t = {'b', 'a', 'C'} table.sort(t) return unpack(t)", "\"C\", \"a\", \"b\""},
      {"local t = {1, 3, 2} table.sort(t, function(a, b) return a > b end) return unpack(t)", "3, 2, 1"},
      {"local t = {2.5, 1, 3} local s = table.sorted(t) return s ~= t, t[1], unpack(s)", "true, 2.5, 1, 2.5, 3"},
      // Stable: equal keys keep their order.
      {"local t = {{k = 1, v = 'a'}, {k = 0, v = 'b'}, {k = 1, v = 'c'}}"
       " local s = table.sort_by(t, function(e) return e.k end) return s[1].v, s[2].v, s[3].v",
       "\"b\", \"a\", \"c\""},
      {"local t = {3, -1, math.maxinteger, math.mininteger, 0, 3} table.sort(t) return unpack(t)",
       "-9223372036854775808, -1, 0, 3, 3, 9223372036854775807"},
      {"local t = {3, 1.5, 2, -1} table.sort(t) return unpack(t)", "-1, 1.5, 2, 3"},
      {"table.sort({1, 'x'})", "typeMismatch: numeric operands required"},
      {"table.sort({2, 1}, function() error('cmp') end)", "scriptRaised: cmp"},
      // Only a comparator's first result counts; none is false. A long
      // result list in between changes nothing for the calls after it.
      {"local u = {5, 3, 8, 1} table.sort(u, function(a, b) return a > b, 1, 2 end)"
       " local w = {4, 2, 6} table.sort(w, function() end) return table.concat(u, ' '), table.concat(w, ' ')",
       "\"8 5 3 1\", \"4 2 6\""},
      {"local m = {3, 1, 2} table.sort(m, function(a, b) return a < b, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 end)"
       " local first = table.concat(m, ' ') table.sort(m, function(a, b) return a > b end)"
       " return first, table.concat(m, ' ')",
       "\"1 2 3\", \"3 2 1\""},
      // Whatever a comparator answers, the result is a permutation.
      {"local t = {5, 4, 3, 2, 1} table.sort(t, function() return true end) table.sort(t)"
       " return unpack(t)",
       "1, 2, 3, 4, 5"},
  });
}

TEST(TableLibrary, SweepsAndDeepCopy) {
  // The map callback returns nothing for position 2, and the result keeps a hole there instead of
  // closing up. The unique case holds integer 1 and float 1.0 apart, although both address the
  // same slot when used as a table key. In unique_by the lengths are 2, 1 and 2, so 'cc' loses to
  // the earlier 'aa'. Leaving out the start value of reduce is an error even for a table with one
  // element.
  RunCases({
      {"local m = table.map({1, 2, 3}, function(e, k) if k ~= 2 then return e * 10 end end) return m[1], m[2], m[3]",
       "10, nil, 30"},
      {"return unpack(table.filter({1, 2, 3, 4}, function(e) return e % 2 == 0 end))", "2, 4"},
      {"local n = 0 table.each({1, 2}, function(e) n = n + e end) return n", "3"},
      {"return table.any({1, 2}, function(e) return e > 1 end), table.all({1, 2}, function(e) return e > 1 end)",
       "true, false"},
      {"return table.count({1, 2, 3}), table.count({1, 2, 3}, function(e) return e ~= 2 end)", "3, 2"},
      {"local p = table.partition({1, 2, 3}, function(e) return e > 1 end) return #p[1], #p[2]", "2, 1"},
      {"local g = table.group_by({1, 2, 3, 4}, function(e) return e % 2 end) return #g[0], #g[1]", "2, 2"},
      {"table.group_by({1}, function() return nil end)", "invalidTableKey: nil key"},
      {"return unpack(table.unique({1, 1.0, 1, 'a', 'a'}))", "1, 1.0, \"a\""},
      {"return unpack(table.unique_by({'aa', 'b', 'cc'}, function(e) return #e end))", "\"aa\", \"b\""},
      {"local m = table.tomap({'a', 'b'}, function(e) return e end, function(e, k) return k end) return m.a, m.b",
       "1, 2"},
      {"return table.reduce({1, 2, 3}, function(acc, e) return acc + e end, 0)", "6"},
      {"return table.reduce({1}, function() end)", "invalidArgument: missing required host argument"},
      // Shared subtables stay shared and cycles are kept.
      {"local s = {} local t = {a = s, b = s} t.self = t local c = table.deepcopy(t)"
       " return c ~= t, c.a == c.b, c.a ~= s, c.self == c",
       "true, true, true, true"},
      {"return table.deepcopy(5), table.deepcopy('x')", "5, \"x\""},
  });
}

}  // namespace
}  // namespace lua::testing
