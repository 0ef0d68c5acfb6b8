/*
 * Checks that an overlay behaves like NewEnvironment given the base list followed by the
 * additions. The first test compares refusals case by case and then tries chains of two layers.
 * The second runs one program both ways and compares the exported results. Both start from
 * BaseList, and Whole turns the same additions into plain bindings for the reference side.
 */
#include "lua/embed/overlay.h"

#include <gtest/gtest.h>

#include "lua/embed/codec.h"
#include "lua/embed/contract.h"
#include "lua/embed/descriptor.h"
#include "lua/embed/modules.h"
#include "lua/embed/test_support.h"
#include "lua/frontend/compile.h"

namespace lua {
namespace {

using testing::HostFunction;

// The answer identifies the binding: a script that reaches the wrong function returns the wrong
// number.
Binding Fn(std::string name, int64_t answer = 0) {
  return HostFunction(std::move(name), [answer](const base::Context&, std::span<const HostValue>) {
    return base::Result<HostValues>(HostValues{HostValue(answer)});
  });
}

// Offers one target for each kind of clash: a plain function, a namespace with two members, a
// nested namespace, a global and a named type.
std::vector<Binding> BaseList() {
  return {Fn("f", 1), Fn("ns.a", 2), Fn("ns.b", 3), Fn("deep.x.y", 4),
          RawGlobal("g", types::Integer(), HostValue(int64_t{5})),
          RawNamedType("P", types::Record({{"x", types::Integer()}}))};
}

// The bindings an overlay's additions stand for, after the base's.
std::vector<Binding> Whole(const std::vector<Addition>& additions) {
  std::vector<Binding> all = BaseList();
  for (const Addition& a : additions) all.push_back(a.constant ? Global(a.name, Dynamic(), *a.constant) : *a.binding);
  return all;
}

// Wraps the integer in the given number of lists, so Nested(2) is [[1]].
HostValue Nested(int levels) {
  HostValue v(int64_t{1});
  for (int i = 0; i < levels; ++i) v = HostValue(HostList{v});
  return v;
}

// Every way an addition can be refused gives the text a whole build gives.
TEST(Overlay, RefusesWhatTheWholeEnvironmentRefuses) {
  auto base = OverlayBase::Make(BaseList());
  ASSERT_TRUE(base.has_value()) << base.error().Text();
  // Callable and well named, so only its err can get it refused.
  Binding faulty = Fn("bad");
  faulty.err = std::make_shared<const base::Error>("broken builder");
  // The opposite case: a valid name and no err, but nothing to call.
  Binding empty;
  empty.name = "nothing";
  auto C = [](std::string name, HostValue v = HostValue(int64_t{1})) { return Addition::Constant(std::move(name), std::move(v)); };
  auto B = [](Binding b) { return Addition::Of(std::move(b)); };
  struct Case {
    const char* what;
    std::vector<Addition> additions;
  };
  std::vector<Case> cases;
  cases.push_back({"fine", {B(Fn("h")), C("c"), B(Fn("ns.c")), B(Fn("deep.x.z")), B(Fn("sql.get"))}});
  cases.push_back({"a base name again", {B(Fn("f"))}});
  cases.push_back({"a base global again", {C("g")}});
  cases.push_back({"a base namespace", {C("ns")}});
  cases.push_back({"a nested base namespace", {B(Fn("deep.x"))}});
  cases.push_back({"below a base name", {B(Fn("f.x"))}});
  // This case and the next meet the same clash from both sides. Here "n" is already a name when
  // "n.x" makes it a prefix; there it is already a prefix when it is offered as a name.
  cases.push_back({"below an added name", {C("n"), B(Fn("n.x"))}});
  cases.push_back({"over an added namespace", {B(Fn("n.x")), C("n")}});
  cases.push_back({"twice", {B(Fn("n.x")), B(Fn("n.x"))}});
  cases.push_back({"a constant twice", {C("k"), C("k")}});
  cases.push_back({"bad name", {C("1x")}});
  cases.push_back({"reserved word", {B(Fn("end"))}});
  cases.push_back({"a construction error", {C("ok"), B(faulty)}});
  cases.push_back({"nothing to call", {B(empty)}});
  // The bytes 0xff and 0xfe never occur in UTF-8. One is placed in a value and the other in a map
  // key, since the check has to reach both.
  cases.push_back({"not UTF-8", {C("s", HostValue(std::string("\xff")))}});
  cases.push_back({"not UTF-8 key", {C("m", HostValue(HostMap{{std::string("\xfe"), HostValue(true)}}))}});
  // The two depths differ by a single list, so an overlay that counted one level too many or too
  // few could disagree with the reference on one of them.
  cases.push_back({"deep", {C("d", Nested(31))}});
  cases.push_back({"too deep", {C("d", Nested(32))}});
  // The base defines P with an integer x, and this parameter redefines it with a string x.
  cases.push_back({"conflicting named type",
                   {B(RawFunction("p", {types::Named("P", types::Record({{"x", types::String()}}))}, types::Nil(),
                                  nullptr))}});
  cases.push_back({"a module (whole build)", {B(ModuleBinding("m", "return 1")), C("c")}});
  // The module sends Make to the whole build, so the duplicate that follows has to be reported
  // from that path as well.
  cases.push_back({"a module then a duplicate (whole build)", {B(ModuleBinding("m", "return 1")), B(Fn("f"))}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto whole = NewEnvironment(Whole(c.additions));
    auto overlay = Overlay::Make(*base, nullptr, c.additions);
    // The reference build decides what is expected. Agreement on success is asserted first,
    // because error() may be read only when both sides failed.
    ASSERT_EQ(overlay.has_value(), whole.has_value()) << (whole ? "" : whole.error().Text());
    if (!whole) {
      EXPECT_EQ(overlay.error().Text(), whole.error().Text());
    }
  }
  // A chain: what an earlier layer filed counts for a later one.
  auto first = Overlay::Make(*base, nullptr, {B(Fn("t.a"))});
  ASSERT_TRUE(first.has_value());
  // The base knows nothing of "t"; only the parent's prefix from "t.a" can cause this refusal.
  auto second = Overlay::Make(*base, *first, {C("t")});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "namespace collision \"t\"");
  // Named types a layer brings in bind the layers above it.
  auto q = [](DescriptorPtr field) {
    return Addition::Of(RawFunction("q" + std::to_string(field->depth), {types::Named("Q", types::Record({{"x", field}}))},
                                    types::Nil(), nullptr));
  };
  auto named = Overlay::Make(*base, nullptr, {q(types::Integer())});
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  // The layer below fixed x of Q as an integer. Refusing a string here shows that the check starts
  // from the parent's types and not just from the base's.
  auto clash = Overlay::Make(*base, *named, {Addition::Of(RawFunction(
                                                 "q2", {types::Named("Q", types::Record({{"x", types::String()}}))},
                                                 types::Nil(), nullptr))});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Text(), "conflicting named type \"Q\"");
}

// A script sees in an overlay what it sees in the whole environment.
TEST(Overlay, RunsAsTheWholeEnvironment) {
  auto base = OverlayBase::Make(BaseList());
  ASSERT_TRUE(base.has_value());
  // Builds a new list on each call, since one is consumed by the overlay and another is moved into
  // the reference list.
  auto additions = [] {
    std::vector<Addition> a;
    a.push_back(Addition::Constant("params", HostValue(HostMap{{"n", HostValue(int64_t{1})}})));
    a.push_back(Addition::Of(Fn("ns.c", 6)));
    a.push_back(Addition::Of(Fn("deep.x.z", 7)));
    a.push_back(Addition::Of(Fn("sql.get", 8)));
    a.push_back(Addition::Of(RawGlobal("k", types::Integer(), HostValue(int64_t{9}))));
    return a;
  };
  // Placed in a layer of its own so that the run covers a chain. The reference simply lists app.x
  // before the other additions.
  auto first = Overlay::Make(*base, nullptr, {Addition::Of(Fn("app.x", 10))});
  ASSERT_TRUE(first.has_value());
  auto overlay = Overlay::Make(*base, *first, additions());
  ASSERT_TRUE(overlay.has_value()) << overlay.error().Text();
  std::vector<Addition> all;
  all.push_back(Addition::Of(Fn("app.x", 10)));
  for (auto& a : additions()) all.push_back(std::move(a));
  auto whole = NewEnvironment(Whole(all));
  ASSERT_TRUE(whole.has_value());

  // Counting the keys of ns shows whether base members and the added one share a table: a, b and c
  // make 3. The pcall comes last in the constructor, so both its false and its message land in the
  // list.
  const char* source =
      "params.n = params.n + 1 "
      "local keys = 0 for k in pairs(ns) do keys = keys + 1 end "
      "return {f(), ns.a(), ns.c(), deep.x.y(), deep.x.z(), sql.get(), g, k, app.x(), params.n, "
      "keys, pcall(function() ns.d = 1 end)}";
  auto program = Compile(source);
  ASSERT_TRUE(program.has_value()) << program.error().Text();
  auto ctx = base::Context::Background();
  Limits limits{.Instructions = 1'000'000};
  auto show = [&](base::Result<InstantiateOutcome> r) {
    if (!r) return "error: " + r.error().Text();
    auto h = Export(&ctx, r->result.Value);
    return h ? DebugText(*h) : "export: " + h.error().Text();
  };
  // Run twice: each execution gets its own copy of params.
  for (int i = 0; i < 2; ++i) {
    std::string viaOverlay = show(InstantiateResult(**overlay, &ctx, *program, limits));
    std::string viaWhole = show(InstantiateResult(*whole, &ctx, *program, limits));
    EXPECT_EQ(viaOverlay, viaWhole);
    // The tenth value is params.n, raised from 1 to 2. If the runs shared the table, the later
    // ones would show a higher number.
    EXPECT_EQ(viaOverlay, "[1,2,6,4,7,8,5,9,10,2,3,false,\"table is frozen\"]");
  }
}

}  // namespace
}  // namespace lua
