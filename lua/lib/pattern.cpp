/*
 * Matches Lua patterns against a subject byte by byte and builds find, match, match-all and
 * substitution on top. A LuaPattern tries one offset at a time through EndAt, which runs Match,
 * and leaves the captures as offsets into the subject until the next attempt clears them; callers
 * turn them into values or replacement text before moving on. Work is counted in steps, some of
 * them owed to the Meter and paid later, so Settle has to run before other code charges the same
 * meter. Script positions are 1-based with an inclusive end, while the matcher works with 0-based
 * offsets and an exclusive end. Text handed back is checked for UTF-8, because a byte-wise match
 * can cut a character in two.
 */
#include "lua/lib/pattern.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace lua::lib {
namespace {

base::Error PatternError(std::string_view message) { return Failure(failure::InvalidArgument, message); }

// These are plain ASCII ranges, independent of the locale; a byte of 128 or more is in none of
// them.
constexpr bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(uint8_t c) { return IsUpper(c) || IsLower(c); }

}  // namespace

namespace {

// One bit per class letter, so a class test is two table reads.
enum ClassBit : uint16_t {
  // Each class has its own bit, so one table entry can hold all the classes of a byte.
  kAlpha = 1 << 0, kControl = 1 << 1, kDigit = 1 << 2, kGraph = 1 << 3, kLower = 1 << 4,
  kPunct = 1 << 5, kSpace = 1 << 6, kUpper = 1 << 7, kAlnum = 1 << 8, kHex = 1 << 9,
};

struct ClassTables {
  uint16_t members[256] = {};  // the classes each byte belongs to
  uint16_t letter[256] = {};   // the class a lower-case letter names, 0 for none
};

// Evaluated at compile time. The byte 'f', for example, ends up with kAlpha, kGraph, kLower,
// kAlnum and kHex.
constexpr ClassTables MakeClassTables() {
  ClassTables t;
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<uint8_t>(c);
    uint16_t m = 0;
    if (IsAlpha(b)) m |= kAlpha;
    if (b < 32 || b == 127) m |= kControl;
    if (IsDigit(b)) m |= kDigit;
    if (b >= 33 && b <= 126) m |= kGraph;
    if (IsLower(b)) m |= kLower;
    // Punctuation is what remains of the graphic bytes once letters and digits are taken out.
    if (b >= 33 && b <= 126 && !IsAlpha(b) && !IsDigit(b)) m |= kPunct;
    if (b == ' ' || (b >= 9 && b <= 13)) m |= kSpace;
    if (IsUpper(b)) m |= kUpper;
    if (IsAlpha(b) || IsDigit(b)) m |= kAlnum;
    if (IsDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')) m |= kHex;
    t.members[c] = m;
  }
  // Letters not set here keep 0, which PatternClass reads as "no class".
  t.letter['a'] = kAlpha;
  t.letter['c'] = kControl;
  t.letter['d'] = kDigit;
  t.letter['g'] = kGraph;
  t.letter['l'] = kLower;
  t.letter['p'] = kPunct;
  t.letter['s'] = kSpace;
  t.letter['u'] = kUpper;
  t.letter['w'] = kAlnum;
  t.letter['x'] = kHex;
  return t;
}

constexpr ClassTables kClasses = MakeClassTables();

}  // namespace

// An upper-case letter is looked up as its lower-case form and the answer is inverted: for letter
// 'D' and byte '7' the digit bit is set, so the result is false.
bool PatternClass(uint8_t c, uint8_t letter) {
  const bool upper = IsUpper(letter);
  const uint16_t bit = kClasses.letter[upper ? letter + ('a' - 'A') : letter];
  // Without a class the escaped byte stands for itself, which is how "%." matches a dot. The
  // comparison uses the letter as written, so case still counts.
  if (bit == 0) return letter == c;
  const bool in = (kClasses.members[c] & bit) != 0;
  return upper ? !in : in;
}

// The matcher's two stacks outlive it, so the thread's next pattern
// operation (most are short: one string.find) starts without allocating; a
// nested one starts with fresh ones. Only small stacks are kept.
namespace {
// Counted in elements, not bytes, and applied to each stack separately.
constexpr size_t kSpareCapacity = 256;
}  // namespace

// One spare per thread, so it needs no lock.
std::vector<LuaPattern::Frame>& LuaPattern::SpareFrames() {
  thread_local std::vector<Frame> spare;
  return spare;
}

std::vector<PatternCapture>& LuaPattern::SpareCaptures() {
  thread_local std::vector<PatternCapture> spare;
  return spare;
}

LuaPattern::~LuaPattern() {
  // Steps still owed have to reach the meter before the object that counts them is gone.
  Settle();
  if (stack_.capacity() <= kSpareCapacity) SpareFrames() = std::move(stack_);
  if (captures_.capacity() <= kSpareCapacity) SpareCaptures() = std::move(captures_);
}

// Moving the spares out leaves empty vectors behind, which is what a second matcher on this thread
// gets while this one lives.
LuaPattern::LuaPattern(std::string_view subject, std::string_view pattern, Meter* meter)
    : subject_(subject),
      pattern_(pattern),
      meter_(meter),
      anchored_(!pattern.empty() && pattern[0] == '^'),
      captures_(std::move(SpareCaptures())),
      stack_(std::move(SpareFrames())) {
  // The destructor hands the stacks back with their last contents, so they are emptied here while
  // their capacity is kept.
  captures_.clear();
  stack_.clear();
  // A first item that is one plain byte, without a quantifier: at any
  // other byte the attempt fails at its first step.
  constexpr std::string_view kNotPlain = "^$*+?.([%-)";
  constexpr std::string_view kQuantifiers = "*+-?";
  if (!pattern.empty() && kNotPlain.find(pattern[0]) == std::string_view::npos &&
      (pattern.size() == 1 || kQuantifiers.find(pattern[1]) == std::string_view::npos)) {
    // For "abc" this is 'a'. For "a*b" it stays unset, because a match may also begin at 'b'.
    first_literal_ = static_cast<uint8_t>(pattern[0]);
  }
}

base::Status LuaPattern::TooComplex() const {
  return Fail(failure::PatternComplexityExceeded, "string pattern exceeded complexity budget");
}

// The step the counted ones could not cover: everything owed, then this one
// on its own, which reaches the meter's checks when they are due.
base::Status LuaPattern::ChargeStep() {
  // Settling first keeps the charges in order, and it sets headroom_ to 0, so a refused charge
  // below leaves no headroom to spend.
  Settle();
  if (auto st = meter_->Charge(1); !st) return st;
  headroom_ = meter_->Headroom();
  return {};
}

// Pays for the steps counted in owed_. Dropping headroom_ as well matters when other code uses the
// meter next: the old figure would then be too high, and ChargeStep has to read it afresh.
void LuaPattern::Settle() {
  // Never more than the meter's headroom: this charge passes no check.
  if (owed_ > 0) (void)meter_->Charge(owed_);
  owed_ = 0;
  headroom_ = 0;
}

base::Status LuaPattern::CheckClock() {
  if (meter_ == nullptr) return {};
  // With headroom left the meter's own check would find units in hand and
  // pass without looking at the clock.
  if (headroom_ > 0) return {};
  // A charge of nothing, made only for the checks that come with it.
  return meter_->Charge(0);
}

// Returns how many bytes from i on cannot begin a match, at one step each. With 'a' as first
// literal and "xxabc" from 0, memchr finds offset 2 and the result is 2. A result of 0 means the
// caller has to try offset i itself, because it holds the literal, no literal is known or no room
// is left.
int64_t LuaPattern::SkipMisses(int64_t i, int64_t most) {
  if (first_literal_ < 0) return 0;
  int64_t room = std::min(most, static_cast<int64_t>(subject_.size()) - i);
  // These two limits keep steps_ within kPatternMaxSteps and owed_ within headroom_; Settle
  // depends on the second.
  room = std::min(room, kPatternMaxSteps - steps_);
  if (meter_ != nullptr) room = std::min(room, headroom_ - owed_);
  if (room <= 0) return 0;
  const char* from = subject_.data() + i;
  const void* hit = std::memchr(from, first_literal_, static_cast<size_t>(room));
  const int64_t skipped = hit == nullptr ? room : static_cast<const char*>(hit) - from;
  steps_ += skipped;
  // Nothing is added without a meter, so the skipped steps never make Settle charge a null one.
  if (meter_ != nullptr) owed_ += skipped;
  return skipped;
}

// Returns the offset just past the single item at p, before any quantifier: p + 1 for "a", p + 2
// for "%d", and the offset after "]" for a set. The caller must ensure that p is inside the
// pattern. Malformed items are reported here, so Single and Bracket can index without checking
// again.
base::Result<int64_t> LuaPattern::ClassEnd(int64_t p) const {
  const auto plen = static_cast<int64_t>(pattern_.size());
  const char c = pattern_[p++];
  if (c == '%') {
    if (p >= plen) return std::unexpected(PatternError("pattern ends with %"));
    return p + 1;
  }
  if (c != '[') return p;
  if (p < plen && pattern_[p] == '^') ++p;
  // The first member is taken before looking for "]", so "[]" and "[^]"
  // open a set that contains "]".
  for (;;) {
    if (p >= plen) return std::unexpected(PatternError("missing ]"));
    if (pattern_[p++] == '%') {
      if (p >= plen) return std::unexpected(PatternError("pattern ends with %"));
      // The escaped byte is passed over unseen, so "%]" does not close a set: "[%]a]" ends at 5,
      // not at 3.
      ++p;
    }
    if (p < plen && pattern_[p] == ']') return p + 1;
  }
}

// Here p is the offset of "[" and ec that of the closing "]". A member that fits returns found,
// and running out of members returns its opposite, so "^" only has to flip found.
bool LuaPattern::Bracket(uint8_t c, int64_t p, int64_t ec) const {
  bool found = true;
  if (p + 1 < ec && pattern_[p + 1] == '^') {
    found = false;
    ++p;
  }
  while (++p < ec) {
    const auto b = static_cast<uint8_t>(pattern_[p]);
    if (b == '%') {
      // The class takes its letter with it and cannot start a range: "[%a-z]" holds the letters,
      // '-' and 'z'.
      ++p;
      if (PatternClass(c, static_cast<uint8_t>(pattern_[p]))) return found;
    } else if (p + 2 < ec && pattern_[p + 1] == '-') {
      // A range needs an upper end before the closing bracket. In "[a-]" p + 2 equals ec, so 'a'
      // and '-' are both taken literally.
      p += 2;
      if (b <= c && c <= static_cast<uint8_t>(pattern_[p])) return found;
    } else if (b == c) {
      return found;
    }
  }
  return !found;
}

// Tests one byte against the item in [p, ep), as found by ClassEnd. It is false at the end of the
// subject, which is what stops the repeating loops there.
bool LuaPattern::Single(int64_t s, int64_t p, int64_t ep) const {
  if (s >= static_cast<int64_t>(subject_.size())) return false;
  const auto c = static_cast<uint8_t>(subject_[s]);
  switch (pattern_[p]) {
    case '.': return true;
    case '%': return PatternClass(c, static_cast<uint8_t>(pattern_[p + 1]));
    case '[': return Bracket(c, p, ep - 1);
    default: return static_cast<uint8_t>(pattern_[p]) == c;
  }
}

// The recursive matcher run as a loop: every nested call of the recursive
// form is one entry of stack_ (so the depth is the stack's size), and each
// entry records what the call does with its child's result.
base::Result<int64_t> LuaPattern::Match(int64_t s, int64_t p) {
  const auto slen = static_cast<int64_t>(subject_.size());
  const auto plen = static_cast<int64_t>(pattern_.size());
  // An error return below leaves its frames on the stack, so each run starts by dropping them.
  stack_.clear();
  int64_t result = -1;

  for (;;) {
    // Enter match(s, p) one level below the waiting frames.
    depth_ = static_cast<int64_t>(stack_.size()) + 1;
    if (auto st = Tick(); !st) return std::unexpected(st.error());
    bool call = false;  // set when a child call (s, p) has been prepared

    if (p == plen) {
      result = s;
    } else if (pattern_[p] == '$' && p + 1 == plen) {
      // "$" is an anchor only as the last byte of the pattern; anywhere else it falls through to
      // the plain-byte case.
      result = s == slen ? s : -1;
    } else if (pattern_[p] == '%' && p + 1 < plen && pattern_[p + 1] == 'b') {
      // The item is four bytes long: "%b" and the two delimiters. On "(a(b))" the pattern "%b()"
      // raises level to 2 at offset 2, lowers it to 1 at offset 4 and closes at offset 5, so the
      // rest of the pattern goes on from 6.
      if (p + 3 >= plen) return std::unexpected(PatternError("missing arguments to %b"));
      const char open = pattern_[p + 2];
      const char close = pattern_[p + 3];
      result = -1;
      if (s < slen && subject_[s] == open) {
        int64_t level = 1;
        for (int64_t j = s + 1; j < slen; ++j) {
          if (auto st = Tick(); !st) return std::unexpected(st.error());
          // The closing byte is tested first, so two equal delimiters end at the next occurrence
          // instead of nesting forever.
          if (subject_[j] == close) {
            if (level == 1) {
              stack_.push_back({Resume::kPass, 0, 0, 0, 0});
              s = j + 1;
              p += 4;
              call = true;
              break;
            }
            --level;
          } else if (subject_[j] == open) {
            ++level;
          }
        }
      }
    } else if (pattern_[p] == '%' && p + 1 < plen && pattern_[p + 1] == 'f') {
      p += 2;
      if (p >= plen || pattern_[p] != '[') return std::unexpected(PatternError("missing [ after %f"));
      auto ep = ClassEnd(p);
      if (!ep) return std::unexpected(ep.error());
      // Both ends of the subject count as a zero byte. With "%f[%w]" on "go on" the item holds at
      // 0 and at 3, and it consumes nothing in either place.
      const uint8_t prev = s == 0 ? 0 : static_cast<uint8_t>(subject_[s - 1]);
      const uint8_t cur = s < slen ? static_cast<uint8_t>(subject_[s]) : 0;
      result = -1;
      if (!Bracket(prev, p, *ep - 1) && Bracket(cur, p, *ep - 1)) {
        stack_.push_back({Resume::kPass, 0, 0, 0, 0});
        p = *ep;
        call = true;
      }
    } else if (pattern_[p] == '%' && p + 1 < plen && IsDigit(static_cast<uint8_t>(pattern_[p + 1]))) {
      const int index = pattern_[p + 1] - '1';
      // "%0" gives index -1 and is refused. So is a capture with a negative length, which would
      // otherwise become a huge size in memcmp.
      if (index < 0 || index >= static_cast<int>(captures_.size()) || captures_[index].length < 0) {
        return std::unexpected(PatternError("invalid capture index"));
      }
      const PatternCapture cap = captures_[index];
      result = -1;
      // The length test comes first, so the comparison cannot run past the end of the subject.
      if (slen - s >= cap.length &&
          std::memcmp(subject_.data() + cap.start, subject_.data() + s, static_cast<size_t>(cap.length)) == 0) {
        stack_.push_back({Resume::kPass, 0, 0, 0, 0});
        s += cap.length;
        p += 2;
        call = true;
      }
    } else if (pattern_[p] == '(') {
      if (captures_.size() >= kPatternMaxCaptures) return std::unexpected(PatternError("too many captures"));
      if (p + 1 < plen && pattern_[p + 1] == ')') {
        // "()" is complete at once: it records the offset and needs no closing parenthesis.
        captures_.push_back({s, kCapturePosition});
        p += 2;
      } else {
        captures_.push_back({s, kCaptureOpen});
        p += 1;
      }
      // This frame removes the capture again if the rest of the pattern fails from here.
      stack_.push_back({Resume::kOpenCapture, 0, 0, 0, 0});
      call = true;
    } else if (pattern_[p] == ')') {
      // The latest capture still open is the innermost one: in "((a)b)" the first ")" closes index
      // 1 and the second index 0.
      int64_t open = static_cast<int64_t>(captures_.size()) - 1;
      while (open >= 0 && captures_[open].length != kCaptureOpen) --open;
      if (open < 0) return std::unexpected(PatternError("invalid pattern capture"));
      captures_[open].length = s - captures_[open].start;
      // The index travels in the frame, so a failure can reopen exactly this capture.
      stack_.push_back({Resume::kCloseCapture, 0, 0, 0, open});
      p += 1;
      call = true;
    } else {
      auto end = ClassEnd(p);
      if (!end) return std::unexpected(end.error());
      const int64_t ep = *end;
      // At the end of the pattern there is no quantifier byte to read, and '\0' takes the
      // single-item path.
      const char quantifier = ep < plen ? pattern_[ep] : '\0';
      const bool m = Single(s, p, ep);
      result = -1;
      if (quantifier == '*' || (quantifier == '+' && m)) {
        // With "+" the first byte is already matched and is never given back, so run counts only
        // the bytes after it.
        const int64_t start = quantifier == '+' ? s + 1 : s;
        int64_t run = 0;
        while (Single(start + run, p, ep)) {
          if (auto st = Tick(); !st) return std::unexpected(st.error());
          ++run;
        }
        // The longest run is tried first and the frame remembers its length. For "a*ab" on "aaab"
        // the run is 3; the rest fails at offset 3, then fits at offset 2 and ends at 4.
        stack_.push_back({Resume::kGreedy, start, p, ep, run});
        s = start + run;
        p = ep + 1;
        call = true;
      } else if (quantifier == '-') {
        // The rest of the pattern is tried before a single repetition is taken.
        stack_.push_back({Resume::kLazy, s, p, ep, 0});
        p = ep + 1;
        call = true;
      } else if (quantifier == '?') {
        if (m) {
          stack_.push_back({Resume::kOptional, s, p, ep, 0});
          s += 1;
        } else {
          stack_.push_back({Resume::kPass, 0, 0, 0, 0});
        }
        p = ep + 1;
        call = true;
      } else if (quantifier != '+' && m) {
        stack_.push_back({Resume::kPass, 0, 0, 0, 0});
        s += 1;
        p = ep;
        call = true;
      }
    }
    if (call) continue;

    // Hand result back up until a frame has another alternative to try.
    while (!call && !stack_.empty()) {
      // No frame is pushed in this loop, so the reference stays good until the pop, after which f
      // is not touched.
      Frame& f = stack_.back();
      switch (f.resume) {
        case Resume::kPass:
          stack_.pop_back();
          break;
        case Resume::kOpenCapture:
          // Deeper frames have already undone their own captures, so the last entry is the one
          // this frame added.
          if (result == -1) captures_.pop_back();
          stack_.pop_back();
          break;
        case Resume::kCloseCapture:
          if (result == -1) captures_[f.n].length = kCaptureOpen;
          stack_.pop_back();
          break;
        case Resume::kGreedy:
          // A run of 0 has nothing left to give back, so the failure goes further up.
          if (result != -1 || f.n == 0) {
            stack_.pop_back();
          } else {
            --f.n;
            s = f.s + f.n;
            p = f.ep + 1;
            call = true;
          }
          break;
        case Resume::kLazy:
          // Takes one more byte only when the rest has failed: "a-b" on "aab" tries 'b' at 0, 1
          // and 2 and ends at 3.
          if (result == -1 && Single(f.s, f.p, f.ep)) {
            ++f.s;
            s = f.s;
            p = f.ep + 1;
            call = true;
          } else {
            stack_.pop_back();
          }
          break;
        case Resume::kOptional:
          if (result == -1) {
            // The item may be skipped only once. The frame stays in place as kPass, so it just
            // hands up whatever the second try returns.
            f.resume = Resume::kPass;
            s = f.s;
            p = f.ep + 1;
            call = true;
          } else {
            stack_.pop_back();
          }
          break;
      }
    }
    if (!call) {
      depth_ = 0;
      return result;
    }
  }
}

// Tries offset i alone, starting past the "^" of an anchored pattern. The result is the exclusive
// end, or -1 for no match; own_captures_ is only brought up to date by a match.
base::Result<int64_t> LuaPattern::EndAt(int64_t i) {
  captures_.clear();
  auto end = Match(i, anchored_ ? 1 : 0);
  if (!end || *end == -1) return end;
  own_captures_ = !captures_.empty();
  // A pattern without captures gets the whole match as its one capture, so a match from 2 to 5 is
  // stored as {2, 3}. That is why "%1" works in a replacement for such a pattern.
  if (!own_captures_) captures_.push_back({i, *end - i});
  return end;
}

base::Result<std::optional<PatternMatch>> LuaPattern::At(int64_t i) {
  auto end = EndAt(i);
  if (!end) return std::unexpected(end.error());
  if (*end == -1) return std::optional<PatternMatch>();
  return std::optional<PatternMatch>(PatternMatch{i, *end, captures_, own_captures_});
}

base::Result<int64_t> LuaPattern::Search(int64_t init) {
  const auto slen = static_cast<int64_t>(subject_.size());
  // The offset just past the last byte is included, since an empty match can lie there.
  for (int64_t i = std::max<int64_t>(init, 0); i <= slen; ++i) {
    if (!anchored_) {
      if (const int64_t skipped = SkipMisses(i); skipped > 0) {
        // The loop's own ++i supplies the last of the skipped bytes.
        i += skipped - 1;
        continue;
      }
    }
    auto end = EndAt(i);
    if (!end) return std::unexpected(end.error());
    if (*end != -1) {
      end_ = *end;
      return i;
    }
    // "^" ties the match to init, not to the beginning of the subject.
    if (anchored_) break;
  }
  return -1;
}

base::Result<std::optional<PatternMatch>> LuaPattern::First(int64_t init) {
  auto start = Search(init);
  if (!start) return std::unexpected(start.error());
  if (*start == -1) return std::optional<PatternMatch>();
  return std::optional<PatternMatch>(PatternMatch{*start, end_, captures_, own_captures_});
}

base::Result<std::vector<CaptureValue>> CaptureValues(std::string_view subject,
                                                      const std::vector<PatternCapture>& captures) {
  std::vector<CaptureValue> values;
  values.reserve(captures.size());
  for (const PatternCapture& c : captures) {
    CaptureValue v;
    if (c.length == kCapturePosition) {
      v.is_position = true;
      v.position = c.start + 1;
    } else if (c.length > 0) {
      v.text = subject.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.length));
      // An item such as "." takes one byte, so a capture may hold only part of a multi-byte
      // character.
      if (!base::IsValidUTF8(v.text)) {
        return std::unexpected(PatternError("pattern result splits UTF-8 character"));
      }
    }
    values.push_back(v);
  }
  return values;
}

namespace {

// The 0-based start of a search from a script's init, or nullopt when init
// lies beyond the end of the subject.
std::optional<int64_t> SearchStart(std::string_view subject, std::optional<int64_t> init) {
  const auto len = static_cast<int64_t>(subject.size());
  int64_t i = init.value_or(1);
  // Negative values count from the end: with length 5, -1 becomes 5 and -9 becomes 1. The
  // comparison with -len comes first, so the addition cannot overflow.
  if (i < 0) i = i < -len ? 1 : i + len + 1;
  if (i <= 0) i = 1;
  // One past the last byte is still allowed: for length 5 an init of 6 gives 5 and 7 gives
  // nothing.
  if (i - 1 > len) return std::nullopt;
  return i - 1;
}

}  // namespace

base::Result<std::optional<FindResult>> PatternFind(std::string_view subject, std::string_view pattern,
                                                    std::optional<int64_t> init, bool plain, Meter* meter) {
  const auto start = SearchStart(subject, init);
  if (!start) return std::optional<FindResult>();
  // Without special bytes the pattern is ordinary text, so a substring search gives the same
  // answer. It is charged by the full subject length beforehand, wherever the search starts.
  if (plain || pattern.find_first_of(kPatternSpecials) == std::string_view::npos) {
    if (meter != nullptr) {
      if (auto st = meter->Charge(static_cast<int64_t>(subject.size())); !st) return std::unexpected(st.error());
    }
    const size_t at = subject.find(pattern, static_cast<size_t>(*start));
    if (at == std::string_view::npos) return std::optional<FindResult>();
    const auto first = static_cast<int64_t>(at) + 1;
    // An empty pattern yields an end one below its start, such as 1 and 0.
    return std::optional<FindResult>(FindResult{first, first + static_cast<int64_t>(pattern.size()) - 1, {}});
  }
  LuaPattern lp(subject, pattern, meter);
  auto at = lp.Search(*start);
  if (!at) return std::unexpected(at.error());
  if (*at == -1) return std::optional<FindResult>();
  // The exclusive 0-based end equals the inclusive 1-based end: "b+" in "abbc" gives offsets 1 and
  // 3, reported as 2 and 3.
  FindResult r{*at + 1, lp.end(), {}};
  if (lp.own_captures()) {
    auto values = CaptureValues(subject, lp.captures());
    if (!values) return std::unexpected(values.error());
    r.captures = std::move(*values);
  }
  return std::optional<FindResult>(std::move(r));
}

base::Result<std::optional<std::vector<CaptureValue>>> PatternMatchValues(std::string_view subject,
                                                                          std::string_view pattern,
                                                                          std::optional<int64_t> init,
                                                                          Meter* meter) {
  using Values = std::optional<std::vector<CaptureValue>>;
  // Unlike PatternFind this does not ask for own captures, so a pattern without any yields the
  // whole match as its single value.
  const auto start = SearchStart(subject, init);
  if (!start) return Values();
  LuaPattern lp(subject, pattern, meter);
  auto at = lp.Search(*start);
  if (!at) return std::unexpected(at.error());
  if (*at == -1) return Values();
  auto values = CaptureValues(subject, lp.captures());
  if (!values) return std::unexpected(values.error());
  return Values(std::move(*values));
}

base::Result<std::vector<std::string_view>> PatternMatchAll(std::string_view subject, std::string_view pattern,
                                                            Meter* meter) {
  // Collects the text of each whole match and ignores captures. The results are views into
  // subject, which has to outlive them.
  const auto slen = static_cast<int64_t>(subject.size());
  LuaPattern lp(subject, pattern, meter);
  std::vector<std::string_view> texts;
  for (int64_t i = 0; i <= slen;) {
    if (!lp.anchored()) {
      if (const int64_t skipped = lp.SkipMisses(i); skipped > 0) {
        i += skipped;
        continue;
      }
    }
    auto end = lp.EndAt(i);
    if (!end) return std::unexpected(end.error());
    if (*end != -1) {
      const std::string_view text = subject.substr(static_cast<size_t>(i), static_cast<size_t>(*end - i));
      if (!base::IsValidUTF8(text)) return std::unexpected(PatternError("pattern result splits UTF-8 character"));
      texts.push_back(text);
      // An empty match moves on by one byte, or the loop would stay at i forever. "a*" on "ab"
      // gives "a", then an empty text at 1 and another at 2.
      i = *end > i ? *end : i + 1;
    } else {
      ++i;
    }
    if (lp.anchored()) break;
  }
  return texts;
}

namespace {

// The output of string.gsub, length-checked before every append.
class GsubOutput {
 public:
  GsubOutput(int64_t string_bytes, LuaPattern& pattern) : string_bytes_(string_bytes), pattern_(pattern) {}

  base::Status Append(std::string_view bytes) {
    // The clock is looked at even for an empty piece, so a long series of empty replacements is
    // still checked.
    if (auto st = pattern_.CheckClock(); !st) return st;
    if (static_cast<int64_t>(text_.size() + bytes.size()) > string_bytes_) {
      return Fail(failure::StringLimitExceeded, "string byte limit exceeded");
    }
    text_.append(bytes);
    return {};
  }
  // Bytes that fit in Room, each of which Append would have taken alone
  // with a clock check that had nothing to find.
  void AppendFitting(std::string_view bytes) { text_.append(bytes); }
  // Passed to SkipMisses as its upper bound. At 0 nothing is skipped, and the next byte goes
  // through Append, which refuses it.
  int64_t Room() const { return string_bytes_ - static_cast<int64_t>(text_.size()); }

  std::string& text() { return text_; }
  LuaPattern& pattern() { return pattern_; }

 private:
  std::string text_;
  int64_t string_bytes_;
  LuaPattern& pattern_;
};

// One match of string.gsub, borrowed from the matcher.
struct MatchView {
  int64_t start;
  int64_t end;
  const std::vector<PatternCapture>& captures;
};

// A position has no text in the subject, so its digits are written to scratch. The returned view
// then depends on scratch, which the caller must keep unchanged until the view is used.
std::string_view CaptureText(std::string_view subject, const PatternCapture& c, std::string& scratch) {
  if (c.length == kCapturePosition) {
    scratch = std::to_string(c.start + 1);
    return scratch;
  }
  if (c.length < 0) return {};
  return subject.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.length));
}

base::Status AppendStringReplacement(std::string_view subject, const MatchView& m, std::string_view repl,
                                     GsubOutput& out) {
  // The replacement is read as stretches of literal text and two-byte escapes: "<%1>" with the
  // capture "ab" appends "<", "ab" and ">". Each piece is appended before scratch can be written
  // again.
  std::string scratch;
  size_t i = 0;
  while (i < repl.size()) {
    const size_t escape = repl.find('%', i);
    const size_t literal_end = escape == std::string_view::npos ? repl.size() : escape;
    if (literal_end > i) {
      if (auto st = out.Append(repl.substr(i, literal_end - i)); !st) return st;
    }
    if (escape == std::string_view::npos) break;
    // A "%" in the last position has no byte after it to read.
    if (escape + 1 >= repl.size()) return FailArgument("orphan % in replacement");
    const char c = repl[escape + 1];
    std::string_view piece;
    if (c == '%') {
      piece = "%";
    } else if (c == '0') {
      piece = subject.substr(static_cast<size_t>(m.start), static_cast<size_t>(m.end - m.start));
    } else if (c >= '1' && c <= '9') {
      const size_t index = static_cast<size_t>(c - '1');
      if (index >= m.captures.size()) return FailArgument("invalid replacement capture");
      piece = CaptureText(subject, m.captures[index], scratch);
    } else {
      return FailArgument("invalid replacement escape");
    }
    if (auto st = out.Append(piece); !st) return st;
    i = escape + 2;
  }
  return {};
}

template <class AppendReplacement>
base::Result<GsubResult> Gsub(std::string_view subject, std::string_view pattern, std::optional<int64_t> limit,
                              int64_t string_bytes, Meter* meter, AppendReplacement append_replacement) {
  const auto slen = static_cast<int64_t>(subject.size());
  // No limit means no practical bound. A limit of 0 or less skips the loop, and the subject is
  // copied unchanged below.
  const int64_t most = limit.value_or(INT64_MAX);
  LuaPattern lp(subject, pattern, meter);
  GsubOutput out(string_bytes, lp);
  // Reserves no more than the byte limit allows, and nothing when that limit is negative.
  out.text().reserve(static_cast<size_t>(std::clamp<int64_t>(string_bytes, 0, slen)));
  int64_t count = 0;
  int64_t i = 0;
  while (i <= slen && count < most) {
    if (!lp.anchored()) {
      // Bytes no match begins at are copied; each costs its step, as
      // trying it would.
      if (const int64_t skipped = lp.SkipMisses(i, out.Room()); skipped > 0) {
        out.AppendFitting(subject.substr(static_cast<size_t>(i), static_cast<size_t>(skipped)));
        i += skipped;
        continue;
      }
    }
    auto end = lp.EndAt(i);
    if (!end) return std::unexpected(end.error());
    if (*end == -1) {
      if (i < slen) {
        if (auto st = out.Append(subject.substr(static_cast<size_t>(i), 1)); !st) return std::unexpected(st.error());
      }
      ++i;
    } else {
      if (auto st = append_replacement(MatchView{i, *end, lp.captures()}, out); !st) {
        return std::unexpected(st.error());
      }
      ++count;
      // After an empty match the byte at i is copied and stepped over, so the scan always
      // advances. Replacing "" by "-" in "ab" gives "-a-b-" with a count of 3.
      if (*end == i) {
        if (i < slen) {
          if (auto st = out.Append(subject.substr(static_cast<size_t>(i), 1)); !st) {
            return std::unexpected(st.error());
          }
        }
        ++i;
      } else {
        i = *end;
      }
    }
    if (lp.anchored()) break;
  }
  // Copies what remains when the limit or an anchor ended the loop early. After a full scan i can
  // be slen + 1, which substr would reject with an exception.
  if (i < slen) {
    if (auto st = out.Append(subject.substr(static_cast<size_t>(i))); !st) return std::unexpected(st.error());
  }
  // Byte-wise items and captures can reorder the bytes of a character; such
  // an output is refused rather than returned broken or silently emptied.
  if (!base::IsValidUTF8(out.text())) return FailArgument("pattern result splits UTF-8 character");
  return GsubResult{std::move(out.text()), count};
}

}  // namespace

base::Result<GsubResult> PatternGsub(std::string_view subject, std::string_view pattern, std::string_view repl,
                                     std::optional<int64_t> limit, int64_t string_bytes, Meter* meter) {
  return Gsub(subject, pattern, limit, string_bytes, meter, [&](const MatchView& m, GsubOutput& out) {
    return AppendStringReplacement(subject, m, repl, out);
  });
}

base::Result<GsubResult> PatternGsub(std::string_view subject, std::string_view pattern, GsubReplacer& repl,
                                     std::optional<int64_t> limit, int64_t string_bytes, Meter* meter) {
  return Gsub(subject, pattern, limit, string_bytes, meter,
              [&](const MatchView& m, GsubOutput& out) -> base::Status {
                // The values are built before the callback runs, so a capture that splits a
                // character fails without calling it.
                auto values = CaptureValues(subject, m.captures);
                if (!values) return std::unexpected(values.error());
                // The replacement may run script code, which charges the
                // same budget.
                out.pattern().Settle();
                // With headroom_ dropped by Settle, matching afterwards is measured against what
                // the replacement has left in the meter.
                auto text = repl.Replace(*values);
                if (!text) return std::unexpected(text.error());
                // Without a replacement text the matched bytes go in unchanged, and the match
                // still counts.
                if (*text) return out.Append(**text);
                return out.Append(subject.substr(static_cast<size_t>(m.start), static_cast<size_t>(m.end - m.start)));
              });
}

}  // namespace lua::lib
