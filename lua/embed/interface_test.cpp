/*
 * Checks the interface document by building small environments and comparing its text. The empty
 * environment is compared in full, hash included; the richer ones are searched for fragments, so a
 * failed search prints the whole document. The tests also hold the document to being independent
 * of binding order and to changing its hash when a require alias appears.
 */
#include "lua/embed/interface.h"

#include <gtest/gtest.h>

#include "lua/embed/contract.h"
#include "lua/embed/modules.h"
#include "lua/embed/test_support.h"

namespace lua {
namespace {

// Errors come back as text with the failing stage in front, so a mismatch shows whether building
// the environment or describing it went wrong.
std::string Doc(const std::vector<Binding>& bindings) {
  auto env = NewEnvironment(bindings);
  if (!env) return "env: " + env.error().Text();
  auto doc = TypeSpec(**env);
  if (!doc) return "doc: " + doc.error().Text();
  return *doc;
}

// The body returns nothing, as these tests read the declared types and never call the function.
Binding Native(std::string name, std::vector<DescriptorPtr> params, DescriptorPtr result) {
  return RawFunction(std::move(name), std::move(params), std::move(result),
                     [](Execution&, std::span<const Value>) { return base::Result<ValueVec>(ValueVec{}); });
}

TEST(InterfaceDocument, EmptyEnvironment) {
  // Covers the hash of the five section headings with nothing after them. A change to the
  // canonical layout shows up here first, even with no bindings.
  EXPECT_EQ(Doc({}),
            R"({"checkerVersion":"3.0","documentation":{},"formatVersion":1,"schema":{"functions":{},"globals":{},)"
            R"("hasModuleLoader":false,"modules":{},"operators":{},"types":{}},"schemaHash":"v3:5e7d177fdc79d3ad"})");
}

TEST(InterfaceDocument, SectionsAndOrderIndependence) {
  Binding ops;
  ops.name = "Decimal";
  auto set = std::make_shared<NominalOperators>();
  // Inserted as sub, then add, while the document must list add first. The bindings are empty
  // because just the operator names are read.
  set->functions["sub"] = Binding{};
  set->functions["add"] = Binding{};
  set->liftsInteger = true;
  ops.operators = set;
  std::vector<Binding> list = {
      Native("print", {types::Variadic(types::Any())}, types::Nil()),
      Native("string.len", {types::String()}, types::Integer()),
      RawGlobal("limits.max", types::Integer(), HostValue(int64_t{1})),
      RawNamedType("When", types::Literal(HostValue("<now>"))),
      ModuleBinding("m", "return 1"),
      ops,
  };
  std::string doc = Doc(list);
  // Same bindings, opposite order: the two documents must match byte for byte.
  std::vector<Binding> reversed(list.rbegin(), list.rend());
  EXPECT_EQ(Doc(reversed), doc);
  EXPECT_NE(doc.find(R"("print":{"kind":"function","parameters":[{"kind":"variadic","of":{"kind":"any"}}],)"
                     R"("returns":{"kind":"nil"}})"),
            std::string::npos)
      << doc;
  // A dotted function shows up as a field of a global record, not in the functions section.
  EXPECT_NE(doc.find(R"("string":{"fields":{"len":{"kind":"function")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("limits":{"fields":{"max":{"kind":"integer"}},"kind":"record"})"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("\u003cnow\u003e")"), std::string::npos) << doc;
  // No loader is bound here; the single module "m" turns the flag on.
  EXPECT_NE(doc.find(R"("hasModuleLoader":true)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("operators":{"Decimal":{"declared":["add","sub"],"liftsInteger":true}})"),
            std::string::npos)
      << doc;

  // The two environments differ just in the alias, so a difference in their hashes can come from
  // nothing else.
  Binding aliased = Native("loadlib", {}, types::Any());
  aliased.alias = [](const base::Context&, std::string_view) { return base::Result<std::string>(""); };
  std::string plain = Doc({Native("loadlib", {}, types::Any())});
  std::string withAlias = Doc({aliased});
  EXPECT_NE(withAlias.find(R"("requireAliases":["loadlib"])"), std::string::npos) << withAlias;
  EXPECT_EQ(plain.find("requireAliases"), std::string::npos);
  // schemaHash sorts last among the top-level keys, so cutting from there leaves the hash alone
  // and keeps requireAliases out of the comparison.
  EXPECT_NE(plain.substr(plain.find("schemaHash")), withAlias.substr(withAlias.find("schemaHash")));
}

}  // namespace
}  // namespace lua
