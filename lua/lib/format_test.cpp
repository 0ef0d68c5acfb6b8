/*
 * Checks string.format end to end: a format and its arguments go in, and the produced text or the
 * described error comes back as one string to compare. The table tests share the Case shape and
 * the Format helper, which plays the binding's part by answering text requests from the argument
 * list. Where a meter or a record of the requests is needed, the tests call StringFormat directly.
 * Padding, rounding and error wording are compared exactly, so editing an expectation means
 * changing what scripts see.
 */
#include "lua/lib/format.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;
using testing::WindowMeter;
using V = FormatValue;

// Stands in for the engine's text of non-string values.
base::Result<std::string> ScalarText(const std::vector<V>& args, size_t i) {
  // The index may lie past the list: "%s" with no arguments asks for index 0 of an empty list and
  // gets the text of a missing argument.
  if (i >= args.size()) return std::string("nil");
  const V& v = args[i];
  switch (v.kind) {
    case V::Kind::kNil: return std::string("nil");
    case V::Kind::kBoolean: return std::string(v.boolean ? "true" : "false");
    case V::Kind::kInteger: return std::to_string(v.integer);
    // The tables pass 1.0 as their one number to "%s"; another value would come out as "?" and
    // fail its row until this line learns its text.
    case V::Kind::kNumber: return std::string(v.number == 1.0 ? "1.0" : "?");
    // kOther ends here, which gives the Failures table its "%s" error. So does a string, so a
    // formatter that asked for a string's text would fail the "%s" rows that pass one.
    default: return FailArgument("value cannot be formatted as text");
  }
}

// Folds success and failure into one string, so one table shape serves both. The callback borrows
// args, which outlives the call. The default limit of 1 << 20 bytes is far above what the table
// rows produce.
std::string Format(std::string_view format, std::vector<V> args, int64_t string_bytes = 1 << 20) {
  auto r = StringFormat(format, args, [&](size_t i) { return ScalarText(args, i); }, string_bytes);
  return r ? *r : Describe(r.error());
}

// In Conversions want is the whole output; in Failures it is the message without its kind prefix;
// in the limit test its size also gives the byte limit.
struct Case {
  std::string format;
  std::vector<V> args;
  std::string want;
};

const double kInf = std::numeric_limits<double>::infinity();
// Negating this flips the sign bit, and the "%G" row expects "-NAN", so the sign of a NaN has to
// survive formatting.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FormatTest, Conversions) {
  // Several rows differ from C's printf, so handing the work to snprintf would break them. "%#x"
  // of 0 keeps its prefix, "%+x" shows the plus sign, and in "%#06x" the zero fill counts digits
  // without the prefix: 15 gives six digits after "0x". Padding with spaces does count the prefix,
  // as "%#5o" of 8 shows with two spaces before "010". A precision turns zero fill off, so
  // "%08.3d" of 5 pads with spaces.
  const std::vector<Case> cases = {
      {"%5.2f|%-6d|%03d", {V::Number(3.14159), V::Integer(42), V::Integer(7)}, " 3.14|42    |007"},
      {"%d", {V::Number(3.0)}, "3"},
      {"%i", {V::Integer(-12)}, "-12"},
      {"%x", {V::Integer(-1)}, "ffffffffffffffff"},
      {"%X", {V::Integer(255)}, "FF"},
      {"%u", {V::Integer(-1)}, "18446744073709551615"},
      {"%o", {V::Integer(8)}, "10"},
      {"%#x", {V::Integer(0)}, "0x0"},
      {"%#o", {V::Integer(8)}, "010"},
      {"%#o", {V::Integer(0)}, "0"},
      {"%#.0o", {V::Integer(0)}, "0"},
      {"%#06x", {V::Integer(15)}, "0x00000f"},
      {"%+x", {V::Integer(255)}, "+ff"},
      {"% d", {V::Integer(5)}, " 5"},
      {"%+05d", {V::Integer(5)}, "+0005"},
      {"%05d", {V::Integer(-5)}, "-0005"},
      {"%-05d|", {V::Integer(5)}, "5    |"},
      {"%.3d", {V::Integer(5)}, "005"},
      {"%08.3d", {V::Integer(5)}, "     005"},
      {"%.0d|%3.0d", {V::Integer(0), V::Integer(0)}, "|   "},
      {"%d", {V::Integer(INT64_MIN)}, "-9223372036854775808"},
      {"%d", {V::Number(-9223372036854775808.0)}, "-9223372036854775808"},
      {"%--5d", {V::Integer(1)}, "1    "},
      // Prefixes, zero fill and padding together.
      {"%#.3o|%#5o", {V::Integer(8), V::Integer(8)}, "010|  010"},
      {"%-#8x|%#X", {V::Integer(255), V::Integer(3054)}, "0xff    |0XBEE"},
      {"%+.3d|% 05d|%-+6d|", {V::Integer(-5), V::Integer(5), V::Integer(-42)}, "-005| 0005|-42   |"},
      {"%10.4x|%5.2f", {V::Integer(255), V::Number(3.14159)}, "      00ff| 3.14"},
      // Fixed notation: halfway cases go to the even digit, as in C.
      {"%.2f|%.2f|%.0f|%.0f", {V::Number(0.125), V::Number(0.375), V::Number(2.5), V::Number(3.5)}, "0.12|0.38|2|4"},
      {"%8.3f|%.1f|%f", {V::Number(-0.0), V::Number(1e21), V::Integer(7)}, "  -0.000|1000000000000000000000.0|7.000000"},
      {"%.20f", {V::Number(0.1)}, "0.10000000000000000555"},
      {"%.30f|%.3f", {V::Number(1e-7), V::Number(2.0005)}, "0.000000099999999999999995474811|2.001"},
      {"%.1f", {V::Number(1e300)},
       "100000000000000005250476025520442024870446858110815915491585411551180245798890819578637137508044786404370444383288387817694252323536043057564479218478"
       "6706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.0"},
      {"%c", {V::Integer(65)}, "A"},
      {"%3c|%-3c|", {V::Integer(65), V::Integer(66)}, "  A|B  |"},
      {"%f", {V::Number(kInf)}, "inf"},
      {"%E", {V::Number(-kInf)}, "-INF"},
      {"%+6f", {V::Number(kInf)}, "  +inf"},
      {"%-5g|", {V::Number(kNaN)}, "nan  |"},
      {"%G", {V::Number(-kNaN)}, "-NAN"},
      {"%g", {V::Integer(100000)}, "100000"},
      {"%g", {V::Integer(1000000)}, "1e+06"},
      {"%e", {V::Integer(1)}, "1.000000e+00"},
      {"%#g", {V::Number(1.5)}, "1.50000"},
      {"%.0e", {V::Number(12345.0)}, "1e+04"},
      {"%q", {V::String("a\"b\\c\n\r")}, "\"a\\\"b\\\\c\\\n\\r\""},
      {"%q", {V::String(std::string_view("\0x", 2))}, "\"\\000x\""},
      {"%s %s %s", {V::Nil(), V::Boolean(true), V::Number(1.0)}, "nil true 1.0"},
      {"%s", {}, "nil"},
      {"%.2s", {V::String("h\xc3\xa9llo")}, "h\xc3\xa9"},
      {"%.2s", {V::String("e\xcc\x81xy")}, "e\xcc\x81x"},
      {"%-4s|", {V::String("\xc3\xa9")}, "\xc3\xa9   |"},
      {"%4s", {V::String("\r\n")}, "   \r\n"},
      {"%.0s|", {V::String("abc")}, "|"},
      {"100%%", {}, "100%"},
      {"x", {V::Integer(1), V::Integer(2)}, "x"},
      {"%99d", {V::Integer(1)}, std::string(98, ' ') + "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.args), c.want) << c.format;
}

TEST(FormatTest, Failures) {
  // The "%x" row passes 2^63, which is integral but one past INT64_MAX, while Conversions accepts
  // -2^63 because it fits. Numeric text such as "1" is not converted. In "%0100d" the first 0 is a
  // flag, so the width read is 100 and breaks the limit of 99. A percent sign is a literal just as
  // "%%", so "%5%" is refused.
  const std::vector<Case> cases = {
      {"%d", {V::Number(3.5)}, "format expects integral number"},
      {"%d", {}, "format expects integral number"},
      {"%x", {V::Number(9223372036854775808.0)}, "format expects integral number"},
      {"%d", {V::String("1")}, "format expects integral number"},
      {"%c", {V::Integer(200)}, "format char is not ASCII"},
      {"%c", {V::Integer(-1)}, "format char is not ASCII"},
      {"%f", {V::String("1")}, "format expects number"},
      {"%g", {}, "format expects number"},
      {"%q", {V::Integer(1)}, "quoted format expects text"},
      {"%s", {V::Other()}, "value cannot be formatted as text"},
      {"%5%", {}, "unsupported format directive"},
      {"%a", {V::Number(1)}, "unsupported format directive"},
      {"%F", {V::Number(1)}, "unsupported format directive"},
      {"%", {}, "incomplete format directive"},
      {"%-", {}, "incomplete format directive"},
      {"%5.", {}, "incomplete format directive"},
      {"%100d", {V::Integer(1)}, "format field exceeds 99"},
      {"%.100f", {V::Integer(1)}, "format field exceeds 99"},
      {"%0100d", {V::Integer(1)}, "format field exceeds 99"},
  };
  // The prefix is added here, so each row also asserts that the failure is an invalidArgument.
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.args), "invalidArgument: " + c.want) << c.format;
}

TEST(FormatTest, OutputLimitAndCharges) {
  // The limit is inclusive: "abc12" is exactly five bytes, while 123 in the next check makes six.
  EXPECT_EQ(Format("abc%d", {V::Integer(12)}, 5), "abc12");
  EXPECT_EQ(Format("abc%d", {V::Integer(123)}, 5), "stringLimitExceeded: string byte limit exceeded");
  EXPECT_EQ(Format("abcdef", {}, 5), "stringLimitExceeded: string byte limit exceeded");
  // Every kind of field, exactly at the limit and one byte over it.
  const std::vector<Case> fields = {
      {"ab%5.1f", {V::Number(2.25)}, "ab  2.2"},  {"ab%e", {V::Number(1)}, "ab1.000000e+00"},
      {"ab%-5s", {V::String("x")}, "abx    "},    {"ab%5c", {V::Integer(65)}, "ab    A"},
      {"ab%#5x", {V::Integer(255)}, "ab 0xff"},
  };
  // The limit comes from the expected text: "ab  2.2" has seven bytes, so 7 must pass and 6 must
  // fail. Padding is part of that size.
  for (const auto& c : fields) {
    EXPECT_EQ(Format(c.format, c.args, static_cast<int64_t>(c.want.size())), c.want) << c.format;
    EXPECT_EQ(Format(c.format, c.args, static_cast<int64_t>(c.want.size()) - 1),
              "stringLimitExceeded: string byte limit exceeded")
        << c.format;
  }
  // The closing quote is counted before it is written.
  EXPECT_EQ(Format("%q", {V::String("abc")}, 5), "\"abc\"");
  // With four bytes the opening quote and abc just fit, so the closing quote is what goes over.
  EXPECT_EQ(Format("%q", {V::String("abc")}, 4), "stringLimitExceeded: string byte limit exceeded");

  CountingMeter meter;
  std::vector<V> args = {V::Integer(1)};
  // An empty callback is enough because "%d" needs no text from the binding. The accented letter
  // is one character but two bytes, which shows that literals are charged by byte.
  auto r = StringFormat("\xc3\xa9%%%d", args, nullptr, 1 << 20, &meter);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\xc3\xa9%1");
  // Two literal bytes, one "%%", one directive.
  EXPECT_EQ(meter.charged, 4);
}

// Units counted against a meter's headroom and paid together end every
// format exactly as units paid one at a time: same text or error, same
// units left, same checks, under every budget. The text of a non-string
// charges the meter itself, as a script's __tostring would.
TEST(FormatTest, CountedUnitsEndLikeSingleCharges) {
  // string_bytes is generous unless a row sets it. The last row sets 10, and its eight literals
  // plus five digits need 13.
  struct Run {
    const char* name;
    std::string format;
    std::vector<V> args;
    int64_t string_bytes = 1 << 20;
  };
  const std::vector<Run> runs = {
      {"literals and fields", "item %d: %s = %5.2f|%x|%-4s|%%|%c", {V::Integer(7), V::String("k"), V::Number(2.5),
                                                                   V::Integer(255), V::String("ab"), V::Integer(65)}},
      {"text of a non-string", "a%sb%sc", {V::Other(), V::Other()}},
      {"quoted", "<%q>", {V::String("a\"b\nc")}},
      {"bad directive after literals", "abcdef%d %y", {V::Integer(1)}},
      {"bad argument", "abc %d %d", {V::Integer(1), V::Number(1.5)}},
      {"output limit", "abcdefgh%d", {V::Integer(12345)}, 10},
  };
  for (const Run& r : runs) {
    // Returns the text or the error text, so runs that fail can be compared like runs that
    // succeed. The formatter and the text callback draw on the same meter.
    auto run = [&](WindowMeter& m) {
      auto text_of = [&m](size_t i) -> base::Result<std::string> {
        // This charge lands in the middle of a format. If the formatter still held units it had
        // counted but not paid, the callback would find more left than under single charges, and a
        // tight budget could end elsewhere.
        if (auto st = m.Charge(3); !st) return std::unexpected(st.error());
        return "<" + std::to_string(i) + ">";
      };
      auto out = StringFormat(r.format, r.args, text_of, r.string_bytes, &m);
      return out ? *out : out.error().Text();
    };
    // Measures the full cost of the run under an ample budget; that cost then bounds the budgets
    // to try.
    WindowMeter probe(1 << 20, false);
    const std::string full = run(probe);
    const int64_t total = (1 << 20) - probe.Left();
    ASSERT_GT(total, 0) << r.name;
    // Trying each budget from 1 to one past the full cost puts the point of exhaustion at every
    // unit in turn, including the budget that is spent exactly.
    for (int64_t budget = 1; budget <= total + 1; ++budget) {
      WindowMeter single(budget, false);
      WindowMeter batched(budget, true);
      const std::string want = run(single);
      EXPECT_EQ(run(batched), want) << r.name << " at budget " << budget;
      // Equal text would not reveal a unit dropped or paid twice under an ample budget, so the
      // remaining units are compared as well.
      EXPECT_EQ(batched.Left(), single.Left()) << r.name << " at budget " << budget;
      EXPECT_EQ(batched.checks, single.checks) << r.name << " at budget " << budget;
      // Two meters failing alike would satisfy the checks above; with a unit to spare, the result
      // must also be the one the probe saw.
      if (budget > total) {
        EXPECT_EQ(want, full) << r.name;
      }
    }
  }
}

TEST(FormatTest, TextOfIsAskedOnlyForNonStrings) {
  // Records the requests, since the output alone would not show a needless call for "s" or 3.
  std::vector<size_t> asked;
  std::vector<V> args = {V::String("s"), V::Other(), V::Integer(3)};
  auto r = StringFormat("%s %s %d", args,
                        [&](size_t i) -> base::Result<std::string> {
                          asked.push_back(i);
                          return std::string("<hook>");
                        },
                        1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "s <hook> 3");
  // The braces make a list holding the single index 1, the 0-based place of the table or function
  // argument.
  EXPECT_EQ(asked, std::vector<size_t>{1});
}

}  // namespace
}  // namespace lua::lib
