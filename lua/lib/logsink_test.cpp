/*
 * Checks line joining and the byte budget at their exact limits, one byte to either side, and that
 * a refused addition leaves the earlier state intact.
 */
#include "lua/lib/logsink.h"

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::Describe;

TEST(LogSinkTest, LinesJoinWithTabsUnderTheStringLimit) {
  LogLine line(1 << 20);
  for (std::string_view t : {"1", "nil", "true", "1.0"}) ASSERT_TRUE(line.Add(t));
  EXPECT_EQ(line.text(), "1\tnil\ttrue\t1.0");
  EXPECT_EQ(LogLine(8).text(), "");

  LogLine fits(8);
  ASSERT_TRUE(fits.Add("1234"));
  ASSERT_TRUE(fits.Add("567"));
  EXPECT_EQ(fits.text(), "1234\t567");
  // The TAB counts: 4 + 1 + 4 is 9 bytes, one past the limit, where "567" above made exactly 8.
  LogLine over(8);
  ASSERT_TRUE(over.Add("1234"));
  auto st = over.Add("5678");
  ASSERT_FALSE(st);
  EXPECT_EQ(Describe(st.error()), "stringLimitExceeded: log line is too large");
  // Neither the refused text nor its TAB was appended.
  EXPECT_EQ(over.text(), "1234");
}

TEST(LogSinkTest, BufferBudget) {
  EXPECT_EQ(LogBudget(0, 0).value_or(0), 65'536);
  EXPECT_EQ(LogBudget(1, 10).value_or(0), 10);
  EXPECT_EQ(LogBudget(1, -1).error().Text(), "negative log byte limit");
  EXPECT_EQ(LogBudget(2, 10).error().Text(), "LogSink accepts at most one options value");

  LogBuffer buffer;
  ASSERT_TRUE(buffer.Append("12345", 10));
  ASSERT_TRUE(buffer.Append("", 10));  // an empty line costs nothing
  // 5 bytes are held, so 6 more would make 11 against a budget of 10.
  auto st = buffer.Append("123456", 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(Describe(st.error()), "logLimitExceeded: buffered log byte budget exhausted");
  EXPECT_EQ(buffer.lines, (std::vector<std::string>{"12345", ""}));
  EXPECT_EQ(buffer.bytes, 5);
  ASSERT_TRUE(buffer.Append("12345", 10));  // exactly the rest of the budget
  EXPECT_EQ(buffer.bytes, 10);
}

}  // namespace
}  // namespace lua::lib
