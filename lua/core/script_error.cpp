/*
 * Renders a script failure as text or as a base::Error, and decides from its kind alone whether it
 * can be caught.
 */
#include "lua/core/script_error.h"

#include <array>
#include <memory>

#include <fmt/format.h>

namespace lua {

// A kind not listed, even an empty or unknown one, counts as catchable, so a new kind that must
// end the run has to be added here.
bool CatchableKind(std::string_view k) {
  static constexpr std::array<std::string_view, 12> kUncatchable = {
      kind::CancelledByHost,        kind::TimeoutExceeded,       kind::TotalDurationExceeded,
      kind::InstructionLimitExceeded, kind::MemoryLimitExceeded, kind::StringLimitExceeded,
      kind::TableLimitExceeded,     kind::CallDepthExceeded,     kind::HostResourceLimitExceeded,
      kind::LogLimitExceeded,       kind::PatternComplexityExceeded, kind::CallbackDepthExceeded,
  };
  for (std::string_view u : kUncatchable) {
    if (u == k) return false;
  }
  return true;
}

std::string ScriptError::Text() const {
  return fmt::format("{} at {}:{}: {}", Kind, Position.Line, Position.Column, Message);
}

bool ScriptError::Catchable() const { return CatchableKind(Kind); }

// The detail is a shared copy, so it stays valid after this object is gone.
base::Error ScriptError::ToError() const { return base::Error(Text(), std::make_shared<ScriptError>(*this)); }

}  // namespace lua
