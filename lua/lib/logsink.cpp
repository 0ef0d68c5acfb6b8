/*
 * Builds tab-joined lines and a byte-limited list of them, testing each limit before storing, so a
 * refused text or line leaves earlier contents and counts unchanged.
 */
#include "lua/lib/logsink.h"

namespace lua::lib {

base::Result<int64_t> LogBudget(size_t options_given, int64_t max_bytes) {
  if (options_given > 1) return base::Fail("LogSink accepts at most one options value");
  if (max_bytes < 0) return base::Fail("negative log byte limit");
  return max_bytes == 0 ? kDefaultLogBytes : max_bytes;
}

base::Status LogLine::Add(std::string_view text) {
  const auto separator = static_cast<int64_t>(first_ ? 0 : 1);
  if (string_bytes_ - static_cast<int64_t>(line_.size()) < static_cast<int64_t>(text.size()) + separator) {
    return Fail(failure::StringLimitExceeded, "log line is too large");
  }
  if (!first_) line_.push_back('\t');
  line_.append(text);
  // A flag, not an emptiness test, so an empty first text still gets a TAB after it.
  first_ = false;
  return {};
}

base::Status LogBuffer::Append(std::string line, int64_t budget) {
  if (budget - bytes < static_cast<int64_t>(line.size())) {
    return Fail(failure::LogLimitExceeded, "buffered log byte budget exhausted");
  }
  // The size is read before the move below empties the line.
  bytes += static_cast<int64_t>(line.size());
  lines.push_back(std::move(line));
  return {};
}

}  // namespace lua::lib
