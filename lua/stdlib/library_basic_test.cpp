/*
 * Tests the core libraries from the script side, by running Lua snippets and comparing what comes
 * out. One table covers the basic functions through RunCases, which also reruns each failing
 * snippet, unless it failed to compile, inside pcall. A second test checks the line an error
 * reports for each level. The last one generates a script for every native core binding and calls
 * it with awkward argument lists, looking only at whether the script finishes.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

// Some expectations follow from Lua's rules. '0x1e5' is 485 because e is a hex digit: 256 + 224 +
// 5. The first of two unpack calls in a return list is cut to one value, so 1 is followed by 2, 3
// from the second. 9223372036854775808 is one above the largest integer and reads as nil, while
// '1e400' is a float and overflows to inf.
TEST(BasicLibrary, Cases) {
  // The limits on unpack are tested on both sides: 250 results pass and 251 fail. The range from
  // math.mininteger to math.maxinteger has more elements than a 64-bit integer can count, so it
  // catches a size check that overflows.
  RunCases({
      {"return type(1), type(1.5), type(nil), type('x'), type({}), type(print)",
       "\"number\", \"number\", \"nil\", \"string\", \"table\", \"function\""},
      {"return type()", "invalidArgument: missing required host argument"},
      {"return tostring(1), tostring(1.0), tostring(nil), tostring(true)", "\"1\", \"1.0\", \"nil\", \"true\""},
      {"return tostring(setmetatable({}, {__tostring = function() return 'T' end}))", "\"T\""},
      {"return tostring(setmetatable({}, {__tostring = function() return 1 end}))",
       "typeMismatch: __tostring must return string"},
      // tonumber: integers stay integers, only points and exponents make floats.
      {"return tonumber('  42  '), tonumber('0x1F'), tonumber('0x1e5'), tonumber('-0x10')", "42, 31, 485, -16"},
      {"return tonumber('1e3'), tonumber('.5'), tonumber('5.'), tonumber('1e400')", "1000.0, 0.5, 5.0, inf"},
      {"return tonumber('0x'), tonumber('-'), tonumber(''), tonumber('1e'), tonumber('inf'), tonumber('nan'),"
       " tonumber('1_000'), tonumber(true)",
       "nil, nil, nil, nil, nil, nil, nil, nil"},
      {"return tonumber('9223372036854775807'), tonumber('9223372036854775808')", "9223372036854775807, nil"},
      // The smallest integer reads back from its own text.
      {"return tonumber(tostring(math.mininteger)) == math.mininteger", "true"},
      {"return tonumber('ff', 16), tonumber('Z', 36), tonumber('0x10', 16), tonumber('1.5', 10), tonumber('8', 8),"
       " tonumber(16, 10), tonumber('10', 2.0)",
       "255, 35, nil, nil, nil, nil, 2"},
      {"return tonumber('1', 1)", "invalidArgument: base must be 2-36"},
      {"return tonumber({}, 37)", "invalidArgument: base must be 2-36"},
      {"return tonumber('1', 1.5)", "invalidArgument: argument 2 violates host contract"},
      {"return assert(1, 'm', 3)", "1"},
      {"assert(false)", "scriptRaised: assertion failed!"},
      {"local ok, e = pcall(assert, false) return ok, e", "false, \"assertion failed!\""},
      {"local ok, e = pcall(assert, nil, {code = 1}) return ok, type(e), e.code", "false, \"table\", 1"},
      {"assert(nil, {code = 1})", "scriptRaised: table"},
      {"local ok, e = pcall(error, {code = 7}) return e.code", "7"},
      {"error()", "scriptRaised: nil"},
      {"return rawequal('a', 'a'), rawequal(1, 1.0), rawequal({}, {})", "true, true, false"},
      {"local t = {} return rawequal(setmetatable(t, nil), t), getmetatable(t)", "true, nil"},
      {"local mt = {} local t = setmetatable({}, mt) return getmetatable(t) == mt", "true"},
      {"return getmetatable('x')", "invalidArgument: argument 1 violates host contract"},
      {"local t = {k = 1} rawset(t, 'k', nil) return rawget(t, 'k'), rawget(t, nil), rawget(t, 0/0)", "nil, nil, nil"},
      {"local t = setmetatable({}, {__index = function() return 5 end}) return t.x, rawget(t, 'x')", "5, nil"},
      {"return rawset({}, nil, 1)", "invalidTableKey: nil key"},
      {"return select('#'), select('#', nil, nil)", "0, 2"},
      {"return select(2, 'a', 'b', 'c')", "\"b\", \"c\""},
      {"return select(-1, 'a', 'b'), select(2.0, 'a', 'b')", "\"b\", \"b\""},
      {"return select(5, 'a')", ""},
      {"return select(0, 'a')", "invalidArgument: select index out of range"},
      {"return select(-3, 'a', 'b')", "invalidArgument: select index out of range"},
      {"return select('2', 'a', 'b')", "invalidArgument: select index out of range"},
      {"return unpack({1, 2, 3}), unpack({1, 2, 3}, 2, 3)", "1, 2, 3"},
      {"return unpack({1, 2}, 2, 4)", "2, nil, nil"},
      {"return unpack({}, math.mininteger, math.maxinteger)", "invalidArgument: unpack exceeds result limit"},
      {"return unpack({}, 1, 251)", "invalidArgument: unpack exceeds result limit"},
      {"local t = {} for i = 1, 250 do t[i] = i end local u = {unpack(t)} return #u, u[250]", "250, 250"},
      {"return inspect({1, 2, x = 'a'})", "\"{1, 2, x = \\\"a\\\"}\""},
      {"return inspect({['a b'] = true}), inspect({[1.5] = 1})", "\"{[\\\"a b\\\"] = true}\", \"{[1.5] = 1}\""},
      {"return inspect({{{{{}}}}})", "\"{{{{<deep>}}}}\""},
      {"local t = {} t[1] = t return inspect(t)", "\"{<cycle>}\""},
      {"return _VERSION", "\"Lua 5.1\""},
  });
}

// error's level names whose position the error carries.
TEST(BasicLibrary, ErrorLevels) {
  struct {
    const char* source;
    int line;  // 0: no position
  } cases[] = {
      {"error('x')", 1},
      {"\nerror('x', 1)", 2},
      {"error('x', 0)", 0},
      {"local function f()\n error('x', 2)\nend\n\nf()", 5},
      // The tail call replaced the caller whose position level 2 would name.
      {"local function f()\n error('x', 2)\nend\nlocal function g() return f() end\ng()", 0},
      {"local function f()\n error('x', 3)\nend\nlocal function g()\n f()\nend\ng()", 7},
      {"error('x', 9)", 0},
  };
  auto env = CoreEnvironment();
  for (const auto& c : cases) {
    Outcome o = RunScript(c.source, DefaultLimits(), env);
    // Stops the test at once, because the position of any other outcome says nothing about levels;
    // a wrong line below only records a failure and lets the remaining snippets run.
    ASSERT_EQ(o.kind, "scriptRaised") << c.source;
    EXPECT_EQ(o.position.Line, c.line) << c.source;
  }
}

// Every core-library function called with short and odd argument lists,
// as a plain call and as a method of a string: each call ends in values or
// a failure, never in a read past the list it was given.
TEST(CoreLibraries, ShortArgumentListsOfEveryFunction) {
  auto env = CoreEnvironment();
  // Has to list the same bindings as CoreEnvironment, because each name taken from it is looked up
  // as a global or module member in the script.
  std::vector<Binding> all = CoreLibraries();
  all.push_back(LogSink());
  int checked = 0;
  for (const Binding& b : all) {
    // Skips constants such as _VERSION, which have no function to call.
    if (!b.native) continue;
    // Each shape carries its own n because a table with trailing nils has no reliable length: {n =
    // 1} passes a single nil and {n = 0} passes nothing. The pcall absorbs ordinary failures, so
    // one shape cannot keep the next from running.
    std::string source = "local f = " + b.name + R"(
      local shapes = {{n = 0}, {n = 1}, {'%s %d %q', n = 1}, {7, n = 1}, {{}, n = 1}, {'x', 'y', n = 2},
                      {'%s %s %s', 1, n = 2}, {{}, 'x', n = 2}, {1, 1, 1, n = 3}, {nil, nil, 'x', n = 3}}
      for _, a in ipairs(shapes) do pcall(f, unpack(a, 1, a.n)) end
    )";
    // The prefix "string." is 7 characters long, so "string.format" leaves "format". Called as a
    // method, the function gets the string as its first argument; with format, '%s %s %d' then
    // asks for three values that were not passed.
    if (b.name.starts_with("string.")) {
      const std::string method = b.name.substr(7);
      source += "pcall(function() return ('%s %s %d'):" + method + "() end)\n";
      source += "pcall(function() return ('%s %s'):" + method + "(1) end)\n";
    }
    source += "return true";
    Outcome o = RunScript(source, DefaultLimits(), env);
    // The final return is reached only if each call gave values or a catchable failure; one that
    // pcall cannot catch, such as an exhausted limit, ends the script and shows up here.
    EXPECT_TRUE(o.ok) << b.name << ": " << o.text;
    ++checked;
  }
  // Keeps the sweep from passing with little or nothing in the list.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace lua::testing
