/*
 * Tests how an environment is built and called from the host side, and how descriptors render as
 * text and JSON. The first tests feed NewEnvironment faulty and good binding lists and compare
 * exact error texts or the filled registries. The invocation test then drives InvokeHost through
 * success and through each refusal in turn, and the last test pins the canonical and wire forms on
 * which the named-type check and the interface document rest.
 */
#include "lua/embed/environment.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "lua/embed/contract.h"
#include "lua/embed/descriptor.h"
#include "lua/embed/host_call.h"
#include "lua/embed/modules.h"
#include "lua/embed/test_support.h"

namespace lua {
namespace {

using testing::HostFunction;

// A function that succeeds with no results, for cases where only the name matters.
Binding Fn(std::string name) {
  return HostFunction(std::move(name), [](const base::Context&, std::span<const HostValue>) {
    return base::Result<HostValues>(HostValues{});
  });
}

Binding Global(std::string name) { return RawGlobal(std::move(name), types::Integer(), HostValue(int64_t{1})); }

TEST(Environment, RefusesFaultyBindingLists) {
  // This binding is callable and well named, so only the recorded error can make it fail. The next
  // one has a valid name but nothing to call or expose, which is refused with the same text as a
  // bad name.
  Binding faulty = Fn("bad");
  faulty.err = std::make_shared<const base::Error>("broken builder");
  Binding empty;
  empty.name = "nothing";
  // It still holds a callable, yet is filed as an operator set because NewEnvironment looks at
  // operators first.
  Binding ops = Fn("T");
  ops.operators = std::make_shared<NominalOperators>();
  struct Case {
    std::vector<Binding> bindings;
    std::string error;
  } cases[] = {
      {{Fn("a"), faulty}, "binding \"bad\": broken builder"},
      {{Fn("a"), Fn("a")}, "duplicate binding \"a\""},
      {{Fn("a"), Global("a")}, "duplicate binding \"a\""},
      {{Fn("string.len"), Fn("string")}, "namespace collision \"string\""},
      {{Fn("string"), Fn("string.len")}, "namespace collision \"string.len\""},
      {{Global("a.b"), Fn("a.b.c")}, "namespace collision \"a.b.c\""},
      {{Fn("1a")}, "invalid binding \"1a\""},
      {{Fn("a..b")}, "invalid binding \"a..b\""},
      {{Fn("end")}, "invalid binding \"end\""},
      {{empty}, "invalid binding \"nothing\""},
      {{ops, ops}, "duplicate nominal operator type \"T\""},
      {{RawNamedType("T", types::String()), RawNamedType("T", types::String())}, "duplicate type \"T\""},
      {{ModuleBinding("m", "return 1"), ModuleBinding("m", "return 2")}, "duplicate module \"m\""},
      {{ModuleLoaderBinding([](const base::Context&, std::string_view) { return base::Result<std::string>(""); }),
        ModuleLoaderBinding([](const base::Context&, std::string_view) { return base::Result<std::string>(""); })},
       "duplicate module loader"},
      {{RawNamedType("P", types::Record({{"x", types::Integer()}})),
        RawFunction("f", {types::Named("P", types::Record({{"x", types::String()}}))}, types::Nil(), nullptr)},
       "conflicting named type \"P\""},
  };
  // The error names the binding at which the check failed: for "string.len" and "string" that is
  // whichever comes second. The conflict over "P" surfaces only after all bindings are filed, as
  // the two definitions sit in different registries.
  for (const Case& c : cases) {
    auto env = NewEnvironment(c.bindings);
    ASSERT_FALSE(env) << c.error;
    EXPECT_EQ(env.error().Text(), c.error);
  }
}

TEST(Environment, ConstructionErrorStaysTheCause) {
  // Async refuses a global and stores the error in the binding instead of failing at once, so it
  // comes to light when the environment is built. The Is check proves that wrapping keeps the
  // original error reachable, not just its text.
  Binding b = Async(RawGlobal("g", types::Integer(), HostValue(int64_t{1})));
  auto env = NewEnvironment(std::vector<Binding>{b});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "binding \"g\": Async requires a typed function with one result");
  EXPECT_TRUE(env.error().Is(*b.err));
}

TEST(Environment, FilesRegistriesAndNamespaces) {
  Binding ops = Fn("string");  // an operator set may share a function's name
  ops.operators = std::make_shared<NominalOperators>();
  auto named = types::Named("Point", types::Record({{"x", types::Integer()}}));
  // string.sub is listed before string.len on purpose, to show that namespace members come out
  // sorted.
  std::vector<Binding> list = {Fn("string.sub"), Fn("string.len"), Fn("a.b.c"), Global("pi"), ops,
                               RawFunction("move", {named, named}, named, nullptr)};
  auto env = NewEnvironment(list);
  ASSERT_TRUE(env) << env.error().Text();
  const Environment& e = **env;
  EXPECT_EQ(e.namespaces.at("string"), (std::vector<std::string>{"len", "sub"}));
  // "a.b.c" is never filed as "a" or "a.b", yet both become namespaces, each holding just its
  // direct child.
  EXPECT_EQ(e.namespaces.at("a"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(e.namespaces.at("a.b"), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(e.globals.contains("pi"));
  EXPECT_FALSE(e.bindings.contains("pi"));
  EXPECT_TRUE(e.operators.contains("string"));
  // Without a module or a loader there is nothing to load, so no require binding is made.
  EXPECT_EQ(e.require, nullptr);
  auto types = NamedTypes(e);
  ASSERT_TRUE(types);
  // The map holds the underlying record, so its fields are spelled out; the named descriptor
  // itself would print only "Point".
  EXPECT_EQ(types->at("Point")->Canonical(), "record{x:integer}");

  // An empty list is valid and gives an environment with empty registries.
  auto empty = NewEnvironment({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->bindings.empty());
  EXPECT_FALSE((*empty)->loader);
}

TEST(Environment, InvokeHostFromTheHostSide) {
  HostValues seen;
  Binding one;
  one.name = "one";
  // The lambda captures seen by reference, so the test can inspect what the host function was
  // given.
  one.call = [&](const base::Context&, const HostValue& v) -> base::Result<HostValue> {
    seen.push_back(v);
    return HostValue("ok");
  };
  Binding native = RawFunction("lib.f", {}, types::Nil(), [](Execution&, std::span<const Value>) {
    return base::Result<ValueVec>(ValueVec{});
  });
  auto env = testing::Env({one, native, Global("g")});
  ASSERT_TRUE(env);
  auto ctx = base::Context::Background();
  auto r = InvokeHost(&ctx, env.get(), "one", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, HostValue("ok"));
  ASSERT_EQ(seen.size(), 1u);
  // Called without arguments, a single-argument function still runs once and receives a null
  // value.
  EXPECT_TRUE(seen[0].IsNull());

  struct Case {
    const base::Context* ctx;
    const Environment* env;
    std::string name;
    std::string error;
  } cases[] = {
      {nullptr, env.get(), "one", "context must be non-nil"},
      {&ctx, nullptr, "one", "nil environment"},
      {&ctx, env.get(), "g", "unknown host function \"g\""},
      {&ctx, env.get(), "lib.f", "native function requires an execution"},
  };
  for (const Case& c : cases) {
    auto e = InvokeHost(c.ctx, c.env, c.name, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), c.error);
  }
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  // The null environment and the missing name would each fail as well, so this shows that
  // cancellation is reported first.
  auto e = InvokeHost(&cancelled, nullptr, "missing", {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(base::ContextCanceled()));
}

// The record is built with b before a and comes out sorted by field name. The named type prints
// only its name in both forms, so its nested arrays do not appear. The same child pointer is
// labelled by kind in JSON: "returns" for a function, "value" for a map, "of" for an optional.
TEST(Descriptor, CanonicalAndWireForms) {
  struct Case {
    DescriptorPtr d;
    std::string canonical;
    std::string wire;
  } cases[] = {
      {types::Optional(types::String()), "optional<string>", R"({"kind":"optional","of":{"kind":"string"}})"},
      {types::Function({}, types::Integer()), "function()->integer",
       R"({"kind":"function","parameters":[],"returns":{"kind":"integer"}})"},
      {types::Named("P", types::Array(types::Array(types::Integer()))), "P", R"({"kind":"named","name":"P"})"},
      {types::Record({{"b", types::Integer()}, {"a", types::String()}}), "record{a:string,b:integer}",
       R"({"kind":"record","fields":{"a":{"kind":"string"},"b":{"kind":"integer"}}})"},
      {types::Map(types::String(), types::Any()), "map<string,any>",
       R"({"kind":"map","key":{"kind":"string"},"value":{"kind":"any"}})"},
      {types::Union({types::Literal(HostValue("x")), types::Literal(HostValue(int64_t{2}))}), "union<\"x\"|2>",
       R"({"kind":"union","members":[{"kind":"literal","value":{"kind":"string","value":"x"}},{"kind":"literal","value":{"kind":"integer","value":2}}]})"},
      {types::Tuple({types::Boolean(), types::Variadic(types::Number())}), "tuple<boolean,...number>",
       R"({"kind":"tuple","members":[{"kind":"boolean"},{"kind":"variadic","of":{"kind":"number"}}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d->Canonical(), c.canonical);
    EXPECT_EQ(boost::json::serialize(c.d->Wire()), c.wire) << c.canonical;
  }
  // Depth counts levels including the leaf: integer is 1, the optional around it 2, the array 3.
  EXPECT_EQ(types::Array(types::Optional(types::Integer()))->depth, 3);
}

}  // namespace
}  // namespace lua
