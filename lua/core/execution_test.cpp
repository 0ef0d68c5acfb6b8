// Limits, the instruction and time budget, errors and their normalization.
#include <gtest/gtest.h>

#include <thread>

#include "lua/core/execution.h"

namespace lua {
namespace {

// Pins down how an execution spends its budget and reports failure: default limits, exact
// instruction accounting, cancellation and deadlines, and the rewriting of foreign errors into
// script errors with a position. The budget tests start an Execution with a context and Limits,
// drive it through Charge or Check, and read the failure through this helper. When an error
// carries no ScriptError, the helper records a test failure and returns a shared empty one, so
// later comparisons fail instead of dereferencing null. Callers read the returned reference at
// once, while the error is still alive.
const ScriptError& Detail(const base::Error& e) {
  const ScriptError* se = e.As<ScriptError>();
  EXPECT_NE(se, nullptr) << e.Text();
  static ScriptError none;
  return se ? *se : none;
}

TEST(Limits, DefaultsAndRefusals) {
  // Instructions is the one limit set here because it has no default: the empty Limits below is
  // refused.
  auto l = NormalizedLimits(Limits{.Instructions = 7});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->MultiValues, 250);
  EXPECT_EQ(l->CallbackDepth, 8);
  // An unset duration stays 0 instead of gaining a default or being refused.
  EXPECT_EQ(l->Duration, 0);
  EXPECT_EQ(l->TotalDuration, 0);
  EXPECT_EQ(l->HostCallTimeout, 30'000'000'000);
  EXPECT_EQ(l->HostResources, 256);
  EXPECT_EQ(l->Instructions, 7u);
  EXPECT_EQ(l->StringBytes, 1'048'576);
  EXPECT_EQ(l->MemoryBytes, 16'777'216);
  EXPECT_EQ(l->TableEntries, 100'000);
  EXPECT_EQ(l->CallDepth, 64);
  EXPECT_EQ(l->ModuleLoads, 64);

  // The last two cases set a valid instruction count, so the negative field alone must cause the
  // refusal.
  for (Limits bad : {Limits{}, Limits{.Instructions = 1, .MemoryBytes = -1}, Limits{.Instructions = 1, .CallDepth = -1}}) {
    auto r = NormalizedLimits(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "finite positive limits required");
    // The refusal is a plain error without a ScriptError inside, so Detail cannot be used on it.
    EXPECT_EQ(r.error().As<ScriptError>(), nullptr);
  }
}

TEST(Budget, InstructionsAreExact) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 1000}));
  EXPECT_TRUE(ex.Charge(400));
  // A charge equal to the remainder is accepted: 1000 - 400 - 600 leaves exactly 0.
  EXPECT_TRUE(ex.Charge(600));
  EXPECT_EQ(ex.Remaining(), 0u);
  EXPECT_TRUE(ex.Check());  // nothing left, nothing asked
  auto st = ex.Charge(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(Detail(st.error()).Kind, "instructionLimitExceeded");
  EXPECT_EQ(Detail(st.error()).Message, "instruction budget exhausted");

  // Starting the same execution again replaces the spent budget, so 0 left becomes 10.
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 10}));
  EXPECT_FALSE(ex.Charge(11));
  EXPECT_EQ(ex.Remaining(), 10u);  // a refused charge spends nothing
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ex.Charge(1));
  EXPECT_FALSE(ex.Charge(1));
}

TEST(Budget, CancellationAndDeadlines) {
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Execution ex;
    ASSERT_TRUE(ex.Start(ctx, Limits{.Instructions = 100}));
    EXPECT_TRUE(ex.Check());
    // The check before this passed, so the failure after it comes from the cancellation alone,
    // with the budget untouched.
    cancel();
    auto st = ex.Check();
    ASSERT_FALSE(st);
    EXPECT_EQ(Detail(st.error()).Kind, "cancelledByHost");
    EXPECT_EQ(Detail(st.error()).Message, "execution cancelled");
    EXPECT_FALSE(Detail(st.error()).Catchable());
  }
  {
    // Past the total deadline the derived context has ended too; the
    // deadline is what gets reported.
    Execution ex;
    ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.TotalDuration = 1, .Instructions = 100}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(ex.context().Done());
    auto st = ex.Charge(5);
    ASSERT_FALSE(st);
    EXPECT_EQ(Detail(st.error()).Kind, "totalDurationExceeded");
    EXPECT_EQ(Detail(st.error()).Message, "total duration exceeded");
    // The total deadline is tested before spending, so the refused 5 units stay in the budget,
    // unlike with the compute deadline below.
    EXPECT_EQ(ex.Remaining(), 100u);
  }
  {
    // The compute deadline is checked after the units are spent.
    Execution ex;
    ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Duration = 1, .Instructions = 100}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto st = ex.Charge(5);
    ASSERT_FALSE(st);
    EXPECT_EQ(Detail(st.error()).Kind, "timeoutExceeded");
    EXPECT_EQ(Detail(st.error()).Message, "compute duration exceeded");
    EXPECT_EQ(ex.Remaining(), 95u);
  }
}

TEST(ScriptErrorTest, TextAndCatchable) {
  ScriptError e;
  e.Kind = "typeMismatch";
  e.Message = "iterator requires table";
  // Only the last two numbers reach the text, as 2:5; the leading 0 does not appear.
  e.Position = Position{0, 2, 5};
  EXPECT_EQ(e.Text(), "typeMismatch at 2:5: iterator requires table");
  EXPECT_EQ(e.ToError().Text(), e.Text());

  // Exhausted limits and host stops cannot be caught. Other kinds can, even empty or unknown ones,
  // and matching is case-sensitive, as the capitalized InstructionLimitExceeded shows.
  struct {
    const char* kind;
    bool catchable;
  } kinds[] = {
      {"instructionLimitExceeded", false}, {"memoryLimitExceeded", false}, {"callDepthExceeded", false},
      {"callbackDepthExceeded", false},    {"patternComplexityExceeded", false}, {"logLimitExceeded", false},
      {"cancelledByHost", false},          {"timeoutExceeded", false},     {"totalDurationExceeded", false},
      {"stringLimitExceeded", false},      {"tableLimitExceeded", false},  {"hostResourceLimitExceeded", false},
      {"typeMismatch", true},              {"scriptRaised", true},         {"", true},
      {"InstructionLimitExceeded", true},  {"whatever", true},
  };
  for (auto& k : kinds) EXPECT_EQ(CatchableKind(k.kind), k.catchable) << k.kind;
}

TEST(ScriptErrorTest, Normalization) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = 100}));
  // Errors that arrive without a position of their own take this one, printed as 3:7.
  ex.SetPosition(Position{10, 3, 7});

  ScriptError noPos;
  noPos.Kind = "invalidArgument";
  noPos.Message = "bad";
  noPos.Position = Position{0, 0, 0};
  base::Error n = ex.NormalizeError(noPos.ToError());
  EXPECT_EQ(n.Text(), "invalidArgument at 3:7: bad");

  ScriptError kept = noPos;
  // The flag marks the zero position as deliberate, so normalization leaves 0:0 instead of filling
  // in 3:7.
  kept.noPosition = true;
  EXPECT_EQ(ex.NormalizeError(kept.ToError()).Text(), "invalidArgument at 0:0: bad");

  // The script error is found inside the wrapper, and the outer text is dropped.
  base::Error wrapped = base::Error::Wrap("outer", noPos.ToError());
  EXPECT_EQ(ex.NormalizeError(wrapped).Text(), "invalidArgument at 3:7: bad");

  // An error of no known type becomes hostError with a fixed message, so its own text does not
  // show in the result.
  base::Error plain("disk on fire");
  EXPECT_EQ(ex.NormalizeError(plain).Text(), "hostError at 3:7: host function failed");

  // An AdapterError supplies the kind, while the message is again a fixed one.
  base::Error adapter("decode failed", std::make_shared<AdapterError>("invalidReturn"));
  EXPECT_EQ(ex.NormalizeError(adapter).Text(), "invalidReturn at 3:7: host boundary contract violation");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Execution cancelled;
  ASSERT_TRUE(cancelled.Start(ctx, Limits{.Instructions = 100}));
  cancel();
  // Cancellation outranks the error passed in: the same plain error gave hostError above, under a
  // live context.
  EXPECT_EQ(Detail(cancelled.NormalizeError(plain)).Kind, "cancelledByHost");
}

}  // namespace
}  // namespace lua
