// print: the scripts' one output channel.
#include "lua/lib/logsink.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua {

// The byte budget is worked out once, when the binding is made. A bad option does not fail here:
// the error travels in the binding's err field and shows up when an environment is built from it.
Binding LogSink(std::span<const LogOptions> options) {
  const int64_t maxBytes = options.empty() ? 0 : options[0].MaxBytes;
  auto budget = lib::LogBudget(options.size(), maxBytes);
  if (!budget) {
    Binding broken;
    broken.err = std::make_shared<const base::Error>(budget.error());
    return broken;
  }
  auto handler = options.empty() ? nullptr : options[0].Handler;
  return frame::Native(
      "print", {frame::Variadic(frame::AnyArg())},
      [limit = *budget, handler](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
        lib::LogLine line(ex.limits().StringBytes);
        for (const Value& v : a) {
          auto text = ex.Text(v);
          if (!text) return std::unexpected(text.error());
          if (auto st = line.Add(*text); !st) return frame::Raise(ex, st.error());
        }
        // With a handler, lines go straight to it and neither the buffer nor its byte budget is
        // touched.
        if (handler) {
          if (auto st = handler(ex.context(), line.text()); !st) return std::unexpected(st.error());
          if (auto st = ex.Charge(0); !st) return std::unexpected(st.error());
          return frame::One(Value());
        }
        lib::LogBuffer buffer{std::move(ex.logs), ex.logBytes};
        auto st = buffer.Append(line.Take(), limit);
        // The lines were moved out for the append, so they go back before its status is looked at;
        // otherwise a refused line would cost the run those already kept.
        ex.logs = std::move(buffer.lines);
        ex.logBytes = buffer.bytes;
        if (!st) return frame::Raise(ex, st.error());
        return frame::One(Value());
      });
}

}  // namespace lua
