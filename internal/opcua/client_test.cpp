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

}  // namespace
}  // namespace opcua
