// The declared types of the core library in the interface document.
#include "lua/stdlib/signatures.h"

#include <set>

#include "lua/embed/descriptor.h"
#include "lua/embed/environment.h"
#include "lua/embed/interface.h"
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

// Adds the log sink's binding to the core list, so the tests below cover it along with the
// libraries.
std::vector<Binding> AllCore() {
  std::vector<Binding> all = CoreLibraries();
  all.push_back(LogSink());
  return all;
}

// Every function and constant of the core library declares its types, and
// every declaration names a binding.
TEST(CoreSignatures, EveryBindingIsDeclared) {
  // A set, so a name bound twice counts once toward the minimum size checked after the loop.
  std::set<std::string> bound;
  for (const Binding& b : AllCore()) {
    bound.insert(b.name);
    auto declared = frame::DeclaredSignature(b.name);
    ASSERT_TRUE(declared) << b.name;
    EXPECT_EQ(b.result, declared->result) << b.name;
    // Two null results would pass the comparison above, so a missing type is ruled out separately.
    ASSERT_NE(b.result, nullptr) << b.name;
  }
  // The lookup goes by the whole name: a known module prefix with an undeclared member still gives
  // nullopt.
  EXPECT_FALSE(frame::DeclaredSignature("string.nope"));
  // Keeps the loop from passing because the list of bindings came back empty or badly cut.
  EXPECT_GT(bound.size(), 170u);
}

// Reads the types back from a built environment instead of asking DeclaredSignature, so it also
// shows that the declarations reach the bindings and globals scripts see.
TEST(CoreSignatures, DeclaredForms) {
  auto env = CoreEnvironment();
  const std::pair<const char*, const char*> functions[] = {
      {"string.len", "function(string)->integer"},
      {"tonumber", "function(any,optional<integer>)->optional<number>"},
      {"assert", "function(T,optional<any>)->T"},
      {"error", "function(optional<any>,optional<integer>)->never"},
      {"select", "function(any,...any)->tuple<...any>"},
      {"string.find",
       "function(string,string,optional<integer>,optional<boolean>)->tuple<optional<integer>,optional<integer>,"
       "...any>"},
      {"string.captures", "function(string,string,optional<integer>)->optional<array<any>>"},
      {"set.new", "function(array<any>)->map<any,boolean>"},
      {"math.modf", "function(number)->tuple<number,number>"},
      {"table.sort", "function(map<any,any>,optional<function()->any>)->nil"},
      {"print", "function(...any)->any"},
  };
  for (const auto& [name, want] : functions) {
    auto it = env->bindings.find(name);
    ASSERT_NE(it, env->bindings.end()) << name;
    // Parameters and result are joined into one function type, so a single text comparison covers
    // both, including which parameters are optional.
    EXPECT_EQ(types::Function(it->second.parameters, it->second.result)->Canonical(), want) << name;
  }
  const std::pair<const char*, const char*> constants[] = {
      {"_VERSION", "string"}, {"math.pi", "number"}, {"math.huge", "number"},
      {"math.maxinteger", "integer"}, {"math.mininteger", "integer"}};
  for (const auto& [name, want] : constants) {
    auto it = env->globals.find(name);
    ASSERT_NE(it, env->globals.end()) << name;
    // Stops the test before the next line would dereference a missing type.
    ASSERT_NE(it->second.result, nullptr) << name;
    EXPECT_EQ(it->second.result->Canonical(), want) << name;
  }
}

// The document shows them: no constant without a type, no function of the
// core library with a result of any number of any values unless declared so.
TEST(CoreSignatures, InterfaceDocument) {
  const std::vector<Binding> all = AllCore();
  auto env = NewEnvironment(all);
  ASSERT_TRUE(env) << env.error().Text();
  auto doc = TypeSpec(**env);
  ASSERT_TRUE(doc) << doc.error().Text();
  // Searches the whole document, so the word "null" anywhere in it fails the test, not just in a
  // type's place.
  EXPECT_EQ(doc->find("null"), std::string::npos) << *doc;
  // The expected text stops before the closing brace, so more fields may follow the kind.
  EXPECT_NE(doc->find(R"("_VERSION":{"kind":"string")"), std::string::npos);
}

// The bad texts in turn: no parameter list, an unclosed one, a parameter without a type, an
// unknown type, no result, a parameter after the variadic one, an unclosed brace and trailing
// text.
TEST(CoreSignatures, ParseFailures) {
  for (const char* text : {"f", "f(", "f(x) -> any", "f(x: thing) -> any", "f(x: any)", "f(...: any, y: any) -> any",
                           "f() -> {any", "f() -> any extra"}) {
    EXPECT_FALSE(frame::ParseSignature(text)) << text;
  }
  // One text covers a dotted name, a "?" that applies to a whole map, a union and a result list
  // with a variadic tail; the parameter names leave no trace in the canonical form.
  auto ok = frame::ParseSignature("m.f(a: {string: number}?, b: integer | string) -> (string, ...integer)");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->first, "m.f");
  EXPECT_EQ(types::Function(ok->second.parameters, ok->second.result)->Canonical(),
            "function(optional<map<string,number>>,union<integer|string>)->tuple<string,...integer>");
}

}  // namespace
}  // namespace lua::testing
