// The outbox's time texts: RFC 3339 in UTC, whole seconds, zone "Z"
// (2025-03-01T08:30:00Z). Texts of this one form order like the times, so
// the database compares them as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace outbox {

// Years outside 0000..9999 have no four-digit form and are clamped, so a
// huge time to live or back-off still gives a text that sorts last.
std::string FormatTime(std::chrono::sys_seconds t);

// Reads the form FormatTime writes; a fraction after the seconds is ignored.
std::optional<std::chrono::sys_seconds> ParseTime(std::string_view text);

// t + seconds without overflow (clamped to the range FormatTime can write).
std::chrono::sys_seconds AddSeconds(std::chrono::sys_seconds t, int64_t seconds);

}  // namespace outbox
