// Execution state, limits, budgets and the normalization of errors.
#include "lua/core/execution.h"

#include "lua/core/proto.h"

namespace lua {
namespace {

// Units spent between two reads of the clock and the cancellation flag. A
// unit takes a few nanoseconds, so a deadline or a cancellation is still
// seen within tens of microseconds, while reading the clock (a call of its
// own on a virtual machine) stays a small part of the run.
constexpr uint64_t kCheckInterval = 8192;

}  // namespace

// Works on its own copy and returns it filled in. Duration and TotalDuration get no default: a
// zero stays zero, and StartBudget then sets no such deadline.
base::Result<Limits> NormalizedLimits(Limits l) {
  if (l.Instructions == 0 || l.MultiValues < 0 || l.CallbackDepth < 0 || l.Duration < 0 || l.TotalDuration < 0 ||
      l.HostCallTimeout < 0 || l.HostResources < 0 || l.StringBytes < 0 || l.MemoryBytes < 0 ||
      l.TableEntries < 0 || l.CallDepth < 0 || l.ModuleLoads < 0) {
    return base::Fail("finite positive limits required");
  }
  auto def = [](int64_t& f, int64_t d) {
    if (f == 0) f = d;
  };
  def(l.MultiValues, 250);
  def(l.CallbackDepth, 8);
  def(l.HostCallTimeout, 30'000'000'000);
  def(l.HostResources, 256);
  def(l.StringBytes, 1 << 20);
  def(l.MemoryBytes, 16 << 20);
  def(l.TableEntries, 100'000);
  def(l.CallDepth, 64);
  def(l.ModuleLoads, 64);
  return l;
}

Execution::Execution(std::shared_ptr<const Environment> env) : env_(std::move(env)) {
  // Usable before Start: a small budget so stray host calls still terminate.
  limits_ = *NormalizedLimits(Limits{.Instructions = 1});
  // With no units and no fuel, Check still passes, but a Charge of 1 or more fails until Start
  // refills the budget.
  remaining_ = 0;
}

Execution::~Execution() {
  FinishBudget();
  ClearAll();
}

base::Status Execution::Start(const base::Context& ctx, const Limits& limits) {
  auto l = NormalizedLimits(limits);
  // Refused limits leave the previous limits and budget untouched.
  if (!l) return std::unexpected(l.error());
  limits_ = *l;
  remaining_ = l->Instructions;
  // Must come before StartBudget, which adds fuel_ back to remaining_: fuel left from an earlier
  // run would enlarge the new budget.
  fuel_ = 0;
  StartBudget(ctx, *l);
  return {};
}

base::Status Execution::StartCall(const base::Context& ctx, const Limits& limits) {
  if (auto st = Start(ctx, limits); !st) return st;
  moduleLoads = 0;
  loadingModules.clear();
  transient_.clear();
  scratch_ = 0;
  logs.clear();
  logBytes = 0;
  // Last, so that what only the cleared transient values held is no longer a root.
  return Collect();
}

void Execution::StartBudget(const base::Context& ctx, const Limits& l) {
  FinishBudget();
  ctx_ = ctx;
  hasComputeDeadline_ = hasTotalDeadline_ = false;
  // Hands unspent fuel back without changing the total, so the next Charge goes through ChargeSlow
  // and meets the new deadlines at once.
  remaining_ += fuel_;
  fuel_ = 0;
  Clock::time_point now = Clock::now();
  if (l.Duration > 0) {
    computeDeadline_ = now + std::chrono::nanoseconds(l.Duration);
    hasComputeDeadline_ = true;
  }
  if (l.TotalDuration > 0) {
    totalDeadline_ = now + std::chrono::nanoseconds(l.TotalDuration);
    hasTotalDeadline_ = true;
    auto [child, cancel] = base::WithDeadline(ctx, totalDeadline_);
    ctx_ = child;
    cancelBudget_ = std::move(cancel);
  }
}

void Execution::FinishBudget() {
  if (cancelBudget_) {
    // The member is emptied before the call, so a FinishBudget reached from inside cancel finds
    // nothing to do.
    auto cancel = std::move(cancelBudget_);
    cancelBudget_ = nullptr;
    cancel();
  }
}

void Execution::ExtendComputeDeadline(Clock::duration d) {
  if (hasComputeDeadline_) computeDeadline_ += d;
}

// Takes back the unspent fuel, runs the checks, then hands out new fuel. With 10000 units, a first
// Charge(1) leaves 9999: 8192 become fuel and 1807 remain. A failure leaves fuel_ at 0, so the
// next Charge is checked again.
base::Status Execution::ChargeSlow(uint64_t n) {
  remaining_ += fuel_;
  fuel_ = 0;
  unclockedBytes_ = 0;
  bool clock = hasTotalDeadline_ || hasComputeDeadline_;
  Clock::time_point now = clock ? Clock::now() : Clock::time_point{};
  if (hasTotalDeadline_ && now >= totalDeadline_) {
    return std::unexpected(Failure(kind::TotalDurationExceeded, "total duration exceeded"));
  }
  if (ctx_.Done()) return std::unexpected(Failure(kind::CancelledByHost, "execution cancelled"));
  // Spending exactly what remains is allowed; the test also keeps the unsigned subtraction below
  // from wrapping.
  if (n > remaining_) {
    return std::unexpected(Failure(kind::InstructionLimitExceeded, "instruction budget exhausted"));
  }
  remaining_ -= n;
  // Comes after the subtraction, so n is spent even when this check fails.
  if (hasComputeDeadline_ && now >= computeDeadline_) {
    return std::unexpected(Failure(kind::TimeoutExceeded, "compute duration exceeded"));
  }
  fuel_ = std::min(remaining_, kCheckInterval);
  remaining_ -= fuel_;
  return {};
}

size_t Execution::Frame::PcIndex() const { return static_cast<size_t>(pc - proto->code.data()); }

Position Execution::CurrentPosition() const {
  if (!frames_.empty()) {
    const Frame& f = frames_.back();
    if (f.proto && f.PcIndex() < f.proto->pos.size()) return f.proto->pos[f.PcIndex()];
  }
  return position_;
}

Position Execution::FramePosition(size_t level) const {
  if (level >= frames_.size()) return Position{0, 0, 0};
  // Level 0 is the last frame: with three frames, level 2 reads index 0.
  const Frame& f = frames_[frames_.size() - 1 - level];
  return f.proto && f.PcIndex() < f.proto->pos.size() ? f.proto->pos[f.PcIndex()] : Position{0, 0, 0};
}

int64_t Execution::FrameTailCalls(size_t level) const {
  return level < frames_.size() ? frames_[frames_.size() - 1 - level].tailCalls : 0;
}

base::Error Execution::Failure(std::string_view k, std::string message) const {
  ScriptError e;
  e.Kind = std::string(k);
  e.Message = std::move(message);
  e.Position = CurrentPosition();
  return e.ToError();
}

base::Error Execution::NormalizeError(const base::Error& err) {
  // A passed deadline or a cancellation takes precedence over err.
  if (auto st = Check(); !st) return st.error();
  if (const ScriptError* se = err.As<ScriptError>()) {
    if (se->noPosition || (se->Position.Line > 0 && se->Position.Column > 0)) {
      // An error that directly carries the positioned ScriptError passes unchanged; otherwise a
      // new one is built from the ScriptError found.
      if (err.Detail() == se) return err;
      return se->ToError();
    }
    ScriptError copy = *se;
    copy.Position = CurrentPosition();
    return copy.ToError();
  }
  if (const AdapterError* ae = err.As<AdapterError>()) {
    // These two kinds survive, but the adapter's own message is replaced by a fixed one.
    if (ae->Kind == kind::InvalidArgument || ae->Kind == kind::InvalidReturn) {
      return Failure(ae->Kind, "host boundary contract violation");
    }
  }
  return Failure(kind::HostError, "host function failed");
}

}  // namespace lua
