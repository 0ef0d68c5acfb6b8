// Register and bit decoding: the types, word and byte orders and scale.
#include <gtest/gtest.h>

#include "internal/connectors/modbus/decode.h"

namespace modbus {
namespace {

using connectors::ModbusReadSpec;

// Fills the spec by position, so the order here must follow the fields of ModbusReadSpec. Address
// 0 and quantity 2 are fixed because the decoders never look at them.
ModbusReadSpec Read(std::string fn, std::string type, std::string byteOrder = "", std::string wordOrder = "",
                    double scale = 0) {
  return ModbusReadSpec{"v", fn, 0, 2, type, byteOrder, wordOrder, scale};
}

// The float cases all encode 12.5, which is 0x41480000 in IEEE 754 single precision; swapped words
// or swapped bytes must lead back to the same number. The int32 case joins 0xFFFF and 0xFFFE to
// 0xFFFFFFFE, which is -2 when read as signed.
TEST(DecodeTest, RegistersByTypeOrderAndScale) {
  struct Case {
    std::vector<uint16_t> regs;
    ModbusReadSpec read;
    double want;
  };
  const Case cases[] = {
      {{0x4148, 0x0000}, Read("holding", "float32"), 12.5},
      {{0x0000, 0x4148}, Read("holding", "float32", "", "low"), 12.5},
      {{0x4841, 0x0000}, Read("holding", "float32", "LITTLE"), 12.5},
      {{0x0000, 0x0064}, Read("holding", "uint32"), 100},
      {{0x0064, 0x0000}, Read("input", "uint32", "", "Low"), 100},
      {{0xFFFF, 0xFFFE}, Read("holding", "int32"), -2},
      {{0xFFFF}, Read("holding", "int16", "", "", 0.1), -0.1},
      {{0xFFFF}, Read("holding", "uint16", "", "", 0.1), 6553.5},
      {{0xFFFF, 1}, Read("holding", ""), 65535},  // default uint16, first register only
      {{0x8000, 0x0000}, Read("holding", "uint32", "", "", -1), -2147483648.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read.Type + " " + c.read.ByteOrder + " " + c.read.WordOrder);
    auto v = DecodeRegisters(c.regs, c.read);
    ASSERT_TRUE(v) << v.error().Text();
    // Integer types must come out as floats too, because the scale is applied in double
    // arithmetic.
    ASSERT_TRUE(v->IsFloat());
    // A tolerance is needed since 0.1 has no exact binary form, so 65535 * 0.1 need not equal
    // 6553.5 to the last bit.
    EXPECT_NEAR(v->AsFloat(), c.want, 1e-9);
  }
  auto raw = DecodeRegisters({7, 0xFFFF}, Read("holding", "raw", "", "", 3));
  ASSERT_TRUE(raw && raw->IsList());
  EXPECT_EQ(raw->AsList()[0].AsInteger(), 7);
  EXPECT_EQ(raw->AsList()[1].AsInteger(), 65535);  // unscaled
}

TEST(DecodeTest, ShortAnswersAndTypesDecodingCannotHandle) {
  EXPECT_EQ(DecodeRegisters({}, Read("holding", "uint16")).error().Text(), "expected 1 register, got 0");
  EXPECT_EQ(DecodeRegisters({1}, Read("holding", "uint32")).error().Text(), "expected 2 registers, got 1");
  // An empty type on "coils" resolves to "bool", for which the register decoder has no branch.
  EXPECT_EQ(DecodeRegisters({1}, Read("coils", "")).error().Text(), "unhandled type \"bool\"");
  EXPECT_EQ(DecodeBits({}, Read("coils", "")).error().Text(), "expected 1 bit, got 0");
}

TEST(DecodeTest, BitsAreTheFirstOrAllForRaw) {
  auto first = DecodeBits({true, false}, Read("discrete", "bool"));
  ASSERT_TRUE(first && first->IsBoolean());
  EXPECT_TRUE(first->AsBoolean());
  // The second bit is true, so a false result shows that only the first bit was taken.
  auto any = DecodeBits({false, true}, Read("coils", "uint32", "", "", 5));  // the type is not looked at
  EXPECT_FALSE(any->AsBoolean());
  auto all = DecodeBits({true, false, true}, Read("coils", "raw"));
  ASSERT_TRUE(all && all->IsList());
  ASSERT_EQ(all->AsList().size(), 3u);
  EXPECT_FALSE(all->AsList()[1].AsBoolean());
}

}  // namespace
}  // namespace modbus
