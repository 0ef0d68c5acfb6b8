// Lua patterns over byte strings: the matcher behind string.find, match,
// captures, matchall and gsub, and the validator's pattern keyword.
//
// Matching looks at one byte at a time; a result that cuts a multi-byte
// character apart is refused where it would become a script value. Every
// matcher step is counted, and one call may take at most 10,000,000 steps and
// nest 10,000 levels deep: catastrophic backtracking ends with
// patternComplexityExceeded instead of running away. The matcher keeps its
// pending alternatives on an explicit stack, so deep nesting costs heap, not
// the calling thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

inline constexpr int64_t kPatternMaxSteps = 10'000'000;
inline constexpr int64_t kPatternMaxDepth = 10'000;
inline constexpr size_t kPatternMaxCaptures = 32;

// A capture: a byte offset from 0 into the subject and a length; the length
// is kCaptureOpen for a capture never closed, kCapturePosition for "()".
inline constexpr int64_t kCaptureOpen = -1;
inline constexpr int64_t kCapturePosition = -2;
struct PatternCapture {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const PatternCapture&) const = default;
};

struct PatternMatch {
  int64_t start = 0;  // offsets from 0, end exclusive
  int64_t end = 0;
  // The pattern's own captures, or, when it has none, the whole match alone.
  std::vector<PatternCapture> captures;
  bool own_captures = false;
};

// The state of one pattern operation. The step counter runs across every
// attempt made through one object, so one object serves one library call.
class LuaPattern {
 public:
  // meter, when given, is charged one unit per step. Steps the meter can
  // take without a check are counted and charged together, at the latest
  // when the object goes away; Settle charges them at once.
  LuaPattern(std::string_view subject, std::string_view pattern, Meter* meter = nullptr);
  ~LuaPattern();
  LuaPattern(const LuaPattern&) = delete;
  LuaPattern& operator=(const LuaPattern&) = delete;

  // Charges the steps counted so far; call it before anything else charges
  // the meter.
  void Settle();
  // What meter->Charge(0) does (the deadline and cancellation checks), in
  // step with the counted steps.
  base::Status CheckClock();
  // Skips up to `most` positions from i that cannot begin a match, paying
  // the one step each costs to try, as far as the step limit and the meter
  // allow without a check; returns how many were skipped (0 when the next
  // position has to be tried).
  int64_t SkipMisses(int64_t i, int64_t most = INT64_MAX);

  // The first match at or after offset init; nullopt when there is none.
  base::Result<std::optional<PatternMatch>> First(int64_t init);
  // A match beginning exactly at offset i; nullopt when there is none.
  base::Result<std::optional<PatternMatch>> At(int64_t i);

  // At without copying: the end offset of a match at i, or -1; on a match,
  // captures() holds the pattern's own captures or the whole match alone
  // until the next call.
  base::Result<int64_t> EndAt(int64_t i);
  const std::vector<PatternCapture>& captures() const { return captures_; }
  // First without copying: the start of the first match at or after init,
  // or -1; on a match, end() and captures() describe it until the next call.
  base::Result<int64_t> Search(int64_t init);
  int64_t end() const { return end_; }
  bool own_captures() const { return own_captures_; }

  bool anchored() const { return anchored_; }
  int64_t steps() const { return steps_; }
  std::string_view subject() const { return subject_; }

 private:
  enum class Resume : uint8_t { kPass, kOpenCapture, kCloseCapture, kGreedy, kLazy, kOptional };
  struct Frame {
    Resume resume;
    int64_t s;   // subject offset the alternatives start from
    int64_t p;   // pattern offset of the item
    int64_t ep;  // pattern offset just after the item
    int64_t n;   // greedy: bytes still to give back; close: capture index
  };

  static std::vector<Frame>& SpareFrames();
  static std::vector<PatternCapture>& SpareCaptures();

  base::Result<int64_t> Match(int64_t s, int64_t p);
  base::Status Tick() {
    ++steps_;
    if (steps_ > kPatternMaxSteps || depth_ > kPatternMaxDepth) return TooComplex();
    if (meter_ == nullptr) return {};
    if (owed_ < headroom_) {
      ++owed_;
      return {};
    }
    return ChargeStep();
  }
  base::Status TooComplex() const;
  base::Status ChargeStep();
  base::Result<int64_t> ClassEnd(int64_t p) const;
  bool Single(int64_t s, int64_t p, int64_t ep) const;
  bool Bracket(uint8_t c, int64_t p, int64_t ec) const;

  std::string_view subject_;
  std::string_view pattern_;
  Meter* meter_;
  bool anchored_;
  bool own_captures_ = false;
  int64_t steps_ = 0;
  int64_t depth_ = 0;
  int64_t end_ = -1;       // of the match Search found
  int64_t owed_ = 0;      // steps taken and not yet charged
  int64_t headroom_ = 0;  // how many steps may be owed
  int first_literal_ = -1;  // the byte every match begins with, when the pattern says so
  std::vector<PatternCapture> captures_;
  std::vector<Frame> stack_;
};

// True when byte c belongs to the class named by letter (an upper-case
// letter naming the complement); a byte naming no class matches itself.
bool PatternClass(uint8_t c, uint8_t letter);

// A capture as a script will see it: a position (1-based) or a text.
struct CaptureValue {
  bool is_position = false;
  int64_t position = 0;
  std::string_view text;
};

// The values of captures over subject; a text that is not valid UTF-8 fails
// with "pattern result splits UTF-8 character".
base::Result<std::vector<CaptureValue>> CaptureValues(std::string_view subject,
                                                      const std::vector<PatternCapture>& captures);

// string.find. start and end are 1-based and inclusive; captures holds the
// pattern's own capture values (none for a plain search).
struct FindResult {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<CaptureValue> captures;
};
base::Result<std::optional<FindResult>> PatternFind(std::string_view subject, std::string_view pattern,
                                                    std::optional<int64_t> init, bool plain,
                                                    Meter* meter = nullptr);

// string.match and string.captures: the capture values of the first match
// (the whole match when the pattern has no captures); nullopt when none.
base::Result<std::optional<std::vector<CaptureValue>>> PatternMatchValues(std::string_view subject,
                                                                          std::string_view pattern,
                                                                          std::optional<int64_t> init,
                                                                          Meter* meter = nullptr);

// string.matchall: the text of every successive match.
base::Result<std::vector<std::string_view>> PatternMatchAll(std::string_view subject, std::string_view pattern,
                                                            Meter* meter = nullptr);

// A table or function replacement of string.gsub, supplied by the binding:
// given the capture values of one match, the replacement text, or nullopt to
// keep the matched text.
class GsubReplacer {
 public:
  virtual ~GsubReplacer() = default;
  virtual base::Result<std::optional<std::string>> Replace(const std::vector<CaptureValue>& values) = 0;
};

struct GsubResult {
  std::string text;
  int64_t count = 0;
};

// string.gsub with a replacement string ("%0"-"%9" and "%%" escapes). limit
// is the most replacements (nullopt: unlimited); string_bytes bounds the
// output, checked before every append.
base::Result<GsubResult> PatternGsub(std::string_view subject, std::string_view pattern, std::string_view repl,
                                     std::optional<int64_t> limit, int64_t string_bytes, Meter* meter = nullptr);
// string.gsub with a table or function replacement.
base::Result<GsubResult> PatternGsub(std::string_view subject, std::string_view pattern, GsubReplacer& repl,
                                     std::optional<int64_t> limit, int64_t string_bytes, Meter* meter = nullptr);

// The bytes whose presence makes string.find use the matcher.
inline constexpr std::string_view kPatternSpecials = "^$*+?.([%-";

}  // namespace lua::lib
