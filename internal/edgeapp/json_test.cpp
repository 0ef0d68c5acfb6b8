/*
 * Pins the exact output text and error wording of the JSON reader and writer and of the protobuf
 * Struct conversion, which part ways on a stray byte: JSON decoding replaces it, the protobuf side
 * refuses the string.
 */
#include "internal/edgeapp/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/edgeapp/structpb.h"

namespace edgeapp {
namespace {

TEST(EdgeAppJSON, DecodeIsTolerant) {
  // The byte 0xFF is joined on as an ordinary literal, because a raw string would keep the
  // backslash and letters as text.
  auto v = DecodeJSON(std::string(R"({"a":1,"a":2,"n":5,"s":"x)") + "\xff" + R"(y","l":[true,null]})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const auto& m = v->AsMap();
  EXPECT_EQ(m.at("a").AsFloat(), 2.0);  // the last repeated member wins
  EXPECT_TRUE(m.at("n").IsFloat());     // integral numbers are floats too
  EXPECT_EQ(m.at("s").AsString(), "x\xEF\xBF\xBDy");
  EXPECT_TRUE(m.at("l").AsList()[1].IsNull());
  EXPECT_FALSE(DecodeJSON("{").has_value());
}

TEST(EdgeAppJSON, EncodeSortsEscapesAndRefusesNonFinite) {
  lua::HostMap m;
  m["b"] = lua::HostValue(std::string("<a&b>"));
  m["a"] = lua::HostValue(1.5);
  // 1e21 and 1e-7 are written with exponents, the positive one with its plus sign, while 100.0
  // loses its fraction and looks like an integer.
  m["c"] = lua::HostValue(lua::HostList{lua::HostValue(1e21), lua::HostValue(1e-7), lua::HostValue(100.0),
                                        lua::HostValue(int64_t{-3})});
  auto text = EncodeJSON(lua::HostValue(m));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"a":1.5,"b":"\u003ca\u0026b\u003e","c":[1e+21,1e-7,100,-3]})");
  EXPECT_EQ(EncodeJSON(lua::HostValue(std::nan(""))).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(EncodeJSON(lua::HostValue(-std::numeric_limits<double>::infinity())).error().Text(), "json: unsupported value: -Inf");
}

TEST(EdgeAppStruct, RoundTripAndRefusals) {
  lua::HostMap m;
  m["i"] = lua::HostValue(int64_t{42});
  m["nested"] = lua::HostValue(lua::HostMap{{"x", lua::HostValue()}});
  auto s = ToProtoStruct(m);
  ASSERT_TRUE(s.has_value());
  lua::HostMap back = FromProtoStruct(*s);
  // A protobuf Struct holds numbers as doubles, so the integer 42 comes back as a float.
  EXPECT_EQ(back.at("i").AsFloat(), 42.0);
  EXPECT_TRUE(back.at("nested").AsMap().at("x").IsNull());

  auto bad = ToProtoValue(lua::HostValue(std::string("\xff")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid UTF-8 in string: \"\\xff\"");
}

}  // namespace
}  // namespace edgeapp
