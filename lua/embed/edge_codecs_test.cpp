/*
 * Checks the edge codecs in both directions: structs are encoded and compared as text, and host
 * tables are decoded and compared member by member or by error text. The decoding cases share one
 * Traversal, so nesting left open by a failed read would show in the depth check at the end.
 */
#include "lua/embed/edge_codecs.h"

#include <gtest/gtest.h>

namespace lua {
namespace {

template <class T>
std::string Write(const Codec<T>& c, T value) {
  // Renders success and failure as one string, so a single comparison also shows the error text
  // when encoding fails.
  EXPECT_TRUE(c.Valid());
  Traversal t(base::Context::Background());
  auto h = c.Encode(t, std::move(value));
  return h ? DebugText(*h) : "error: " + h.error().Text();
}

TEST(EdgeCodecs, OutputsCarryOnlyPresentFields) {
  ExecResult quiet;
  quiet.ok = true;
  quiet.jobId = "job-7";
  EXPECT_EQ(Write(ExecResultCodec(), quiet),
            R"({"durationMs":0,"exitCode":0,"ok":true,"stderr":"","stdout":""})");
  ExecResult loud = quiet;
  loud.error = "boom";
  loud.timedOut = true;
  loud.stdoutTruncated = true;
  loud.outputs = {{"k", "v"}};
  EXPECT_EQ(Write(ExecResultCodec(), loud),
            R"({"durationMs":0,"error":"boom","exitCode":0,"ok":true,"outputs":{"k":"v"},"stderr":"","stdout":"",)"
            R"("stdoutTruncated":true,"timedOut":true})");

  // With ok false, the three keys tied to success vanish, although executionMs holds a valid 0.
  SqlResult failed;
  failed.err = "no table";
  EXPECT_EQ(Write(SqlResultCodec(), failed), R"({"err":"no table","ok":false})");
  SqlResult empty;
  empty.ok = true;
  EXPECT_EQ(Write(SqlResultCodec(), empty), R"({"columns":[],"executionMs":0,"ok":true,"rows":[]})");
  SqlResult rows = empty;
  rows.rows = {{{"id", HostValue(int64_t{1})}}};
  EXPECT_EQ(Write(SqlResultCodec(), rows), R"({"columns":[],"executionMs":0,"ok":true,"rows":[{"id":1}]})");
}

TEST(EdgeCodecs, OptionsReadWithDefaultsAndPaths) {
  Traversal t(base::Context::Background());
  // The key x matches no field and is ignored; the absent members come back empty, false or unset.
  auto sql = SqlOptionsCodec().Decode(t, HostValue(HostMap{{"adapter", HostValue("sqlite")}, {"x", HostValue(1.0)}}));
  ASSERT_TRUE(sql) << sql.error().Text();
  EXPECT_EQ(sql->adapter, "sqlite");
  EXPECT_EQ(sql->query, "");
  EXPECT_FALSE(sql->create);
  EXPECT_FALSE(sql->bindings);
  auto none = SqlOptionsCodec().Decode(t, HostValue());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "expected record table");

  // The error path runs from the outside in, first the field and then the map key.
  auto exec = ExecOptionsCodec().Decode(t, HostValue(HostMap{{"inputs", HostValue(HostMap{{"k", HostValue(int64_t{1})}})}}));
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text(), ".inputs: [\"k\"]: expected string, received int64");

  // The float 1.0 is accepted for the integer field and arrives as 1.
  auto mqtt = Optional(MqttOptionsCodec()).Decode(t, HostValue(HostMap{{"qos", HostValue(1.0)}}));
  ASSERT_TRUE(mqtt);
  ASSERT_TRUE(*mqtt);
  EXPECT_EQ((*mqtt)->qos, 1);
  EXPECT_FALSE((*mqtt)->retain);
  EXPECT_EQ(t.depth, 0);
}

}  // namespace
}  // namespace lua
