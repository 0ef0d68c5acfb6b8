/*
 * Checks ToNumber through one table of texts, bases and expected results. Read turns each outcome
 * into a string, so integers, floats, nullopt and errors can be compared in the same column. The
 * base check is then called on its own.
 */
#include "lua/lib/basic.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

// The int and float prefixes make the kind part of the comparison: "5." must give float 5, which
// int 5 would not match. The outer test is for an error, the inner one for text that is no number,
// shown as nil.
std::string Read(std::string_view text, std::optional<int64_t> base = std::nullopt) {
  auto r = ToNumber(text, base);
  if (!r) return testing::Describe(r.error());
  if (!*r) return "nil";
  return (*r)->is_integer ? fmt::format("int {}", (*r)->integer) : fmt::format("float {}", (*r)->number);
}

TEST(ToNumberTest, Texts) {
  struct Case {
    std::string text;
    std::optional<int64_t> base;
    std::string want;
  };
  // The rows near 2^63 sit on both sides of the range: 9223372036854775808 is nil without a minus
  // and the smallest integer with one. 0x10 is nil in base 16 because the prefix is skipped just
  // when no base is given, and x counts as digit 33.
  const std::vector<Case> cases = {
      {"42", std::nullopt, "int 42"},
      {" \t\v\f42\r\n", std::nullopt, "int 42"},
      {"-42", std::nullopt, "int -42"},
      {"+42", std::nullopt, "int 42"},
      {"0x1F", std::nullopt, "int 31"},
      {"-0X10", std::nullopt, "int -16"},
      {"1.5", std::nullopt, "float 1.5"},
      {"-1e3", std::nullopt, "float -1000"},
      {".5", std::nullopt, "float 0.5"},
      {"5.", std::nullopt, "float 5"},
      {"1e400", std::nullopt, "float inf"},
      {"-1e400", std::nullopt, "float -inf"},
      {"9223372036854775807", std::nullopt, "int 9223372036854775807"},
      {"-9223372036854775808", std::nullopt, "int -9223372036854775808"},
      {"9223372036854775808", std::nullopt, "nil"},
      {"-9223372036854775809", std::nullopt, "nil"},
      {"0x8000000000000000", std::nullopt, "nil"},
      {"-0x8000000000000000", std::nullopt, "int -9223372036854775808"},
      {"", std::nullopt, "nil"},
      {"-", std::nullopt, "nil"},
      {"--5", std::nullopt, "nil"},
      {"-+5", std::nullopt, "int -5"},
      {"1 2", std::nullopt, "nil"},
      {"1e", std::nullopt, "nil"},
      {"e5", std::nullopt, "nil"},
      {"inf", std::nullopt, "nil"},
      {"nan", std::nullopt, "nil"},
      {"0x", std::nullopt, "nil"},
      {"0x1.8", std::nullopt, "nil"},
      {"\xc2\xa0" "1", std::nullopt, "nil"},  // no-break space is not trimmed
      {"ff", 16, "int 255"},
      {"-FF", 16, "int -255"},
      {"z", 36, "int 35"},
      {"102", 2, "nil"},
      {"0x10", 16, "nil"},
      {"1.5", 10, "nil"},
      {"1", 1, "invalidArgument: base must be 2-36"},
      {"1", 37, "invalidArgument: base must be 2-36"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.text, c.base), c.want) << c.text;
  EXPECT_FALSE(ToNumberBase(0));
  EXPECT_TRUE(ToNumberBase(std::nullopt));
}

}  // namespace
}  // namespace lua::lib
