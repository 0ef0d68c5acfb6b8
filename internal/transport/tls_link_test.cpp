// The link over TLS 1.2 with a client certificate, against a test CA made
// at fixture start.
#include <filesystem>

#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include "internal/transport/link_test_support.h"
#include "internal/transport/ws_conn.h"
#include "internal/tlsutil/tlsutil.h"
#include "tests/fakeplatform/test_pki.h"

namespace transport {
namespace {

namespace fs = std::filesystem;
using fakeplatform::CertPair;
using fakeplatform::FakePlatform;
using fakeplatform::TestCA;
using fakeplatform::WriteFile;
using testing::RunningLink;

class TLSLink : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tls_link_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    server_ = ca_.Issue("platform");
    const CertPair client = ca_.Issue("gateway-1", {});
    files_.CACertPath = WriteFile(dir_ / "server-ca.pem", ca_.cert_pem());
    files_.ClientCertPath = WriteFile(dir_ / "client.crt", client.cert_pem);
    files_.ClientKeyPath = WriteFile(dir_ / "client.key", client.key_pem);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fakeplatform::Options ServerOptions(const CertPair& pair) {
    fakeplatform::Options o;
    o.tls = true;
    o.cert_pem = pair.cert_pem;
    o.key_pem = pair.key_pem;
    o.client_ca_pem = ca_.cert_pem();
    return o;
  }

  TestCA ca_{"link test CA"};
  CertPair server_;
  fs::path dir_;
  config::TLSConfig files_;
};

TEST_F(TLSLink, PresentsTheCertificateOfEachDial) {
  FakePlatform platform(ServerOptions(server_));
  RunningLink link(platform.url(), testing::FastOptions(), files_);
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  EXPECT_EQ(platform.upgrades()[0].client_subject, "/CN=gateway-1");

  // A renewal replaces the files; the next connection presents the new pair.
  const CertPair renewed = ca_.Issue("gateway-1-renewed", {});
  WriteFile(files_.ClientCertPath, renewed.cert_pem);
  WriteFile(files_.ClientKeyPath, renewed.key_pem);
  link->Reconnect();
  ASSERT_TRUE(platform.WaitForConnections(2));
  EXPECT_EQ(platform.upgrades()[1].client_subject, "/CN=gateway-1-renewed");
  ASSERT_TRUE(link.WaitConnected());  // the server may see the upgrade before the link has stored it

  // Files that no longer form a pair fail the dial; the link keeps trying.
  WriteFile(files_.ClientKeyPath, ca_.Issue("stranger", {}).key_pem);
  link->Reconnect();
  EXPECT_NE(link.log().WaitFor({"edge ws connection ended",
                                "dial: load client certificate: private key does not match public key"}),
            "");
  WriteFile(files_.ClientKeyPath, renewed.key_pem);
  EXPECT_TRUE(platform.WaitForConnections(3));
}

TEST_F(TLSLink, RefusesServersOutsideTheConfiguredTrust) {
  TestCA other("public CA");
  struct Case {
    const char* what;
    fakeplatform::Options server;
  };
  Case cases[] = {
      {"certificate of another CA", ServerOptions(other.Issue("platform"))},
      {"certificate for another name", ServerOptions(ca_.Issue("platform", {"other.test"}))},
      {"TLS 1.3 only", ServerOptions(server_)},
  };
  cases[2].server.min_tls_version = TLS1_3_VERSION;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform platform(c.server);
    RunningLink link(platform.url(), testing::FastOptions(), files_);
    link.Start();
    EXPECT_NE(link.log().WaitFor({"edge ws connection ended", "dial: tls: "}), "");
    EXPECT_EQ(platform.connections(), 0);
    EXPECT_FALSE(link->Connected());
  }
}

TEST_F(TLSLink, DialFailsWhenTheServerNameCannotBeSet) {
  // An empty host reaches the loopback address; without a name to check, the
  // handshake would accept a certificate issued for any name.
  FakePlatform platform(ServerOptions(ca_.Issue("platform", {"other.test"})));
  auto tls = tlsutil::NewTLSConfig(files_);
  ASSERT_TRUE(tls) << tls.error().Text();
  DialOptions o;
  o.host = "";
  o.port = platform.port();
  o.target = "/edge/v1";
  o.tls = true;
  o.tls_config = *tls;
  o.subprotocol = kSubprotocol;
  o.handshake_timeout = std::chrono::seconds(5);
  auto conn = WsConn::Dial(base::Context::Background(), o);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "tls: cannot send \"\" as the server name");
  EXPECT_EQ(platform.connections(), 0);
}

}  // namespace
}  // namespace transport
