/*
 * Converts database values between a borrowing and an owning form, and timestamps between text and
 * a UTC instant paired with its offset in minutes. Parsing checks the text field by field, then
 * hands the numbers to TimestampFromParts, which subtracts the offset to reach UTC. Formatting
 * adds the offset back, so the local time and zone read in come out again. The functions share no
 * state.
 */
#include "internal/sqldb/value.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace sqldb {

namespace {

// Checks the length before reading, so callers may probe past the end of s; out is written only on
// success.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Text and bytes are copied into strings of their own, so the result may outlive the buffer v
// points into.
Value ToValue(const ValueRef& v) {
  struct Copy {
    Value operator()(Null) const { return Null{}; }
    Value operator()(int64_t x) const { return x; }
    Value operator()(double x) const { return x; }
    Value operator()(bool x) const { return x; }
    Value operator()(std::string_view x) const { return std::string(x); }
    Value operator()(BytesRef x) const { return Bytes{std::string(x.data)}; }
    Value operator()(const Timestamp& x) const { return x; }
  };
  return std::visit(Copy{}, v);
}

// Text and bytes in the result point into v, which must stay alive and unchanged while the result
// is used.
ValueRef ToRef(const Value& v) {
  struct View {
    ValueRef operator()(Null) const { return Null{}; }
    ValueRef operator()(int64_t x) const { return x; }
    ValueRef operator()(double x) const { return x; }
    ValueRef operator()(bool x) const { return x; }
    ValueRef operator()(const std::string& x) const { return std::string_view(x); }
    ValueRef operator()(const Bytes& x) const { return BytesRef{x.data}; }
    ValueRef operator()(const Timestamp& x) const { return x; }
  };
  return std::visit(View{}, v);
}

// The fields are local time: 12:00 with offset 120 is stored as 10:00 UTC. The month must be 1 to
// 12, since the calendar conversion is unspecified outside that.
Timestamp TimestampFromParts(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             unsigned second, uint32_t micros, int offset_minutes) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  const auto local = date + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
  return Timestamp{local - minutes{offset_minutes}, offset_minutes};
}

std::string FormatRFC3339(const Timestamp& t) {
  char buf[kRFC3339Max];
  return std::string(buf, FormatRFC3339(t, buf));
}

// Returns the length written and adds no terminating null. The longest result takes 27 bytes: a
// six-character year, 15 for the rest of the date and time, 6 for the offset.
size_t FormatRFC3339(const Timestamp& t, char* out) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so half a second before 1970 gives 23:59:59 of the day
  // before.
  const auto local = floor<seconds>(t.utc) + minutes{t.offset_minutes};
  const auto days = floor<std::chrono::days>(local);
  const year_month_day ymd{days};
  const hh_mm_ss hms{local - days};
  const int year = static_cast<int>(ymd.year());
  // Written by hand: this runs once per timestamp of every row of a result,
  // and the general formatter costs several times more.
  auto put = [](char* at, unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  };
  size_t n = 0;
  if (year < 0 || year > 9999) {
    // No four-digit form: sign and width as they come (at most "-32768").
    n = fmt::format_to_n(out, 8, "{:04}", year).size;
  } else {
    put(out, static_cast<unsigned>(year), 4);
    n = 4;
  }
  char* p = out + n;
  // Lays down the separators at fixed places; the calls below overwrite only the zeros.
  std::memcpy(p, "-00-00T00:00:00", 15);
  put(p + 1, static_cast<unsigned>(ymd.month()), 2);
  put(p + 4, static_cast<unsigned>(ymd.day()), 2);
  put(p + 7, static_cast<unsigned>(hms.hours().count()), 2);
  put(p + 10, static_cast<unsigned>(hms.minutes().count()), 2);
  put(p + 13, static_cast<unsigned>(hms.seconds().count()), 2);
  n += 15;
  if (t.offset_minutes == 0) {
    out[n++] = 'Z';
  } else {
    // The sign is written apart because put takes unsigned digits: -330 becomes "-05:30".
    const int off = std::abs(t.offset_minutes);
    out[n] = t.offset_minutes < 0 ? '-' : '+';
    put(out + n + 1, static_cast<unsigned>(off / 60 % 100), 2);
    out[n + 3] = ':';
    put(out + n + 4, static_cast<unsigned>(off % 60), 2);
    n += 6;
  }
  return n;
}

// Accepts a date alone (midnight) or with a full time to the second; without a zone the offset is
// 0. On failure out is left untouched.
bool ParseISOTimestamp(std::string_view s, Timestamp& out) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  size_t i = 10;
  uint32_t micros = 0;
  int offset = 0;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return false;
    if (!Digits(s, i + 1, 2, hour) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, minute) ||
        i + 6 >= s.size() || s[i + 6] != ':' || !Digits(s, i + 7, 2, second)) {
      return false;
    }
    if (hour > 23 || minute > 59 || second > 60) return false;
    i += 9;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The first digit counts 100000 microseconds, so ".25" gives 200000 + 50000. After six
      // digits scale is 0, and further digits are read but add nothing.
      uint32_t scale = 100000;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        micros += static_cast<uint32_t>(s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == start) return false;
    }
    if (i < s.size()) {
      if (s[i] == 'Z' && i + 1 == s.size()) {
        i = s.size();
      } else if (s[i] == '+' || s[i] == '-') {
        // The minutes are optional, as is the colon before them: "+02", "+0230" and "+02:30" all
        // pass. The sign covers both parts, so "-05:30" is -330.
        const int sign = s[i] == '-' ? -1 : 1;
        int oh = 0, om = 0, os = 0;
        if (!Digits(s, i + 1, 2, oh)) return false;
        i += 3;
        if (i < s.size() && s[i] == ':') ++i;
        if (i < s.size()) {
          if (!Digits(s, i, 2, om)) return false;
          i += 2;
          // Historic zones carry seconds in their offsets; RFC 3339 has no
          // room for them, so they are dropped from the offset.
          if (i < s.size() && s[i] == ':') {
            if (!Digits(s, i + 1, 2, os)) return false;
            i += 3;
          }
        }
        offset = sign * (oh * 60 + om);
        (void)os;
      }
    }
  }
  // Anything left over, such as an unknown zone letter, refuses the whole text.
  if (i != s.size()) return false;
  // A leap second, 23:59:60, is stored as 23:59:59 so that it stays within its own minute and day.
  out = TimestampFromParts(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                           static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                           static_cast<unsigned>(second == 60 ? 59 : second), micros, offset);
  return true;
}

}  // namespace sqldb
