// The rhythm of the poll tasks of Modbus ports and SNMP devices: once at
// once, then on a fixed schedule counted from the start, until ctx ends. A
// run that outlasts the interval is followed by the next one at once and the
// further missed ticks are skipped; a run in progress finishes before the
// end of ctx is noticed.
#pragma once

#include <chrono>

#include "base/context.h"

namespace connectors {

template <class Fn>
void RunAtFixedRate(const base::Context& ctx, std::chrono::milliseconds interval, Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next = start;
  while (!ctx.Done()) {
    fn();
    next += interval;
    const auto now = Clock::now();
    if (now >= next) {
      next = start + interval * ((now - start) / interval);
      continue;
    }
    if (ctx.WaitUntil(next)) return;
  }
}

}  // namespace connectors
