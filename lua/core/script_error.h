// Run-time failures of scripts: a kind, a message, a source position and, for
// errors a script raised itself, the thrown value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/core/value.h"
#include "lua/frontend/program.h"

namespace lua {

// The kind names. The first sixteen can be caught by pcall; the rest end the
// run or call.
namespace kind {
inline constexpr std::string_view HostError = "hostError";
inline constexpr std::string_view InvalidArgument = "invalidArgument";
inline constexpr std::string_view InvalidReturn = "invalidReturn";
inline constexpr std::string_view TypeMismatch = "typeMismatch";
inline constexpr std::string_view FrozenMutation = "frozenMutation";
inline constexpr std::string_view InvalidTableKey = "invalidTableKey";
inline constexpr std::string_view Unsupported = "unsupported";
inline constexpr std::string_view UnknownGlobal = "unknownGlobal";
inline constexpr std::string_view NotCallable = "notCallable";
inline constexpr std::string_view InvalidIteration = "invalidIteration";
inline constexpr std::string_view DivisionByZero = "divisionByZero";
inline constexpr std::string_view ArithmeticOverflow = "arithmeticOverflow";
inline constexpr std::string_view ModuleNotFound = "moduleNotFound";
inline constexpr std::string_view ModuleError = "moduleError";
inline constexpr std::string_view HostCallTimeout = "hostCallTimeout";
inline constexpr std::string_view ScriptRaised = "scriptRaised";
inline constexpr std::string_view CancelledByHost = "cancelledByHost";
inline constexpr std::string_view TimeoutExceeded = "timeoutExceeded";
inline constexpr std::string_view TotalDurationExceeded = "totalDurationExceeded";
inline constexpr std::string_view InstructionLimitExceeded = "instructionLimitExceeded";
inline constexpr std::string_view MemoryLimitExceeded = "memoryLimitExceeded";
inline constexpr std::string_view StringLimitExceeded = "stringLimitExceeded";
inline constexpr std::string_view TableLimitExceeded = "tableLimitExceeded";
inline constexpr std::string_view CallDepthExceeded = "callDepthExceeded";
inline constexpr std::string_view HostResourceLimitExceeded = "hostResourceLimitExceeded";
inline constexpr std::string_view LogLimitExceeded = "logLimitExceeded";
inline constexpr std::string_view PatternComplexityExceeded = "patternComplexityExceeded";
inline constexpr std::string_view CallbackDepthExceeded = "callbackDepthExceeded";
}  // namespace kind

struct ScriptError : base::ErrorDetail {
  std::string Kind;
  std::string Message;
  lua::Position Position{0, 0, 0};
  bool HasValue = false;
  lua::Value Value;  // the thrown value when HasValue
  bool noPosition = false;

  // "%s at %d:%d: %s" of kind, line, column and message.
  std::string Text() const;
  bool Catchable() const;
  // A base::Error whose text is Text() and whose detail is a copy of this.
  base::Error ToError() const;
};

// The failure of a typed host-function adapter's conversion; its kind is
// invalidArgument for arguments and invalidReturn for results.
struct AdapterError : base::ErrorDetail {
  explicit AdapterError(std::string k) : Kind(std::move(k)) {}
  std::string Kind;
};

// False exactly for the twelve limit, deadline and cancellation kinds.
bool CatchableKind(std::string_view kind);

// The ScriptError an error is or wraps, or nullptr.
inline const ScriptError* AsScriptError(const base::Error& e) { return e.As<ScriptError>(); }

}  // namespace lua
