// The frame every library binding is written in: parameter shapes checked
// around the body, library-core failures turned into script errors at the
// caller's position, a meter that bills the run, and the assembly of an
// environment from binding lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/core/execution.h"
#include "lua/core/function.h"
#include "lua/lib/failure.h"

namespace lua::frame {

// What one parameter accepts: one kind or any, optionally nil (optional) or
// repeated (variadic, last only). The native contract checks them around the
// body; integer parameters turn integral floats into integers first.
enum Accept : uint16_t {
  kNil = 1 << 0,
  kInteger = 1 << 1,
  kFloat = 1 << 2,
  kString = 1 << 3,
  kBoolean = 1 << 4,
  kTable = 1 << 5,
  kFunction = 1 << 6,
  kNumber = kInteger | kFloat,
  kAny = kNil | kNumber | kString | kBoolean | kTable | kFunction,
};

struct Param {
  uint16_t accepts = kAny;
  bool optional = false;
  bool variadic = false;
  bool integer = false;  // integral floats become integers
};

inline Param AnyArg() { return {kAny, false, false, false}; }
inline Param IntegerArg() { return {kInteger, false, false, true}; }
inline Param NumberArg() { return {kNumber, false, false, false}; }
inline Param StringArg() { return {kString, false, false, false}; }
inline Param BooleanArg() { return {kBoolean, false, false, false}; }
inline Param TableArg() { return {kTable, false, false, false}; }
inline Param FunctionArg() { return {kFunction, false, false, false}; }
inline Param Optional(Param p) {
  p.optional = true;
  return p;
}
inline Param Variadic(Param p) {
  p.variadic = true;
  return p;
}

// A library function under the native contract: the body receives one value
// per parameter (missing optional ones as nil, surplus ones dropped) or,
// with a variadic last parameter, the fixed ones followed by every further
// argument.
Binding Native(std::string name, std::vector<Param> params, NativeFunction body);

// A constant global.
Binding ConstantGlobal(std::string name, std::function<base::Result<Value>(Execution&)> make);

// A failure of a library core as the script error of its kind at the
// current position; every other error passes unchanged.
base::Error Lift(Execution& ex, const base::Error& err);
inline std::unexpected<base::Error> Raise(Execution& ex, const base::Error& err) {
  return std::unexpected(Lift(ex, err));
}
inline std::unexpected<base::Error> Fail(Execution& ex, std::string_view kind, std::string message) {
  return std::unexpected(ex.Failure(kind, std::move(message)));
}

// Bills a core's work to the run: charges to the instruction budget,
// reservations to its working memory.
class ExecutionMeter final : public lib::Meter {
 public:
  explicit ExecutionMeter(Execution& ex) : ex_(ex) {}
  base::Status Charge(int64_t units) override;
  base::Status ReserveScratch(int64_t bytes) override;
  int64_t Headroom() override { return static_cast<int64_t>(ex_.UncheckedUnits()); }

 private:
  Execution& ex_;
};

// The word `type` answers for a value: integers and floats are both "number".
std::string_view TypeName(const Value& v);

// One value as a result list.
inline base::Result<ValueVec> One(Value v) {
  ValueVec out = NewResults();
  out.push_back(std::move(v));
  return out;
}
// A text as a one-value result list.
base::Result<ValueVec> TextResult(Execution& ex, std::string_view text);
// The same for a text known to be valid UTF-8 (a word of the library, the
// text of a number, part of an ASCII string), which skips only the test.
base::Result<ValueVec> ValidTextResult(Execution& ex, std::string_view text);

// Appends one list of bindings to another.
void Append(std::vector<Binding>& to, std::vector<Binding> from);

}  // namespace lua::frame

namespace lua {

// Files library bindings into an environment: dotted names become module
// members, constant globals are read through their producer. Fails on a
// binding that carries a construction error ("binding %q: ...") and on a
// second binding of one name ("duplicate binding %q").
base::Result<std::shared_ptr<const Environment>> LibraryEnvironment(std::span<const Binding> bindings);

}  // namespace lua
