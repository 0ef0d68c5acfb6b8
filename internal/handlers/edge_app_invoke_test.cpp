/*
 * Exercises the invoke handler against a fake runtime that records its arguments and gives a
 * preset answer, and tests the params encoder directly. Between them the tests cover the refusals
 * before the call, the exact JSON text, and the shapes a result may take in the response.
 */
#include "internal/handlers/edge_app_invoke.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace handlers {
namespace {

namespace pb = google::protobuf;

// Records what it was asked and answers with a set value or error.
class FakeInvoker final : public EdgeAppInvoker {
 public:
  base::Result<lua::HostValue> answer = lua::HostValue();
  // Hold the arguments of the latest call only, while calls counts them all.
  std::string app, function, params;
  int calls = 0;
  base::Result<lua::HostValue> InvokeMessage(const base::Context&, const std::string& a, const std::string& f,
                                             const std::string& p) override {
    ++calls;
    app = a;
    function = f;
    params = p;
    return answer;
  }
};

pb::Value number(double d) {
  pb::Value v;
  v.set_number_value(d);
  return v;
}

TEST(EdgeAppInvoke, RequiredFieldsAndTheInvokerError) {
  auto invoker = std::make_shared<FakeInvoker>();
  auto handler = NewEdgeAppInvokeHandler(invoker, base::Logger());
  const auto ctx = base::Context::Background();
  v1::EdgeAppInvokeRequest req;
  EXPECT_EQ(handler(ctx, req).error().Text(), "edge_app_id is required");
  req.set_edge_app_id("app-1");
  EXPECT_EQ(handler(ctx, req).error().Text(), "function is required");
  // Both refusals must come before the runtime is asked.
  EXPECT_EQ(invoker->calls, 0);

  // The quotes in the name show that the error text escapes them.
  req.set_function("run \"x\"");
  const base::Error cause("bundle not found: app-1");
  invoker->answer = std::unexpected(cause);
  auto failed = handler(ctx, req);
  EXPECT_EQ(failed.error().Text(), R"(edgeApp "app-1" function "run \"x\"": bundle not found: app-1)");
  EXPECT_TRUE(failed.error().Is(cause));
  EXPECT_EQ(invoker->params, "") << "no params: empty text";

  (*req.mutable_params()->mutable_fields())["n"] = number(std::nan(""));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(handler(ctx, req).error().Text().rfind("invalid params: ", 0), 0u);
  // Still the one call from before: a NaN in the params stops the request ahead of the invoker.
  EXPECT_EQ(invoker->calls, 1);
}

TEST(EdgeAppInvoke, ParamsBecomeSortedJSON) {
  pb::Struct s;
  auto& f = *s.mutable_fields();
  // The fields go in out of order; the encoder has to sort them.
  f["b"] = number(1);
  f["a"] = number(1.5);
  // These three sit at the borders of exponent form: 1e21 and 1e-7 are written with an exponent,
  // while -0.000001 is still written out in full.
  f["big"] = number(1e21);
  f["tiny"] = number(1e-7);
  f["neg"] = number(-0.000001);
  // Doubles of this size are 2 apart, so the odd number is stored as 12345678901234568, which is
  // what the JSON shows.
  f["i"] = number(12345678901234567.0);
  // The angle brackets, the ampersand and U+2028 come out as escapes, while the "é" further down
  // stays as it is.
  f["s"].set_string_value("<a & b>\n\"q\"\u2028");
  f["t"].set_bool_value(true);
  f["z"].set_null_value(pb::NULL_VALUE);
  auto* list = f["l"].mutable_list_value();
  *list->add_values() = number(2);
  (*list->add_values()->mutable_struct_value()->mutable_fields())["y"].set_string_value("é");
  auto json = StructToJSON(s);
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(*json,
            R"({"a":1.5,"b":1,"big":1e+21,"i":12345678901234568,"l":[2,{"y":"é"}],"neg":-0.000001,)"
            R"("s":"\u003ca \u0026 b\u003e\n\"q\"\u2028","t":true,"tiny":1e-7,"z":null})");

  // One infinite number makes the whole encoding fail, with no partial text.
  f["inf"] = number(std::numeric_limits<double>::infinity());
  EXPECT_EQ(StructToJSON(s).error().Text(), "json: unsupported value: +Inf");
}

TEST(EdgeAppInvoke, ResultsBecomeTheResponseValue) {
  auto invoker = std::make_shared<FakeInvoker>();
  auto handler = NewEdgeAppInvokeHandler(invoker, base::Logger());
  v1::EdgeAppInvokeRequest req;
  req.set_edge_app_id("app-1");
  req.set_function("f");
  (*req.mutable_params()->mutable_fields())["k"].set_string_value("v");
  const auto ctx = base::Context::Background();

  invoker->answer = lua::HostValue();
  auto none = handler(ctx, req);
  ASSERT_TRUE(none);
  // A null result is told apart from a wrapped one by the value field being absent.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(invoker->app, "app-1");
  EXPECT_EQ(invoker->params, R"({"k":"v"})");

  invoker->answer = lua::HostValue(int64_t{42});
  auto wrapped = handler(ctx, req);
  ASSERT_TRUE(wrapped);
  // The integer comes back as a double, the only number type a protobuf Value has.
  EXPECT_EQ(wrapped->value().fields().at("value").number_value(), 42);

  // The empty braces in the list make a default HostValue, which must arrive as an explicit null
  // and keep its place.
  invoker->answer = lua::HostValue(lua::HostMap{{"ok", lua::HostValue(true)},
                                                {"items", lua::HostValue(lua::HostList{lua::HostValue("a"), {}})}});
  auto table = handler(ctx, req);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->value().fields().at("ok").bool_value());
  const auto& items = table->value().fields().at("items").list_value();
  ASSERT_EQ(items.values_size(), 2);
  EXPECT_EQ(items.values(0).string_value(), "a");
  EXPECT_EQ(items.values(1).kind_case(), pb::Value::kNullValue);

  // The bad string is the second element of a list, so the check has to reach nested values.
  invoker->answer = lua::HostValue(lua::HostList{lua::HostValue("ok"), lua::HostValue(std::string("\xff"))});
  EXPECT_EQ(handler(ctx, req).error().Text().rfind("encode return value: ", 0), 0u);
  // A resource is refused by its kind: even one holding a null pointer does not count as a null
  // result.
  invoker->answer = lua::HostValue(std::shared_ptr<lua::Resource>());
  EXPECT_EQ(handler(ctx, req).error().Text().rfind("encode return value: ", 0), 0u);
}

}  // namespace
}  // namespace handlers
