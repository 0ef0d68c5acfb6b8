#include "internal/opcua/client.h"

#include <gtest/gtest.h>

#include "internal/opcua/nodeid.h"
#include "internal/opcua/status.h"
#include "internal/opcua/testing.h"

namespace opcua {
namespace {

using namespace std::chrono_literals;

NodeId Node(const char* text) { return ParseNodeId(text).value(); }

ReadValueId ValueOf(const char* node) {
  ReadValueId r;
  r.node_id = Node(node);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!testing::NodeAvailable(why)) {
      skip_ = why;
      return;
    }
    auto s = testing::TestServer::Start();
    if (!s) {
      start_error_ = s.error().Text();
      return;
    }
    server_ = std::move(*s).release();
    cert_ = new testing::TestCertificate(testing::MakeCertificate("urn:controller:test-client"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete cert_;
    cert_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_) << start_error_;
  }

  ClientOptions Options(const std::string& policy = "None", SecurityMode mode = SecurityMode::kNone) {
    ClientOptions o;
    o.endpoint_url = server_->Url();
    o.security_policy = policy;
    o.security_mode = mode;
    o.client_cert_der = cert_->der;
    o.client_key = cert_->key;
    o.reconnect_interval = 200ms;
    return o;
  }

  std::shared_ptr<Client> Connected(ClientOptions o) {
    auto c = Client::Create(std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return nullptr;
    auto st = (*c)->Connect(base::Context::Background());
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    if (!st) return nullptr;
    return *c;
  }

  static inline std::string skip_;
  static inline std::string start_error_;
  static inline testing::TestServer* server_ = nullptr;
  static inline testing::TestCertificate* cert_ = nullptr;
};

Variant ReadValue(Client& c, const char* node) {
  ReadRequest req;
  req.nodes_to_read.push_back(ValueOf(node));
  auto res = c.Read(base::Context::Background(), req);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  if (!res || res->results.empty() || !res->results[0].value) return Variant();
  return *res->results[0].value;
}

uint32_t WriteValue(Client& c, const char* node, Variant v) {
  WriteRequest req;
  opcua::WriteValue wv;
  wv.node_id = Node(node);
  wv.value.value = std::move(v);
  req.nodes_to_write.push_back(wv);
  auto res = c.Write(base::Context::Background(), req);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  if (!res || res->results.empty()) return 0xFFFFFFFF;
  return res->results[0].code;
}

TEST_F(ClientTest, ReadsOverAnUnsecuredChannel) {
  auto c = Connected(Options());
  ASSERT_TRUE(c);
  ReadRequest req;
  req.nodes_to_read.push_back(ValueOf("ns=1;s=Int32"));
  req.nodes_to_read.push_back(ValueOf("ns=1;s=String"));
  auto res = c->Read(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  ASSERT_EQ(res->results.size(), 2u);
  EXPECT_EQ(res->results[0].value->scalar, Scalar(int32_t{-123456}));
  EXPECT_EQ(res->results[1].value->scalar, Scalar(std::string("hello")));
  c->Close();
}

TEST_F(ClientTest, ConnectsWithEveryPolicyAndMode) {
  struct Case {
    const char* policy;
    SecurityMode mode;
  };
  const Case cases[] = {
      {"None", SecurityMode::kNone},
      {"Basic128Rsa15", SecurityMode::kSign},
      {"Basic128Rsa15", SecurityMode::kSignAndEncrypt},
      {"Basic256", SecurityMode::kSign},
      {"Basic256", SecurityMode::kSignAndEncrypt},
      {"Basic256Sha256", SecurityMode::kSign},
      {"Basic256Sha256", SecurityMode::kSignAndEncrypt},
  };
  // Larger than one chunk both ways, so chunking and reassembly run under
  // each policy's signing and padding.
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.policy, SecurityModeName(c.mode)));
    auto client = Connected(Options(c.policy, c.mode));
    ASSERT_TRUE(client);
    EXPECT_EQ(ReadValue(*client, "ns=1;s=Double"), Variant(3.25));
    EXPECT_EQ(WriteValue(*client, "ns=1;s=String", Variant(big)), status::kGood);
    EXPECT_EQ(ReadValue(*client, "ns=1;s=String"), Variant(big));
    EXPECT_EQ(WriteValue(*client, "ns=1;s=String", Variant(std::string("hello"))), status::kGood);
    client->Close();
  }
}

TEST_F(ClientTest, WritesAndReadsBackEveryBuiltInType) {
  auto c = Connected(Options());
  ASSERT_TRUE(c);
  struct Case {
    const char* node;
    Variant value;
  };
  const Case cases[] = {
      {"ns=1;s=Bool", Variant(false)},
      {"ns=1;s=SByte", Variant(int8_t{-100})},
      {"ns=1;s=Byte", Variant(uint8_t{255})},
      {"ns=1;s=Int16", Variant(int16_t{-32768})},
      {"ns=1;s=UInt16", Variant(uint16_t{65535})},
      {"ns=1;s=Int32", Variant(int32_t{2147483647})},
      {"ns=1;s=UInt32", Variant(uint32_t{4294967295u})},
      {"ns=1;s=Int64", Variant(int64_t{-9007199254740993})},
      {"ns=1;s=UInt64", Variant(uint64_t{18446744073709551615u})},
      {"ns=1;s=Float", Variant(0.25f)},
      {"ns=1;s=Double", Variant(-1.0e-300)},
      {"ns=1;s=String", Variant(std::string("grüße ✓"))},
      {"ns=1;s=DateTime", Variant(DateTime::FromUnixNanos(1700000000123456700))},
      {"ns=1;s=ByteString", Variant(ByteString{std::string("\x00\xff\x10", 3)})},
      {"ns=1;s=LocalizedText", Variant(LocalizedText{"de", "Hallo"})},
      {"ns=1;s=Int32Array", Variant::Array(VariantType::kInt32, {int32_t{7}, int32_t{8}, int32_t{9}})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.node);
    EXPECT_EQ(WriteValue(*c, tc.node, tc.value), status::kGood);
    EXPECT_EQ(ReadValue(*c, tc.node), tc.value);
  }
  // The server's refusals come back as per-node status codes.
  EXPECT_EQ(WriteValue(*c, "ns=1;s=ReadOnly", Variant(int32_t{5})), 0x803B0000u);  // BadNotWritable
  EXPECT_EQ(WriteValue(*c, "ns=1;s=Int32", Variant(std::string("five"))), 0x80740000u);  // BadTypeMismatch
  EXPECT_EQ(WriteValue(*c, "ns=1;s=Missing", Variant(int32_t{5})), status::kBadNodeIdUnknown);
  c->Close();
}

TEST_F(ClientTest, CallsAMethodWithInputsAndOutputs) {
  auto c = Connected(Options("Basic256Sha256", SecurityMode::kSignAndEncrypt));
  ASSERT_TRUE(c);
  CallMethodRequest req;
  req.object_id = Node("ns=1;s=Test");
  req.method_id = Node("ns=1;s=Add");
  req.input_arguments = {Variant(2.5), Variant(4.0)};
  auto res = c->Call(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status.code, status::kGood);
  ASSERT_EQ(res->output_arguments.size(), 2u);
  EXPECT_EQ(res->output_arguments[0], Variant(6.5));
  EXPECT_EQ(res->output_arguments[1], Variant(std::string("sum=6.5")));

  req.input_arguments = {Variant(std::string("x")), Variant(1.0)};
  res = c->Call(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(IsBad(res->status.code)) << StatusName(res->status.code);

  req.method_id = Node("ns=1;s=NoSuchMethod");
  req.input_arguments = {};
  res = c->Call(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(IsBad(res->status.code)) << StatusName(res->status.code);
  c->Close();
}

TEST_F(ClientTest, LogsInWithEachIdentity) {
  struct Case {
    const char* name;
    const char* policy;
    SecurityMode mode;
    Identity identity;
    bool ok;
  };
  Identity user{Identity::Kind::kUserName, "operator", "secret-pass"};
  Identity wrong{Identity::Kind::kUserName, "operator", "wrong"};
  Identity cert{Identity::Kind::kCertificate, "", ""};
  const Case cases[] = {
      {"anonymous", "None", SecurityMode::kNone, Identity{}, true},
      {"user name on an open channel", "None", SecurityMode::kNone, user, true},
      {"user name on an encrypted channel", "Basic256Sha256", SecurityMode::kSignAndEncrypt, user, true},
      {"user name on a signed Basic128Rsa15 channel", "Basic128Rsa15", SecurityMode::kSign, user, true},
      {"wrong password", "Basic256Sha256", SecurityMode::kSign, wrong, false},
      {"certificate", "Basic256Sha256", SecurityMode::kSignAndEncrypt, cert, true},
      {"certificate on an open channel", "None", SecurityMode::kNone, cert, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientOptions o = Options(tc.policy, tc.mode);
    o.identity = tc.identity;
    auto c = Client::Create(o);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto st = (*c)->Connect(base::Context::Background());
    EXPECT_EQ(st.has_value(), tc.ok) << (st ? "connected" : st.error().Text());
    if (st) {
      EXPECT_EQ(ReadValue(**c, "ns=1;s=Int16").type, VariantType::kInt16);
    }
    (*c)->Close();
  }
}

}  // namespace
}  // namespace opcua
