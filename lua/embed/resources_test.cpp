/*
 * Runs small scripts against a host function that opens named resources, and checks how often they
 * are projected, when they are closed and which uses are refused. The fixture records projections
 * and closes, and keeps its resources by name across runs. That cache lets a test hand the same
 * resource to one execution twice, or to a later execution that must refuse it.
 */
#include "lua/embed/resources.h"

#include <gtest/gtest.h>

#include "lua/embed/host_call.h"
#include "lua/embed/test_support.h"

namespace lua {
namespace {

using testing::HostFunction;
using testing::RunText;

// Hosts resources named by the script: open(name) makes (or reuses) the
// resource of that name in the calling execution.
struct Fixture {
  std::vector<std::string> closed;
  int projections = 0;
  std::map<std::string, std::shared_ptr<Resource>> byName;
  std::shared_ptr<ResourceClass> cls = std::make_shared<ResourceClass>();

  // The callbacks capture this, so a Fixture must stay in place and outlive the environment; the
  // tests declare it first.
  Fixture() {
    cls->name = "file";
    cls->close = [this](const HostValue& payload) { closed.push_back(payload.AsString()); };
    cls->project = [this](const base::Context&, const HostValue& payload) -> base::Result<HostMap> {
      ++projections;
      if (payload.AsString() == "broken") return base::Fail("cannot stat");
      return HostMap{{"name", payload}};
    };
    cls->methods["size"] = HostFunction("size", [](const base::Context&, std::span<const HostValue> args) {
      // A script passes its table as self; the argument arrives as a resource because export looks
      // the table up. The result is 4 for a resource and -1 otherwise.
      bool isResource = !args.empty() && args[0].IsResource();
      return base::Result<HostValues>(HostValues{HostValue(isResource ? int64_t{4} : int64_t{-1})});
    });
  }

  EnvironmentPtr Env() {
    return testing::Env({HostFunction("open", [this](const base::Context&, std::span<const HostValue> args) {
      std::string name = args[0].AsString();
      auto& r = byName[name];
      // The owner is fixed when the resource is first made, so a cached one still belongs to the
      // execution that opened it.
      if (!r) r = std::make_shared<Resource>(InvokingExecution(), cls, HostValue(name));
      return base::Result<HostValues>(HostValues{HostValue(r)});
    })});
  }
};

TEST(Resources, ProjectedOnceAndClosedLastFirst) {
  Fixture f;
  auto env = f.Env();
  ASSERT_TRUE(env);
  // Four opens name three resources: the second open('a') returns the same table, hence three
  // projections and handle 1 for a.
  EXPECT_EQ(RunText(env, "local a = open('a') open('b') open('c') return {a == open('a'), a.__handle, a.name, a:size()}"),
            "[true,1,\"a\",4]");
  EXPECT_EQ(f.projections, 3);
  EXPECT_EQ(f.closed, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(Resources, RefusalsAndFrozenTables) {
  Fixture f;
  auto env = f.Env();
  ASSERT_TRUE(env);
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"local r = open('a') local ok, e = pcall(function() r.x = 1 end) return ok", "false"},
      {"local r = open('a') local ok = pcall(function() r.size = 1 end) return {ok, r:size()}", "[false,4]"},
      {"local ok, e = pcall(open, 'broken') return e", "\"resource field contract violation\""},
      {"pcall(open, 'broken') local ok, e = pcall(open, 'broken') return e", "\"resource field contract violation\""},
  };
  for (const Case& c : cases) {
    // Without this, a later case would get a resource owned by the previous run.
    f.byName.clear();
    EXPECT_EQ(RunText(env, c.source), c.want) << c.source;
  }
  f.byName.clear();
  Limits one{.HostResources = 1, .Instructions = 100000};
  // Opening a twice takes one slot, so b is the first to exceed the limit. The error ends the run
  // even though the call is under pcall.
  EXPECT_EQ(RunText(env, "open('a') open('a') return pcall(open, 'b')", one),
            "hostResourceLimitExceeded: host resource budget exhausted");
  // A resource kept from a finished run belongs to no running execution.
  EXPECT_EQ(RunText(env, "local ok, e = pcall(open, 'a') return e"),
            "\"resource belongs to another or closed execution\"");
}

TEST(Resources, InstanceClosesThemOnce) {
  Fixture f;
  auto env = f.Env();
  auto program = Compile("keep = open('kept') function again() return open('kept').name end");
  ASSERT_TRUE(program);
  auto ctx = base::Context::Background();
  auto inst = Instantiate(env, &ctx, *program, testing::Small());
  ASSERT_TRUE(inst) << inst.error().Text();
  // The cached resource is accepted here because the call runs under the same host state as the
  // instance's main chunk.
  auto v = (*inst)->Call(&ctx, "again", testing::Small(), {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Text(), "kept");
  EXPECT_TRUE(f.closed.empty());
  EXPECT_TRUE((*inst)->Close());
  EXPECT_TRUE((*inst)->Close());
  EXPECT_EQ(f.closed, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace lua
