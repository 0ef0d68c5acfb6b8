#include "lua/lib/json.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;

// Renders the events: scalars as i:1 f:1.5 s:"x" null true; containers as
// [a,b] and {key=a,key=b}.
class RenderSink : public JsonSink {
 public:
  base::Status Null() override { return Put("null"); }
  base::Status Boolean(bool b) override { return Put(b ? "true" : "false"); }
  base::Status Integer(int64_t i) override { return Put("i:" + std::to_string(i)); }
  base::Status Number(double d) override { return Put("f:" + InterchangeNumberText(d)); }
  base::Status String(std::string_view s) override { return Put("s:\"" + std::string(s) + "\""); }
  base::Status BeginArray() override { return Open('['); }
  base::Status BeginObject() override { return Open('{'); }
  base::Status Key(std::string_view name) override {
    out += (open_.back().entries++ > 0 ? "," : "") + std::string(name) + "=";
    after_key_ = true;
    return {};
  }
  base::Status End() override {
    out += open_.back().bracket == '[' ? "]" : "}";
    open_.pop_back();
    return {};
  }
  std::string out;

 private:
  struct Open_ {
    char bracket;
    int entries;
  };
  base::Status Open(char bracket) {
    Put(std::string(1, bracket));
    open_.push_back({bracket, 0});
    return {};
  }
  base::Status Put(const std::string& piece) {
    if (!open_.empty() && !after_key_ && open_.back().entries++ > 0) out += ",";
    after_key_ = false;
    out += piece;
    return {};
  }
  std::vector<Open_> open_;
  bool after_key_ = false;
};

std::string Decode(std::string_view text) {
  RenderSink sink;
  auto st = JsonDecode(text, sink);
  return st ? sink.out : Describe(st.error());
}

TEST(JsonTest, NumberText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},       {-0.0, "-0.0"},        {100.0, "100.0"},    {3.0, "3.0"},
      {1.5, "1.5"},       {0.1, "0.1"},          {1e-4, "0.0001"},    {1e16, "1e+16"},
      {1.5e-5, "1.5e-05"}, {1e-300, "1e-300"},   {1e20, "1e+20"},     {123456789012345.6, "123456789012345.6"},
      {std::nan(""), "nan"}, {INFINITY, "inf"},  {-INFINITY, "-inf"}, {9223372036854775808.0, "9.223372036854776e+18"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(InterchangeNumberText(x), want) << want;
}

TEST(JsonTest, DecodeValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "i:1"},
      {"-0", "i:0"},
      {"007", "i:7"},
      {"1.0", "f:1.0"},
      {"1e2", "f:100.0"},
      {"1.", "f:1.0"},
      {"-.5", "f:-0.5"},
      {"1.e5", "f:100000.0"},
      {"9223372036854775807", "i:9223372036854775807"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      {"9223372036854775808", "f:9.223372036854776e+18"},
      {"1e-400", "f:0.0"},
      {"-1e-400", "f:-0.0"},
      {" true ", "true"},
      {"[1,null,3]", "[i:1,null,i:3]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"{\"a\":1,\"b\":[true,{}],\"a\":null}", "{a=i:1,b=[true,{}],a=null}"},
      {"\"\\ud83d\\ude00\"", "s:\"\xf0\x9f\x98\x80\""},
      {"\"a\\/b\\n\\u0041\\u00e9\"", "s:\"a/b\nA\xc3\xa9\""},
      {"\"\x7f\xc2\x80\"", "s:\"\x7f\xc2\x80\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Decode(text), want) << text;
}

TEST(JsonTest, DecodeErrorsNameTheByte) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 1},         {"  ", 3},         {"[1,]", 4},        {"1 2", 3},          {"\"abc", 5},
      {"1e400", 6},    {"-", 2},          {"1e", 3},          {"-e5", 4},          {"truex", 5},
      {"[1 2]", 4},    {"[1}", 3},        {"{\"a\" 1}", 6},   {"{a:1}", 2},        {"{\"a\":1,}", 8},
      {"\"\\ud83d\"", 8}, {"\"\\ude00\"", 4}, {"\"\\ud83dx\"", 8}, {"\"\\ud83d\\u0041\"", 10},
      {"\"\\x\"", 3},  {"\"\\u12g4\"", 4},  {"\"a\x01\"", 3},   {"\"\\", 3},         {"nul", 1},
      {"\xef\xbb\xbf" "1", 1},
  };
  for (const auto& [text, byte] : cases) {
    EXPECT_EQ(Decode(text), "invalidArgument: invalid JSON at byte " + std::to_string(byte)) << text;
  }
}

TEST(JsonTest, NestingDepth) {
  EXPECT_EQ(Decode(std::string(200, '[') + std::string(200, ']')).size(), 400u);
  EXPECT_EQ(Decode(std::string(200, '[') + "1" + std::string(200, ']')), "invalidArgument: invalid JSON at byte 201");
  EXPECT_EQ(Decode(std::string(201, '[') + std::string(201, ']')), "invalidArgument: invalid JSON at byte 201");
}

TEST(JsonTest, DecodeCharges) {
  CountingMeter meter;
  RenderSink sink;
  // Values: the array, 1 and "ab"; characters: a, b and the closing quote.
  ASSERT_TRUE(JsonDecode("[1,\"ab\"]", sink, &meter));
  EXPECT_EQ(meter.charged, 3 + 3);
}

// A unit per value and per string character (an escape is one, the closing
// quote too), paid before the step that needs it: any budget below the
// units spent up to the outcome stops the read on the budget instead.
TEST(JsonTest, DecodeStopsOnTheBudgetWhereItWouldCharacterByCharacter) {
  struct Case {
    std::string text;
    int64_t units;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"[\"ab\\ncd\", \"\xc3\xa9\"]", 3 + 6 + 2, "[s:\"ab\ncd\",s:\"\xc3\xa9\"]"},
      {"{\"k\":\"v\"}", 2 + 2 + 2, "{k=s:\"v\"}"},
      {"[\"" + std::string(300, 'x') + "\"]", 2 + 301, "[s:\"" + std::string(300, 'x') + "\"]"},
      {"[\"abc\",\"d\x01\"]", 3 + 4 + 2, "invalidArgument: invalid JSON at byte 10"},
      {"\"abc", 1 + 3, "invalidArgument: invalid JSON at byte 5"},
      {"\"a\\q\"", 1 + 2, "invalidArgument: invalid JSON at byte 4"},
      {"\"a\\", 1 + 2, "invalidArgument: invalid JSON at byte 4"},
      {"[\"a\" 1]", 2 + 2, "invalidArgument: invalid JSON at byte 6"},
  };
  for (const Case& c : cases) {
    CountingMeter unlimited;
    RenderSink sink;
    auto st = JsonDecode(c.text, sink, &unlimited);
    EXPECT_EQ(st ? sink.out : Describe(st.error()), c.outcome) << c.text;
    EXPECT_EQ(unlimited.charged, c.units) << c.text;
    for (int64_t budget = 0; budget < c.units; ++budget) {
      CountingMeter meter(budget);
      RenderSink partial;
      auto r = JsonDecode(c.text, partial, &meter);
      ASSERT_FALSE(r) << c.text << " with " << budget;
      EXPECT_EQ(Describe(r.error()), "instruction budget spent") << c.text << " with " << budget;
    }
    CountingMeter enough(c.units);
    RenderSink whole;
    auto r = JsonDecode(c.text, whole, &enough);
    EXPECT_EQ(r ? whole.out : Describe(r.error()), c.outcome) << c.text;
  }
}

// Writes a fixed shape through the writer as a binding would.
std::string Layout(int64_t indent) {
  JsonWriter w(indent, 1 << 20);
  // {"a": 1, "b": [true], "c": {}}
  (void)w.Open(true);
  (void)w.Entry(0, 0, "a");
  (void)w.Integer(1);
  (void)w.Entry(1, 0, "b");
  (void)w.Open(false);
  (void)w.Entry(0, 1, std::nullopt);
  (void)w.Boolean(true);
  (void)w.Close(false, false, 1);
  (void)w.Entry(2, 0, "c");
  (void)w.Open(true);
  (void)w.Close(true, true, 1);
  (void)w.Close(true, false, 0);
  return w.Take();
}

TEST(JsonTest, WriterLayout) {
  EXPECT_EQ(Layout(0), "{\"a\":1,\"b\":[true],\"c\":{}}");
  EXPECT_EQ(Layout(2), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(Layout(12), Layout(10));
  EXPECT_EQ(Layout(-1), Layout(0));
}

// Storage kept from an earlier writer brings its room, not its text: the
// limit counts only what this writer writes.
TEST(JsonTest, WriterReusesStorage) {
  std::string left_over(1000, 'x');
  JsonWriter w(0, 5, nullptr, std::move(left_over));
  ASSERT_TRUE(w.String("abc"));
  EXPECT_FALSE(w.Null());
  EXPECT_EQ(w.Take(), "\"abc\"");
}

TEST(JsonTest, WriterScalars) {
  JsonWriter w(0, 1 << 20);
  ASSERT_TRUE(w.String("a\x01/\xe2\x80\xa8\"\\\b\f\n\r\t\x1f"));
  EXPECT_EQ(w.text(), "\"a\\u0001/\xe2\x80\xa8\\\"\\\\\\b\\f\\n\\r\\t\\u001f\"");
  JsonWriter n(0, 1 << 20);
  ASSERT_TRUE(n.Number(3.0));
  ASSERT_TRUE(n.Integer(INT64_MIN));
  EXPECT_EQ(n.text(), "3.0-9223372036854775808");
  auto bad = n.Number(std::nan(""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Describe(bad.error()), "invalidArgument: JSON cannot encode non-finite numbers");
  EXPECT_FALSE(JsonFloatKey(INFINITY));
  EXPECT_EQ(JsonFloatKey(2.5).value_or("?"), "2.5");

  // A string of the limit less the two quotes fits; one byte more does not.
  JsonWriter fits(0, 10);
  EXPECT_TRUE(fits.String("abcdefgh"));
  JsonWriter over(0, 10);
  auto r = over.String("abcdefghi");
  ASSERT_FALSE(r);
  EXPECT_EQ(Describe(r.error()), "stringLimitExceeded: JSON result is too large");
}

// The plain model of a quoted string written within a limit after `start`
// bytes: each character is charged, then its piece is appended if it fits;
// `tail` more bytes follow the closing quote, charged nothing.
struct Written {
  std::string outcome;  // "ok", "limit" or "budget"
  int64_t charged = 0;  // units spent, unless the budget ran out
  bool operator==(const Written&) const = default;
};

Written QuoteByCharacters(std::string_view s, int64_t start, int64_t tail, int64_t limit, int64_t budget) {
  int64_t size = start + 1;
  if (size > limit) return {"limit", 0};
  int64_t charged = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    auto piece = static_cast<int64_t>(len);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      piece = 2;
    } else if (c < 0x20) {
      piece = 6;
    }
    if (++charged > budget) return {"budget", 0};
    if (size + piece > limit) return {"limit", charged};
    size += piece;
    i += len;
  }
  if (size + 1 + tail > limit) return {"limit", charged};
  return {"ok", charged};
}

// The same through the writer: as a string value, or as the name of a
// member (its colon and a one-byte value are the tail).
Written QuoteWithWriter(std::string_view s, int64_t start, bool member, int64_t limit, int64_t budget) {
  CountingMeter meter(budget);
  JsonWriter w(0, limit, &meter);
  for (int64_t i = 0; i < start; ++i) (void)w.Integer(0);
  auto st = member ? w.Member(0, 0, s) : w.String(s);
  if (st && member) st = w.Integer(0);
  if (st) return {"ok", meter.charged};
  const std::string why = Describe(st.error());
  if (why == "instruction budget spent") return {"budget", 0};
  EXPECT_EQ(why, "stringLimitExceeded: JSON result is too large");
  return {"limit", meter.charged};
}

// Writing a string or a member name in runs or at once pays and stops
// exactly where the plain model does, for every limit and some budgets.
TEST(JsonTest, WriterStopsWhereItWouldCharacterByCharacter) {
  const std::vector<std::string> texts = {"", "abcdefgh", "a\"b\\c\nd\x01e", "caf\xc3\xa9 \xf0\x9f\x98\x80!",
                                          std::string(40, 'x') + "\t" + std::string(5, 'y')};
  for (const std::string& text : texts) {
    for (int64_t limit = 0; limit <= static_cast<int64_t>(text.size()) * 6 + 8; ++limit) {
      for (const int64_t budget : {0, 3, 9, 1000}) {
        for (const bool member : {false, true}) {
          EXPECT_EQ(QuoteWithWriter(text, 2, member, limit, budget),
                    QuoteByCharacters(text, 2, member ? 2 : 0, limit, budget))
              << text << " limit " << limit << " budget " << budget << (member ? " member" : "");
        }
      }
    }
  }
}

TEST(JsonTest, SortedKeyOrder) {
  const std::vector<std::string_view> keys = {"b", "10", "9", "1", "a", "1", "e\xcc\x81", "f"};
  CountingMeter meter;
  auto order = JsonSortedKeyOrder(keys, &meter);
  ASSERT_TRUE(order);
  std::string got;
  for (size_t i : *order) got += std::string(keys[i]) + " ";
  // Stable for the two "1" keys (3 before 5); the decomposed accent sorts as
  // its composed form, after "f".
  EXPECT_EQ(got, "1 1 10 9 a b f e\xcc\x81 ");
  EXPECT_EQ((*order)[0], 3u);
  EXPECT_EQ((*order)[1], 5u);
  EXPECT_EQ(meter.charged, (1 + 2 + 1 + 1 + 1 + 1 + 3 + 1 + 8) + 8 * 4);
  EXPECT_EQ(meter.reserved, 8 * 64 + (1 + 2 + 1 + 1 + 1 + 1 + 3 + 1) * 8);
}

}  // namespace
}  // namespace lua::lib
