/*
 * Checks the combined library sets at three levels: the names and order of their bindings, scripts
 * run in an environment made from All, and the JSON type document TypeSpec writes for that
 * environment. The expected name lists are put together from the single-library functions, so they
 * follow changes inside a library, while the type test pins exact names, counts and signatures.
 */
#include "lua/library/library.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "lua/core/test_support.h"
#include "lua/embed/environment.h"
#include "lua/embed/interface.h"

namespace lua::library {
namespace {

std::vector<std::string> Names(const std::vector<Binding>& bindings) {
  std::vector<std::string> out;
  for (const Binding& b : bindings) out.push_back(b.name);
  return out;
}

TEST(LibrarySets, AllIsStandardThenExtrasInConstructorOrder) {
  std::vector<std::string> want;
  for (auto part : {Basic, Math, String, Table, Set, Functional, Time, UUID}) {
    // Names copies the strings, so its result outlives the temporary list part() returns.
    for (auto& n : Names(part())) want.push_back(n);
  }
  EXPECT_EQ(Names(Standard()), want);
  // Marks where Standard ends, before the Extras names are appended to the same list; the last
  // check compares Extras with the tail from here.
  const size_t standard = want.size();
  for (auto part : {JSON, Base64, Hex, URL, CSV, Decimal, Stats, Template, Bit32, Hash, TablePath, Validate, Text}) {
    for (auto& n : Names(part())) want.push_back(n);
  }
  EXPECT_EQ(Names(All()), want);
  EXPECT_EQ(Names(Extras()), std::vector<std::string>(want.begin() + standard, want.end()));
}

TEST(LibrarySets, CallsBuildIndependentLists) {
  auto a = Standard();
  auto b = Standard();
  ASSERT_EQ(Names(a), Names(b));
  // Stops the test on an empty list, since a[0] and b[0] below need an element.
  ASSERT_FALSE(a.empty());
  EXPECT_NE(&a[0], &b[0]);
  // Each list owns its bindings: changing one leaves the other as built.
  a[0].name = "changed";
  EXPECT_NE(b[0].name, "changed");
}

TEST(LibrarySets, AllGivesNoClockNoRandomnessNoPrint) {
  auto bindings = All();
  auto env = NewEnvironment(bindings);
  // Must be fatal, because env is dereferenced by the scripts below.
  ASSERT_TRUE(env) << env.error().Text();
  auto run = [&](std::string_view script) { return testing::Show(testing::RunScript(script, testing::DefaultLimits(), *env)); };
  // The time and uuid tables exist, so a missing member reads as nil; a missing global such as
  // print is an error instead.
  EXPECT_EQ(run("return time.now, uuid.v4, uuid.v7"), "nil, nil, nil");
  EXPECT_EQ(run("return print"), "unknownGlobal: unknown global 'print'");
  EXPECT_EQ(run("return type(uuid.parse), type(uuid.is_valid), type(uuid.version), type(uuid.nil_uuid), "
                "type(validate.check), type(validate.is_valid)"),
            R"("function", "function", "function", "function", "function", "function")");
  // One script across the sets: decimal operators, time values and json together.
  EXPECT_EQ(run("local d = decimal.new('1.25') + 1 "
                "local t = time.parse('2024-05-06T07:08:09Z') "
                "return json.encode({d = tostring(d), y = t:year(), h = hash.crc32('123456789')}, {sort_keys = true})"),
            R"("{\"d\":\"2.25\",\"h\":3421780262,\"y\":2024}")");
}

TEST(LibrarySets, InterfaceDocumentCarriesTheLibraryTypes) {
  auto bindings = All();
  auto env = NewEnvironment(bindings);
  ASSERT_TRUE(env) << env.error().Text();
  auto doc = TypeSpec(**env);
  ASSERT_TRUE(doc) << doc.error().Text();
  const boost::json::value parsed = boost::json::parse(*doc);
  const boost::json::object& types = parsed.at("schema").at("types").as_object();
  auto wire = [&](std::string_view path) {
    // Without a dot, find gives npos and substr takes the whole path. "Time.add" is split into the
    // type "Time" and its field "add". An absent name makes at() throw, which fails the test.
    const boost::json::value* v = &types.at(path.substr(0, path.find('.')));
    if (auto dot = path.find('.'); dot != std::string_view::npos) v = &v->at("fields").at(path.substr(dot + 1));
    return boost::json::serialize(*v);
  };
  std::vector<std::string> names;
  for (const auto& [name, _] : types) names.push_back(std::string(name));
  // Boost.JSON objects iterate in insertion order, so this checks the order of types in the
  // document as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"Decimal", "JSONArray", "JSONNull", "JSONObject", "Period", "Time"}));

  const std::string empty = R"({"fields":{},"kind":"record"})";
  EXPECT_EQ(wire("JSONNull"), empty);
  EXPECT_EQ(wire("JSONArray"), empty);
  EXPECT_EQ(wire("JSONObject"), empty);
  EXPECT_EQ(wire("Decimal"), R"({"fields":{"scale":{"kind":"integer"},"units":{"kind":"integer"}},"kind":"record"})");

  const std::string time = R"({"kind":"named","name":"Time"})";
  const std::string period = R"({"kind":"named","name":"Period"})";
  // Builds the expected JSON of a function type. Methods take their receiver as the first
  // parameter, so Time.add is fn({time, period}, time).
  auto fn = [](std::vector<std::string> parameters, const std::string& result) {
    std::string list;
    for (const auto& p : parameters) list += (list.empty() ? "" : ",") + p;
    return R"({"kind":"function","parameters":[)" + list + R"(],"returns":)" + result + "}";
  };
  const std::string integer = R"({"kind":"integer"})";
  // Pins the total; the checks below look at a sample of the fields, so a field added to Time
  // shows up here.
  EXPECT_EQ(types.at("Time").at("fields").as_object().size(), 22u);
  EXPECT_EQ(wire("Time.epoch_millis"), fn({time}, integer));
  EXPECT_EQ(wire("Time.add"), fn({time, period}, time));
  EXPECT_EQ(wire("Time.diff"), fn({time, time}, period));
  EXPECT_EQ(wire("Time.equals"), fn({time, time}, R"({"kind":"boolean"})"));
  EXPECT_EQ(wire("Time.start_of_month"), fn({time}, time));
  EXPECT_EQ(wire("Time.to_offset"), fn({time, integer}, time));
  EXPECT_EQ(wire("Time.with"), fn({time, R"({"kind":"any"})"}, time));
  EXPECT_EQ(wire("Time.format"), fn({time, R"({"kind":"optional","of":{"kind":"string"}})"}, R"({"kind":"string"})"));
  EXPECT_EQ(types.at("Period").at("fields").as_object().size(), 3u);
  EXPECT_EQ(wire("Period.millis"), fn({period}, integer));
  EXPECT_EQ(wire("Period.negate"), fn({period}, period));
  EXPECT_EQ(wire("Period.add"), fn({period, period}, period));
}

}  // namespace
}  // namespace lua::library
