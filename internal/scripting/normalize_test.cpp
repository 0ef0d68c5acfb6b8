/*
 * Checks NormalizeValue over its input types and at the exact edges of its limits, then
 * GlobalsBindings on top of it. Results and errors are both turned into text by Show, so one table
 * can hold successes and failures side by side. The limit tests come in pairs, the largest input
 * that passes and the smallest that fails, which pins down what counts as a node.
 */
#include "internal/scripting/normalize.h"

#include <gtest/gtest.h>

#include <limits>

#include "lua/embed/environment.h"

namespace scripting {
namespace {

// Floats print with a trailing f, so the text also tells an integer from a double: JSON "42" gives
// 42, but "1e3" gives 1000f.
std::string Show(const base::Result<lua::HostValue>& r) { return r ? lua::DebugText(*r) : "error: " + r.error().Text(); }

// Wraps the number 1 in the given count of lists, so the number itself sits at that depth below
// the root.
HostInput Nested(int levels) {
  HostInput v = int64_t{1};
  for (int i = 0; i < levels; ++i) v = InputList{v};
  return v;
}

TEST(NormalizeValueTest, EveryKind) {
  struct Case {
    const char* what;
    HostInput in;
    std::string want;
  };
  // The integer rows sit on or near the edges of their types: 9223372036854775807 is the largest
  // unsigned value accepted, and the most negative int64_t still parses as an integer. The
  // resource row holds a null pointer, so the refusal rests on the type alone.
  const Case cases[] = {
      {"nothing", nullptr, "null"},
      {"bool", true, "true"},
      {"string", "x", "\"x\""},
      {"int8", int8_t{5}, "5"},
      {"int16", int16_t{-7}, "-7"},
      {"int32", int32_t{70000}, "70000"},
      {"int64", int64_t{1} << 40, "1099511627776"},
      {"uint8", uint8_t{200}, "200"},
      {"uint16", uint16_t{65535}, "65535"},
      {"uint32", uint32_t{4000000000u}, "4000000000"},
      {"uint64 at the signed top", uint64_t{9223372036854775807ull}, "9223372036854775807"},
      {"uint64 above", std::numeric_limits<uint64_t>::max(), "error: integer overflow"},
      {"float32", 2.5f, "2.5f"},
      {"float64", 0.25, "0.25f"},
      {"JSON integer", JSONNumber{"42"}, "42"},
      {"JSON negative", JSONNumber{"-9223372036854775808"}, "-9223372036854775808"},
      {"JSON fraction", JSONNumber{"4.2"}, "4.2f"},
      {"JSON exponent", JSONNumber{"1e3"}, "1000f"},
      {"JSON 20 digits", JSONNumber{"12345678901234567890"}, "1.2345678901234567e+19f"},
      {"JSON out of range", JSONNumber{"1e400"}, "error: invalid JSON number \"1e400\""},
      {"JSON garbage", JSONNumber{"4x"}, "error: invalid JSON number \"4x\""},
      {"JSON empty", JSONNumber{""}, "error: invalid JSON number \"\""},
      {"bytes", std::vector<uint8_t>{1, 2, 3}, "[1,2,3]"},
      {"bools", std::vector<bool>{true, false}, "[true,false]"},
      {"strings", std::vector<std::string>{"a"}, "[\"a\"]"},
      {"uint16 list", std::vector<uint16_t>{9}, "[9]"},
      {"uint32 list", std::vector<uint32_t>{9}, "[9]"},
      {"int64 list", std::vector<int64_t>{-1}, "[-1]"},
      {"float list", std::vector<double>{0.5}, "[0.5f]"},
      {"list of maps", std::vector<InputMap>{{{"k", int8_t{1}}}}, "[{\"k\":1}]"},
      {"mixed list", InputList{nullptr, "s", uint8_t{1}}, "[null,\"s\",1]"},
      {"map", InputMap{{"a", InputList{}}, {"b", JSONNumber{"1"}}}, "{\"a\":[],\"b\":1}"},
      {"string map", StringMapInput{{"a", "x"}}, "{\"a\":\"x\"}"},
      {"empty map", InputMap{}, "{}"},
      {"dynamic data", lua::HostValue(lua::HostMap{{"n", lua::HostValue(lua::HostList{true})}}), "{\"n\":[true]}"},
      {"a resource", lua::HostValue(std::shared_ptr<lua::Resource>()), "error: unsupported Lua input type resource"},
      {"overflow deep inside", InputMap{{"x", InputList{std::numeric_limits<uint64_t>::max()}}},
       "error: integer overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Show(NormalizeValue(c.in)), c.want);
  }
}

TEST(NormalizeValueTest, Limits) {
  const std::string limit = "error: Lua input traversal limit exceeded";
  // Comparing the first six characters is enough to tell the nested value from an error text.
  EXPECT_EQ(Show(NormalizeValue(Nested(32))).substr(0, 6), "[[[[[[");
  EXPECT_EQ(Show(NormalizeValue(Nested(33))), limit);
  // The list itself counts as one node, so 99,999 elements make exactly 100,000.
  EXPECT_TRUE(NormalizeValue(std::vector<int64_t>(99'999, 1)).has_value());
  EXPECT_EQ(Show(NormalizeValue(std::vector<int64_t>(100'000, 1))), limit);
  EXPECT_EQ(Show(NormalizeValue(std::vector<bool>(100'001, true))), limit);
  EXPECT_EQ(Show(NormalizeValue(lua::HostValue(lua::HostList(100'000, lua::HostValue(true))))), limit);
  // The count covers the whole tree, not one list: two lists of 50,000 fill it.
  InputList two{std::vector<int64_t>(50'000, 1), std::vector<int64_t>(50'000, 1)};
  // The outer list, the first inner list and its elements make 50,002 nodes, and the second inner
  // list is one more. That leaves 49,997, too few for its 50,000 elements.
  EXPECT_EQ(Show(NormalizeValue(two)), limit);
  // A string map counts twice: {} + copy + values.
  StringMapInput big;
  for (int i = 0; i < 99'998; ++i) big.emplace(std::to_string(i), "v");
  // 99,998 strings and the two counts for the map make exactly 100,000, so one more entry tips it
  // over.
  EXPECT_TRUE(NormalizeValue(big).has_value());
  big.emplace("one-more", "v");
  EXPECT_EQ(Show(NormalizeValue(big)), limit);
}

TEST(GlobalsBindingsTest, EachGlobalHasItsOwnCount) {
  auto none = GlobalsBindings({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Each global takes 60,001 nodes; under one shared count the two would reach 120,002 and fail.
  Globals two{{"a", std::vector<int64_t>(60'000, 1)}, {"b", std::vector<int64_t>(60'000, 2)}};
  auto ok = GlobalsBindings(two);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);

  auto bad = GlobalsBindings({{"params", InputMap{{"r", lua::HostValue(std::shared_ptr<lua::Resource>())}}}});
  ASSERT_FALSE(bad.has_value());
  // The prefix names the global alone, not the key "r" under which the resource was found.
  EXPECT_EQ(bad.error().Text(), "global params: unsupported Lua input type resource");

  // A string that is not UTF-8 surfaces when the environment is built.
  auto latin = GlobalsBindings({{"s", std::string("\xff")}});
  // Normalizing copies the string without looking at its bytes, so this step succeeds.
  ASSERT_TRUE(latin.has_value());
  auto env = lua::NewEnvironment(*latin);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().Text(), "binding \"s\": invalid UTF-8");
}

}  // namespace
}  // namespace scripting
