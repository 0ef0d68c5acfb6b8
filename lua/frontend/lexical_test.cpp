/*
 * Checks the scanner and the identifier rules by running short sources and comparing the outcome
 * with text. ScanText runs Scan and gives back either the error text or the token list flattened
 * by Render, so tables of source and expected string cover success and failure alike. What the
 * flat text hides, such as source positions, exact floating-point values and the token count, is
 * tested on the token list itself. The tests share no state, so their order does not matter.
 */
#include "lua/frontend/lexical.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace lua {
namespace {

// One line per token list: names by text, integers as i:N, floats as f:N,
// strings quoted, symbols as themselves, and the final eof.
std::string Render(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    if (t.kind == "name") {
      out += t.text;
    } else if (t.kind == "literal") {
      // fmt prints the double 5.0 as plain 5, so the i: and f: prefixes are what tells "5" from
      // "5." in the expected text.
      if (const auto* i = std::get_if<int64_t>(&t.value.v)) out += fmt::format("i:{}", *i);
      if (const auto* d = std::get_if<double>(&t.value.v)) out += fmt::format("f:{}", *d);
      if (const auto* s = std::get_if<std::string>(&t.value.v)) out += base::Quote(*s);
    } else {
      out += t.kind;
    }
  }
  return out;
}

std::string ScanText(std::string_view source) {
  auto tokens = Scan(source);
  // Failure comes back in the same string as success, with the position in front of the message,
  // so one expected string pins both.
  if (!tokens) return tokens.error().Text();
  return Render(*tokens);
}

TEST(ScanTest, Tokens) {
  struct Case {
    std::string source, want;
  };
  // Several cases sit on the border between two tokens. In 3..4 the first dot must not become a
  // decimal point, 0x1p4 stops after the hex digits and leaves p4 as a name, and 007 is decimal 7.
  // A decimal escape takes at most three digits, so \1234 is character 123, an opening brace,
  // followed by 4. A long string drops a line break directly after its opening bracket but keeps
  // later ones byte for byte.
  const Case cases[] = {
      {"", "eof"},
      {"end eof goto", "end eof goto eof"},
      {"3..4", "i:3 .. i:4 eof"},
      {"3...4", "i:3 ... i:4 eof"},
      {"a::b", "a :: b eof"},
      {"0x10 0XfF", "i:16 i:255 eof"},
      {"0x7FFFFFFFFFFFFFFF", "i:9223372036854775807 eof"},
      {"0x1p4", "i:1 p4 eof"},
      {"9223372036854775807 007", "i:9223372036854775807 i:7 eof"},
      {"5. .5 1e2 1E-2 2.5e+1", "f:5 f:0.5 f:100 f:0.01 f:25 eof"},
      {"-1", "- i:1 eof"},
      {"a//b ~= c <= d >= e -> f ? g | h", "a // b ~= c <= d >= e -> f ? g | h eof"},
      {"= ( ) , ; - + * / % ^ # < > . { } [ ] :", "= ( ) , ; - + * / % ^ # < > . { } [ ] : eof"},
      {"[==[a]]b]==]", "\"a]]b\" eof"},
      {"[[\r\nx]]", "\"x\" eof"},
      {"[[\nline\r\nkept]]", "\"line\\r\\nkept\" eof"},
      {"[=x", "[ = x eof"},
      {"[", "[ eof"},
      {"--[== line comment\nx", "x eof"},
      {"--[[ long\ncomment ]] y", "y eof"},
      {"-- to the end", "eof"},
      {"'\\0'", "\"\\x00\" eof"},
      {"'\\65\\066\\1234'", "\"AB{4\" eof"},
      {"'a\\\nb' \"\\\\\\\"\\'\"", "\"a\\nb\" \"\\\\\\\"'\" eof"},
      {"'\\a\\b\\f\\n\\r\\t\\v'", "\"\\a\\b\\f\\n\\r\\t\\v\" eof"},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\" eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanText(c.source), c.want) << base::Quote(c.source);
}

TEST(ScanTest, Floats) {
  auto tokens = Scan("1e400 0.1 1e-400");
  ASSERT_TRUE(tokens);
  // A float literal out of range is no error, unlike an integer literal: 1e400 becomes infinity
  // and 1e-400 becomes zero.
  EXPECT_TRUE(std::isinf(std::get<double>((*tokens)[0].value.v)));
  EXPECT_EQ(std::get<double>((*tokens)[1].value.v), 0.1);
  EXPECT_EQ(std::get<double>((*tokens)[2].value.v), 0.0);
}

TEST(ScanTest, Errors) {
  struct Case {
    std::string source, want;
  };
  // The place reported depends on the failure. An unfinished string or a bad escape points at the
  // opening quote, column 5 in these cases, while a raw line break points at the break itself,
  // column 7. Length and UTF-8 are judged for the source as a whole, so a bad byte at the very end
  // still reports 1:1.
  const Case cases[] = {
      {std::string(65537, ' '), "compile at 1:1: source must be valid UTF-8 and at most 65536 bytes"},
      {"x = 1 \xff", "compile at 1:1: source must be valid UTF-8 and at most 65536 bytes"},
      {"x = 'abc", "compile at 1:5: unterminated string"},
      {"x = 'abc\\", "compile at 1:5: unterminated string"},
      {"x = 'a\nb'", "compile at 1:7: newline in quoted string"},
      {"x = 'a\rb'", "compile at 1:7: newline in quoted string"},
      {"x = '\\300'", "compile at 1:5: numeric escape must be ASCII"},
      {"x = '\\x41'", "compile at 1:5: unsupported string escape"},
      {"x = '\\z'", "compile at 1:5: unsupported string escape"},
      {"x = '\\\xc3\xa9'", "compile at 1:5: unsupported string escape"},
      {"x = [==[ abc ]=]", "compile at 1:5: unterminated long string or comment"},
      {"x\n--[[ open", "compile at 2:3: unterminated long string or comment"},
      {"0x", "compile at 1:1: invalid hexadecimal integer"},
      {"y 0x8000000000000000", "compile at 1:3: invalid hexadecimal integer"},
      {"9223372036854775808", "compile at 1:1: integer literal overflow"},
      {"5e", "compile at 1:1: malformed numeric exponent"},
      {"5e+", "compile at 1:1: malformed numeric exponent"},
      {"5.x", "compile at 1:1: malformed number followed by identifier"},
      {"1e5a", "compile at 1:1: malformed number followed by identifier"},
      {"12_", "compile at 1:1: malformed number followed by identifier"},
      {"a ~ b", "compile at 1:3: unsupported token"},
      {"!", "compile at 1:1: unsupported token"},
      {"a & b", "compile at 1:3: unsupported token"},
      {"\\", "compile at 1:1: unsupported token"},
      {"\x01", "compile at 1:1: unsupported token"},
      {"\xc3\xa9", "compile at 1:1: unsupported token"},
      {"'\xc3\xa9' \xc3\xa9", "compile at 1:5: unsupported token"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanText(c.source), c.want) << base::Quote(c.source);
}

TEST(ScanTest, Positions) {
  struct Case {
    std::string source;
    Position want;  // of the last token before eof
  };
  // A position is byte offset, line, column. \r\n is one line break but \n\r and \r\r are two
  // each, so b has offset 3 in the first three cases while its line is 2, 3 and 3.
  const Case cases[] = {
      {"a\r\nb", {3, 2, 1}},
      {"a\n\rb", {3, 3, 1}},
      {"a\r\rb", {3, 3, 1}},
      {"'\xc3\xa9' b", {5, 1, 5}},   // é: two bytes, one column
      {"\tb", {1, 1, 2}},             // a tab is one column
      {"[[\n\n]] b", {7, 3, 4}},      // lines counted inside long strings
      {"'a\\\nb' c", {7, 2, 4}},      // and across escaped line breaks
  };
  for (const auto& c : cases) {
    auto tokens = Scan(c.source);
    ASSERT_TRUE(tokens) << base::Quote(c.source);
    // The unsigned subtraction below would wrap around if the list held nothing but eof.
    ASSERT_GE(tokens->size(), 2u);
    EXPECT_EQ((*tokens)[tokens->size() - 2].pos, c.want) << base::Quote(c.source);
  }
  auto eof = Scan("ab\n");
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->back().pos, (Position{3, 2, 1}));
}

TEST(ScanTest, SourceAndTokenLimits) {
  EXPECT_TRUE(Scan(std::string(kMaxSourceBytes, ' ')));
  std::string full;
  for (size_t i = 0; i < kMaxTokens; ++i) full += ";";
  auto tokens = Scan(full);
  ASSERT_TRUE(tokens);
  // The eof token does not count towards the limit, hence 16385 tokens from 16384 semicolons.
  EXPECT_EQ(tokens->size(), kMaxTokens + 1);
  // Once the list is full, leftover input fails even if it would yield no token, such as a blank
  // or an empty comment.
  EXPECT_EQ(ScanText(full + " "), "compile at 1:16385: token limit exceeded");
  EXPECT_EQ(ScanText(full + "--"), "compile at 1:16385: token limit exceeded");
}

TEST(NameRulesTest, PlainAndQualified) {
  // Near misses of reserved words must pass: Do differs by case, endx and functions are longer, an
  // and o are shorter.
  for (const char* yes : {"_", "a1", "type", "export", "eof", "goto_", "Z9_z", "functions", "an", "o", "Do", "endx"}) {
    EXPECT_TRUE(PlainName(yes)) << yes;
  }
  for (const char* no : {"", "1a", "\xc3\xa9", "goto", "nil", "a-b", "and", "while", "a b", "function", "elseif", "or"}) {
    EXPECT_FALSE(PlainName(no)) << no;
  }
  // One "a" plus 63 times ".a" is the longest path allowed; one more part makes it fail.
  std::string path64 = "a", path65;
  for (int i = 1; i < 64; ++i) path64 += ".a";
  path65 = path64 + ".a";
  for (const std::string& yes : {std::string("a"), std::string("a.b.c"), path64}) {
    EXPECT_TRUE(QualifiedName(yes)) << yes;
  }
  for (const std::string& no : {std::string(""), std::string("a..b"), std::string(".a"),
                                std::string("a."), std::string("a.end"), path65}) {
    EXPECT_FALSE(QualifiedName(no)) << no;
  }
}

}  // namespace
}  // namespace lua
