// Helpers shared by the library core tests.
#pragma once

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

}  // namespace lua::lib::testing
