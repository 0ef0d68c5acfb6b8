/*
 * Tests the TLS contexts at two levels: the errors and null results of both constructors, and real
 * handshakes against an in-process OpenSSL server. The fixture creates two certificate authorities
 * once for the suite and writes a valid CA, client certificate and key to disk before each test.
 * The handshake tests pass a built context and a server context to a helper that joins them over a
 * socket pair and reports whether the client accepted and whom the server saw.
 */
#include "internal/tlsutil/tlsutil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include "tests/fakeplatform/test_pki.h"

namespace {

namespace fs = std::filesystem;
using fakeplatform::CertPair;
using fakeplatform::TestCA;
using fakeplatform::WriteFile;

// Certificates are issued once and shared, since tests only read them; the files are rewritten for
// each test, so one that replaces them doesn't affect the next.
class TLSUtil : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA("link test CA");
    other_ca_ = new TestCA("public CA");
    server_ = new CertPair(ca_->Issue("platform"));
    client_ = new CertPair(ca_->Issue("gateway-1", {}));
  }
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tlsutil_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    files_.CACertPath = WriteFile(dir_ / "server-ca.pem", ca_->cert_pem());
    files_.ClientCertPath = WriteFile(dir_ / "client.crt", client_->cert_pem);
    files_.ClientKeyPath = WriteFile(dir_ / "client.key", client_->key_pem);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static inline TestCA* ca_;
  static inline TestCA* other_ca_;
  static inline CertPair* server_;
  static inline CertPair* client_;
  fs::path dir_;
  config::TLSConfig files_;
};

// A server context holding pair, optionally demanding a client certificate
// that chains to client_ca_pem.
std::shared_ptr<SSL_CTX> ServerCtx(const CertPair& pair, int max_version, const std::string& client_ca_pem = "") {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // A length of -1 makes OpenSSL measure the text up to its terminating NUL, which std::string
  // provides.
  BIO* cb = BIO_new_mem_buf(pair.cert_pem.data(), -1);
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(pair.key_pem.data(), -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  // The context holds its own references to both, so these can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  if (!client_ca_pem.empty()) {
    SSL_CTX_set_cert_store(ctx.get(), X509_STORE_new());
    BIO* b = BIO_new_mem_buf(client_ca_pem.data(), -1);
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
    X509_free(ca);
    // Without the second flag the server would accept a client that sends no certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

struct HandshakeResult {
  bool ok = false;
  std::string client_subject;  // what the server saw, when a certificate was sent
};

// Runs one handshake over a socket pair: the client dials host.
HandshakeResult Handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx, const std::string& host) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  HandshakeResult result;
  // The server needs its own thread: SSL_accept and SSL_connect block on each other's messages.
  std::thread server([&] {
    SSL* s = SSL_new(server_ctx);
    SSL_set_fd(s, fds[1]);
    if (SSL_accept(s) == 1) {
      if (X509* peer = SSL_get1_peer_certificate(s)) {
        char buf[256];
        X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
        result.client_subject = buf;
        X509_free(peer);
      }
      // Sends the close notice that ends the client's one-byte read below.
      SSL_shutdown(s);
    }
    SSL_free(s);
    ::shutdown(fds[1], SHUT_RDWR);
  });
  SSL* c = SSL_new(client_ctx);
  SSL_set1_host(c, host.c_str());
  SSL_set_fd(c, fds[0]);
  // The verify result is checked as well because SSL_connect also succeeds on a bad chain when the
  // context doesn't verify.
  result.ok = SSL_connect(c) == 1 && SSL_get_verify_result(c) == X509_V_OK;
  if (result.ok) {
    char byte;
    SSL_read(c, &byte, 1);  // wait for the server's side to finish
  }
  // SSL_free leaves the descriptor open, as SSL_set_fd doesn't hand over ownership. The socket
  // shutdown that follows unblocks a server still waiting in SSL_accept after a failed connect, so
  // the join can't hang.
  SSL_free(c);
  ::shutdown(fds[0], SHUT_RDWR);
  // The server thread writes client_subject and uses fds[1], so it must end before the result is
  // returned or the sockets are closed.
  server.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ERR_clear_error();
  return result;
}

TEST_F(TLSUtil, OffWhenAnyPathIsEmpty) {
  // Clears one path per pass and leaves the other two valid: pass 1, for example, drops only the
  // client certificate.
  for (int empty = 0; empty < 3; ++empty) {
    config::TLSConfig cfg = files_;
    (empty == 0 ? cfg.CACertPath : empty == 1 ? cfg.ClientCertPath : cfg.ClientKeyPath).clear();
    cfg.TenantCACertPath = "/nonexistent/tenant.pem";  // never read
    auto made = tlsutil::NewTLSConfig(cfg);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    EXPECT_EQ(*made, nullptr);
  }
}

TEST_F(TLSUtil, FileErrors) {
  const std::string no_pem = WriteFile(dir_ / "empty.pem", "not a certificate\n");
  // A well-formed key that belongs to the server's certificate, so it parses and only the pairing
  // fails.
  const std::string other_key = WriteFile(dir_ / "other.key", server_->key_pem);
  struct Case {
    std::string ca, cert, key;
    std::string want_prefix;
  };
  // Each row breaks one input and keeps the others valid, which ties the expected message to a
  // single step.
  const Case cases[] = {
      {(dir_ / "missing.pem").string(), files_.ClientCertPath, files_.ClientKeyPath,
       "read CA cert: open " + (dir_ / "missing.pem").string() + ": "},
      {no_pem, files_.ClientCertPath, files_.ClientKeyPath, "failed to parse CA certificate from " + no_pem},
      {files_.CACertPath, (dir_ / "missing.crt").string(), files_.ClientKeyPath,
       "load client certificate: open " + (dir_ / "missing.crt").string() + ": "},
      {files_.CACertPath, no_pem, files_.ClientKeyPath, "load client certificate: no certificate found in PEM data"},
      {files_.CACertPath, files_.ClientCertPath, no_pem, "load client certificate: no private key found in PEM data"},
      {files_.CACertPath, files_.ClientCertPath, other_key,
       "load client certificate: private key does not match public key"},
  };
  for (const auto& c : cases) {
    config::TLSConfig cfg{c.ca, c.cert, c.key, ""};
    auto made = tlsutil::NewTLSConfig(cfg);
    ASSERT_FALSE(made.has_value()) << c.want_prefix;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the system's own text after "open <path>: " is left unchecked.
    EXPECT_EQ(made.error().Text().rfind(c.want_prefix, 0), 0u) << made.error().Text();
  }
}

TEST_F(TLSUtil, PEMErrorsAndOff) {
  struct Case {
    std::string ca, cert, key;
    std::string want;
  };
  // The second row shows that a valid CA doesn't excuse a key without a certificate. In the last
  // row both texts are garbage, and the certificate is reported because it is parsed first.
  const Case cases[] = {
      {"", client_->cert_pem, "", "client cert and key must both be set or both empty"},
      {ca_->cert_pem(), "", client_->key_pem, "client cert and key must both be set or both empty"},
      {"garbage", "", "", "failed to parse CA certificate PEM"},
      {"", client_->cert_pem, server_->key_pem, "load client certificate: private key does not match public key"},
      {"", "garbage", "garbage", "load client certificate: no certificate found in PEM data"},
  };
  for (const auto& c : cases) {
    auto made = tlsutil::NewTLSConfigFromPEM(c.ca, c.cert, c.key, false);
    ASSERT_FALSE(made.has_value()) << c.want;
    EXPECT_EQ(made.error().Text(), c.want);
  }
  auto off = tlsutil::NewTLSConfigFromPEM("", "", "", false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, nullptr);

  // The same empty texts as above, but skipping verification is itself a setting, so a context is
  // built.
  auto skip = tlsutil::NewTLSConfigFromPEM("", "", "", true);
  ASSERT_TRUE(skip.has_value());
  ASSERT_NE(*skip, nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(skip->get()), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(skip->get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(skip->get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get0_certificate(skip->get()), nullptr);
}

TEST_F(TLSUtil, HandshakesTrustOnlyTheConfiguredCA) {
  auto made = tlsutil::NewTLSConfig(files_);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  ASSERT_NE(*made, nullptr);
  SSL_CTX* client = made->get();

  // Same name as the real server but signed by the other CA, so only the chain can cause the
  // refusal.
  const CertPair foreign = other_ca_->Issue("platform");
  // Signed by the trusted CA but issued for other.test, so only the host check can refuse it.
  const CertPair misnamed = ca_->Issue("platform", {"other.test"});
  struct Case {
    const char* what;
    std::shared_ptr<SSL_CTX> server;
    bool ok;
  };
  const Case cases[] = {
      {"configured CA, TLS 1.2", ServerCtx(*server_, TLS1_2_VERSION), true},
      {"configured CA, server allows 1.3", ServerCtx(*server_, TLS1_3_VERSION), true},
      {"another CA", ServerCtx(foreign, TLS1_2_VERSION), false},
      {"name does not match the host dialled", ServerCtx(misnamed, TLS1_2_VERSION), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Handshake(client, c.server.get(), "127.0.0.1").ok, c.ok) << c.what;

  // A server that speaks only TLS 1.3 is refused.
  auto only13 = ServerCtx(*server_, TLS1_3_VERSION);
  // With both limits at 1.3 the server shares no version with the client, unlike the second row
  // above, where the two settle on 1.2.
  SSL_CTX_set_min_proto_version(only13.get(), TLS1_3_VERSION);
  EXPECT_FALSE(Handshake(client, only13.get(), "127.0.0.1").ok);
}

TEST_F(TLSUtil, PresentsTheClientCertificateAsStoredAtEachCall) {
  // The server demands a client certificate from the same CA that signed its own.
  auto server = ServerCtx(*server_, TLS1_2_VERSION, ca_->cert_pem());
  auto first = tlsutil::NewTLSConfig(files_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Handshake(first->get(), server.get(), "127.0.0.1").client_subject, "/CN=gateway-1");

  // The files are replaced (as a certificate renewal does); the next
  // configuration presents the new pair.
  const CertPair renewed = ca_->Issue("gateway-1-renewed", {});
  // Overwrites the same paths, so files_ stays unchanged and only a fresh read can find the new
  // pair.
  WriteFile(files_.ClientCertPath, renewed.cert_pem);
  WriteFile(files_.ClientKeyPath, renewed.key_pem);
  auto second = tlsutil::NewTLSConfig(files_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Handshake(second->get(), server.get(), "127.0.0.1").client_subject, "/CN=gateway-1-renewed");

  // Without a client certificate the server refuses.
  auto no_cert = tlsutil::NewTLSConfigFromPEM(ca_->cert_pem(), "", "", false);
  ASSERT_TRUE(no_cert.has_value());
  // In TLS 1.2 the server judges the client's certificate before sending its last handshake
  // message, so the refusal makes SSL_connect itself fail.
  EXPECT_FALSE(Handshake(no_cert->get(), server.get(), "127.0.0.1").ok);
}

}  // namespace
