#include "lua/library/library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/core/test_support.h"
#include "lua/embed/environment.h"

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
    for (auto& n : Names(part())) want.push_back(n);
  }
  EXPECT_EQ(Names(Standard()), want);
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
  ASSERT_FALSE(a.empty());
  EXPECT_NE(&a[0], &b[0]);
  // Each list owns its bindings: changing one leaves the other as built.
  a[0].name = "changed";
  EXPECT_NE(b[0].name, "changed");
}

TEST(LibrarySets, AllGivesNoClockNoRandomnessNoPrint) {
  auto bindings = All();
  auto env = NewEnvironment(bindings);
  ASSERT_TRUE(env) << env.error().Text();
  auto run = [&](std::string_view script) { return testing::Show(testing::RunScript(script, testing::DefaultLimits(), *env)); };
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

}  // namespace
}  // namespace lua::library
