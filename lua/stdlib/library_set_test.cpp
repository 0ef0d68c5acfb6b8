/*
 * Checks the set functions from scripts, mostly by turning sets back into lists and comparing
 * members and order. The cases include duplicate members, 1 matching 1.0, nil and NaN as keys, and
 * a union of a set with itself. Separate tests cover the order after a member is removed and added
 * again, and the limit on table entries.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(SetLibrary, Cases) {
  // The array with a gap at 3 gives a set of two, because its elements are read only up to the
  // gap.
  RunCases({
      {"return unpack(set.tolist(set.new({'b', 'a', 'b'})))", "\"b\", \"a\""},
      {"return unpack(set.tolist(set.new({3, 1, 2})))", "1, 2, 3"},
      {"local s = set.new({1}) return set.has(s, 1.0), set.has(s, nil), set.has(s, 0/0), set.has(s, 2)",
       "true, false, false, false"},
      {"set.add(set.new({}), nil)", "invalidTableKey: nil key"},
      {"return set.new({1, 0/0})", "invalidTableKey: NaN key"},
      {"local a, b = set.new({1, 2}), set.new({2, 3})"
       " return #set.tolist(set.union(a, b)), set.tolist(set.intersection(a, b))[1],"
       " set.tolist(set.difference(a, b))[1]",
       "3, 2, 1"},
      {"local a, b = set.new({'x', 'y'}), set.new({'z', 'x'}) return unpack(set.tolist(set.union(a, b)))",
       "\"x\", \"y\", \"z\""},
      {"local t = {x = false} return set.has(t, 'x'), set.tolist(t)[1]", "true, \"x\""},
      {"local a = set.new({}) local u = set.union(a, a) return u ~= a, #set.tolist(u)", "true, 0"},
      {"local t = {1, 2} t[4] = 4 return #set.tolist(set.new(t))", "2"},
      {"return set.new('abc')", "invalidArgument: argument 1 violates host contract"},
      {"local s = set.new({1}) return set.add(s, 2) == s, set.remove(s, 9) == s", "true, true"},
  });
}

// Removing a member and adding it again moves it to the end.
TEST(SetLibrary, ReaddedMemberMovesToTheEnd) {
  RunCases({{"local s = set.new({'x', 'y'}) set.remove(s, 'x') set.add(s, 'x') return unpack(set.tolist(s))",
             "\"y\", \"x\""}});
}

TEST(SetLibrary, EntryLimit) {
  Limits limits = DefaultLimits();
  limits.TableEntries = 10;  // the set module table holds 8
  // Eleven members go one past the limit of 10, which still leaves room for the module table
  // itself.
  RunCases({{"return set.new({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})", "tableLimitExceeded: table entry limit exceeded", false, limits}});
}

}  // namespace
}  // namespace lua::testing
