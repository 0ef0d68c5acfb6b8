// The values that cross the SQL access layer: statement arguments going in
// and column values coming out, in one small closed set of kinds. Drivers
// map their own types onto it; what they cannot map arrives as its text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace sqldb {

struct Null {
  bool operator==(const Null&) const = default;
};

// A byte string (BLOB, bytea, VARBINARY): kept apart from text because text
// must be valid UTF-8 further up and bytes need not be.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A point in time as the database wrote it: the UTC instant plus the offset
// of the zone the value was given in (0 for values without a zone).
struct Timestamp {
  std::chrono::sys_time<std::chrono::microseconds> utc;
  int offset_minutes = 0;
  bool operator==(const Timestamp&) const = default;
};

using Value = std::variant<Null, int64_t, double, bool, std::string, Bytes, Timestamp>;

// A byte string borrowed from the driver.
struct BytesRef {
  std::string_view data;
};

// A column value as the driver holds it: text and bytes point into the
// driver's own buffers and stay valid only until its cursor moves on. For
// callers that copy each value straight into their own form; Value is the
// owning twin.
using ValueRef = std::variant<Null, int64_t, double, bool, std::string_view, BytesRef, Timestamp>;

// The owning copy of a borrowed value, and the borrowed view of an owned one.
Value ToValue(const ValueRef& v);
ValueRef ToRef(const Value& v);

// RFC 3339 with whole seconds in the value's own offset: "Z" for offset 0,
// else +hh:mm or -hh:mm (2024-05-01T12:30:45Z, 2024-05-01T14:30:45+02:00).
std::string FormatRFC3339(const Timestamp& t);
// The same into buf, which holds kRFC3339Max characters; gives the length.
inline constexpr size_t kRFC3339Max = 32;
size_t FormatRFC3339(const Timestamp& t, char* buf);

// Reads the ISO forms the servers write: "YYYY-MM-DD", optionally followed
// by " " or "T", "hh:mm:ss", a fraction, and a zone ("Z", "+hh", "+hh:mm",
// "+hhmm", "+hh:mm:ss"). false when text is not one of them (BC dates,
// "infinity"), so the caller keeps the text instead.
bool ParseISOTimestamp(std::string_view text, Timestamp& out);

// The instant of a civil date and time read in the given offset; for the
// drivers that deliver dates as parts.
Timestamp TimestampFromParts(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             unsigned second, uint32_t micros, int offset_minutes);

}  // namespace sqldb
