/*
 * Exercises the binary encoding in both directions: values are written and read back, compared
 * with fixed wire bytes, and damaged inputs are fed to the Reader to see it fail. A round trip
 * alone would miss a mistake made alike in Writer and Reader, so the byte-for-byte cases stand
 * beside it. The last test covers the conversion between DateTime ticks and Unix time.
 */
#include "internal/opcua/binary.h"

#include <gtest/gtest.h>

#include <cmath>

namespace opcua {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// bytes has to stay alive while r is in use, because Reader keeps only a view. Ok() is tested as
// well as Remaining(), which is also 0 after a failure and so proves nothing by itself.
Variant RoundTrip(const Variant& v) {
  Writer w;
  w.Variant(v);
  std::string bytes = w.Take();
  Reader r(bytes);
  Variant back = r.Variant();
  EXPECT_TRUE(r.Ok()) << r.ErrorText();
  EXPECT_EQ(r.Remaining(), 0u);
  return back;
}

TEST(BinaryTest, VariantsOfEveryBuiltInTypeSurviveARoundTrip) {
  Guid g{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
  auto inner = std::make_shared<Variant>(Variant(int32_t{7}));
  DataValue dv;
  dv.value = Variant(2.5);
  dv.status = StatusCode{0x80340000};
  dv.server_timestamp = DateTime{132000000000000000};
  auto diag = std::make_shared<DiagnosticInfo>();
  diag->additional_info = "why";
  diag->inner = std::make_shared<DiagnosticInfo>();
  diag->inner->symbolic_id = 3;
  // The three plain numeric node ids are picked to hit the three numeric forms: 85 in namespace 0
  // fits two bytes, 4000 in namespace 3 fits four, and 70000 in namespace 300 needs the full form.
  std::vector<Variant> cases = {
      Variant(),
      Variant(true),
      Variant(int8_t{-5}),
      Variant(uint8_t{200}),
      Variant(int16_t{-30000}),
      Variant(uint16_t{60000}),
      Variant(int32_t{-2000000000}),
      Variant(uint32_t{4000000000u}),
      Variant(int64_t{-9000000000000000000}),
      Variant(uint64_t{18000000000000000000u}),
      Variant(1.5f),
      Variant(-1e300),
      Variant(std::string("grüße")),
      Variant(std::string()),
      Variant(DateTime{132000000000000000}),
      Variant(g),
      Variant(ByteString{std::string("\x00\x01\xff", 3)}),
      Variant(XmlElement{"<a/>"}),
      Variant(NodeId::Numeric(0, 85)),
      Variant(NodeId::Numeric(3, 4000)),
      Variant(NodeId::Numeric(300, 70000)),
      Variant(NodeId::String(2, "Temp")),
      Variant(ExpandedNodeId{NodeId::Numeric(1, 2), "urn:x", 4}),
      Variant(StatusCode{0x80AE0000}),
      Variant(QualifiedName{2, "Name"}),
      Variant(LocalizedText{"en", "hello"}),
      Variant(LocalizedText{std::nullopt, "no locale"}),
      Variant(ExtensionObject{NodeId::Numeric(0, 298), ExtensionObject::kBinary, "body"}),
      Variant(std::make_shared<DataValue>(dv)),
      Variant(inner),
      Variant(diag),
      Variant::Array(VariantType::kInt32, {int32_t{1}, int32_t{2}, int32_t{3}}),
      Variant::Array(VariantType::kString, {std::string("a"), std::string("")}),
      Variant::Array(VariantType::kDouble, {}),
  };
  Variant matrix = Variant::Array(VariantType::kByte, {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}});
  // Four elements laid out as 2 by 2; this is the one case here that sets the dimensions bit.
  matrix.dimensions = {2, 2};
  cases.push_back(matrix);
  for (const Variant& v : cases) {
    SCOPED_TRACE(static_cast<int>(v.type));
    EXPECT_TRUE(RoundTrip(v) == v);
  }
}

TEST(BinaryTest, EncodingsMatchTheWireBytes) {
  struct Case {
    Variant v;
    std::string hex;
  };
  // In 110102e803, 11 is the node id type, 01 the four-byte form, 02 the namespace and e803 the id
  // 1000 with its low byte first.
  std::vector<Case> cases = {
      {Variant(true), "0101"},
      {Variant(int32_t{-2}), "06feffffff"},
      {Variant(std::string("ab")), "0c020000006162"},
      {Variant(NodeId::Numeric(0, 85)), "110055"},                       // two-byte form
      {Variant(NodeId::Numeric(2, 1000)), "110102e803"},                 // four-byte form
      {Variant(NodeId::Numeric(0, 100000)), "11020000a0860100"},       // full numeric
      {Variant(NodeId::String(1, "x")), "1103010001000000" "78"},
      {Variant::Array(VariantType::kUInt16, {uint16_t{1}, uint16_t{2}}), "8502000000" "0100" "0200"},
  };
  for (auto& c : cases) {
    std::string want;
    for (char ch : c.hex)
      if (ch != ' ') want += ch;
    Writer w;
    w.Variant(c.v);
    EXPECT_EQ(Hex(w.Bytes()), want);
  }
}

TEST(BinaryTest, DataValueMaskSelectsFields) {
  DataValue d;
  d.value = Variant(uint32_t{9});
  d.source_timestamp = DateTime{1};
  d.source_picoseconds = 5;
  Writer w;
  w.DataValue(d);
  // Absent fields must leave no bit behind: value, source timestamp and source picoseconds give
  // 0x15.
  EXPECT_EQ(static_cast<uint8_t>(w.Bytes()[0]), 0x01 | 0x04 | 0x10);
  Reader r(w.Bytes());
  EXPECT_EQ(r.DataValue(), d);
  EXPECT_TRUE(r.Ok());
}

TEST(BinaryTest, MalformedInputFailsWithoutOverrunning) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string deep;
  // Twice kMaxDepth, so the depth check has to trip at level 101, well before the data ends.
  for (int i = 0; i < 200; i++) deep += '\x18';  // a variant holding a variant ...
  // Lengths are passed explicitly because several literals contain zero bytes, which would end a
  // plain C string. The text ab is a separate literal, since the hex escape before it would
  // otherwise swallow both letters as digits.
  std::vector<Case> cases = {
      {"truncated int32", std::string("\x06\x01\x02", 3)},
      {"string longer than data", std::string("\x0c\x10\x00\x00\x00" "ab", 7)},
      {"negative string length", std::string("\x0c\xfe\xff\xff\xff", 5)},
      {"huge array length", std::string("\x86\xff\xff\xff\x7f", 5)},
      {"unknown variant type", std::string("\x3f", 1)},
      {"unknown node id form", std::string("\x11\x09", 2)},
      {"unknown extension object encoding", std::string("\x16\x00\x00\x07", 4)},
      {"nesting too deep", deep},
      {"empty", std::string()},
  };
  for (auto& c : cases) {
    Reader r(c.bytes);
    (void)r.Variant();
    EXPECT_FALSE(r.Ok()) << c.name;
    EXPECT_FALSE(r.Check("variant").has_value()) << c.name;
  }
}

TEST(BinaryTest, DateTimeConvertsToUnixTime) {
  // The input is a multiple of 100 ns, the size of one tick, so nothing is lost on the way there
  // and back.
  DateTime t = DateTime::FromUnixNanos(1'700'000'000'123'456'700);
  EXPECT_EQ(t.UnixNanos(), 1'700'000'000'123'456'700);
  EXPECT_EQ(DateTime::FromUnixNanos(0).ticks, 116444736000000000);
}

}  // namespace
}  // namespace opcua
