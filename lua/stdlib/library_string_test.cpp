/*
 * Runs short Lua scripts against the string functions and compares the printed form of their
 * results, or the failure kind and message, with an expected text. The cases go through RunCases
 * as tables of script, expected text and, where a case needs them, a flag and its own limits; one
 * larger script goes through RunScript with the core environment. Plain functions come first, then
 * size limits, format directives and patterns. Successes and refusals sit side by side, so a
 * changed error message breaks a case just as a changed value does.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(StringLibrary, Cases) {
  // Lengths and positions count bytes: 'héllo' has 6 because é takes two, and cutting after the
  // first byte of é is refused. An integral float such as 2.0 passes as a position, 1.5 does not.
  // Byte 195 fails in string.char because it opens a two-byte sequence with nothing after it.
  // Splitting keeps the empty part between two commas, while a final newline adds no extra line,
  // so 'a\r\nb\n' gives 2.
  RunCases({
      {"return string.len('héllo'), ('abc'):len(), string.isempty(''), ('x'):isempty()", "6, 3, true, false"},
      {"return string.len(12)", "invalidArgument: argument 1 violates host contract"},
      // Full case mapping, beyond ASCII.
      {"return string.upper('straße'), ('ÀB'):lower(), string.upper('abc')", "\"STRASSE\", \"àb\", \"ABC\""},
      {"return string.sub('hello', 2, 4), ('hello'):sub(-3), string.sub('hello', 2.0), string.sub('abc', 5)",
       "\"ell\", \"llo\", \"ello\", \"\""},
      {"return string.sub('é', 1, 1)", "invalidArgument: string.sub splits a character"},
      {"return string.sub('abc', 1.5)", "invalidArgument: argument 2 violates host contract"},
      {"return string.rep('ab', 3, '-'), string.rep('x', 0), string.rep('', 1000000000)", "\"ab-ab-ab\", \"\", \"\""},
      {"return string.byte('ABC'), string.byte('ABC', 2, 3)", "65, 66, 67"},
      {"return string.char(72, 105), string.char()", "\"Hi\", \"\""},
      {"return string.char(256)", "invalidArgument: byte outside 0-255"},
      {"return string.char(195)", "invalidArgument: bytes are not valid UTF-8"},
      {"return unpack(string.split('a,b,,c', ','))", "\"a\", \"b\", \"\", \"c\""},
      {"return string.split('a', '')", "invalidArgument: empty separator"},
      {"return string.trim('  x y \\t'), string.ltrim('  x '), string.rtrim('  x ')", "\"x y\", \"x \", \"  x\""},
      // Literal searches compare canonical forms: a precomposed é matches e
      // and a combining acute.
      {"return string.contains('caf\xC3\xA9', 'cafe\xCC\x81'), string.startswith('abc', ''), string.endswith('abc', 'bc')",
       "true, true, true"},
      {"return string.contains('cafe\xCC\x81', 'cafe')", "false"},
      {"return string.replace('a.b.c', '.', '-'), string.replace('a.b.c', '.', '-', 1)", "\"a-b-c\", \"a-b.c\""},
      {"return string.replace('abc', '', 'x')", "invalidArgument: empty replacement pattern"},
      {"return string.padleft('7', 3, '0'), string.padright('ab', 4), string.padleft('abc', 2)",
       "\"007\", \"ab  \", \"abc\""},
      {"return string.padleft('a', 3, 'xy')", "invalidArgument: fill must be one character"},
      {"return string.reverse('abé'), #string.lines('a\\r\\nb\\n'), string.lines('a\\r\\nb\\n')[1]", "\"éba\", 2, \"a\""},
      {"return string.join(', ', {1, 'b', 2.5}), (','):join({})", "\"1, b, 2.5\", \"\""},
      {"return string.join(',', {1, {}})", "typeMismatch: join element is not text or number"},
  });
}

TEST(StringLibrary, Limits) {
  Limits limits = DefaultLimits();
  limits.StringBytes = 16;  // the longest string member name has 10 bytes
  Limits entries = DefaultLimits();
  entries.TableEntries = 40;  // the string module table itself holds 27
  // With 16 bytes, nine copies of 'ab' need 18 and fail, while sixteen letters fit exactly. The
  // two-byte ŉ upper-cases to a three-byte sequence, so a 16-byte input grows to 24 and fails on
  // its result. With 40 entries, five doublings and one last join make 64 commas, hence 65 parts,
  // and six doublings make 64 lines.
  RunCases({
      {"return string.rep('ab', 9)", "stringLimitExceeded: repetition too large", false, limits},
      {"return string.padleft('a', 17)", "stringLimitExceeded: padding too large", false, limits},
      {"local s = ',' for i = 1, 5 do s = s .. s end return string.split(s .. s, ',')", "tableLimitExceeded: too many split parts", false, entries},
      {"local s = '\\n' for i = 1, 6 do s = s .. s end return string.lines(s)", "tableLimitExceeded: too many lines", false, entries},
      {"return string.upper('abcdefghijklmnop')", "\"ABCDEFGHIJKLMNOP\"", true, limits},
      {"return string.upper(string.rep('\xC5\x89', 8))", "stringLimitExceeded: string byte limit exceeded", false, limits},
  });
}

TEST(StringFormat, Cases) {
  // Width and precision apply to the text of a missing argument too: nil padded to five on the
  // right is "nil  ", and cut to two is "ni". %d has no such fallback, since nil is not an
  // integral number.
  RunCases({
      {"return string.format('%d|%5.2f|%s|%x', 42, 3.14159, 'hi', 255)", "\"42| 3.14|hi|ff\""},
      {"return string.format('%s %s %s', nil, true, {} ~= nil)", "\"nil true true\""},
      {"return string.format('%s', setmetatable({}, {__tostring = function() return 'T' end}))", "\"T\""},
      {"return ('%q'):format(1)", "invalidArgument: quoted format expects text"},
      {"return string.format('%d', 1.5)", "invalidArgument: format expects integral number"},
      {"return string.format('%s', {})", "invalidArgument: value cannot be formatted as text"},
      {"return string.format('%s', print)", "invalidArgument: value cannot be formatted as text"},
      {"return string.format('%5', 1)", "invalidArgument: incomplete format directive"},
      // A directive with no argument left formats nil.
      {"return pcall(string.format, '%s %s', 1)", "true, \"1 nil\""},
      {"return ('%s %s'):format(), ('%-5s|%.2s'):format()", "\"nil nil\", \"nil  |ni\""},
      {"return ('%s'):rep(40):format(1) == '1' .. ('nil'):rep(39)", "true"},
      {"return ('%d'):format()", "invalidArgument: format expects integral number"},
  });
}

// Every directive and flag with missing arguments: each call ends in a value
// or a catchable failure, never a read past the argument list.
TEST(StringFormat, MissingArgumentsOfEveryDirective) {
  Outcome o = RunScript(R"(
    local count = 0
    for _, d in ipairs({'s', 'd', 'i', 'u', 'x', 'X', 'o', 'c', 'e', 'E', 'f', 'g', 'G', 'q', '5s', '-8.3s', '+d', '#x'}) do
      for n = 1, 24 do
        local f = ('%' .. d .. ' '):rep(n)
        pcall(string.format, f)
        pcall(string.format, f, 1)
        pcall(string.format, f, 'a', 2)
        count = count + 3
      end
    end
    return count)",
                        DefaultLimits(), CoreEnvironment());
  // 18 directives times 24 lengths times 3 calls is 1296. The count rises whether pcall reports
  // success or failure, so the full number shows that control came back to the script after each
  // call.
  EXPECT_EQ(Show(o), "1296");
}

TEST(StringPatterns, Cases) {
  // Results are stored in locals first because a call in the middle of a return list is cut to one
  // value. An empty capture yields a position, 3 after the b of 'abc'. In gsub a false table entry
  // keeps the matched text yet still counts as a replacement, which is why '$a $b' reports 2.
  RunCases({
      {"local a, b = string.find('hello world', 'o w') return a, b, string.find('hello', 'l+')", "5, 7, 3, 4"},
      {"local a, b = string.find('a.b', '.', 1, true) return a, b, string.find('abc', 'x')", "2, 2, nil"},
      {"return string.find('key=val', '(%w+)=(%w+)')", "1, 7, \"key\", \"val\""},
      {"local y, m = string.match('2024-01-02', '(%d+)-(%d+)') return y, m, ('abc'):match('b()')", "\"2024\", \"01\", 3"},
      {"return #string.captures('a1b2', '(%a)(%d)'), string.captures('x', 'y')", "2, nil"},
      {"return unpack(string.matchall('a1 b22 c', '%d+'))", "\"1\", \"22\""},
      {"local s, n = string.gsub('hello world', 'o', '0') return s, n, string.gsub('abc', '%w', '%0%0', 2)", "\"hell0 w0rld\", 2, \"aabbc\", 2"},
      {"return string.gsub('$a $b', '%$(%w)', {a = 1, b = false})", "\"1 $b\", 2"},
      {"return string.gsub('abc', '%w', function(c) return c:upper() end)", "\"ABC\", 3"},
      {"return string.gsub('abc', 'b', 5)", "invalidArgument: replacement must be string, table, or function"},
      {"return string.gsub('abc', 'b', function() return {} end)", "invalidArgument: replacement result must be text or number"},
      {"return string.gsub('abc', 'b', '%2')", "invalidArgument: invalid replacement capture"},
      // Byte-wise items can cut a multi-byte character apart; the result is
      // refused instead of being returned broken or emptied.
      {"return string.gsub('é', '.', '%0x')", "invalidArgument: pattern result splits UTF-8 character"},
      {"return string.match('é', '^.')", "invalidArgument: pattern result splits UTF-8 character"},
      {"return string.find('a', '[a')", "invalidArgument: missing ]"},
  });
}

// A catastrophic pattern ends on the step budget, uncatchable.
TEST(StringPatterns, ComplexityBudget) {
  // Thirty a* items can share out forty letters in a huge number of ways, and no b exists to end
  // the search. The instruction limit is set high so that the pattern budget is what stops the
  // run.
  RunCases({{"return string.find(string.rep('a', 40), string.rep('a*', 30) .. 'b')",
             "patternComplexityExceeded: string pattern exceeded complexity budget", false,
             Limits{.Instructions = 1'000'000'000}}});
}

}  // namespace
}  // namespace lua::testing
