/*
 * Tests the renewer directly, without the actor: when a renewal is due, what a good one writes,
 * what a bad answer leaves untouched, and which paths and settings are accepted. The fixture
 * supplies a fixed clock, a fake link, a captured log and a temporary folder. Check returns true
 * when it starts a renewal, which ends later in the background, so the tests call WaitIdle before
 * they read files, logs or counters.
 */
#include "internal/provision/renewer.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "internal/provision/openssl_util.h"
#include "internal/provision/renewer_test_util.h"

namespace provision {
namespace {

namespace fs = std::filesystem;
using namespace provision::testing;
using std::chrono::system_clock;

// True when the certificate file holds the public half of the key file.
bool keyMatchesCert(const fs::path& key_file, const fs::path& cert_file) {
  // The BIOs below read straight from these strings without copying them, so the strings have to
  // outlive them.
  const std::string key_pem = ReadFile(key_file), cert_pem = ReadFile(cert_file);
  BIOPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  BIOPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  PrivateKey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  // A file that is missing or does not parse leaves a null pointer and gives false, the same as a
  // key that does not belong to the certificate.
  return key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
}

class RenewerTest : public ::testing::Test {
 protected:
  // Certificates store their expiry in whole seconds. With a fraction left in now_, say 0.4 s, an
  // expiry of exactly now + 7 days would be stored 0.4 s too early, and the boundary case would
  // count as due.
  RenewerTest() : now_(std::chrono::time_point_cast<std::chrono::seconds>(system_clock::now())) {}

  base::Result<std::shared_ptr<Renewer>> make(std::chrono::system_clock::duration expires_in, CertPaths paths = {}) {
    // The files have to exist before Create, which loads the client certificate and fails without
    // it.
    folder_.Issue(ca_, now_ + expires_in);
    return Renewer::Create(config(paths));
  }
  RenewerConfig config(CertPaths paths = {}) {
    RenewerConfig cfg;
    cfg.CertDir = folder_.dir().string();
    cfg.Paths = std::move(paths);
    cfg.Caller = link_;
    cfg.Logger = log_.logger();
    // The clock stands still for the whole test, but it reads the fixture through this, so a
    // renewer must not outlive the fixture.
    cfg.Now = [this] { return now_; };
    return cfg;
  }

  const system_clock::time_point now_;
  // Precedes link_, which refers to it.
  fakeclaim::SigningCA ca_{"platform CA"};
  CertFolder folder_;
  LogCapture log_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>(ca_);
};

TEST_F(RenewerTest, RenewsOnlyWithinTheLeadTime) {
  struct Case {
    std::chrono::system_clock::duration expires_in;
    bool due;
  };
  // The lead time is left at its default of 7 days. With 8 days left, now + 7 days falls before
  // the expiry and nothing is due; with 7 days less 1 s it falls 1 s after it, and the renewal
  // starts.
  const Case cases[] = {
      {8 * 24h, false},
      {7 * 24h, false},  // exactly now + lead time: not strictly after the expiry
      {7 * 24h - 1s, true},
      {6 * 24h, true},
      {-1h, true},  // already expired
  };
  for (const auto& c : cases) {
    // Issues a fresh pair in each round, overwriting whatever the previous round's renewal wrote.
    auto r = make(c.expires_in);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Dividing by 1h gives whole hours for the message, so the case of 7 days less 1 s shows as
    // 167.
    EXPECT_EQ((*r)->Check(base::Context::Background()), c.due) << (c.expires_in / 1h) << " h";
    (*r)->WaitIdle();
  }
}

TEST_F(RenewerTest, SuccessfulRenewalReplacesTheFilesAndReconnects) {
  // The comma operator issues the files first and then yields the text read back. The renewer is
  // built from these files directly, as make() would issue another pair and old_cert would no
  // longer be the one replaced.
  const std::string old_cert = (folder_.Issue(ca_, now_ + 2 * 24h), ReadFile(folder_.dir() / "client.crt"));
  auto r = Renewer::Create(config());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)->Check(base::Context::Background()));
  (*r)->WaitIdle();

  const auto calls = link_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].has_renew_cert());
  // The request carries over the common name of the certificate being replaced.
  EXPECT_EQ(fakeclaim::RequestCommonName(calls[0].renew_cert().csr_pem()), "gw-17");
  // A value here means that the call had a deadline. Check was given a background context, so the
  // renewer must have added the limit itself.
  ASSERT_TRUE(link_->Remaining()[0].has_value());
  EXPECT_LE(*link_->Remaining()[0], 30s) << "the call is bounded by the RPC time-out";

  EXPECT_NE(ReadFile(folder_.dir() / "client.crt"), old_cert);
  // The pair has to change together: a new certificate beside a key that does not match it could
  // not be used for a TLS handshake.
  EXPECT_TRUE(keyMatchesCert(folder_.dir() / "client.key", folder_.dir() / "client.crt"));
  EXPECT_EQ(ReadFile(folder_.dir() / "server-ca.pem"), ca_.cert_pem());
  EXPECT_EQ(ReadFile(folder_.dir() / "tenant-ca.pem"), "TENANT CA\n");
  EXPECT_EQ(link_->Reconnects(), 1);

  const auto renewed = log_.With("cert renewed");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0].find("\"cn\":\"gw-17\""), std::string::npos) << renewed[0];
  EXPECT_NE(renewed[0].find("\"new_not_after\":\""), std::string::npos) << renewed[0];

  // The new certificate is current, so nothing is due any more.
  EXPECT_GT((*r)->Current().not_after, now_ + 80 * 24h);
  // About 90 days remain on the new certificate against a lead time of 7, so a renewer that still
  // judged by the old one would return true here.
  EXPECT_FALSE((*r)->Check(base::Context::Background()));
}

TEST_F(RenewerTest, BadAnswersChangeNothing) {
  // Builds an answer from a function that fills the response. The function is captured by value
  // because the answer is used after this helper has returned.
  auto answer = [](std::function<void(wire::CloudBoundResponse&)> fill) {
    return [fill](const base::Context&, const wire::CloudBoundCall&) -> base::Result<wire::CloudBoundResponse> {
      wire::CloudBoundResponse res;
      fill(res);
      return res;
    };
  };
  struct Case {
    FakeLink::Answer answer;
    std::string log_msg;
    // Expected to be true only when the call failed for want of a connection. An error reply or an
    // unusable response does not leave the renewal waiting for the link.
    bool awaiting_connection;
  };
  // The first four cases are responses that arrive but can't be used, each stopped at a different
  // step; the last two are calls that fail.
  const Case cases[] = {
      {answer([](auto& res) { res.mutable_proxy(); }), "renew: cloud returned wrong response arm", false},
      {answer([](auto& res) { res.mutable_renew_cert()->set_server_ca_cert_pem("CA"); }),
       "renew: response missing client_cert_pem", false},
      {answer([this](auto& res) {
         // The certificate itself is good, so this case gets past the check for a missing client
         // certificate and fails only when the files are to be stored.
         auto issued = ca_.IssueClient("gw-17", now_ + 90 * 24h);
         res.mutable_renew_cert()->set_client_cert_pem(issued.cert_pem);  // no server CA
       }),
       "renew: persist", false},
      {answer([](auto& res) {
         res.mutable_renew_cert()->set_client_cert_pem("not a certificate");
         res.mutable_renew_cert()->set_server_ca_cert_pem("CA");
       }),
       "renew: re-parse new cert", false},
      {[](const base::Context&, const wire::CloudBoundCall&) -> base::Result<wire::CloudBoundResponse> {
         return base::Fail("call failed: -32603 internal");
       },
       "renew: rpc failed", false},
      {[](const base::Context&, const wire::CloudBoundCall&) -> base::Result<wire::CloudBoundResponse> {
         return base::Fail("no transport connected");
       },
       "renew: rpc failed", true},
  };
  // Issued once for the six cases, so a change made in any round would also show in the later
  // ones.
  folder_.Issue(ca_, now_ + 24h);
  const std::string old_cert = ReadFile(folder_.dir() / "client.crt");
  const std::string old_key = ReadFile(folder_.dir() / "client.key");
  for (const auto& c : cases) {
    // A log of its own for each case keeps the count below free of lines from earlier rounds.
    LogCapture log;
    link_->SetAnswer(c.answer);
    RenewerConfig cfg = config();
    cfg.Logger = log.logger();
    auto r = Renewer::Create(cfg);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE((*r)->Check(base::Context::Background()));
    (*r)->WaitIdle();
    EXPECT_EQ(log.With(c.log_msg).size(), 1u) << c.log_msg;
    EXPECT_EQ(ReadFile(folder_.dir() / "client.crt"), old_cert) << c.log_msg;
    EXPECT_EQ(ReadFile(folder_.dir() / "client.key"), old_key) << c.log_msg;
    EXPECT_EQ((*r)->AwaitingConnection(), c.awaiting_connection) << c.log_msg;
    // The two entries are client.crt and client.key, so this also shows that no CA file was
    // written.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.dir()), fs::directory_iterator()), 2)
        << "no temporaries or partial files left: " << c.log_msg;
  }
  // Checked after the loop, so it covers every case: a failed renewal must not drop the
  // connection.
  EXPECT_EQ(link_->Reconnects(), 0);
}

TEST_F(RenewerTest, OneRenewalAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the renewal inside its call until release is set. The mutex, condition variable and flag
  // are captured by reference, so WaitIdle has to come before they go out of scope; the signing
  // answer is owned by the lambda.
  link_->SetAnswer([&, sign = FakeLink::signingAnswer(ca_, 90 * 24h)](const base::Context& ctx, const wire::CloudBoundCall& call) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return sign(ctx, call);
  });
  auto r = make(24h);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->Check(base::Context::Background()));
  // Makes sure that the first renewal has reached the link and is held there, so the two checks
  // that follow really meet one in progress.
  ASSERT_TRUE(link_->WaitFor([](size_t calls, int) { return calls == 1; }));
  EXPECT_FALSE((*r)->Check(base::Context::Background()));
  EXPECT_FALSE((*r)->Check(base::Context::Background()));
  {
    // Set under the mutex so that the waiting answer can't miss the change between testing the
    // flag and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  (*r)->WaitIdle();
  EXPECT_EQ(link_->Calls().size(), 1u);
  EXPECT_EQ(link_->Reconnects(), 1);
}

TEST_F(RenewerTest, ReadsAndWritesTheConfiguredPaths) {
  // The values are positional: key, certificate, server CA, tenant CA. As each is a string, the
  // compiler would not notice two of them swapped.
  const CertPaths paths{(folder_.dir() / "my.key").string(), (folder_.dir() / "my.crt").string(),
                        (folder_.dir() / "my-ca.pem").string(), (folder_.dir() / "my-tenant.pem").string()};
  // The folder has no client.crt, so a renewer that ignored the configured paths would already
  // fail in Create.
  folder_.Issue(ca_, now_ + 24h, "my.crt", "my.key");
  const std::string old_cert = ReadFile(folder_.dir() / "my.crt");
  auto r = Renewer::Create(config(paths));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE((*r)->Check(base::Context::Background()));
  (*r)->WaitIdle();
  EXPECT_NE(ReadFile(folder_.dir() / "my.crt"), old_cert);
  EXPECT_TRUE(keyMatchesCert(folder_.dir() / "my.key", folder_.dir() / "my.crt"));
  EXPECT_EQ(ReadFile(folder_.dir() / "my-ca.pem"), ca_.cert_pem());
  EXPECT_FALSE(fs::exists(folder_.dir() / "client.crt"));
}

TEST(RenewerConfigForTLS, UsesTheLinksOwnFiles) {
  RenewerConfig cfg = RenewerConfigForTLS("/etc/ca.pem", "/var/lib/gw/certs/me.crt", "/keys/me.key", "");
  // The folder comes from the client certificate's path, not from that of the key or the CA, which
  // lie elsewhere here.
  EXPECT_EQ(cfg.CertDir, "/var/lib/gw/certs");
  EXPECT_EQ(cfg.Paths.client_cert, "/var/lib/gw/certs/me.crt");
  EXPECT_EQ(cfg.Paths.client_key, "/keys/me.key");
  EXPECT_EQ(cfg.Paths.server_ca, "/etc/ca.pem");
  EXPECT_EQ(cfg.Paths.tenant_ca, "");
  // A bare file name has no parent folder, so the current one is used instead of an empty CertDir,
  // which Create refuses.
  EXPECT_EQ(RenewerConfigForTLS("a", "client.crt", "k", "t").CertDir, ".");
}

TEST_F(RenewerTest, CreateChecksItsSettings) {
  struct Case {
    // Spoils one setting of an otherwise complete configuration, so that the error can only come
    // from that setting.
    std::function<void(RenewerConfig&)> change;
    std::string want_prefix;
  };
  const Case cases[] = {
      {[](RenewerConfig& c) { c.CertDir.clear(); }, "RenewerConfig.CertDir is required"},
      {[](RenewerConfig& c) { c.Caller.reset(); }, "RenewerConfig.Caller is required"},
      {[](RenewerConfig& c) { c.Logger.reset(); }, "RenewerConfig.Logger is required"},
      {[](RenewerConfig&) {}, "load client cert: open "},  // the folder holds no client.crt
  };
  for (const auto& c : cases) {
    RenewerConfig cfg = config();
    c.change(cfg);
    auto r = Renewer::Create(cfg);
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 matches only at the start of the text, so what follows the prefix,
    // such as the system's reason, is left open.
    EXPECT_EQ(r.error().Text().rfind(c.want_prefix, 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace provision
