/*
 * Checks the service codecs in both directions through two helpers, one that encodes a struct to
 * debug text and one that decodes a host value. The tests cover absent optional keys, missing
 * required keys, wrong value types and the exact error paths.
 */
#include "lua/embed/service_codecs.h"

#include <gtest/gtest.h>

namespace lua {
namespace {

// An encoding error comes back as text with an "error: " prefix, so a test can compare either
// outcome with one string.
template <class T>
std::string Write(const Codec<T>& c, T value) {
  EXPECT_TRUE(c.Valid());
  Traversal t(base::Context::Background());
  auto h = c.Encode(t, std::move(value));
  return h ? DebugText(*h) : "error: " + h.error().Text();
}

template <class T>
base::Result<T> Read(const Codec<T>& c, const HostValue& v) {
  Traversal t(base::Context::Background());
  return c.Decode(t, v);
}

TEST(ServiceCodecs, HttpRecords) {
  // The unknown key x does not make the read fail.
  auto opts = Read(HttpOptionsCodec(), HostValue(HostMap{{"method", "post"}, {"timeout", int64_t{2}}, {"x", true}}));
  ASSERT_TRUE(opts.has_value()) << opts.error().Text();
  EXPECT_EQ(opts->Method, "post");
  EXPECT_EQ(opts->Timeout, 2.0);  // an integer is taken as a float
  EXPECT_FALSE(opts->Body.has_value());
  EXPECT_FALSE(opts->Headers.has_value());
  auto bad = Read(HttpOptionsCodec(), HostValue(HostMap{{"headers", HostMap{{"a", int64_t{1}}}}}));
  ASSERT_FALSE(bad.has_value());
  // The error path names the field first and then the map key inside it.
  EXPECT_EQ(bad.error().Text(), ".headers: [\"a\"]: expected string, received int64");

  // Every key of the response is written, an empty header map as an empty table.
  EXPECT_EQ(Write(HttpResponseCodec(), HttpResponse{404, "", {}}), R"({"body":"","headers":{},"statusCode":404})");
  auto missing = Read(HttpResponseCodec(), HostValue(HostMap{}));
  ASSERT_FALSE(missing.has_value());
  // With both required scalars missing, the error names body, although the codec declares
  // statusCode first.
  EXPECT_EQ(missing.error().Text(), ".body: expected string, received <nil>");
}

TEST(ServiceCodecs, MiddlewareEnvelope) {
  MiddlewareEnvelope pass;
  pass.Action = "pass";
  EXPECT_EQ(Write(MiddlewareEnvelopeCodec(), pass), R"({"action":"pass"})");
  MiddlewareEnvelope reject = pass;
  reject.Action = "reject";
  reject.Status = 403;
  reject.ContextHeaders = std::map<std::string, std::string>{{"X-A", "1"}};
  // Keys come out in byte order, not in the order of the codec's fields.
  EXPECT_EQ(Write(MiddlewareEnvelopeCodec(), reject), R"({"action":"reject","context_headers":{"X-A":"1"},"status":403})");
  EXPECT_FALSE(Read(MiddlewareEnvelopeCodec(), HostValue(HostMap{{"status", int64_t{1}}})).has_value());
}

}  // namespace
}  // namespace lua
