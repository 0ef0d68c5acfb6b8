/*
 * Checks the certificate folder on a real file system: contents, modes, what survives a failure
 * and how links are treated. Each test works in its own temporary folder with a freshly generated
 * key, while the certificates are short placeholder texts, since the writer stores them without
 * parsing. Folder listings are compared in full, so a forgotten temporary file shows up as an
 * extra name.
 */
#include "internal/provision/cert_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/provision/keys.h"

namespace provision {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// lstat looks at a link itself and not at its target. The mask keeps the permission bits along
// with setuid, setgid and sticky.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The process ID and test name in the folder's name keep tests running in parallel apart.
// material_ borrows the raw key pointer from key_, so key_ has to be filled first and must stay
// alive while material_ is used.
class CertFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("provision_certs_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process ID may have left files that would upset the listings.
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto made = GenerateKeyAndCSR("gw");
    ASSERT_TRUE(made.has_value());
    key_ = std::move(made->key);
    material_ = {.client_cert_pem = "CERT\n", .client_key = key_.get(), .server_ca_pem = "CA\n", .tenant_ca_pem = ""};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  PrivateKey key_;
  CertMaterial material_;
};

TEST_F(CertFilesTest, WritesEveryFileWithItsMode) {
  // Under umask 077 a plain create with 0644 would end up as 0600, so the 0644 checks below pass
  // only if the mode is set regardless of the umask. The old value is restored before the first
  // assertion that could leave the test early.
  const mode_t old_umask = ::umask(077);  // the modes must not depend on the caller's umask
  const fs::path dir = root_ / "a" / "certs";
  material_.tenant_ca_pem = "TENANT\n";
  auto ok = WriteCertMaterial(dir.string(), material_);
  ::umask(old_umask);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"client.crt", "client.key", "server-ca.pem", "tenant-ca.pem"}));
  EXPECT_EQ(readFile(dir / "client.key"), *EncodeKeyPKCS8(key_.get()));
  EXPECT_EQ(readFile(dir / "client.crt"), "CERT\n");
  EXPECT_EQ(readFile(dir / "server-ca.pem"), "CA\n");
  EXPECT_EQ(readFile(dir / "tenant-ca.pem"), "TENANT\n");
  EXPECT_EQ(modeOf(dir / "client.key"), 0600u);
  for (const char* name : {"client.crt", "server-ca.pem", "tenant-ca.pem"}) EXPECT_EQ(modeOf(dir / name), 0644u) << name;
}

TEST_F(CertFilesTest, WithoutTenantCAAnOlderOneStays) {
  // The old certificate is there for contrast: it must be replaced by the same call that leaves
  // the old tenant CA alone.
  writeFile(root_ / "tenant-ca.pem", "OLD TENANT\n");
  writeFile(root_ / "client.crt", "OLD CERT\n");
  ASSERT_TRUE(WriteCertMaterial(root_.string(), material_).has_value());
  EXPECT_EQ(readFile(root_ / "tenant-ca.pem"), "OLD TENANT\n");
  EXPECT_EQ(readFile(root_ / "client.crt"), "CERT\n");
}

TEST_F(CertFilesTest, IncompleteMaterialWritesNothing) {
  struct Case {
    std::string dir;
    CertMaterial material;
    std::string want;
  };
  const std::string dir = (root_ / "certs").string();
  // Each row lacks one thing. The folder does not exist beforehand, so finding it afterwards would
  // mean that work began before the checks were done.
  const Case cases[] = {
      {"", material_, "cert dir is required"},
      {dir, {.client_cert_pem = "", .client_key = key_.get(), .server_ca_pem = "CA", .tenant_ca_pem = ""}, "ClientCertPEM is required"},
      {dir, {.client_cert_pem = "C", .client_key = nullptr, .server_ca_pem = "CA", .tenant_ca_pem = ""}, "ClientKey is required"},
      {dir, {.client_cert_pem = "C", .client_key = key_.get(), .server_ca_pem = "", .tenant_ca_pem = ""}, "ServerCACertPEM is required"},
  };
  for (const auto& c : cases) {
    auto ok = WriteCertMaterial(c.dir, c.material);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Text(), c.want);
    EXPECT_FALSE(fs::exists(dir)) << c.want;
  }
}

TEST_F(CertFilesTest, AFailedWriteKeepsTheOldPairAndLeavesNoTemporaries) {
  writeFile(root_ / "client.key", "OLD KEY\n");
  writeFile(root_ / "client.crt", "OLD CERT\n");
  CertPaths paths = CertPaths::InDir(root_.string());
  // The server CA is third in the writing order, so the temporaries for key and certificate
  // already exist when this one fails. That lets the test check both that no target was replaced
  // and that those temporaries are gone.
  paths.server_ca = (root_ / "missing-folder" / "server-ca.pem").string();  // its temporary cannot be created

  auto ok = WriteCertFiles(paths, material_);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Text().rfind("write server CA: ", 0), 0u) << ok.error().Text();
  EXPECT_EQ(readFile(root_ / "client.key"), "OLD KEY\n");
  EXPECT_EQ(readFile(root_ / "client.crt"), "OLD CERT\n");
  EXPECT_EQ(namesIn(root_), (std::vector<std::string>{"client.crt", "client.key"}));
}

TEST_F(CertFilesTest, PlantedLinksAreNotWrittenThrough) {
  // Links at the names a naive writer would use for its temporaries, and at
  // the target itself: the target link is replaced, nothing it pointed to changes.
  const fs::path outside = root_ / "outside";
  writeFile(outside, "precious\n");
  const fs::path dir = root_ / "certs";
  fs::create_directories(dir);
  // Opening the first link for writing would overwrite the outside file, and so would writing
  // straight to the second. The rename puts a regular file in place of the second link without
  // following it.
  fs::create_symlink(outside, dir / "client.key.tmp");
  fs::create_symlink(outside, dir / "client.key");

  ASSERT_TRUE(WriteCertMaterial(dir.string(), material_).has_value());
  EXPECT_EQ(readFile(outside), "precious\n");
  EXPECT_FALSE(fs::is_symlink(dir / "client.key"));
  EXPECT_EQ(modeOf(dir / "client.key"), 0600u);
}

TEST_F(CertFilesTest, WritesToConfiguredPaths) {
  // The folder already exists, as WriteCertFiles requires. The exact listing also shows that
  // nothing was written under the standard names.
  const CertPaths paths{(root_ / "k.pem").string(), (root_ / "c.pem").string(), (root_ / "ca.pem").string(),
                        (root_ / "t.pem").string()};
  material_.tenant_ca_pem = "T\n";
  ASSERT_TRUE(WriteCertFiles(paths, material_).has_value());
  EXPECT_EQ(namesIn(root_), (std::vector<std::string>{"c.pem", "ca.pem", "k.pem", "t.pem"}));
  EXPECT_EQ(readFile(root_ / "c.pem"), "CERT\n");
}

}  // namespace
}  // namespace provision
