// The lines of print: texts joined by TAB under the string limit, and the
// per-run buffer of lines under its byte budget when no handler takes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

inline constexpr int64_t kDefaultLogBytes = 65'536;

// The construction checks of LogSink: at most one options value and a
// non-negative MaxBytes (0 means 65,536). Returns the effective budget.
base::Result<int64_t> LogBudget(size_t options_given, int64_t max_bytes);

// One print line. Add fails with stringLimitExceeded "log line is too large"
// when the text and its separating TAB would pass string_bytes.
class LogLine {
 public:
  explicit LogLine(int64_t string_bytes) : string_bytes_(string_bytes) {}
  base::Status Add(std::string_view text);
  const std::string& text() const { return line_; }
  std::string Take() { return std::move(line_); }

 private:
  std::string line_;
  bool first_ = true;
  int64_t string_bytes_;
};

// The buffered lines of one run (or one instance call).
struct LogBuffer {
  std::vector<std::string> lines;
  int64_t bytes = 0;

  // Keeps the line when it fits the budget; otherwise fails with
  // logLimitExceeded "buffered log byte budget exhausted" and drops it whole.
  base::Status Append(std::string line, int64_t budget);
};

}  // namespace lua::lib
