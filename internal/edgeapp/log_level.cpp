/*
 * Reduces a level word to one canonical spelling and ranks levels by number, so that a line can be
 * compared with a threshold.
 */
#include "internal/edgeapp/log_level.h"

#include "base/text.h"

namespace edgeapp {

base::Result<LogLevel> ParseLogLevel(std::string_view text) {
  if (text.empty()) return LogLevel("info");
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "warn") return LogLevel("warning");
  if (lower == "off" || lower == "info" || lower == "debug" || lower == "error" || lower == "warning") return lower;
  return base::Failf("unknown log level {} (want debug, info, warning, error, or off)", base::Quote(text));
}

int LevelPriority(std::string_view level) {
  if (level == "debug") return 10;
  if (level == "info") return 20;
  if (level == "warning") return 30;
  if (level == "error") return 40;
  return 99;
}

bool Forwards(std::string_view threshold, std::string_view level) {
  // Must come before the comparison: "off" ranks 99 and so does an unlisted level such as
  // "notice", which would pass as 99 >= 99.
  if (threshold == "off") return false;
  return LevelPriority(level) >= LevelPriority(threshold);
}

}  // namespace edgeapp
