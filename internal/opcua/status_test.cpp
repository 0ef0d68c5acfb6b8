/*
 * Checks that status codes turn into names or hex text, that a code can be read back from an error
 * after wrapping, and on which side of good and bad a few values fall.
 */
#include "internal/opcua/status.h"

#include <gtest/gtest.h>

namespace opcua {
namespace {

TEST(StatusTest, NamesKnownCodesAndShowsOthersInHex) {
  EXPECT_EQ(StatusName(0), "Good");
  EXPECT_EQ(StatusName(0x80340000), "BadNodeIdUnknown");
  EXPECT_EQ(StatusName(0x80740000), "BadTypeMismatch");
  EXPECT_EQ(StatusName(0x80AE0000), "BadConnectionClosed");
  EXPECT_EQ(StatusName(0x80E60000), "BadSecurityModeInsufficient");
  EXPECT_EQ(StatusName(0x00000400), "Good");  // info bits keep the name
  EXPECT_EQ(StatusName(0x81230000), "0x81230000");
}

TEST(StatusTest, StatusErrorsCarryTheirCodeThroughWrapping) {
  base::Error e = base::Error::Wrap("write", StatusError("open channel", 0x80130000));
  EXPECT_EQ(e.Text(), "write: open channel: BadSecurityChecksFailed (0x80130000)");
  EXPECT_EQ(StatusOf(e), 0x80130000u);
  // An error that carries no status code yields 0, the same number as Good.
  EXPECT_EQ(StatusOf(base::Error("plain")), 0u);
  EXPECT_TRUE(IsGood(0x00960000));
  EXPECT_FALSE(IsGood(0x40000000));
  EXPECT_TRUE(IsBad(0x80000000));
}

}  // namespace
}  // namespace opcua
