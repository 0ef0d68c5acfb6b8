// Failures of the library cores. The cores know nothing of script values or
// positions; they report a kind word and a fixed message, and the binding
// layer turns them into script errors at the caller's position. Errors that
// reach a core from outside (a meter's charge, a replacement callback) pass
// through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lua::lib {

// The kind words the cores raise.
namespace failure {
inline constexpr std::string_view InvalidArgument = "invalidArgument";
inline constexpr std::string_view TypeMismatch = "typeMismatch";
inline constexpr std::string_view ArithmeticOverflow = "arithmeticOverflow";
inline constexpr std::string_view DivisionByZero = "divisionByZero";
inline constexpr std::string_view StringLimitExceeded = "stringLimitExceeded";
inline constexpr std::string_view TableLimitExceeded = "tableLimitExceeded";
inline constexpr std::string_view LogLimitExceeded = "logLimitExceeded";
inline constexpr std::string_view MemoryLimitExceeded = "memoryLimitExceeded";
inline constexpr std::string_view PatternComplexityExceeded = "patternComplexityExceeded";
}  // namespace failure

struct LibraryFailure : base::ErrorDetail {
  LibraryFailure(std::string_view kind_word, std::string_view text) : kind(kind_word), message(text) {}
  std::string kind;
  std::string message;
};

// An error whose text is the message and whose detail carries kind and message.
base::Error Failure(std::string_view kind, std::string_view message);

inline std::unexpected<base::Error> Fail(std::string_view kind, std::string_view message) {
  return std::unexpected(Failure(kind, message));
}
inline std::unexpected<base::Error> FailArgument(std::string_view message) {
  return Fail(failure::InvalidArgument, message);
}

// The library failure an error carries, or nullptr.
inline const LibraryFailure* AsLibraryFailure(const base::Error& e) { return e.As<LibraryFailure>(); }

// Pays for the work of a core. The binding forwards to the run's instruction
// budget and its modeled working memory; a failed charge or reservation ends
// the core's operation with that error. A charge of 0 only checks the
// deadlines and cancellation.
class Meter {
 public:
  virtual ~Meter() = default;
  virtual base::Status Charge(int64_t units) = 0;
  virtual base::Status ReserveScratch(int64_t /*bytes*/) { return {}; }
  // Units Charge takes without checking anything (deadlines, cancellation,
  // the budget's end): a core may count that many and charge them in one
  // go, as long as nothing else charges in between.
  virtual int64_t Headroom() { return 0; }
};

// Charges of one unit each. With batching on, they are counted while the
// meter's headroom covers them and charged together, which is the same as
// charging them one at a time as long as nothing else charges the meter in
// between: Settle before anything else does.
class UnitCounter {
 public:
  UnitCounter(Meter* meter, bool batch) : meter_(meter), batch_(batch) {}
  ~UnitCounter() { Settle(); }
  UnitCounter(const UnitCounter&) = delete;
  UnitCounter& operator=(const UnitCounter&) = delete;

  base::Status One() {
    if (owed_ < headroom_) {
      ++owed_;
      return {};
    }
    if (meter_ == nullptr) return {};
    if (!batch_) return meter_->Charge(1);
    Settle();
    if (auto st = meter_->Charge(1); !st) return st;
    headroom_ = meter_->Headroom();
    return {};
  }

  // A charge of 0, which checks nothing while the headroom covers what is
  // owed.
  base::Status Check() {
    if (owed_ < headroom_ || meter_ == nullptr) return {};
    Settle();
    return meter_->Charge(0);
  }

  void Settle() {
    // Never more than the headroom: this charge passes no check.
    if (owed_ > 0) (void)meter_->Charge(owed_);
    owed_ = 0;
    headroom_ = 0;
  }

 private:
  Meter* meter_;
  bool batch_;
  int64_t owed_ = 0;
  int64_t headroom_ = 0;
};

inline base::Status Charge(Meter* meter, int64_t units) {
  if (meter == nullptr) return {};
  return meter->Charge(units);
}
inline base::Status ReserveScratch(Meter* meter, int64_t bytes) {
  if (meter == nullptr) return {};
  return meter->ReserveScratch(bytes);
}

}  // namespace lua::lib
