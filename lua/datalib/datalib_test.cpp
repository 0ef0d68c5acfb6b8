#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/core/test_support.h"
#include "lua/datalib/datalib.h"

namespace lua {
namespace {

using testing::RunScript;
using testing::Show;

std::shared_ptr<const Environment> DataEnvironment() {
  auto env = std::make_shared<Environment>();
  std::vector<Binding> all;
  for (auto lib : {JSONLibrary, Base64Library, HexLibrary, HashLibrary, URLLibrary, CSVLibrary}) {
    for (Binding& b : lib()) all.push_back(std::move(b));
  }
  for (Binding& b : all) {
    const auto dot = b.name.find('.');
    env->namespaces[b.name.substr(0, dot)].push_back(b.name.substr(dot + 1));
    env->bindings[b.name] = std::move(b);
  }
  return env;
}

struct Case {
  const char* script;
  const char* want;  // the results as Show prints them, or "kind: message"
};

std::string RunText(std::string_view script, Limits limits = testing::DefaultLimits()) {
  static const auto env = DataEnvironment();
  return Show(RunScript(script, limits, env));
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(RunText(c.script), c.want) << c.script;
}

TEST(JsonLibrary, Encode) {
  RunCases({
      {"return json.encode({})", R"("[]")"},
      {"return json.encode(json.object())", R"("{}")"},
      {"return json.encode(json.array())", R"("[]")"},
      {"return json.encode({1, 2.5, 'x', true, json.null()})", R"("[1,2.5,\"x\",true,null]")"},
      {"return json.encode(nil)", R"("null")"},
      {"return json.encode({a = 1}, {indent = 2})", R"("{\n  \"a\": 1\n}")"},
      {"return json.encode({a = {}}, {indent = 2})", R"("{\n  \"a\": []\n}")"},
      {"return json.encode({1, {2}}, {indent = 50})",
       R"("[\n          1,\n          [\n                    2\n          ]\n]")"},
      {"return json.encode({1}, {indent = -3}), json.encode({1}, {indent = 2.0}), json.encode({1}, {indent = '2'})",
       R"("[1]", "[1]", "[1]")"},
      {"return json.encode({b = 1, a = 2, B = 3}, {sort_keys = true})", R"("{\"B\":3,\"a\":2,\"b\":1}")"},
      {"return json.encode({b = 1, a = 2}, {sort_keys = 1})", R"("{\"b\":1,\"a\":2}")"},
      {"return json.encode({[1] = 'a', [3] = 'c'})", R"("{\"1\":\"a\",\"3\":\"c\"}")"},
      {"return json.encode({[1.5] = 'x'})", R"("{\"1.5\":\"x\"}")"},
      {"local s = {1} return json.encode({a = s, b = s}, {sort_keys = true})", R"("{\"a\":[1],\"b\":[1]}")"},
      {"return json.encode(json.object({1, 2}))", R"("{\"1\":1,\"2\":2}")"},
      {"return json.encode('\"\\\\\\n\\1')", R"("\"\\\"\\\\\\n\\u0001\"")"},
      {"return json.encode(1e20), json.encode(0.0001), json.encode(3.0)", R"("1e+20", "0.0001", "3.0")"},
  });
}

TEST(JsonLibrary, EncodeFailures) {
  RunCases({
      {"local t = {} t.self = t return json.encode(t)", "invalidArgument: JSON table is cyclic or too deeply nested"},
      {"local t = {} for i = 1, 200 do t = {t} end return json.encode(t)",
       "invalidArgument: JSON table is cyclic or too deeply nested"},
      {"local t = {} for i = 1, 199 do t = {t} end return #json.encode(t)", "400"},
      {"return json.encode({print = function() end})", "invalidArgument: JSON cannot encode functions"},
      {"return json.encode(0/0)", "invalidArgument: JSON cannot encode non-finite numbers"},
      {"return json.encode({[true] = 1})", "invalidArgument: JSON object keys must be strings or numbers"},
      {"local a = json.array() a.x = 1 return json.encode(a)", "invalidArgument: JSON arrays must remain dense"},
      {"return json.array({1, 2, x = 3})", "invalidArgument: json.array requires a dense sequence"},
      {"return json.array(5)", "invalidArgument: argument 1 violates host contract"},
      {"return json.decode()", "invalidArgument: missing required host argument"},
  });
  // A failed member does not leave its table marked as open.
  EXPECT_EQ(RunText("local s = {} local ok = pcall(json.encode, {s, 0/0}) return ok, json.encode({s, s})"),
            R"(false, "[[],[]]")");
}

TEST(JsonLibrary, Decode) {
  RunCases({
      {"return json.decode(' true ')", "true"},
      {"return json.decode('[1,2] x')", "invalidArgument: invalid JSON at byte 7"},
      {"return json.decode('')", "invalidArgument: invalid JSON at byte 1"},
      {"return json.decode('{\"a\": [1, 2.5, \"s\", false]}').a[3]", R"("s")"},
      {"local t = json.decode('[1, 2.0, 9223372036854775808]') return t[1], t[2], t[3]",
       "1, 2.0, 9.2233720368548e+18"},
      {"local n = 0 for _ in pairs(json.decode('{\"a\": null}')) do n = n + 1 end return n", "0"},
      {"local t = json.decode('[1, null, 3]') return t[1], t[2], t[3]", "1, nil, 3"},
      {"local t = json.decode('{\"a\": null}', {explicit_null = true}) return json.isnull(t.a)", "true"},
      {"return json.encode(json.decode('{\"a\":{},\"b\":[null]}', {explicit_null = true}), {sort_keys = true})",
       R"("{\"a\":{},\"b\":[null]}")"},
      {"return json.encode(json.decode('{\"a\":{},\"b\":[null]}'))", R"("{\"a\":[],\"b\":[]}")"},
      {"local function nest(n) local s = '' for i = 1, n do s = '[' .. s .. ']' end return s end "
       "return json.decode(nest(201))",
       "invalidArgument: invalid JSON at byte 201"},
      {"local function nest(n) local s = '' for i = 1, n do s = '[' .. s .. ']' end return s end "
       "return #json.encode(json.decode(nest(200)))",
       "400"},
  });
}

TEST(JsonLibrary, NullAndTags) {
  RunCases({
      {"local a, b = json.null(), json.null() return a ~= b, json.isnull(a), json.isnull(b)", "true, true, true"},
      {"return json.isnull(nil), json.isnull({}), json.isnull(0)", "false, false, false"},
      {"local n = json.null() n.x = 1", "frozenMutation: table is frozen"},
      {"local src = {1, 2, x = 3} local o = json.object(src) return o[1], o[2], o.x, src.x", "1, 2, 3, 3"},
      {"local inner = {} local a = json.array({inner}) return a[1] == inner", "true"},
  });
}

}  // namespace
}  // namespace lua
