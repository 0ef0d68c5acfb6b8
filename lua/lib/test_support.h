// Helpers shared by the library core tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lua/lib/failure.h"

namespace lua::lib::testing {

// "kind: message" of a library failure, or the bare text of another error.
inline std::string Describe(const base::Error& e) {
  if (const auto* f = AsLibraryFailure(e)) return f->kind + ": " + f->message;
  return e.Text();
}

// Counts the units charged and fails once a budget is spent.
class CountingMeter : public Meter {
 public:
  explicit CountingMeter(std::optional<int64_t> budget = std::nullopt) : budget_(budget) {}
  base::Status Charge(int64_t units) override {
    charged += units;
    ++calls;
    if (budget_ && charged > *budget_) return base::Fail("instruction budget spent");
    return {};
  }
  base::Status ReserveScratch(int64_t bytes) override {
    reserved += bytes;
    return {};
  }
  int64_t charged = 0;
  int64_t calls = 0;
  int64_t reserved = 0;

 private:
  std::optional<int64_t> budget_;
};

// A meter with the run's budget model: units are taken from the budget in
// windows of kWindow, and only a charge that a window cannot cover looks at
// the clock (counted in checks). It may tell a core how many units the
// current window still covers, or not.
class WindowMeter : public Meter {
 public:
  static constexpr int64_t kWindow = 7;
  WindowMeter(int64_t budget, bool tells_headroom) : remaining_(budget), tells_(tells_headroom) {}

  base::Status Charge(int64_t units) override {
    if (units < window_) {
      window_ -= units;
      return {};
    }
    remaining_ += window_;
    window_ = 0;
    ++checks;
    if (units > remaining_) return base::Fail("instruction budget spent");
    remaining_ -= units;
    window_ = std::min(remaining_, kWindow);
    remaining_ -= window_;
    return {};
  }
  int64_t Headroom() override { return tells_ && window_ > 0 ? window_ - 1 : 0; }
  int64_t Left() const { return remaining_ + window_; }

  int64_t checks = 0;

 private:
  int64_t remaining_;
  int64_t window_ = 0;
  bool tells_;
};

}  // namespace lua::lib::testing
