// Encoding facts of the wire schema that peers and stored outbox records
// depend on: presence of optional and one-of fields, arm identity, unknown
// fields kept, and the shape of the schema as a whole.
#include <functional>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tarnwick/edge/v1/envelope.pb.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace {

namespace edgev1 = tarnwick::edge::v1;
namespace v1 = tarnwick::trellan::v1;
using google::protobuf::Message;

// Bytes become two lower-case digits each, high half first, so byte 42 gives "2a". The loop
// variable is unsigned char because a plain char may be signed: a byte from 0x80 up would then
// shift to a negative index into digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The inverse of Hex, two digits to a byte: "0809" gives the bytes 8 and 9. The bound i + 1 <
// hex.size() holds for an empty string too, and a last digit without a partner is dropped
// silently, so keep the literals at an even length.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Each expected string opens with a tag byte, the field number times 8 plus the wire type (0 for a
// varint, 2 for length-delimited). "2200" is thus field 4, length-delimited, with length 0. A
// changed field number or a lost presence shows up as different bytes.
TEST(Wire, PresenceAndArmEncodings) {
  struct Case {
    const char* what;
    // The rows build different message types, so each one hides its type behind a function that
    // returns only the bytes.
    std::function<std::string()> encode;
    const char* hex;
  };
  const Case cases[] = {
      {"envelope without arm", [] { return edgev1::EdgeEnvelope().SerializeAsString(); }, ""},
      {"union without arm", [] { return v1::ControllerBoundCall().SerializeAsString(); }, ""},
      {"empty ack as edge_app_log",
       [] {
         v1::CloudBoundResponse r;
         // Calling the mutable accessor is enough to select the arm, though nothing is set inside
         // it.
         r.mutable_edge_app_log();
         return r.SerializeAsString();
       },
       "2200"},
      {"empty ack as edge_app_event",
       [] {
         v1::CloudBoundResponse r;
         // The content is as empty as in the case before, so the tag alone tells the two arms
         // apart: 0x1a is field 3, 0x22 is field 4.
         r.mutable_edge_app_event();
         return r.SerializeAsString();
       },
       "1a00"},
      {"SQL null arm",
       [] {
         v1::SQLBindingValue v;
         v.mutable_null();
         return v.SerializeAsString();
       },
       "0a00"},
      {"int arm set to 0",
       [] {
         v1::SQLBindingValue v;
         // A member of a one-of is written even at its default, so 0 still yields tag 0x18 (field
         // 3, varint) and the value 00.
         v.set_int_(0);
         return v.SerializeAsString();
       },
       "1800"},
      {"optional content set to empty",
       [] {
         v1::FileRPCRequest r;
         r.set_content("");
         return r.SerializeAsString();
       },
       "1a00"},
      {"optional port set to 0",
       [] {
         v1::SQLConnectionConfig c;
         c.set_port(0);
         return c.SerializeAsString();
       },
       "2000"},
      {"optional on_message set to empty",
       [] {
         v1::ControllerConfigEdgeApp a;
         // Tag 0x62 is 98, or 12 * 8 + 2: field 12, length-delimited, and still a single tag byte.
         a.set_on_message("");
         return a.SerializeAsString();
       },
       "6200"},
      {"outbox_pending 0 is written",
       [] {
         v1::ControllerHealthStatus h;
         h.set_outbox_pending(0);
         return h.SerializeAsString();
       },
       "3000"},
      {"reporting version 0 is nothing",
       [] {
         v1::ControllerReporting r;
         r.set_version(0);
         return r.SerializeAsString();
       },
       ""},
      {"plain scalar default is not written",
       [] {
         v1::FileRPCRequest r;
         r.set_path("");
         r.set_operation(v1::FILE_OPERATION_UNSPECIFIED);
         return r.SerializeAsString();
       },
       ""},
      {"policy present with empty lists",
       [] {
         v1::ControllerConfigUpdate u;
         u.mutable_policy();
         return u.SerializeAsString();
       },
       "1200"},
      {"call envelope",
       [] {
         edgev1::EdgeEnvelope e;
         // Both mutable_call() calls reach the same sub-message. It encodes as 08 01 (id 1) and 12
         // 02 61 62 ("ab"), six bytes in all, hence the leading 0a 06.
         e.mutable_call()->set_id(1);
         e.mutable_call()->set_body("ab");
         return e.SerializeAsString();
       },
       "0a06080112026162"},
  };
  // EXPECT rather than ASSERT, so one wrong encoding does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(Hex(c.encode()), c.hex) << c.what;
}

TEST(Wire, DecodingKeepsWhatPeersSent) {
  // Zero bytes: no arm, and an update that removes every app and stops reports.
  edgev1::EdgeEnvelope env;
  ASSERT_TRUE(env.ParseFromString(""));
  EXPECT_EQ(env.kind_case(), edgev1::EdgeEnvelope::KIND_NOT_SET);
  v1::ControllerConfigUpdate update;
  ASSERT_TRUE(update.ParseFromString(""));
  EXPECT_EQ(update.edge_apps_size(), 0);
  EXPECT_FALSE(update.has_policy());
  EXPECT_FALSE(update.has_reporting());
  EXPECT_EQ(update.reporting().interval_seconds(), 0u);  // reading through an absent message

  // Two arms of one one-of: the last one wins.
  v1::CloudBoundResponse resp;
  ASSERT_TRUE(resp.ParseFromString(Unhex("1a002200")));
  EXPECT_EQ(resp.result_case(), v1::CloudBoundResponse::kEdgeAppLog);
  // Parsing clears the message first, so this result comes from these four bytes alone and not
  // from the arm left by the parse above.
  ASSERT_TRUE(resp.ParseFromString(Unhex("22001a00")));
  EXPECT_EQ(resp.result_case(), v1::CloudBoundResponse::kEdgeAppEvent);

  // An unknown field (number 15, varint 1) beside a valid arm is kept and written again.
  v1::ControllerBoundCall call;
  // 1a 03 opens field 3 with three bytes, 12 01 78, which are field 2 holding "x". Then 78 01 is
  // the unknown one: 0x78 is 15 * 8 + 0.
  ASSERT_TRUE(call.ParseFromString(Unhex("1a031201787801")));
  EXPECT_EQ(call.method_case(), v1::ControllerBoundCall::kLocalFile);
  EXPECT_EQ(call.local_file().path(), "x");
  // The bytes can match exactly because the unknown field stands last in the input, and unknown
  // fields are written after the known ones.
  EXPECT_EQ(Hex(call.SerializeAsString()), "1a031201787801");

  // An error answer with an empty message keeps its id.
  edgev1::EdgeEnvelope err;
  err.mutable_error()->set_id(42);
  err.mutable_error()->set_code(-32601);
  edgev1::EdgeEnvelope back;
  ASSERT_TRUE(back.ParseFromString(err.SerializeAsString()));
  EXPECT_EQ(back.error().id(), 42u);
  EXPECT_EQ(back.error().code(), -32601);
  EXPECT_EQ(back.error().message(), "");

  // Enums are open: an unknown operation keeps its number.
  v1::FileRPCRequest file;
  ASSERT_TRUE(file.ParseFromString(Unhex("0809")));
  EXPECT_EQ(static_cast<int>(file.operation()), 9);
  EXPECT_EQ(v1::FileOperation_Name(file.operation()), "");
  EXPECT_EQ(v1::FileOperation_Name(v1::FILE_OPERATION_UNSPECIFIED), "FILE_OPERATION_UNSPECIFIED");

  // A map key written twice keeps the last value.
  v1::DeviceHTTPRequest http;
  // Two entries of field 3, six bytes each: key 0a 01 61 ("a") in both, then value 12 01 31 ("1")
  // and 12 01 32 ("2").
  ASSERT_TRUE(http.ParseFromString(Unhex("1a060a01611201311a060a0161120132")));
  EXPECT_EQ(http.headers().at("a"), "2");

  // Malformed input is reported, not guessed at.
  EXPECT_FALSE(env.ParseFromString("\xff\xff\xff"));
}

TEST(Wire, StoredCallRoundTripsEqual) {
  v1::CloudBoundCall call;
  auto* event = call.mutable_edge_app_event();
  event->set_edge_app_id("app-1");
  event->set_topic("temps");
  event->set_emitted_at("2026-01-02T03:04:05.5Z");
  (*event->mutable_payload()->mutable_fields())["celsius"].set_number_value(21.5);
  (*event->mutable_payload()->mutable_fields())["ok"].set_bool_value(true);
  v1::CloudBoundCall back;
  ASSERT_TRUE(back.ParseFromString(call.SerializeAsString()));
  // Compared as messages, not as bytes, since the order in which map entries are serialized is not
  // fixed.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(call, back));

  // Network status equality depends on endpoint order.
  v1::ControllerNetworkStatus a, b;
  a.add_endpoints()->set_address("10.0.0.1");
  a.add_endpoints()->set_address("10.0.0.2");
  b.add_endpoints()->set_address("10.0.0.2");
  b.add_endpoints()->set_address("10.0.0.1");
  EXPECT_FALSE(google::protobuf::util::MessageDifferencer::Equals(a, b));
}

// Counts what the schema files declare, so a message or map lost in an edit
// shows up here rather than at a peer.
TEST(Wire, SchemaShape) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  int messages = 0, maps = 0, enums = 0;
  // A std::function, captured by reference, so that the lambda can call itself for nested types.
  std::function<void(const google::protobuf::Descriptor*)> walk = [&](const google::protobuf::Descriptor* d) {
    // The compiler turns each map field into a hidden nested entry message. Those are left out
    // here and counted through is_map() on the field instead.
    if (d->options().map_entry()) return;
    ++messages;
    for (int i = 0; i < d->field_count(); ++i) maps += d->field(i)->is_map();
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (const char* name : {"tarnwick/trellan/v1/types.proto", "tarnwick/trellan/v1/status.proto",
                           "tarnwick/trellan/v1/config.proto", "tarnwick/trellan/v1/wire.proto"}) {
    const auto* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), "tarnwick.trellan.v1");
    for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
    // Top-level enums only: walk does not look for enums declared inside a message, so one added
    // there leaves this count unchanged.
    enums += file->enum_type_count();
  }
  EXPECT_EQ(messages, 54);
  EXPECT_EQ(maps, 12);
  EXPECT_EQ(enums, 2);

  const auto* envelope = pool->FindFileByName("tarnwick/edge/v1/envelope.proto");
  ASSERT_NE(envelope, nullptr);
  // Counts top-level messages only, unlike the walk above, which goes into nested ones.
  EXPECT_EQ(envelope->message_type_count(), 5);
  EXPECT_EQ(envelope->dependency_count(), 0);

  const auto* sql = pool->FindMessageTypeByName("tarnwick.trellan.v1.SQLBindingValue");
  ASSERT_NE(sql, nullptr);
  // The number is what goes on the wire, here between the null arm (1) and the int arm (3) encoded
  // above.
  EXPECT_EQ(sql->FindFieldByName("string")->number(), 2);
  EXPECT_EQ(pool->FindMessageTypeByName("tarnwick.trellan.v1.ControllerBoundCall")
                ->FindFieldByName("local_edge_app_invoke")
                ->json_name(),
            "localEdgeAppInvoke");
}

}  // namespace
