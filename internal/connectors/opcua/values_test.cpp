/*
 * Checks the conversions between script values and variants in both directions, along with the
 * time text and the throttle for repeated failure messages. The script-to-variant tests are tables
 * of inputs with the expected variant or message. The throttle test passes in its own clock times,
 * so it needs no waiting.
 */
#include "internal/connectors/opcua/values.h"

#include <gtest/gtest.h>

#include "internal/connectors/opcua/endpoint.h"

namespace opcuaconn {
namespace {

using lua::HostMap;
using lua::HostValue;
using opcua::Variant;

// Builds the explicit table form without checking the type name, so the refusal tests can use it
// with a wrong one.
HostValue Typed(const char* type, HostValue v) { return HostValue(HostMap{{"type", HostValue(type)}, {"value", v}}); }

TEST(LuaToVariant, PlainAndExplicitForms) {
  struct Case {
    HostValue in;
    Variant want;
  };
  // 2^53 + 1 is the smallest positive integer a double cannot hold. Given as an integer it must
  // survive Int64 unchanged; given as a double it has already become 2^53.
  const int64_t big = (int64_t{1} << 53) + 1;
  // Floats lose their fraction toward zero, so -2.5 becomes -2, and integers too big for a narrow
  // type wrap: 300 - 256 = 44 for Byte, 200 - 256 = -56 for SByte.
  std::vector<Case> cases = {
      {HostValue(int64_t{42}), Variant(42.0)},
      {HostValue(1.5), Variant(1.5)},
      {HostValue(true), Variant(true)},
      {HostValue("s"), Variant(std::string("s"))},
      {Typed("Int32", HostValue(int64_t{42})), Variant(int32_t{42})},
      {Typed("Int32", HostValue(3.9)), Variant(int32_t{3})},
      {Typed("Int16", HostValue(-2.5)), Variant(int16_t{-2})},
      {Typed("Byte", HostValue(int64_t{-1})), Variant(uint8_t{255})},
      {Typed("Byte", HostValue(int64_t{300})), Variant(uint8_t{44})},
      {Typed("SByte", HostValue(int64_t{200})), Variant(int8_t{-56})},
      {Typed("UInt16", HostValue(int64_t{-1})), Variant(uint16_t{65535})},
      {Typed("UInt32", HostValue(int64_t{-1})), Variant(uint32_t{4294967295u})},
      {Typed("Int64", HostValue(big)), Variant(big)},
      {Typed("Int64", HostValue(static_cast<double>(big))), Variant(int64_t{1} << 53)},
      {Typed("UInt64", HostValue(int64_t{-1})), Variant(uint64_t{18446744073709551615u})},
      {Typed("Float", HostValue(0.1)), Variant(0.1f)},
      {Typed("Double", HostValue(int64_t{2})), Variant(2.0)},
      {Typed("Boolean", HostValue(false)), Variant(false)},
      {Typed("String", HostValue("x")), Variant(std::string("x"))},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto v = LuaToVariant(cases[i].in);
    // Ends the test on a failure, since *v below may be read only on success.
    ASSERT_TRUE(v) << i << ": " << v.error().Text();
    EXPECT_TRUE(*v == cases[i].want) << i;
  }
}

TEST(LuaToVariant, RefusalsWithTheirMessages) {
  struct Case {
    HostValue in;
    std::string want;
  };
  // An empty table and one without a type get the same message, and "int32" shows that type names
  // match in exact case only.
  std::vector<Case> cases = {
      {HostValue(), "opcua write does not accept nil values"},
      {Typed("int32", HostValue(int64_t{1})), "unknown opcua type: \"int32\""},
      {HostValue(HostMap{{"value", HostValue(int64_t{1})}}), "opcua write table form requires {type=, value=}"},
      {HostValue(HostMap{}), "opcua write table form requires {type=, value=}"},
      {HostValue(HostMap{{"type", HostValue(int64_t{5})}, {"value", HostValue(int64_t{1})}}),
       "opcua write 'type' must be a string"},
      {Typed("String", HostValue(int64_t{5})), "opcua type String requires a Lua string"},
      {Typed("Double", HostValue("5")), "opcua type Double requires a Lua number"},
      {Typed("Boolean", HostValue(int64_t{1})), "opcua type Boolean requires a Lua bool"},
      {HostValue(lua::HostList{HostValue(int64_t{1}), HostValue(int64_t{2})}), "unsupported value type: list"},
  };
  for (const auto& c : cases) {
    auto v = LuaToVariant(c.in);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().Text(), c.want);
  }
}

TEST(VariantValues, EventFormTimesAndMethodOutputs) {
  EXPECT_EQ(OPCUATimeText(std::nullopt), "0001-01-01T00:00:00Z");
  // This is 1704164645 whole seconds and half a second; the fraction is written without its
  // trailing zeros.
  EXPECT_EQ(OPCUATimeText(opcua::DateTime::FromUnixNanos(1704164645'500000000)), "2024-01-02T03:04:05.5Z");
  EXPECT_EQ(VariantToEventValue(Variant(uint32_t{7})).AsInteger(), 7);
  EXPECT_EQ(VariantToEventValue(Variant(opcua::ByteString{"\x01\x02\x03"})).AsString(), "AQID");
  // Zero Unix nanoseconds is a real time and not an absent one, because OPC UA counts its ticks
  // from 1601.
  EXPECT_EQ(VariantToEventValue(Variant(opcua::DateTime::FromUnixNanos(0))).AsString(), "1970-01-01T00:00:00Z");
  auto arr = Variant::Array(opcua::VariantType::kInt32, {opcua::Scalar(int32_t{1}), opcua::Scalar(int32_t{2})});
  EXPECT_EQ(VariantToEventValue(arr).AsList().size(), 2u);
  ASSERT_TRUE(NormalizeVariant(arr));
  EXPECT_TRUE(NormalizeVariant(Variant(std::string("t"))));
  EXPECT_FALSE(NormalizeVariant(Variant(opcua::DateTime::Now())));
  // The limit lies between these two values: 2^63 is one more than a signed 64-bit integer can
  // hold, and 2^63 - 1 is the largest that fits.
  EXPECT_FALSE(NormalizeVariant(Variant(uint64_t{1} << 63)));
  EXPECT_TRUE(NormalizeVariant(Variant((uint64_t{1} << 63) - 1)));
}

TEST(CloudFailureThrottle, FirstChangedAndThenEveryTenMinutes) {
  CloudFailureThrottle t;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.ShouldSend("connect: refused", t0));
  EXPECT_FALSE(t.ShouldSend("connect: refused", t0 + std::chrono::seconds(5)));
  EXPECT_TRUE(t.ShouldSend("connect: timeout", t0 + std::chrono::seconds(10)));
  // The text last went out at 10 s, so 9 min is only 8 min 50 s later and stays quiet, while 11
  // min is 10 min 50 s later and is sent.
  EXPECT_FALSE(t.ShouldSend("connect: timeout", t0 + std::chrono::minutes(9)));
  EXPECT_TRUE(t.ShouldSend("connect: timeout", t0 + std::chrono::minutes(11)));
  t.Connected();
  // The same text only one minute after the last send: it goes out because Connected() makes the
  // next failure count as the first.
  EXPECT_TRUE(t.ShouldSend("connect: timeout", t0 + std::chrono::minutes(12)));
}

}  // namespace
}  // namespace opcuaconn
