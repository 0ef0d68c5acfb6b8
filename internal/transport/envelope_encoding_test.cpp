// The hand-written envelope encodings against the generated code's.
#include "internal/transport/envelope_encoding.h"

#include <gtest/gtest.h>

#include "internal/transport/errors.h"
#include "tarnwick/edge/v1/envelope.pb.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace transport {
namespace {

namespace edgev1 = tarnwick::edge::v1;
namespace v1 = tarnwick::trellan::v1;

constexpr size_t kLimit = 16 * 1024 * 1024;

v1::CloudBoundCall ProxyCall(size_t body_bytes) {
  v1::CloudBoundCall call;
  call.mutable_proxy()->set_body(std::string(body_bytes, 'b'));
  return call;
}

TEST(EnvelopeEncoding, CallAndCastMatchTheGeneratedEncoding) {
  // Sizes and ids around the one-, two- and three-byte varint boundaries.
  struct Case {
    uint64_t id;
    size_t body;
  };
  for (const Case c : {Case{1, 0}, Case{127, 100}, Case{128, 120}, Case{16383, 130}, Case{16384, 16500},
                       Case{~uint64_t{0}, 70000}}) {
    const v1::CloudBoundCall call = ProxyCall(c.body);
    edgev1::EdgeEnvelope env;
    env.mutable_call()->set_id(c.id);
    env.mutable_call()->set_body(call.SerializeAsString());
    auto got = EncodeCallEnvelope(c.id, call, kLimit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, env.SerializeAsString()) << "id " << c.id << " body " << c.body;

    v1::CloudBoundCast cast;
    cast.mutable_edge_app_graphql()->set_operation(std::string(c.body, 'q'));
    edgev1::EdgeEnvelope cast_env;
    cast_env.mutable_cast()->set_body(cast.SerializeAsString());
    auto cast_got = EncodeCastEnvelope(cast, kLimit);
    ASSERT_TRUE(cast_got) << cast_got.error().Text();
    EXPECT_EQ(*cast_got, cast_env.SerializeAsString()) << "body " << c.body;
  }
}

TEST(EnvelopeEncoding, EmptyPayloadLeavesTheBodyOut) {
  // A message with nothing set encodes to nothing; so does its body field.
  v1::CloudBoundCast empty;
  edgev1::EdgeEnvelope env;
  env.mutable_cast();
  auto got = EncodeCastEnvelope(empty, kLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, env.SerializeAsString());
}

TEST(EnvelopeEncoding, OverTheLimitIsASizeErrorWithBothSizes) {
  const v1::CloudBoundCall call = ProxyCall(1000);
  auto fits = EncodeCallEnvelope(5, call, kLimit);
  ASSERT_TRUE(fits);
  const size_t size = fits->size();
  EXPECT_TRUE(EncodeCallEnvelope(5, call, size));  // exactly the limit is written

  auto over = EncodeCallEnvelope(5, call, size - 1);
  ASSERT_FALSE(over);
  const auto* detail = over.error().As<EnvelopeSizeError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->ActualBytes, size);
  EXPECT_EQ(detail->LimitBytes, size - 1);
}

}  // namespace
}  // namespace transport
