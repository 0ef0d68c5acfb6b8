#include "internal/sqldb/value.h"

#include <fmt/format.h>

#include <cstdlib>

namespace sqldb {

namespace {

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

Timestamp TimestampFromParts(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             unsigned second, uint32_t micros, int offset_minutes) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  const auto local = date + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
  return Timestamp{local - minutes{offset_minutes}, offset_minutes};
}

std::string FormatRFC3339(const Timestamp& t) {
  using namespace std::chrono;
  const auto local = floor<seconds>(t.utc) + minutes{t.offset_minutes};
  const auto days = floor<std::chrono::days>(local);
  const year_month_day ymd{days};
  const hh_mm_ss hms{local - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    const int off = std::abs(t.offset_minutes);
    out += fmt::format("{}{:02}:{:02}", t.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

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
  if (i != s.size()) return false;
  out = TimestampFromParts(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                           static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                           static_cast<unsigned>(second == 60 ? 59 : second), micros, offset);
  return true;
}

}  // namespace sqldb
