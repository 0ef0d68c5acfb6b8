#include "internal/transport/wire_message.h"

#include <gtest/gtest.h>

#include "tarnwick/edge/v1/envelope.pb.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace transport {
namespace {

namespace v1 = tarnwick::trellan::v1;
namespace edgev1 = tarnwick::edge::v1;

// Layers put in front of the bytes give exactly what the enclosing
// messages' own serialisation gives, whatever the sizes of ids and lengths.
TEST(WireMessage, EnclosingLayersMatchTheMessagesSerialisation) {
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{300}, uint64_t{1} << 40, ~uint64_t{0}}) {
    for (size_t body : {size_t{0}, size_t{5}, size_t{127}, size_t{128}, size_t{70000}}) {
      SCOPED_TRACE(testing::Message() << "id " << id << ", body " << body);
      v1::ControllerBoundResponse resp;
      resp.mutable_local_sql()->add_columns(std::string(body, 'c'));
      edgev1::EdgeEnvelope env;
      env.mutable_result()->set_id(id);
      env.mutable_result()->set_body(resp.SerializeAsString());

      WireMessage wire;
      wire.Append(resp.local_sql());
      wire.Enclose(2);  // ControllerBoundResponse.local_sql
      EXPECT_EQ(wire.bytes(), resp.SerializeAsString());
      wire.Enclose(2);  // Result.body
      if (id != 0) wire.PrependVarint(1, id);
      wire.Enclose(3);
      EXPECT_EQ(wire.bytes(), env.SerializeAsString());
    }
  }
}

TEST(WireMessage, LayersBeyondTheHeadroomStillFit) {
  WireMessage wire;
  wire.out().append("payload");
  std::string want = "payload";
  for (int i = 0; i < 40; ++i) {
    wire.PrependVarint(1, ~uint64_t{0});
    want.insert(0, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  }
  EXPECT_EQ(wire.bytes(), want);
  EXPECT_EQ(wire.size(), want.size());
}

// Growing past the size where the buffer becomes a mapping of its own, and
// moving bytes up inside it, keeps every byte.
TEST(WireBuffer, KeepsItsBytesWhileGrowingAndMoving) {
  WireBuffer buf;
  std::string want;
  for (size_t i = 0; want.size() < 3 * WireBuffer::kMapAt; ++i) {
    const std::string piece = std::to_string(i) + ",";
    buf.append(piece);
    want += piece;
  }
  buf.insert_gap(3, 5);
  want.insert(3, 5, '\0');
  buf.push_back('!');
  want.push_back('!');
  WireBuffer moved = std::move(buf);
  EXPECT_EQ(buf.size(), 0u);
  ASSERT_EQ(moved.size(), want.size());
  EXPECT_TRUE(std::string_view(moved.data(), moved.size()) == want);
}

}  // namespace
}  // namespace transport
