/*
 * Checks the results, error texts and exact step costs of the pattern functions declared in
 * lua/lib/pattern.h. Table-driven tests flatten each outcome (a value, no match or an error) into
 * one string, so a case is just inputs and expected text. Tests of limits and costs build a
 * LuaPattern to read its step count, or pass a meter and read what was charged. The last test
 * repeats library calls at each budget, charged singly and in batches, and demands equal outcomes
 * and meter states.
 */
#include "lua/lib/pattern.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;

// Joins values with "|" and marks a position capture with "#", so position 3 ("#3") differs from a
// captured text "3".
std::string Render(const std::vector<CaptureValue>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += "|";
    out += values[i].is_position ? "#" + std::to_string(values[i].position) : std::string(values[i].text);
  }
  return out;
}

// Gives the described error, "nil" for no match, or the rendered captures; an empty string is a
// match whose one value is empty.
std::string MatchText(std::string_view s, std::string_view pattern, std::optional<int64_t> init = std::nullopt) {
  auto r = PatternMatchValues(s, pattern, init);
  if (!r) return Describe(r.error());
  if (!*r) return "nil";
  return Render(**r);
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct MatchCase {
  std::string subject;
  std::string pattern;
  std::string want;
};

TEST(PatternTest, MatchesItemsQuantifiersAndCaptures) {
  // Some rows depend on how far the matcher gets. "%b()" on "x(a(b)" finds no balance from the
  // first "(" and moves on to "(b)". "x[" on "abc" gives nil, not an error, because "x" never
  // matches and the open set is never read.
  const std::vector<MatchCase> cases = {
      {"key = value", "(%w+)%s*=%s*(%w+)", "key|value"},
      {"hello", "()ll()", "#3|#5"},
      {"abc", "^b", "nil"},
      {"abc", "^a", "a"},
      {"a$b", "a$b", "a$b"},
      {"ab$", "b$", "nil"},
      {"ab", "b$", "b"},
      {"b^a", "b^a", "b^a"},
      {"<a><b>", "<(.-)>", "a"},
      {"<a><b>", "<(.*)>", "a><b"},
      {"colour color", "colou?r", "colour"},
      {"color", "colou?r", "color"},
      {"xaaab", "a+b", "aaab"},
      {"xb", "a+b", "nil"},
      {"x = 'hi' y", "(['\"])(.-)%1", "'|hi"},
      {"abc", "a(bc", ""},
      {"THE (quick) fox", "%((%a+)%)", "quick"},
      {"x = (a(b)c) y", "%b()", "(a(b)c)"},
      {"x(a(b)", "%b()", "(b)"},
      {"|a|b|", "%b||", "|a|"},
      {"THE (quick) fox", "%f[%a]%a+", "THE"},
      {"hello", "%a+%f[^%a]", "hello"},
      {"aZz", "%z", "z"},
      {"azZ", "%Z", "Z"},
      {"a]b", "[]]", "]"},
      {"]]ab", "[^]]", "a"},
      {"x-a", "[a-]+", "-a"},
      {"x-a", "[-a]+", "-a"},
      {"9-zb", "[%d-z]+", "9-z"},
      {"a]", "[%]]", "]"},
      {"hello123", "[a-f]+", "e"},
      {"abc123def", "[^a-z]+", "123"},
      {"ab1", "%A", "1"},
      {"a.b!", "%p+", "."},
      {"\t x", "%s+", "\t "},
      {"0xfF", "%x+", "0"},
      {"abc", "x[", "nil"},
      // Byte-wise items may cut a character; the value is refused.
      {"\xc3\xa9", ".", "invalidArgument: pattern result splits UTF-8 character"},
      {"\xc3\xa9", "..", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchText(c.subject, c.pattern), c.want) << c.subject << " ~ " << c.pattern;
  }
}

TEST(PatternTest, SyntaxErrorsWhenReached) {
  // Each subject carries the matcher as far as the bad item. In "(ab%1" capture 1 is still open
  // when %1 refers to it; in "()a%1" it is a position, with no text to compare.
  const std::vector<MatchCase> cases = {
      {"a", "%", "pattern ends with %"},
      {"a", "[a%", "pattern ends with %"},
      {"a", "[a", "missing ]"},
      {"a", "[]", "missing ]"},
      {"a", "%b(", "missing arguments to %b"},
      {"a", "%fa", "missing [ after %f"},
      {"a", "%f", "missing [ after %f"},
      {"a", ")", "invalid pattern capture"},
      {"a", "%0", "invalid capture index"},
      {"abab", "(ab%1", "invalid capture index"},
      {"aa", "()a%1", "invalid capture index"},
      {"aa", "(a)%2", "invalid capture index"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchText(c.subject, c.pattern), "invalidArgument: " + c.want) << c.subject << " ~ " << c.pattern;
  }
}

TEST(PatternTest, ThirtyTwoCapturesAtMost) {
  const std::string subject(40, 'a');
  EXPECT_EQ(MatchText(subject, Repeat("(a)", 32)), Repeat("a|", 31) + "a");
  EXPECT_EQ(MatchText(subject, Repeat("(a)", 33)), "invalidArgument: too many captures");
}

TEST(PatternTest, NestingDepthIsBoundedWithoutRecursion) {
  const std::string subject(10'000, 'a');
  // Every item nests one level and the end-of-pattern test one more.
  EXPECT_EQ(MatchText(subject, std::string(9'999, 'a')), std::string(9'999, 'a'));
  // 10,000 items plus the end test make 10,001 levels, one too many. The steps taken are about as
  // few, so the step limit is not what ends this match.
  EXPECT_EQ(MatchText(subject, std::string(10'000, 'a')),
            "patternComplexityExceeded: string pattern exceeded complexity budget");
}

TEST(PatternTest, CatastrophicBacktrackingEndsAtTheStepBudget) {
  const std::string subject(200, 'a');
  LuaPattern lp(subject, "a*a*a*a*a*a*a*b");
  auto m = lp.First(0);
  ASSERT_FALSE(m);
  EXPECT_EQ(Describe(m.error()), "patternComplexityExceeded: string pattern exceeded complexity budget");
  // Tick raises the counter before comparing it, so the refused step is included.
  EXPECT_EQ(lp.steps(), kPatternMaxSteps + 1);
}

TEST(PatternTest, EveryStepIsChargedAndAFailedChargeEndsTheSearch) {
  CountingMeter meter;
  LuaPattern lp("aab", "a*b", &meter);
  auto m = lp.First(0);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->end, 3);
  // match, two bytes counted, then the rest tried at offset 2 (match "b", end).
  EXPECT_EQ(lp.steps(), 5);
  EXPECT_EQ(meter.charged, lp.steps());

  CountingMeter tight(100);
  const std::string long_subject(1000, 'a');
  // The first attempt alone scans more than 100 bytes, so the meter gives out long before the step
  // limit, and its own error is what comes back.
  LuaPattern slow(long_subject, "a*b", &tight);
  auto failed = slow.First(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "instruction budget spent");
}

TEST(PatternTest, StepsCountMatchCallsAndScannedBytes) {
  struct Case {
    std::string subject, pattern;
    int64_t steps;
  };
  // "(a)(b)" costs 7: four parentheses, "a", "b" and the end test. "^a*b" costs the same 5 as
  // "a*b" above, so the anchor takes no step.
  const std::vector<Case> cases = {
      {"(ab)", "%b()", 5},  // one call, three bytes scanned, the end test
      {"aab", "a-b", 5},    // three tries of the rest, then "b" and the end
      {"b", "a?b", 3},
      {"xyz", "a", 4},      // one failed call per start offset, the end included
      {"aab", "^a*b", 5},
      {"ab", "(a)(b)", 7},  // every "(" and ")" is a call of its own
  };
  for (const auto& c : cases) {
    LuaPattern lp(c.subject, c.pattern);
    // Only an error stops the case here; "a" on "xyz" finds nothing and still has its four steps
    // checked.
    ASSERT_TRUE(lp.First(0)) << c.pattern;
    EXPECT_EQ(lp.steps(), c.steps) << c.subject << " ~ " << c.pattern;
  }
}

TEST(PatternTest, CapturesAreUndoneWhenAnAlternativeFails) {
  // The first attempt opens a capture at "a" and fails; the winning attempt
  // must not see it.
  EXPECT_EQ(MatchText("ab", "(a?)(a?)b"), "a|");
  // The capture closes at offset 0 before "Y" fails against "X". Had it stayed, the match at
  // offset 2 would show "a|a".
  EXPECT_EQ(MatchText("aXaY", "(a)Y"), "a");
  auto r = PatternFind("xxaaY", "(a-)Y", std::nullopt, false);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->start, 3);
  EXPECT_EQ(Render((*r)->captures), "aa");
}

struct FindCase {
  std::string subject;
  std::string pattern;
  std::optional<int64_t> init;
  bool plain;
  std::string want;
};

TEST(PatternTest, FindReturnsOneBasedSpansAndOwnCaptures) {
  // Init 4 on "abc" is just past the last byte, where an empty match still fits; its inclusive end
  // is one below its start, hence "4,3". Init 5 is too far, and -10 is raised to the first byte.
  // "." may match half a character here because only offsets are returned.
  const std::vector<FindCase> cases = {
      {"abc", "", 4, false, "4,3"},
      {"abc", "", 5, false, "nil"},
      {"abc", "b", -10, false, "2,2"},
      {"abc", "c", -1, false, "3,3"},
      {"abc", "a", 2, false, "nil"},
      {"a.c", ".", std::nullopt, true, "2,2"},
      {"a%c", "%", std::nullopt, true, "2,2"},
      {"hello", "l+", std::nullopt, false, "3,4"},
      {"hello", "()ll", std::nullopt, false, "3,4,#3"},
      {"hello", "(l)(l)", std::nullopt, false, "3,4,l,l"},
      {"\xc3\xa9", ".", std::nullopt, false, "1,1"},
      {"a\xc3\xa9", "%A", std::nullopt, false, "2,2"},
      {"hello", "xyz", std::nullopt, false, "nil"},
  };
  for (const auto& c : cases) {
    auto r = PatternFind(c.subject, c.pattern, c.init, c.plain);
    std::string got;
    if (!r) {
      got = Describe(r.error());
    } else if (!*r) {
      got = "nil";
    } else {
      got = std::to_string((*r)->start) + "," + std::to_string((*r)->end);
      for (const auto& v : (*r)->captures) got += "," + Render({v});
    }
    EXPECT_EQ(got, c.want) << c.subject << " ~ " << c.pattern;
  }
}

TEST(PatternTest, PlainFindPaysTheSubjectLength) {
  CountingMeter meter;
  // "wor" holds none of kPatternSpecials, so a plain search runs although plain is false, at the
  // price of the subject's 11 bytes. The matcher would have taken 10 steps: six failed starts,
  // three letters and the end test.
  auto r = PatternFind("hello world", "wor", std::nullopt, false, &meter);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->start, 7);
  EXPECT_EQ(meter.charged, 11);
}

TEST(PatternTest, MatchAllListsSuccessiveMatches) {
  struct Case {
    std::string subject, pattern, want;
  };
  // Empty matches are listed too: "" matches "abc" at offsets 0 to 3, four empty texts and so
  // three commas. "%d*" on "a1b22" also yields an empty text at offset 2, right where "1" ended.
  const std::vector<Case> cases = {
      {"one two  three", "%a+", "one,two,three"},
      {"abc", "", ",,,"},
      {"abc", "^.", "a"},
      {"a1b22", "%d*", ",1,,22,"},
      {"none", "%d", ""},
      {"\xc3\xa9", ".", "invalidArgument: pattern result splits UTF-8 character"},
  };
  for (const auto& c : cases) {
    auto r = PatternMatchAll(c.subject, c.pattern);
    std::string got;
    if (!r) {
      got = Describe(r.error());
    } else {
      for (size_t i = 0; i < r->size(); ++i) got += (i ? "," : "") + std::string((*r)[i]);
    }
    EXPECT_EQ(got, c.want) << c.subject << " ~ " << c.pattern;
  }
}

struct GsubCase {
  std::string subject;
  std::string pattern;
  std::string repl;
  std::optional<int64_t> limit;
  std::string want;
};

TEST(PatternTest, GsubWithReplacementStrings) {
  // "%s*" on "a b" replaces the empty text at 0, the space, and the empty texts at 2 and 3, so the
  // count is 4. A bad escape is reported only once a match needs it, so "%x" passes when "z" is
  // not found. Halves of a character may be inserted separately if the output joins them again, as
  // "%1%2" does.
  const std::vector<GsubCase> cases = {
      {"hello world", "o", "0", std::nullopt, "hell0 w0rld|2"},
      {"hello", "", "-", std::nullopt, "-h-e-l-l-o-|6"},
      {"hello world", "(%w+)", "<%1>", std::nullopt, "<hello> <world>|2"},
      {"hello", "l", "L", 1, "heLlo|1"},
      {"hello", "l", "L", 0, "hello|0"},
      {"hello", "l", "L", -1, "hello|0"},
      {"aaa", "^a", "b", std::nullopt, "baa|1"},
      {"abc", "%w", "%0%0", std::nullopt, "aabbcc|3"},
      {"abc", "b", "%%", std::nullopt, "a%c|1"},
      {"abc", "b", "[%1]", std::nullopt, "a[b]c|1"},
      {"abc", "()b", "%1", std::nullopt, "a2c|1"},
      {"abc", "(b", "<%1>", std::nullopt, "a<>c|1"},
      {"abc", "z", "%x", std::nullopt, "abc|0"},
      {"a b", "%s*", "_", std::nullopt, "_a__b_|4"},
      {"abc", "b", "%", std::nullopt, "invalidArgument: orphan % in replacement"},
      {"abc", "b", "%x", std::nullopt, "invalidArgument: invalid replacement escape"},
      {"abc", "b", "%2", std::nullopt, "invalidArgument: invalid replacement capture"},
      // Swapping the two bytes of one character must not report success.
      {"\xc3\xa9", "(.)(.)", "%2%1", std::nullopt, "invalidArgument: pattern result splits UTF-8 character"},
      {"\xc3\xa9", "(.)(.)", "%1%2", std::nullopt, "\xc3\xa9|1"},
  };
  for (const auto& c : cases) {
    auto r = PatternGsub(c.subject, c.pattern, c.repl, c.limit, 1 << 20);
    const std::string got = r ? r->text + "|" + std::to_string(r->count) : Describe(r.error());
    EXPECT_EQ(got, c.want) << c.subject << " ~ " << c.pattern << " -> " << c.repl;
  }
}

TEST(PatternTest, GsubChecksTheOutputLimitBeforeAppending) {
  // Four replacements of two bytes make exactly 8, so the bound is inclusive; with 7, the fourth
  // no longer fits after 6.
  auto fits = PatternGsub("aaaa", "a", "bb", std::nullopt, 8);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->text, "bbbbbbbb");
  auto over = PatternGsub("aaaa", "a", "bb", std::nullopt, 7);
  ASSERT_FALSE(over);
  EXPECT_EQ(Describe(over.error()), "stringLimitExceeded: string byte limit exceeded");
}

// Chooses its answer by the first value, after recording the match, so kept and failing matches
// appear in seen too. seen keeps growing across PatternGsub calls.
class RecordingReplacer : public GsubReplacer {
 public:
  base::Result<std::optional<std::string>> Replace(const std::vector<CaptureValue>& values) override {
    seen.push_back(Render(values));
    if (values[0].text == "keep") return std::optional<std::string>();
    if (values[0].text == "fail") return base::Fail("callback failed");
    return std::optional<std::string>("[" + Render(values) + "]");
  }
  std::vector<std::string> seen;
};

TEST(PatternTest, GsubWithCallbackReplacements) {
  RecordingReplacer repl;
  // The matches are "a=", replaced by "[a|#3]", and "keep=", left as it was. The "1" and "2" lie
  // outside both and are copied.
  auto r = PatternGsub("a=1 keep=2", "(%w+)=()", repl, std::nullopt, 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "[a|#3]1 keep=2");
  EXPECT_EQ(r->count, 2);  // a kept match still counts
  EXPECT_EQ(repl.seen, (std::vector<std::string>{"a|#3", "keep|#10"}));

  auto failed = PatternGsub("x fail", "%a+", repl, std::nullopt, 1 << 20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "callback failed");

  // Cut characters are refused before the callback sees them.
  RecordingReplacer fresh;
  auto split = PatternGsub("\xc3\xa9", "(.)(.)", fresh, std::nullopt, 1 << 20);
  ASSERT_FALSE(split);
  EXPECT_EQ(Describe(split.error()), "invalidArgument: pattern result splits UTF-8 character");
  EXPECT_TRUE(fresh.seen.empty());
}

// A meter with the run's budget model: units are taken from the budget in
// windows of kWindow, and only a charge that a window cannot cover looks at
// the clock (counted in checks). It may tell the matcher how many units the
// current window still covers, or not.
class WindowMeter : public Meter {
 public:
  static constexpr int64_t kWindow = 7;
  WindowMeter(int64_t budget, bool tells_headroom) : remaining_(budget), tells_(tells_headroom) {}

  base::Status Charge(int64_t units) override {
    // A charge equal to the window is not covered: from 7, six single units pass and the seventh,
    // with 1 left, goes on to the check.
    if (units < window_) {
      window_ -= units;
      return {};
    }
    // The window's leftover returns before the budget is tested, so no unit is lost. With budget
    // 10, the first unit leaves a window of 7 and 2 remaining; six units later the leftover 1
    // makes that 3, one is paid and a window of 2 opens.
    remaining_ += window_;
    window_ = 0;
    ++checks;
    if (units > remaining_) return base::Fail("instruction budget spent");
    remaining_ -= units;
    window_ = std::min(remaining_, kWindow);
    remaining_ -= window_;
    return {};
  }
  // One below the window, matching the strict comparison in Charge. An answer of 0 makes the
  // matcher charge each step alone, which is the baseline for comparison.
  int64_t Headroom() override { return tells_ && window_ > 0 ? window_ - 1 : 0; }
  int64_t Left() const { return remaining_ + window_; }

  int64_t checks = 0;

 private:
  int64_t remaining_;
  int64_t window_ = 0;
  bool tells_;
};

// A function replacement that spends units of the same meter, as a script
// callback would.
class SpendingReplacer final : public GsubReplacer {
 public:
  explicit SpendingReplacer(Meter& meter) : meter_(meter) {}
  base::Result<std::optional<std::string>> Replace(const std::vector<CaptureValue>& values) override {
    // Steps counted so far must be settled before this charge; paid later, they would shift the
    // clock checks and the point of failure.
    if (auto st = meter_.Charge(3); !st) return std::unexpected(st.error());
    return std::optional<std::string>("<" + std::string(values[0].text) + ">");
  }

 private:
  Meter& meter_;
};

// Counting steps ahead of the meter and skipping bytes no match begins at
// must leave every charge, clock check and failure where single steps put
// them, at every budget.
TEST(PatternTest, BatchedStepsChargeAndFailExactlyAsSingleSteps) {
  // The 40 x's hold no "f", "l", "d" or "q", so skipping to such a first byte has to cross several
  // windows.
  const std::string text = "the lazy fox; the lazier dog; foxes " + std::string(40, 'x') + " fox";
  struct Case {
    const char* name;
    std::function<std::string(Meter&)> run;
  } cases[] = {
      {"find literal first", [&](Meter& m) {
         auto r = PatternFind(text, "la%a+", 3, false, &m);
         return !r ? r.error().Text() : !*r ? "nil" : std::to_string((*r)->start) + "-" + std::to_string((*r)->end);
       }},
      {"find absent", [&](Meter& m) {
         auto r = PatternFind(text, "q%a", std::nullopt, false, &m);
         return !r ? r.error().Text() : !*r ? "nil" : "found";
       }},
      {"find class first", [&](Meter& m) {
         auto r = PatternFind(text, "%p ", std::nullopt, false, &m);
         return !r ? r.error().Text() : !*r ? "nil" : std::to_string((*r)->start);
       }},
      {"gsub string", [&](Meter& m) {
         auto r = PatternGsub(text, "fox", "cat", std::nullopt, 1 << 20, &m);
         return !r ? r.error().Text() : r->text + "/" + std::to_string(r->count);
       }},
      {"gsub at the byte limit", [&](Meter& m) {
         auto r = PatternGsub(text, "fox", "cat", std::nullopt, 50, &m);
         return !r ? r.error().Text() : r->text;
       }},
      {"gsub limited count", [&](Meter& m) {
         auto r = PatternGsub(text, "x", "y", 2, 1 << 20, &m);
         return !r ? r.error().Text() : r->text;
       }},
      {"gsub callback", [&](Meter& m) {
         SpendingReplacer repl(m);
         auto r = PatternGsub(text, "f(o)x", repl, std::nullopt, 1 << 20, &m);
         return !r ? r.error().Text() : r->text;
       }},
      {"gsub bad pattern after its literal", [&](Meter& m) {
         // The open set is read only after "d" matches, first in "dog" at byte 26, so a small
         // budget must run out before the syntax error appears.
         auto r = PatternGsub(text, "d[", "", std::nullopt, 1 << 20, &m);
         return !r ? Describe(r.error()) : r->text;
       }},
      {"matchall", [&](Meter& m) {
         auto r = PatternMatchAll(text, "fox%a*", &m);
         return !r ? r.error().Text() : std::to_string(r->size());
       }},
      {"anchored", [&](Meter& m) {
         auto r = PatternMatchValues(text, "^the", std::nullopt, &m);
         return !r ? r.error().Text() : !*r ? "nil" : Render(**r);
       }},
  };
  for (const Case& c : cases) {
    WindowMeter probe(1 << 20, false);
    const std::string full = c.run(probe);
    const int64_t total = (1 << 20) - probe.Left();
    ASSERT_GT(total, 0) << c.name;
    // Raising the budget one unit at a time moves the failure through the whole run: inside a
    // batch, at a window's edge, in the callback's charge.
    for (int64_t budget = 1; budget <= total + 1; ++budget) {
      WindowMeter single(budget, false);
      WindowMeter batched(budget, true);
      const std::string want = c.run(single);
      EXPECT_EQ(c.run(batched), want) << c.name << " at budget " << budget;
      // The matcher is gone once run returns, so steps it still owed have been charged by now.
      EXPECT_EQ(batched.Left(), single.Left()) << c.name << " at budget " << budget;
      EXPECT_EQ(batched.checks, single.checks) << c.name << " at budget " << budget;
      // Two runs that fail alike would satisfy the checks above, so a budget with one unit to
      // spare must also reproduce the full result.
      if (budget > total) {
        EXPECT_EQ(want, full) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace lua::lib
