/*
 * Checks the text-or-hex choice for octet strings and how each kind of value converts, with most
 * weight on the edges.
 */
#include "internal/connectors/snmp/values.h"

#include <gtest/gtest.h>

namespace snmp {
namespace {

TEST(OctetText, TextStaysTextAndBinaryBecomesHex) {
  EXPECT_EQ(OctetText(std::string("\x00\x01", 2)), "0x0001");
  EXPECT_EQ(OctetText("grüße"), "grüße");
  EXPECT_EQ(OctetText("a\tb\r\n"), "a\tb\r\n");
  // One escape byte sends the whole string to hex, including its printable "[0m".
  EXPECT_EQ(OctetText("\x1b[0m"), "0x1b5b306d");
  EXPECT_EQ(OctetText("del\x7f"), "del\x7f");
  EXPECT_EQ(OctetText("\xff\xfe"), "0xfffe");  // not UTF-8
  EXPECT_EQ(OctetText(""), "");
}

TEST(SNMPValues, KindsAndTheUnsignedPastInt64) {
  EXPECT_EQ(EventValue(Value(int64_t{-7})), lua::HostValue(int64_t{-7}));
  EXPECT_EQ(EventValue(Value(Unsigned{4294967295u})), lua::HostValue(int64_t{4294967295}));
  EXPECT_EQ(EventValue(Value(std::string("10.1.2.3"))), lua::HostValue("10.1.2.3"));
  // The explicit length keeps the zero byte, which a plain literal would lose.
  EXPECT_EQ(EventValue(Value(OctetString{std::string("\x00", 1)})), lua::HostValue("0x00"));
  EXPECT_TRUE(EventValue(Value(std::monostate{})).IsNull());
  EXPECT_EQ(EventValue(Value(1.5)), lua::HostValue(1.5));

  // 2^63 is the first value too large: events get it as a float, scripts an error. One less,
  // below, still fits.
  const Value big = Unsigned{uint64_t{1} << 63};
  EXPECT_EQ(EventValue(big), lua::HostValue(9223372036854775808.0));
  auto s = ScriptValue(big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "integer overflow");
  EXPECT_EQ(*ScriptValue(Value(Unsigned{(uint64_t{1} << 63) - 1})), lua::HostValue(INT64_MAX));
}

}  // namespace
}  // namespace snmp
