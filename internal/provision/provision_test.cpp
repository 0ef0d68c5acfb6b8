#include "internal/provision/provision.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/provision/claim.h"
#include "internal/provision/client_cert.h"
#include "tests/fakeclaim/fake_claim_server.h"

namespace provision {
namespace {

namespace fs = std::filesystem;
using fakeclaim::FakeClaimServer;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("provision_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string bundleFor(const FakeClaimServer& server, boost::json::object extra = {}) {
    boost::json::object b{{"platform_url", "wss://platform.example:8443"},
                          {"claim_url", server.url()},
                          {"claim_token", "claim-token-1"},
                          {"server_ca_cert_pem", server.ca().cert_pem()},
                          {"mqtt_username", "gw-17"}};
    for (const auto& [k, v] : extra) b[k] = v;
    return base64(boost::json::serialize(b));
  }

  fs::path root_;
};

TEST_F(ProvisionTest, WritesCertificatesAndEnvFile) {
  FakeClaimServer server;
  const fs::path env = root_ / "conf" / "controller.env";
  const fs::path certs = root_ / "certs";
  std::ofstream(root_ / "stale") << "";
  auto got = Provision(base::Context::Background(),
                       bundleFor(server, {{"mqtt_client_id", "client-17"}, {"offline_buffer_enabled", true}}),
                       env.string(), certs.string());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->EnvPath, env.string());
  EXPECT_EQ(got->CertDir, certs.string());
  EXPECT_EQ(got->Identity, "gw-17");

  auto cert = LoadClientCert((certs / "client.crt").string());
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  EXPECT_EQ(cert->common_name, "gw-17");
  EXPECT_EQ(readFile(certs / "server-ca.pem"), server.ca().cert_pem());
  EXPECT_EQ(readFile(certs / "tenant-ca.pem"), server.tenant_ca().cert_pem());

  const std::string c = certs.string();
  EXPECT_EQ(readFile(env),
            "ACTOR_CLIENT_ID=client-17\n"
            "OFFLINE_BUFFER_ENABLED=true\n"
            "PLATFORM_URL=wss://platform.example:8443\n"
            "TLS_CA_CERT=" + c + "/server-ca.pem\n"
            "TLS_CLIENT_CERT=" + c + "/client.crt\n"
            "TLS_CLIENT_KEY=" + c + "/client.key\n"
            "TLS_TENANT_CA_CERT=" + c + "/tenant-ca.pem\n");
}

TEST_F(ProvisionTest, TenantCAFromBundleOrNone) {
  struct Case {
    bool bundle_has_tenant;
    bool want_file;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    FakeClaimServer server({.include_tenant_ca = false});
    boost::json::object extra;
    if (c.bundle_has_tenant) extra["tenant_ca_cert_pem"] = "BUNDLE TENANT\n";
    const fs::path dir = root_ / (c.bundle_has_tenant ? "with" : "without");
    auto got = Provision(base::Context::Background(), bundleFor(server, extra), (dir / "controller.env").string(),
                         (dir / "certs").string());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(fs::exists(dir / "certs" / "tenant-ca.pem"), c.want_file);
    if (c.want_file) {
      EXPECT_EQ(readFile(dir / "certs" / "tenant-ca.pem"), "BUNDLE TENANT\n");
    }
    const std::string env = readFile(dir / "controller.env");
    EXPECT_NE(env.find("TLS_TENANT_CA_CERT=" + (dir / "certs" / "tenant-ca.pem").string() + "\n"), std::string::npos);
    EXPECT_NE(env.find("OFFLINE_BUFFER_ENABLED=false\n"), std::string::npos);
    EXPECT_EQ(env.find("ACTOR_CLIENT_ID"), std::string::npos);
  }
}

TEST_F(ProvisionTest, FailuresBeforeTheCertificateWriteNothing) {
  FakeClaimServer refusing({.mode = fakeclaim::Mode::kForbiddenLongBody});
  FakeClaimServer signing;
  struct Case {
    std::string bundle;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"!!!", "decode bundle base64: "},
      {base64("{\"claim_url\":\"https://x\"}"), "connect bundle is missing required fields: "},
      {bundleFor(refusing), "claim rejected: 403 Forbidden: "},
      {bundleFor(signing, {{"claim_token", "wrong"}}), "claim rejected: 400 Bad Request: "},
  };
  for (const auto& c : cases) {
    auto got = Provision(base::Context::Background(), c.bundle, (root_ / "controller.env").string(),
                         (root_ / "certs").string());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().rfind(c.want_prefix, 0), 0u) << got.error().Text();
    EXPECT_TRUE(fs::is_empty(root_)) << c.want_prefix;
  }
}

}  // namespace
}  // namespace provision
