/*
 * Runs small scripts against environments made of host bindings and compares the rendered result,
 * or the error text, with a pinned string. The first tests follow a host function's outcome, its
 * time-outs and its values back into the script; the Contract tests follow arguments and results
 * of native bindings through their declared types. Most cases go through RunText, while the last
 * test drives an Execution itself so that it can read how many budget units a call has spent.
 */
#include "lua/embed/host_call.h"

#include <gtest/gtest.h>

#include "lua/embed/contract.h"
#include "lua/embed/descriptor.h"
#include "lua/embed/test_support.h"

namespace lua {
namespace {

using testing::RunText;

// A one-result host function answering with `outcome`, optionally after
// waiting for its context to end.
Binding Typed(std::string name, std::function<base::Result<HostValue>(const base::Context&)> outcome) {
  // Only call is set, not callMany, so the binding counts as a typed function with one result,
  // which Async demands.
  Binding b;
  b.name = std::move(name);
  b.result = types::String();
  // The outcome moves into the closure, so the binding and its copies stay usable after this
  // function returns. The script's argument is ignored; an outcome can depend on the context
  // alone.
  b.call = [outcome = std::move(outcome)](const base::Context& ctx, const HostValue&) { return outcome(ctx); };
  return b;
}

// Blocks until the call's context ends and then still answers with success. A script that sees a
// time-out error instead of "late" therefore proves that the ended context decided the call, not
// the function's answer.
base::Result<HostValue> WaitForEnd(const base::Context& ctx) {
  ctx.Wait();
  return HostValue("late");
}

// Pins which part of a failure a script may read. The text of an ordinary error stays hidden
// behind a general message, while a soft error from an asynchronous binding arrives as false plus
// its own message.
TEST(HostCall, WhatScriptsSeeOfHostOutcomes) {
  auto env = testing::Env({
      Typed("plain", [](const base::Context&) { return base::Result<HostValue>(HostValue("v")); }),
      Typed("failing", [](const base::Context&) -> base::Result<HostValue> { return base::Fail("secret detail"); }),
      Typed("soft", [](const base::Context&) -> base::Result<HostValue> {
        // Without Async there is no false-plus-message form, so this soft error must look to the
        // script exactly like the ordinary failure above.
        return std::unexpected(MakeSoftError("no such topic"));
      }),
      Async(Typed("async.ok", [](const base::Context&) { return base::Result<HostValue>(HostValue("v")); })),
      Async(Typed("async.none", [](const base::Context&) { return base::Result<HostValue>(HostValue()); })),
      Async(Typed("async.soft", [](const base::Context&) -> base::Result<HostValue> {
        // The wrapping puts the soft error one step down the chain. The script must get "broker
        // down" alone, without the outer "publish".
        return std::unexpected(base::Error::Wrap("publish", MakeSoftError("broker down")));
      })),
      Async(Typed("async.badsoft", [](const base::Context&) -> base::Result<HostValue> {
        // A lone 0xff byte is not valid UTF-8, so the message cannot cross as a string; the call
        // has to raise a contract violation instead of returning false.
        return std::unexpected(MakeSoftError("\xff"));
      })),
      Async(Typed("async.plain", [](const base::Context&) -> base::Result<HostValue> {
        // The asynchronous form names the binding in its error, but the detail must stay out of it
        // just the same.
        return base::Fail("secret detail");
      })),
      Async(Typed("async.slow", WaitForEnd)),
      WithTimeout(Async(Typed("async.own", WaitForEnd)), std::chrono::milliseconds(5)),
      Async(Typed("async.ctx", [](const base::Context&) -> base::Result<HostValue> {
        // Answers at once with a deadline error of its own while the call's context is still live,
        // which tells a failure of the function from a time-out of the call.
        return std::unexpected(base::ContextDeadlineExceeded());
      })),
  });
  ASSERT_TRUE(env);
  // Host functions that answer at once run under a time-out they cannot
  // reach on a busy machine; only the one that never answers meets a short one.
  Limits longHostCalls{.HostCallTimeout = 60'000'000'000, .Instructions = 100000};
  Limits shortHostCalls{.HostCallTimeout = 5'000'000, .Instructions = 100000};
  // Only the first result of a script is rendered, so cases that need the second value return e
  // alone or pack both into a table. Strings come back in quotes; an error that ends the run comes
  // back unquoted as "kind: message", as in the last case, where pcall is given the asynchronous
  // function directly.
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"return plain()", "\"v\""},
      {"return pcall(failing)", "false"},
      {"local ok, e = pcall(function() return failing() end) return e", "\"host function failed\""},
      {"local ok, e = pcall(function() return soft() end) return e", "\"host function failed\""},
      {"local ok, v = async.ok() return {ok, v}", "[true,\"v\"]"},
      {"local ok, v = async.none() return {ok, v == nil}", "[true,true]"},
      {"local ok, v = async.soft() return {ok, v}", "[false,\"broker down\"]"},
      {"local ok, e = pcall(function() return async.badsoft() end) return e", "\"host boundary contract violation\""},
      {"local ok, e = pcall(function() return async.plain() end) return e",
       "\"async host function \\\"async.plain\\\" failed\""},
      {"local ok, e = pcall(function() return async.own() end) return e",
       "\"async host function \\\"async.own\\\" exceeded its timeout\""},
      {"return pcall(async.ok)", "hostError: wrap async function in script function for pcall"},
  };
  // async.own also runs under the long limit, so only the 5 ms from its WithTimeout can end it,
  // and its error names the binding. async.slow, ended by the run's limit below, gets the general
  // text.
  for (const Case& c : cases) EXPECT_EQ(RunText(env, c.source, longHostCalls), c.want) << c.source;
  EXPECT_EQ(RunText(env, "local ok, e = pcall(function() return async.slow() end) return e", shortHostCalls),
            "\"async host call timeout\"");
  // A host function's own deadline error is its failure, not the call's time-out.
  EXPECT_EQ(RunText(env, "local ok, e = pcall(function() return async.ctx() end) return e", longHostCalls),
            "\"host function failed\"");
}

// The wait is ended by the run's total deadline. The error must come out as the outcome of the
// whole run and not as pcall's false, or a script could catch the deadline and carry on. The
// stacked decorators also show that a repeated Async is accepted after Untimed.
TEST(HostCall, TotalDeadlineEndsTheWaitUncatchably) {
  auto env = testing::Env({Async(Untimed(Async(Typed("slow", WaitForEnd))))});
  ASSERT_TRUE(env);
  Limits l{.TotalDuration = 5'000'000, .Instructions = 100000};
  EXPECT_EQ(RunText(env, "return pcall(function() return slow() end)", l),
            "totalDurationExceeded: total duration exceeded");
}

// The host function waits 150 ms, which is meant to be longer than the Duration limit: 50'000'000,
// read as nanoseconds, is 50 ms. The script can get "rested" only if the wait is left out of that
// budget.
TEST(HostCall, AsyncWaitDoesNotSpendTheComputeBudget) {
  auto env = testing::Env({Async(Typed("nap", [](const base::Context& ctx) {
    ctx.WaitFor(std::chrono::milliseconds(150));
    return base::Result<HostValue>(HostValue("rested"));
  }))});
  ASSERT_TRUE(env);
  Limits l{.Duration = 50'000'000, .Instructions = 100000};
  EXPECT_EQ(RunText(env, "local ok, v = nap() return v", l), "\"rested\"");
}

// Misuse is kept in the returned binding's err, so the decorators can be checked here without
// building an environment.
TEST(HostCall, DecoratorMisuseIsRecorded) {
  Binding typed = Typed("f", [](const base::Context&) { return base::Result<HostValue>(HostValue()); });
  // Still has its typed call, but declares two results, so the result type alone must make Async
  // refuse it.
  Binding two = typed;
  two.result = types::Tuple({types::String(), types::String()});
  // Declares a single string result, so Async must refuse it for being native, not for its result
  // type.
  Binding native = RawFunction("n", {}, types::String(), nullptr);
  struct Case {
    Binding b;
    std::string err;
  } cases[] = {
      {Async(two), "Async requires a typed function with one result"},
      {Async(native), "Async requires a typed function with one result"},
      {WithTimeout(typed, std::chrono::seconds(1)), "timeout requires an async binding and positive duration"},
      {WithTimeout(Async(typed), std::chrono::seconds(0)), "timeout requires an async binding and positive duration"},
      {Untimed(typed), "Untimed requires async binding"},
  };
  for (const Case& c : cases) {
    // Stops the test when no error was recorded, since the next line dereferences err.
    ASSERT_TRUE(c.b.err) << c.err;
    EXPECT_EQ(c.b.err->Text(), c.err);
  }
  // The string result turns into a boolean followed by either the result or the failure message.
  // Both are strings here, and the union keeps the two members instead of merging them.
  Binding once = Async(typed);
  EXPECT_FALSE(once.err);
  EXPECT_EQ(once.result->Canonical(), "tuple<boolean,union<string|string>>");
  // Decorating twice must not wrap the result in a second tuple, so the very same descriptor is
  // expected back.
  Binding twice = Async(once);
  EXPECT_FALSE(twice.err);
  EXPECT_EQ(twice.result, once.result);
  // A later WithTimeout replaces the earlier one instead of nesting.
  Binding timed = WithTimeout(WithTimeout(once, std::chrono::hours(1)), std::chrono::seconds(2));
  EXPECT_TRUE(timed.timeoutOverride);
  EXPECT_TRUE(timed.timeoutBase);
}

// The host functions hand their arguments straight back, so one rendered result covers the
// conversion in both directions.
TEST(HostCall, ArgumentsCrossAndCallbacksComeBack) {
  // Filled by reference from inside the binding, so it has to outlive the environment that holds
  // the binding.
  std::vector<HostValue> got;
  Binding keep = testing::HostFunction("keep", [&](const base::Context&, std::span<const HostValue> args) {
    got.assign(args.begin(), args.end());
    return base::Result<HostValues>(HostValues(args.begin(), args.end()));
  });
  auto env = testing::Env({keep});
  ASSERT_TRUE(env);
  // The 1 stays an integer while 2.5 is rendered with the float suffix. A table that contains
  // itself is refused, but the same table listed twice is fine and arrives as two separate empty
  // lists or maps, so the cycle check must not reject mere repetition.
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"return keep({})", "{}"},
      {"return keep({1, 'a', {x = 2.5}})", "[1,\"a\",{\"x\":2.5f}]"},
      {"local f = function() end return keep(f) == f", "true"},
      {"return pcall(keep, {1, 2, x = 3})", "false"},
      {"local ok, e = pcall(keep, {1, 2, x = 3}) return e", "\"mixed table requires a dedicated host codec\""},
      {"local t = {} t[1] = t local ok, e = pcall(keep, t) return e", "\"cyclic host argument\""},
      {"local s = {} return keep({s, s})", "[{},{}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(env, c.source), c.want) << c.source;
  // Each call that reaches keep overwrites got, so it ends up with the argument of the last case,
  // keep({s, s}).
  ASSERT_FALSE(got.empty());

  // A handle made in one run is refused by another.
  std::shared_ptr<const CallbackHandle> kept;
  Binding grab = testing::HostFunction("grab", [&](const base::Context&, std::span<const HostValue> args) {
    // Only the first callback ever seen is kept, and that one is returned by every call, whatever
    // function the script passes. Indexing args[0] relies on both scripts passing an argument.
    if (!kept && args[0].IsCallback()) kept = args[0].AsCallback();
    return base::Result<HostValues>(HostValues{HostValue(kept)});
  });
  auto env2 = testing::Env({grab});
  // This run must come first: it fills kept and gets its own function back. The next run passes a
  // new function but receives the handle of this one, which is refused.
  EXPECT_EQ(RunText(env2, "local f = function() end return grab(f) == f"), "true");
  EXPECT_EQ(RunText(env2, "local ok, e = pcall(grab, function() end) return e"), "\"callback belongs to another run\"");
}

// Checks what a native function receives after its arguments were matched against the declared
// parameters, or which error the script gets when they do not match.
TEST(Contract, ArgumentsAreCheckedAndCoerced) {
  std::string received;
  // Records the values as they arrive after coercion, joined by commas, and returns nothing, which
  // fits the declared nil result.
  auto echo = [&](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
    received.clear();
    for (const Value& v : a) received += (received.empty() ? "" : ",") + ValueText(v);
    return ValueVec{};
  };
  auto env = testing::Env({
      RawFunction("f", {types::String(), types::Integer()}, types::Nil(), echo),
      RawFunction("opt", {types::Optional(types::Integer()), types::Optional(types::String())}, types::Nil(), echo),
      RawFunction("var", {types::Integer(), types::Variadic(types::String())}, types::Nil(), echo),
      RawFunction("u", {types::Union({types::Integer(), types::String()})}, types::Nil(), echo),
      RawFunction("lit", {types::Literal(HostValue(int64_t{1}))}, types::Nil(), echo),
      RawFunction("nom", {types::Named("Decimal", types::Any(), true)}, types::Nil(), echo),
  });
  ASSERT_TRUE(env);
  // A whole float becomes an integer, so 3.0 arrives as 3 and -0.0 as 0, while 3.5, NaN, infinity
  // and 2^63, one more than the largest int64_t, are refused. A union or a literal does not
  // coerce, so u(2.0) and lit(1.0) fail. Absent optional arguments are filled with nil and surplus
  // arguments are dropped; a missing required one has its own message, unlike an explicit nil.
  struct Case {
    std::string call;
    std::string want;  // received arguments, or the error
  } cases[] = {
      {"f('a', 3.0)", "a,3"},
      {"f('a', -0.0)", "a,0"},
      {"f('a', 3, 'extra')", "a,3"},
      {"f('a', 3.5)", "argument 2 violates host contract"},
      {"f('a', 2^63)", "argument 2 violates host contract"},
      {"f('a', 0/0)", "argument 2 violates host contract"},
      {"f('a', 1/0)", "argument 2 violates host contract"},
      {"f('a')", "missing required host argument"},
      {"f(nil, 1)", "argument 1 violates host contract"},
      {"opt(4.0)", "4,nil"},
      {"opt()", "nil,nil"},
      {"var(1)", "1"},
      {"var(1, 'a', 'b')", "1,a,b"},
      {"var(1, 'a', 2)", "argument 3 violates host contract"},
      {"var()", "missing required host argument"},
      {"u(2.0)", "argument 1 violates host contract"},
      {"lit(1)", "1"},
      {"lit(1.0)", "argument 1 violates host contract"},
      {"nom({})", "argument 1 violates host contract"},
  };
  for (const Case& c : cases) {
    // Keeps the text of an earlier case from passing as this one's when the function is not
    // reached.
    received = "<not called>";
    // A successful call leaves e nil, which is rendered as "null", and the recorded arguments are
    // compared instead. Otherwise the output is a quoted error message, and the substr takes off
    // the two quotes.
    std::string out = RunText(env, "local ok, e = pcall(function() " + c.call + " end) return e");
    std::string got = out == "null" ? received : out.substr(1, out.size() - 2);
    EXPECT_EQ(got, c.want) << c.call;
  }
}

TEST(Contract, ResultsAreChecked) {
  auto returning = [](ValueVec values) {
    // Copies the list into the closure, so each call gives the same results and does not depend on
    // the helper's argument.
    return [values](Execution&, std::span<const Value>) { return base::Result<ValueVec>(values); };
  };
  auto env = testing::Env({
      RawFunction("none", {}, types::String(), returning({})),
      RawFunction("two", {}, types::String(), returning({Execution::DirectString("a"), Value::Integer(1)})),
      RawFunction("tuple", {}, types::Tuple({types::String(), types::Variadic(types::Integer())}),
                  returning({Execution::DirectString("a"), Value::Integer(1), Value::Integer(2)})),
      RawFunction("badtail", {}, types::Tuple({types::String(), types::Variadic(types::Integer())}),
                  returning({Execution::DirectString("a"), Value::Boolean(true)})),
      RawGlobal("answer", types::Integer(), HostValue(int64_t{42})),
  });
  ASSERT_TRUE(env);
  // Surplus results are an error, unlike surplus arguments, which are dropped. The variadic tail
  // takes any number of integers, so c is the third value, 2, and a boolean in the tail is
  // refused.
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"return none()", "invalidReturn: host result violates contract"},
      {"return two()", "invalidReturn: too many host results"},
      {"local a, b, c = tuple() return c", "2"},
      {"return badtail()", "invalidReturn: host result violates contract"},
      {"return answer", "42"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(env, c.source), c.want) << c.source;
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

// What one call of a checked native function costs and where it stops: the
// units are pinned, and one unit less must end the call on its budget.
TEST(Contract, EveryCheckCostsOneUnitInOrder) {
  // Ignores its arguments, so the measured units come from the call and its contract checks and
  // not from work in the function.
  auto answer = [](ValueVec values) {
    return [values](Execution&, std::span<const Value>) { return base::Result<ValueVec>(values); };
  };
  DescriptorPtr deep = types::Integer();
  // 70 nested optionals are deeper than the walk may go. The case "too deep" costs 65 units: one
  // for the call and one for each of 64 levels before it is refused.
  for (int i = 0; i < 70; ++i) deep = types::Optional(deep);
  const Value s = Execution::DirectString("s");
  const Value one = Value::Integer(1);
  // One value more than the 100'000 checks a contract may take. The call's unit plus 100'000
  // checks make the 100'001 units expected below, and the next check is refused.
  const ValueVec many(100'001, one);
  // The call costs one unit and each descriptor visited one more. "plain" is call, string, integer
  // and nil result, so 4; "union second" is call, union, integer tried, string matched and nil
  // result, so 5. A failure stops the count: "second arg wrong" costs 3 and never looks at the
  // third argument. Missing arguments and surplus results are found before any type is visited,
  // hence 1.
  struct Case {
    const char* name;
    std::vector<DescriptorPtr> params;
    DescriptorPtr result;
    ValueVec args;
    ValueVec results;
    const char* want;  // "ok" or the error message
    // Exact, not an upper bound: a change that adds, drops or reorders a check shows up here.
    uint64_t units;
  } cases[] = {
      {"plain", {types::String(), types::Integer()}, types::Nil(), {s, Value::Number(3.0)}, {}, "ok", 4},
      {"surplus args", {types::String()}, types::Nil(), {s, one, one}, {}, "ok", 3},
      {"optional absent", {types::Optional(types::Integer())}, types::Nil(), {}, {}, "ok", 3},
      {"optional given", {types::Optional(types::Integer())}, types::Nil(), {Value::Number(4.0)}, {}, "ok", 4},
      {"optional wrong", {types::Optional(types::Integer())}, types::Nil(), {s}, {}, "argument 1 violates host contract", 3},
      {"optional nil then wrong", {types::Optional(types::String()), types::String()}, types::Nil(), {Value(), one}, {},
       "argument 2 violates host contract", 3},
      {"any and optional any", {types::Any(), types::Optional(types::Any())}, types::Nil(), {s, one}, {}, "ok", 5},
      {"union second", {types::Union({types::Integer(), types::String()})}, types::Nil(), {s}, {}, "ok", 5},
      {"union none", {types::Union({types::Integer(), types::String()})}, types::Nil(), {Value::Boolean(true)}, {},
       "argument 1 violates host contract", 4},
      {"second arg wrong", {types::String(), types::String(), types::String()}, types::Nil(), {s, one, s}, {},
       "argument 2 violates host contract", 3},
      {"missing", {types::String(), types::String()}, types::Nil(), {s}, {}, "missing required host argument", 1},
      {"variadic", {types::Integer(), types::Variadic(types::String())}, types::Nil(), {one, s, s, s}, {}, "ok", 6},
      {"literal", {types::Literal(HostValue(int64_t{1}))}, types::Nil(), {one}, {}, "ok", 4},
      {"named", {types::Named("Decimal", types::Any(), true)}, types::Nil(), {s}, {},
       "argument 1 violates host contract", 2},
      {"too deep", {deep}, types::Nil(), {one}, {}, "native contract traversal exceeded", 65},
      {"too many checks", {types::Variadic(types::Any())}, types::Nil(), many, {},
       "native contract traversal exceeded", 100'001},
      {"results tuple", {}, types::Tuple({types::String(), types::Variadic(types::Integer())}), {}, {s, one, one},
       "ok", 4},
      {"results any", {}, types::Tuple({types::Variadic(types::Any())}), {}, {s, one, one}, "ok", 4},
      {"result wrong", {}, types::Tuple({types::String(), types::Variadic(types::Integer())}), {}, {s, s},
       "host result violates contract", 3},
      {"results surplus", {}, types::String(), {}, {s, s}, "too many host results", 1},
      {"results too many checks", {}, types::Tuple({types::Variadic(types::Any())}), {}, many,
       "native contract traversal exceeded", 100'001},
  };
  for (const Case& c : cases) {
    auto env = NewEnvironment(std::vector<Binding>{RawFunction("f", c.params, c.result, answer(c.results))});
    ASSERT_TRUE(env) << c.name;
    // Uses a new Execution for each budget, so nothing spent or left over by the first call can
    // reach the second. MultiValues is raised above the 100'001 values of the longest list, which
    // would otherwise risk being refused for its length.
    auto call = [&](uint64_t budget) {
      Execution ex(*env);
      EXPECT_TRUE(ex.Start(base::Context::Background(), Limits{.MultiValues = 200'000, .Instructions = budget}));
      auto f = ex.Resolve("f");
      EXPECT_TRUE(f) << c.name;
      auto r = ex.Call(*f, c.args);
      std::string outcome = "ok";
      // A ScriptError gives its bare message, without the kind; other errors give their full text.
      if (!r) outcome = r.error().As<ScriptError>() ? r.error().As<ScriptError>()->Message : r.error().Text();
      return std::pair(outcome, budget - ex.Remaining());
    };
    // Well above the dearest case, so this first call is never stopped by its budget and yields
    // the true outcome and cost.
    auto [outcome, units] = call(1'000'000);
    EXPECT_EQ(outcome, c.want) << c.name;
    EXPECT_EQ(units, c.units) << c.name;
    // A budget is at least one unit: the call itself.
    if (c.units > 1) {
      // Each unit must be charged before its check is made. "optional wrong" costs 3, so with 2
      // units the budget error has to replace the contract error.
      EXPECT_EQ(call(c.units - 1).first, "instruction budget exhausted") << c.name;
    }
  }
}

}  // namespace
}  // namespace lua
