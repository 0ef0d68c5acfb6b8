/*
 * Turns a cron expression into bit sets, one per field, and searches them for the next activation.
 * Parse splits off the zone, expands descriptors into six fields and has ParseField fill the sets;
 * @every bypasses them and stores an interval. Next walks local time forward from a given instant,
 * jumping over months, days, hours and minutes whose bit is clear, and converts the match back to
 * system time. The zone is fixed when parsing, so a later change of TZ does not affect an existing
 * schedule.
 */
#include "dunmarrow/src/actor/cron_schedule.h"

#include <date/date.h>
#include <date/tz.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace dunmarrow::actor {

namespace {

// Keeps empty pieces: "1,,2" gives "1", "" and "2", and Number then rejects the empty one.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

struct FieldSpec {
  int min, max;
  const char* const* names;  // names[k] stands for min + k (or nullptr)
  int name_count;
};

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Takes a name in either case or a whole decimal number: "JAN" is 1 for months and "fri" is 5 for
// weekdays. Range checks are left to the caller; trailing text, empty input and int overflow give
// nullopt.
std::optional<int> Number(std::string_view s, const FieldSpec& spec) {
  if (spec.names) {
    for (int k = 0; k < spec.name_count; ++k) {
      std::string_view n = spec.names[k];
      if (s.size() == n.size() &&
          std::equal(s.begin(), s.end(), n.begin(), [](char a, char b) { return std::tolower(a) == b; })) {
        return spec.min + k;
      }
    }
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Sets the bits of one field; star reports a bare "*" or "?".
template <size_t N>
bool ParseField(std::string_view field, const FieldSpec& spec, std::bitset<N>& bits, bool* star, int max_value) {
  if (star) *star = field == "*" || field == "?";
  for (std::string_view part : SplitOn(field, ',')) {
    auto slash = SplitOn(part, '/');
    if (slash.size() > 2) return false;
    int step = 1;
    if (slash.size() == 2) {
      auto s = Number(slash[1], FieldSpec{0, 0, nullptr, 0});
      // Number can return a negative value, and a step of 0 would keep the loop below from ending.
      if (!s || *s <= 0) return false;
      step = *s;
    }
    std::string_view range = slash[0];
    int lo, hi;
    if (range == "*" || range == "?") {
      lo = spec.min;
      hi = spec.max;
    } else {
      auto dash = SplitOn(range, '-');
      if (dash.size() > 2) return false;
      auto a = Number(dash[0], spec);
      if (!a) return false;
      lo = *a;
      if (dash.size() == 2) {
        auto b = Number(dash[1], spec);
        if (!b) return false;
        hi = *b;
      } else {
        // A start with a step runs to the field's end: minutes "5/15" give 5, 20, 35 and 50.
        // Without a step it is one value.
        hi = slash.size() == 2 ? spec.max : lo;
      }
    }
    // Ranges do not wrap: "fri-sun" is 5 to 0 and fails. max_value may exceed spec.max, which lets
    // weekday "5-7" through while "*" stops at 6.
    if (lo < spec.min || hi > max_value || lo > hi) return false;
    // With N = 7 for weekdays, "5-7" sets bits 5, 6 and 0. In the other fields v stays below N.
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v % static_cast<int>(N)));
  }
  return true;
}

// Go's duration syntax: [-]{number[.fraction]unit}+, units ns us µs ms s m h.
std::optional<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    std::string number(s.substr(0, i));
    // Checked first because stold throws on a lone dot and would read just the "1.2" of "1.2.3".
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    long double value = std::stold(number);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += value * scale;
    // Stops short of the int64_t limit of about 9.22e18, which the cast below must not pass.
    if (total > 9.2e18L) return std::nullopt;
  }
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return negative ? -ns : ns;
}

const date::time_zone* Utc() { return date::locate_zone("UTC"); }

// The local zone as the C library and Go see it: TZ names it when set (an
// empty TZ is UTC, a leading ':' is dropped, a path into the zone folder
// names its zone); an unset TZ means the system's local-time file. A zone
// that cannot be found is UTC.
const date::time_zone* LocalZone() {
  try {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr) return date::current_zone();
    std::string_view name(tz);
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name == "/etc/localtime") return date::current_zone();
    if (const size_t at = name.find("/zoneinfo/"); name.starts_with('/') && at != std::string_view::npos) {
      // "/usr/share/zoneinfo/Asia/Tokyo" becomes "Asia/Tokyo"; an absolute path without that
      // folder keeps its slash and fails IsTZName, giving UTC.
      name.remove_prefix(at + std::string_view("/zoneinfo/").size());
    }
    if (name.empty() || !IsTZName(name)) return Utc();
    return date::locate_zone(name);
  } catch (...) {
    return Utc();
  }
}

}  // namespace

bool IsTZName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+' || c == '/')) return false;
  }
  return true;
}

base::Result<CronSchedule> CronSchedule::Parse(std::string_view expr) {
  CronSchedule s;
  std::string_view rest = expr;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  for (std::string_view prefix : {"TZ=", "CRON_TZ="}) {
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    std::string_view name = rest.substr(0, end);
    if (end == rest.size() || !IsTZName(name)) return base::Failf("invalid time zone {:?}", std::string(name));
    try {
      s.zone_ = date::locate_zone(name);
    } catch (const std::exception&) {
      return base::Failf("unknown time zone {}", std::string(name));
    }
    rest.remove_prefix(end);
    break;
  }
  if (!s.zone_) s.zone_ = LocalZone();

  auto fields = Fields(rest);
  if (fields.empty()) return base::Fail("empty cron expression");
  // Declared out here because fields holds views into it once a descriptor is expanded.
  std::string six;
  if (fields[0].starts_with("@")) {
    std::string_view d = fields[0];
    if (d == "@every") {
      if (fields.size() != 2) return base::Fail("@every takes one duration");
      auto dur = ParseGoDuration(fields[1]);
      if (!dur) return base::Failf("invalid duration {}", std::string(fields[1]));
      // Truncated to whole seconds, then raised to 1 s, also for zero and negative input: 1.5s and
      // 250ms both become 1. Next needs at least 1 s to land after its argument.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*dur);
      if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
      s.every_ = secs;
      return s;
    }
    if (fields.size() != 1) return base::Failf("unexpected text after {}", std::string(d));
    if (d == "@yearly" || d == "@annually") six = "0 0 0 1 1 *";
    else if (d == "@monthly") six = "0 0 0 1 * *";
    else if (d == "@weekly") six = "0 0 0 * * 0";
    else if (d == "@daily" || d == "@midnight") six = "0 0 0 * * *";
    else if (d == "@hourly") six = "0 0 * * * *";
    else return base::Failf("unknown descriptor {}", std::string(d));
    fields = Fields(six);
  }
  // Five fields start at minutes, so second 0 is put in front and the indexes below fit both
  // forms.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  if (fields.size() != 6) return base::Failf("expected 5 or 6 fields, got {}", fields.size());

  bool ok = ParseField(fields[0], {0, 59, nullptr, 0}, s.seconds_, nullptr, 59) &&
            ParseField(fields[1], {0, 59, nullptr, 0}, s.minutes_, nullptr, 59) &&
            ParseField(fields[2], {0, 23, nullptr, 0}, s.hours_, nullptr, 23) &&
            ParseField(fields[3], {1, 31, nullptr, 0}, s.days_, &s.days_star_, 31) &&
            ParseField(fields[4], {1, 12, kMonthNames, 12}, s.months_, nullptr, 12) &&
            // 7 is accepted as Sunday; the modulo folds it onto 0.
            ParseField(fields[5], {0, 6, kDayNames, 7}, s.weekdays_, &s.weekdays_star_, 7);
  if (!ok) return base::Failf("invalid cron expression {:?}", std::string(expr));
  return s;
}

// A bare star has all its bits set, so && leaves the decision to the other field. With both
// restricted, || applies: "0 0 13 * fri" takes Friday 8 May 2026 as well as Wednesday 13 May.
bool CronSchedule::DayMatches(int dom, unsigned wd) const {
  bool d = days_.test(static_cast<size_t>(dom));
  bool w = weekdays_.test(wd);
  if (days_star_ || weekdays_star_) return d && w;
  return d || w;
}

std::optional<CronSchedule::Time> CronSchedule::Next(Time t) const {
  using namespace std::chrono;
  // Adding to the floored time gives whole seconds: 10:00:00.7 with 2 s gives 10:00:02. The zone
  // plays no part.
  if (every_) return floor<seconds>(t) + *every_;

  const auto after = t;
  // Start at the next whole second, in the schedule's local time.
  auto local = zone_->to_local(floor<seconds>(t) + 1s);
  // 1830 days, enough to meet a 29 February at the usual four-year spacing, and the end of the
  // search for a date like 30 February.
  const auto limit = local + date::days(366 * 5);
  // Fields are checked from month down to second. A jump sets the smaller fields back to their
  // start, so no candidate is passed over, and the loop then rechecks from the month because the
  // jump may have crossed into another day or month.
  while (local < limit) {
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd(day);
    date::hh_mm_ss<seconds> tod(local - day);
    unsigned month = static_cast<unsigned>(ymd.month());
    if (!months_.test(month)) {
      // Going from the 1st keeps the date valid; 31 January plus a month would not be one.
      auto first_next = date::year_month_day(ymd.year() / ymd.month() / 1) + date::months(1);
      local = date::local_days(first_next);
      continue;
    }
    int dom = static_cast<int>(static_cast<unsigned>(ymd.day()));
    unsigned wd = date::weekday(day).c_encoding();
    if (!DayMatches(dom, wd)) {
      local = day + date::days(1);
      continue;
    }
    auto h = static_cast<size_t>(tod.hours().count());
    if (!hours_.test(h)) {
      local = day + hours(h + 1);
      continue;
    }
    auto m = static_cast<size_t>(tod.minutes().count());
    if (!minutes_.test(m)) {
      local = day + hours(h) + minutes(m + 1);
      continue;
    }
    auto sec = static_cast<size_t>(tod.seconds().count());
    if (!seconds_.test(sec)) {
      local += 1s;
      continue;
    }
    auto sys = zone_->to_sys(local, date::choose::earliest);
    // Fails inside a repeated hour: in New York, 06:10Z on 1 November 2026 is the second 01:10,
    // and 01:30 maps to its first occurrence at 05:30Z, already past. The search moves on, so that
    // time fires once.
    if (sys > after) return Time(duration_cast<Time::duration>(sys.time_since_epoch()));
    local += 1s;
  }
  return std::nullopt;
}

}  // namespace dunmarrow::actor
