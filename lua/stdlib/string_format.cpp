#include "lua/stdlib/string_format.h"

#include "lua/lib/format.h"
#include "lua/stdlib/frame.h"

namespace lua {

base::Result<std::string> FormatValues(Execution& ex, std::string_view format, std::span<const Value> args) {
  // A call's few arguments fit on the stack; more take the heap.
  constexpr size_t kInline = 8;
  lib::FormatValue inlineValues[kInline];
  std::vector<lib::FormatValue> heapValues;
  lib::FormatValue* values = inlineValues;
  if (args.size() > kInline) {
    heapValues.resize(args.size());
    values = heapValues.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    switch (v.kind()) {
      case Kind::Nil: values[i] = lib::FormatValue::Nil(); break;
      case Kind::Boolean: values[i] = lib::FormatValue::Boolean(v.AsBoolean()); break;
      case Kind::Integer: values[i] = lib::FormatValue::Integer(v.AsInteger()); break;
      case Kind::Number: values[i] = lib::FormatValue::Number(v.AsNumber()); break;
      case Kind::String: values[i] = lib::FormatValue::String(v.Text()); break;
      default: values[i] = lib::FormatValue::Other(); break;
    }
  }
  // "%s" of a value that is not a string takes the text the engine gives it
  // (its "__tostring" hook or nominal operator included).
  auto textOf = [&](size_t index) -> base::Result<std::string> {
    // A directive past the last argument formats nil.
    if (index >= args.size()) return ex.Text(Value());
    const Value& v = args[index];
    if (v.IsTable()) {
      const Value mt = ex.Metatable(v);
      if (mt.IsTable()) {
        auto key = ex.String("__tostring");
        if (!key) return std::unexpected(key.error());
        auto hook = ex.Index(mt, *key);
        if (!hook) return std::unexpected(hook.error());
        if (!hook->IsNil()) return ex.Text(v);
      }
      bool handled = false;
      auto nominal = ex.NominalText(v, handled);
      if (!nominal || handled) return nominal;
    }
    if (v.IsTable() || v.IsFunction()) {
      return std::unexpected(ex.Failure(kind::InvalidArgument, "value cannot be formatted as text"));
    }
    return ex.Text(v);
  };
  frame::ExecutionMeter meter(ex);
  auto out = lib::StringFormat(format, std::span<const lib::FormatValue>(values, args.size()), textOf, ex.limits().StringBytes, &meter);
  if (!out) return std::unexpected(frame::Lift(ex, out.error()));
  return out;
}

}  // namespace lua
