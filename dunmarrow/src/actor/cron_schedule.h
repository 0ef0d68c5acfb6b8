// Cron expressions: parsing and the next activation time.
//
// Accepted forms:
//   "m h dom mon dow"        five fields; activations fall on second 0
//   "s m h dom mon dow"      six fields, seconds first
//   "@yearly" "@annually" "@monthly" "@weekly" "@daily" "@midnight" "@hourly"
//   "@every <duration>"      Go-style duration ("90s", "1m30s", "1.5s");
//                            under 1 s counts as 1 s, fractions are dropped
// each optionally preceded by "TZ=<zone> " or "CRON_TZ=<zone> ". Fields take
// "*", "?", numbers, ranges "a-b", steps "/n", lists "a,b" and the names
// jan..dec and sun..sat (7 is Sunday too). When both day of month and day of
// week are restricted, a day matching either one qualifies.
//
// Without a zone prefix the local zone applies: the one TZ names when set
// (empty is UTC), else the system's local-time file. Zones come from the
// system's tz database (/usr/share/zoneinfo). A local time that a DST change
// skips fires at the change; a local time that repeats fires once, at its
// first occurrence.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace dunmarrow::actor {

class CronSchedule {
 public:
  using Time = std::chrono::system_clock::time_point;

  static base::Result<CronSchedule> Parse(std::string_view expr);

  // The first activation strictly after t; nullopt when the schedule never
  // comes true again (within five years).
  std::optional<Time> Next(Time t) const;

 private:
  CronSchedule() = default;
  bool DayMatches(int day_of_month, unsigned weekday) const;

  const date::time_zone* zone_ = nullptr;
  std::optional<std::chrono::seconds> every_;
  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;    // 1..31
  std::bitset<13> months_;  // 1..12
  std::bitset<7> weekdays_; // 0 = Sunday
  bool days_star_ = false, weekdays_star_ = false;
};

// Whether a zone name has the shape of a tz database name (letters, digits,
// "_", "-", "+", "/"; no "..", no leading "/"), so a pushed name cannot
// reach outside the zone folder.
bool IsTZName(std::string_view name);

}  // namespace dunmarrow::actor
