/*
 * Exercises reads, writes, existence checks and deletions by path through Lua snippets, then
 * malformed paths and a write to a frozen table.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(TablePathLibrary, Cases) {
  const std::string t = "local t = {a = {b = {10, 20}}, f = false} ";
  // Each snippet builds its own tables, so an edit in one case cannot reach the next. The '[1]b'
  // case shows that a name may follow a bracket without a dot, and the ['1'] case that a dotted
  // digit is a string key, distinct from position 1.
  RunCases({
      {t + "return tpath.get(t, 'a.b[2]'), tpath.get(t, 'a.b[3]', 'x'), tpath.exists(t, 'a.b')", "20, \"x\", true"},
      {t + "return tpath.get(t, 'a.b.c.d'), tpath.get(t, 'a.b[1].c')", "nil, nil"},
      {t + "return tpath.exists(t, 'f'), tpath.get(t, 'f', 1)", "true, false"},
      {t + "return tpath.get(t, '.a') == t.a, tpath.get({{b = 1}}, '[1]b'), tpath.get({a = {['1'] = 's', 'i'}}, 'a.1')",
       "true, 1, \"s\""},
      {"local r = {} local back = tpath.set(r, 'a.b[1].c', 5) return back == r, tpath.get(r, 'a.b[1].c'), type(r.a.b)",
       "true, 5, \"table\""},
      {"local t = {a = {b = {10}}} local ok, e = pcall(tpath.set, t, 'a.b[1].c', 5) return e, t.a.b[1]",
       "\"table path crosses a scalar\", 10"},
      {"local t = {} tpath.set(t, 'x.y', nil) return type(t.x), t.x.y", "\"table\", nil"},
      {t + "return tpath.delete(t, 'a.zz.q') == t, #t.a.b", "true, 2"},
      {t + "tpath.delete(t, 'a.b[1]') return t.a.b[1], t.a.b[2]", "nil, 20"},
      {"return tpath.set({}, 'a')", "invalidArgument: missing required host argument"},
      {"return tpath.set(5, 'a', 1)", "typeMismatch: attempt to index a non-table"},
      {"return tpath.delete(5, 'a')", "typeMismatch: attempt to index a non-table"},
      {"return tpath.get(5, 'a')", "invalidArgument: argument 1 violates host contract"},
      {"local t = {} local ok = pcall(tpath.set, t, 'a..b', 1) return ok, t.a", "false, nil"},
  });
  // Every malformed path is refused before any table is touched.
  std::vector<Case> invalid;
  // The last path is well formed but its index is too large for a 64-bit integer, so it must be
  // refused, not wrapped around.
  for (const char* path : {"", ".", "a.", "a..b", "..a", "a.[1]", "[", "[]", "[x]", "[1", "a[-1]", "a[]",
                           "[99999999999999999999]"}) {
    invalid.push_back({std::string("return tpath.get({}, '") + path + "')", "invalidArgument: invalid table path"});
  }
  RunCases(invalid);
}

TEST(TablePathLibrary, FrozenTables) {
  // The library table string is frozen, and a write by path gets no way around that.
  RunCases({{"local t = {} tpath.set(string, 'x', 1)", "frozenMutation: table is frozen"}});
}

}  // namespace
}  // namespace lua::testing
