/*
 * Carries a call from a script to a host function and back. Road exports the script's arguments,
 * runs the binding through InvokeTimedHost and InvokeBindingResults, and imports the results.
 * Async, WithTimeout and Untimed reshape a binding beforehand by wrapping its callMany and setting
 * flags that InvokeTimedHost reads later. Builder mistakes are stored in the binding's err and not
 * returned, so calls can be chained and the first mistake survives.
 */
#include "lua/embed/host_call.h"

#include "base/text.h"
#include "lua/embed/callback.h"
#include "lua/embed/descriptor.h"
#include "lua/embed/value_export.h"

namespace lua {
namespace {

// Holds the execution whose host function is running on this thread, and null outside such a call.
// It is borrowed, so it must not be kept after the call.
thread_local Execution* t_invoking = nullptr;

base::Error BindingError(const std::string& text) { return base::Error(text); }

Binding WithErr(Binding b, const std::string& text) {
  b.err = std::make_shared<const base::Error>(BindingError(text));
  return b;
}

// Fills in only the kind and the message. The async wrappers use it because they receive a context
// but no Execution.
base::Error Unplaced(std::string_view k, std::string message) {
  ScriptError se;
  se.Kind = std::string(k);
  se.Message = std::move(message);
  return se.ToError();
}

bool EndsContext(const base::Error& e) {
  return e.Is(base::ContextCanceled()) || e.Is(base::ContextDeadlineExceeded());
}

// Dispatch under a child context with its own time-out; the outer context
// ending wins, then the time-out, then the host function's outcome.
base::Result<HostValues> Timed(const base::Context& ctx, std::chrono::nanoseconds d,
                               const std::function<base::Result<HostValues>(const base::Context&)>& run,
                               const std::function<base::Error()>& timeout) {
  auto [child, cancel] = base::WithTimeout(ctx, d);
  auto r = run(child);
  // Must be read before cancel, which ends the child as well and would make each call look timed
  // out. The run is synchronous, so a host function that ignores its context is not interrupted;
  // its late result is replaced by the time-out error.
  bool childEnded = child.Done();
  cancel();
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (childEnded) return std::unexpected(timeout());
  return r;
}

base::Result<HostValues> InvokeTimedHost(Execution& ex, const base::Context& ctx, const Binding& b,
                                         std::span<const HostValue> args) {
  if (!b.async) return InvokeBindingResults(ctx, args, b);
  auto start = std::chrono::steady_clock::now();
  // The destructor gives the elapsed time back to the compute deadline on every way out, errors
  // and time-outs included, so waiting on an async host function does not use up the script's
  // compute time.
  struct Extend {
    Execution& ex;
    std::chrono::steady_clock::time_point start;
    ~Extend() { ex.ExtendComputeDeadline(std::chrono::steady_clock::now() - start); }
  } extend{ex, start};
  // WithTimeout and Untimed set timeoutOverride, which switches this default off; so does a limit
  // of zero or less.
  if (!b.timeoutOverride && ex.limits().HostCallTimeout > 0) {
    return Timed(
        ctx, std::chrono::nanoseconds(ex.limits().HostCallTimeout),
        [&](const base::Context& c) { return InvokeBindingResults(c, args, b); },
        [&] { return ex.Failure(kind::HostCallTimeout, "async host call timeout"); });
  }
  return InvokeBindingResults(ctx, args, b);
}

class Road : public HostInvoker {
 public:
  base::Result<ValueVec> Invoke(Execution& ex, const Binding& b, std::span<const Value> args) const override {
    auto scope = BeginHostInvocation(ex);
    // Covers the early returns when an argument cannot be exported. On the normal path the scope
    // is closed explicitly before the results are imported, and this guard then closes it a second
    // time.
    struct CloseScope {
      CallbackScope& s;
      ~CloseScope() { s.Close(); }
    } closeScope{*scope};
    // A typed binding receives only the arguments it declares.
    if (b.result && !(!b.parameters.empty() && b.parameters.back() && b.parameters.back()->kind == "variadic")) {
      size_t declared = b.parameters.empty() ? (b.parameter ? 1 : 0) : b.parameters.size();
      if (args.size() > declared) args = args.first(declared);
    }
    HostValues hostArgs;
    hostArgs.reserve(args.size());
    for (const Value& a : args) {
      // The set is new for each argument, so a table met in one argument does not count as seen in
      // the next.
      SeenTables seen;
      auto h = ExportValue(ex, 0, seen, a);
      if (!h) return std::unexpected(h.error());
      hostArgs.push_back(std::move(*h));
    }
    // The previous value is put back because a host function may run script code that calls
    // another host function on the same thread.
    Execution* outer = t_invoking;
    t_invoking = &ex;
    auto r = InvokeTimedHost(ex, ex.context(), b, hostArgs);
    t_invoking = outer;
    scope->Close();
    if (!r) return std::unexpected(r.error());
    ValueVec out;
    out.reserve(r->size());
    for (const HostValue& h : *r) {
      auto v = ImportValue(ex, h, 0);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

}  // namespace

base::Error MakeSoftError(std::string message) {
  // The detail takes its copy of the message before the next line moves the string away.
  auto detail = std::make_shared<SoftError>(message);
  return base::Error(std::move(message), std::move(detail));
}

bool SoftMessage(const base::Error& err, std::string& message) {
  if (const SoftError* s = err.As<SoftError>()) {
    message = s->Message;
    return true;
  }
  return false;
}

base::Error MakeAdapterError(std::string_view k, const base::Error& cause) {
  return base::Error::Wrap(k, cause, std::make_shared<AdapterError>(std::string(k)));
}

base::Result<HostValues> InvokeBindingResults(const base::Context& ctx, std::span<const HostValue> args,
                                              const Binding& b) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  // callMany wins when both are set. A plain call gets the first argument, or null when there is
  // none, and any others are ignored.
  if (b.callMany) return b.callMany(ctx, args);
  if (b.call) {
    auto r = b.call(ctx, args.empty() ? HostValue() : args[0]);
    if (!r) return std::unexpected(r.error());
    return HostValues{std::move(*r)};
  }
  return base::Fail("native function requires an execution");
}

std::shared_ptr<const HostInvoker> HostRoad() {
  static const auto road = std::make_shared<const Road>();
  return road;
}

Execution* InvokingExecution() { return t_invoking; }

Binding Async(Binding b) {
  // A binding that already failed keeps its first error, and one that is already async is returned
  // unchanged, so applying Async twice does not nest the wrapper.
  if (b.err || b.async) return b;
  bool typedOneResult = !b.native && !b.global && b.result && b.result->kind != "tuple" &&
                        b.result->kind != "variadic" && (b.call || b.callMany) && !b.returnReceiver;
  if (!typedOneResult) return WithErr(std::move(b), "Async requires a typed function with one result");
  // Copied before the fields below change, because the closure must go on calling the original
  // function.
  Binding inner = b;
  Binding out = std::move(b);
  out.async = true;
  out.call = nullptr;
  // Cleared so that NewEnvironment installs the default invoker. The declared result changes too:
  // integer becomes a tuple of a boolean and a union of integer and string.
  out.host = nullptr;
  out.result = types::Tuple({types::Boolean(), types::Union({inner.result, types::String()})});
  std::string name = inner.name;
  out.callMany = [inner = std::move(inner), name](const base::Context& ctx,
                                                  std::span<const HostValue> args) -> base::Result<HostValues> {
    auto r = InvokeBindingResults(ctx, args, inner);
    // An ended context outranks even a successful result.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (!r) {
      const base::Error& e = r.error();
      // Script, adapter and context errors pass through unchanged. A soft error becomes the pair
      // false and message, and any other error is replaced by a generic text that names only the
      // function.
      if (e.As<ScriptError>() || e.As<AdapterError>() || EndsContext(e)) return std::unexpected(e);
      std::string message;
      if (SoftMessage(e, message)) {
        if (!base::IsValidUTF8(message)) {
          return std::unexpected(MakeAdapterError(kind::InvalidReturn, base::Error("invalid UTF-8 soft error")));
        }
        return HostValues{HostValue(false), HostValue(std::move(message))};
      }
      return std::unexpected(Unplaced(kind::HostError, "async host function " + base::Quote(name) + " failed"));
    }
    return HostValues{HostValue(true), r->empty() ? HostValue() : (*r)[0]};
  };
  return out;
}

Binding WithTimeout(Binding b, std::chrono::nanoseconds d) {
  if (b.err) return b;
  if (!b.async || d.count() <= 0 || !b.callMany) {
    return WithErr(std::move(b), "timeout requires an async binding and positive duration");
  }
  // Keeps the unwrapped function, so a second WithTimeout replaces the first: five seconds
  // followed by ten gives ten, not the shorter of the two.
  HostCallMany base = b.timeoutBase ? b.timeoutBase : b.callMany;
  b.timeoutBase = base;
  b.timeoutOverride = true;
  std::string name = b.name;
  b.callMany = [base, d, name](const base::Context& ctx, std::span<const HostValue> args) {
    return Timed(
        ctx, d, [&](const base::Context& c) { return base(c, args); },
        [&] {
          return Unplaced(kind::HostCallTimeout, "async host function " + base::Quote(name) + " exceeded its timeout");
        });
  };
  return b;
}

Binding Untimed(Binding b) {
  if (b.err) return b;
  if (!b.async) return WithErr(std::move(b), "Untimed requires async binding");
  // Drops an earlier WithTimeout wrapper; the flag below also turns off the default limit, leaving
  // only the caller's context to end the call.
  if (b.timeoutBase) b.callMany = b.timeoutBase;
  b.timeoutOverride = true;
  return b;
}

}  // namespace lua
