// The frame of the data library bindings: argument shapes checked before a
// body runs, core failures raised as script errors at the caller's
// position, and a meter that bills a core's work to the run.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/core/execution.h"
#include "lua/core/function.h"
#include "lua/lib/failure.h"

namespace lua::datalib {

// What one parameter accepts. Integer parameters see integral floats as
// integers; optional ones also take nil (and may be missing).
enum class Shape : uint8_t { kAny, kString, kBoolean, kInteger, kTable };
struct Param {
  Shape shape = Shape::kAny;
  bool optional = false;
};
inline Param Required(Shape s) { return {s, false}; }
inline Param Optional(Shape s) { return {s, true}; }

// A contract-checked native binding: the body receives exactly one value
// per declared parameter (surplus arguments dropped, missing optional ones
// nil).
Binding Native(std::string name, std::vector<Param> params, NativeFunction body);

// A core's failure as the script error of its kind; other errors unchanged.
base::Error Lift(Execution& ex, const base::Error& err);
inline std::unexpected<base::Error> Raise(Execution& ex, const base::Error& err) {
  return std::unexpected(Lift(ex, err));
}
inline std::unexpected<base::Error> Fail(Execution& ex, std::string_view kind, std::string message) {
  return std::unexpected(ex.Failure(kind, std::move(message)));
}

class RunMeter final : public lib::Meter {
 public:
  explicit RunMeter(Execution& ex) : ex_(ex) {}
  base::Status Charge(int64_t units) override { return ex_.Charge(units < 0 ? 0 : static_cast<uint64_t>(units)); }
  base::Status ReserveScratch(int64_t bytes) override { return ex_.ReserveScratch(bytes); }

 private:
  Execution& ex_;
};

inline base::Result<ValueVec> One(Value v) {
  ValueVec out;
  out.push_back(std::move(v));
  return out;
}
// A core's text result as a script string, or the core's failure raised.
base::Result<ValueVec> TextResult(Execution& ex, const base::Result<std::string>& text);

// A raw read of t[name] (nil when t is not a table).
base::Result<Value> Field(Execution& ex, const Value& t, std::string_view name);

// A new table tagged with a nominal type name ("" for none).
base::Result<Value> TaggedTable(Execution& ex, std::string_view tag);
inline bool HasTag(const Value& v, std::string_view tag) { return v.IsTable() && v.AsTable()->nominal == tag; }

void Append(std::vector<Binding>& to, std::vector<Binding> from);

}  // namespace lua::datalib
