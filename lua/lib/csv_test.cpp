/*
 * Checks the CSV reader and writer by comparing strings: parsed rows are flattened to bracketed
 * text and errors to "kind: message", so one comparison covers success and failure alike. The
 * cases go from the delimiter check to parsing and formatting, each with its metering, and end by
 * feeding formatter output back into the parser under several delimiters. Lengths in the size and
 * budget cases depend on exact byte, scalar or cluster counts, so changing a sample string means
 * recounting its expected number.
 */
#include "lua/lib/csv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;
using V = CsvValue;

// Rows as [a|b][c]; fields are separated by "|".
std::string Rows(std::string_view text, char32_t delimiter = U',') {
  auto r = CsvParseRows(text, delimiter);
  if (!r) return Describe(r.error());
  // No rows at all gives "", while one row with a single empty field gives "[]", so the two
  // outcomes stay distinct.
  std::string out;
  for (const auto& row : *r) {
    out += "[";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
    out += "]";
  }
  return out;
}

TEST(CsvTest, Delimiter) {
  // An absent delimiter falls back to the comma. value_or(0) turns an unexpected error into 0,
  // which matches none of the wanted delimiters.
  EXPECT_EQ(CsvDelimiter(std::nullopt).value_or(0), U',');
  EXPECT_EQ(CsvDelimiter(";").value_or(0), U';');
  EXPECT_EQ(CsvDelimiter("\t").value_or(0), U'\t');
  EXPECT_EQ(CsvDelimiter("\xc3\xa9").value_or(0), U'\u00e9');
  // The last entry is "e" plus a combining accent: one visible character but two scalars, so it is
  // refused, while the two-byte é above is one scalar and passes.
  for (std::string bad : {"", ";;", "e\xcc\x81"}) {
    auto r = CsvDelimiter(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(Describe(r.error()), "invalidArgument: CSV delimiter must be one Unicode scalar");
  }
}

TEST(CsvTest, Parse) {
  struct Case {
    std::string text;
    char32_t delimiter;
    std::string want;
  };
  // CR LF, a lone CR and a lone LF each end one row, so "\n\r" ends two and leaves an empty row
  // between. A final break opens no further row, but a trailing delimiter does leave an empty
  // field. A quotation mark opens a quoted field only at the field's start; text after the closing
  // mark is appended, and a field never closed runs to the end of the input.
  const std::vector<Case> cases = {
      {"", U',', ""},
      {"\n", U',', "[]"},
      {"a,b\n", U',', "[a|b]"},
      {"a\n\n", U',', "[a][]"},
      {"a\r\nb", U',', "[a][b]"},
      {"a,b\r\nc", U',', "[a|b][c]"},
      {"a\rb\nc", U',', "[a][b][c]"},
      {"a\n\rb", U',', "[a][][b]"},
      {"a,", U',', "[a|]"},
      {",,,", U',', "[|||]"},
      {"\"a\"\"b\"", U',', "[a\"b]"},
      {"\"a,b\r\nc\"", U',', "[a,b\r\nc]"},
      {"x\"y", U',', "[x\"y]"},
      {"\"ab\"cd,e", U',', "[abcd|e]"},
      {"\"\"", U',', "[]"},
      {"\"\",", U',', "[|]"},
      {"\"never closed,\nstill", U',', "[never closed,\nstill]"},
      {"a,b,c\nd", U',', "[a|b|c][d]"},
      {"a;b,c", U';', "[a|b,c]"},
      {"a\xc3\xa9" "b\xc3\xa9", U'\u00e9', "[a|b|]"},
      {"a\tb", U'\t', "[a|b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows(c.text, c.delimiter), c.want) << c.text;
}

TEST(CsvTest, ParseChargesOnePerCharacterStep) {
  CountingMeter meter;
  // a , " " " " b \r\n : the doubled quote and CR LF are one step each.
  ASSERT_TRUE(CsvParseRows("a,\"\"\"b\"\r\n\xc3\xa9", U',', &meter));
  // The eight steps are a, the comma, the opening quote, the doubled quote, b, the closing quote,
  // CR LF, and é, whose two bytes count once.
  EXPECT_EQ(meter.charged, 8);

  // Six characters cannot be read on a budget of 3, and the parser then returns the meter's error
  // rather than the rows so far.
  CountingMeter tight(3);
  auto r = CsvParseRows("abcdef", U',', &tight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "instruction budget spent");
}

std::string Format(const std::vector<std::vector<V>>& rows, char32_t delimiter = U',',
                   int64_t string_bytes = 1 << 20) {
  auto r = CsvFormat(rows, delimiter, string_bytes);
  return r ? *r : Describe(r.error());
}

TEST(CsvTest, Format) {
  EXPECT_EQ(Format({{V::Integer(1), V::Number("2.5"), V::Number("3.0"), V::Boolean(true), V::String("x")}}),
            "1,2.5,3.0,true,x");
  EXPECT_EQ(Format({{V::String("a")}, {V::String("b")}}), "a\nb");
  // The delimiter, a quotation mark, LF and a lone CR each force quotes around the field.
  EXPECT_EQ(Format({{V::String("a\"b"), V::String("c,d"), V::String("e\nf"), V::String("g\rh")}}),
            "\"a\"\"b\",\"c,d\",\"e\nf\",\"g\rh\"");
  // A quotation mark followed by a combining mark is one cluster, still doubled.
  EXPECT_EQ(Format({{V::String("\"\xcc\x81x")}}), "\"\"\"\xcc\x81x\"");
  // Nil and the empty string both write nothing, so they look the same in the output; blanks alone
  // do not call for quotes.
  EXPECT_EQ(Format({{V::String("  "), V::Nil(), V::String("")}}), "  ,,");
  // Quoting follows the delimiter in use: under ";" the field "c,d" stays bare.
  EXPECT_EQ(Format({{V::String("a;b"), V::String("c,d")}}, U';'), "\"a;b\";c,d");
  EXPECT_EQ(Format({{V::String("a"), V::String("b")}}, U'\u00e9'), "a\xc3\xa9" "b");
  EXPECT_EQ(Format({}), "");
  EXPECT_EQ(Format({{V::String("a"), V::Other()}}), "typeMismatch: CSV fields must be scalar values");
  // "abc\nd" is exactly 5 bytes, so the limit is inclusive and the row break counts towards it.
  EXPECT_EQ(Format({{V::String("abc")}, {V::String("d")}}, U',', 5), "abc\nd");
  EXPECT_EQ(Format({{V::String("abc")}, {V::String("de")}}, U',', 5), "stringLimitExceeded: CSV output is too large");
  // The field has 3 bytes, but its two quotation marks bring the output to 5, over the limit of 4.
  EXPECT_EQ(Format({{V::String("a,b")}}, U',', 4), "stringLimitExceeded: CSV output is too large");
}

TEST(CsvTest, FormatChargesPerFieldAndQuotedCluster) {
  CountingMeter meter;
  const std::vector<std::vector<V>> rows = {{V::String("plain"), V::String("a,e\xcc\x81")}};
  ASSERT_TRUE(CsvFormat(rows, U',', 1 << 20, &meter));
  // Two fields cost 2. The quoted one adds 3 clusters: a, the comma, and e with its accent. The
  // plain field adds nothing more.
  EXPECT_EQ(meter.charged, 2 + 3);
}

TEST(CsvTest, FormatThenParseGivesTheStringsBack) {
  const std::vector<std::vector<std::string>> rows = {
      {"id", "name", "note"}, {"1", "Ann \"A\"", "x,y"}, {"2", "", "line\nbreak"}, {"3", "\xc3\xa9", " lead"}};
  // Which fields need quotes changes with the delimiter: "x,y" needs them for the comma, and the
  // field é needs them when é separates fields.
  for (char32_t delimiter : {U',', U';', U'\t', U'\u00e9'}) {
    std::vector<std::vector<V>> values;
    for (const auto& row : rows) {
      auto& out = values.emplace_back();
      for (const auto& f : row) out.push_back(V::String(f));
    }
    auto text = CsvFormat(values, delimiter, 1 << 20);
    ASSERT_TRUE(text);
    auto back = CsvParseRows(*text, delimiter);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rows) << *text;
  }
}

}  // namespace
}  // namespace lua::lib
