/*
 * Exercises the encrypted file store against real files: opening and cleanup, the layout on disk,
 * access modes, damaged content and foreign keys. The fixture gives each test its own folder and
 * key; tests then go through the store's methods and also read or overwrite the file directly, to
 * see what was written or to plant damage. Reopening the same path with the same key stands for a
 * restart. The last two tests cover the PEM key reader and the in-memory store, which need no
 * fixture.
 */
#include "internal/edgeapp/encrypted_config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/key_pem.h"

namespace edgeapp {
namespace {

namespace fs = std::filesystem;

// Keeps a path and a key but no open store, so that a test can open several stores on the same
// file or plant files before opening.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep runs in parallel processes apart.
    dir_ = fs::temp_directory_path() / fs::path("edgeapp_cfg_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The "sub" folder is deliberately not created here: Open has to make it.
    path_ = (dir_ / "sub" / "edge-app-config.json").string();
    key_ = testsupport::NewP256KeyPEM();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<EncryptedConfigStore> Open(const std::string& key) {
    auto s = EncryptedConfigStore::Open(path_, key);
    // The streamed message is evaluated only if the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : nullptr;
  }
  // A file that cannot be read gives an empty string, so a comparison fails instead of the helper.
  std::string FileText() { return base::ReadFile(path_).value_or(""); }
  // Goes behind the store's back, replacing the whole file with the given text.
  void WriteText(const std::string& t) { std::ofstream(path_, std::ios::trunc) << t; }

  fs::path dir_;
  std::string path_;
  std::string key_;
};

TEST_F(ConfigStoreTest, OpenChecksItsInputsAndMakesTheFolder) {
  EXPECT_EQ(EncryptedConfigStore::Open("", key_).error().Text(), "config store: path is required");
  EXPECT_EQ(EncryptedConfigStore::Open(path_, "").error().Text(), "config store: mTLS private key is required");
  EXPECT_EQ(EncryptedConfigStore::Open(path_, "junk").error().Text(),
            "config store: no PEM block found in private key");
  EXPECT_EQ(EncryptedConfigStore::Open(path_, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
                .error()
                .Text(),
            "config store: unsupported PEM block type \"CERTIFICATE\" (want RSA PRIVATE KEY, EC PRIVATE KEY, or "
            "PRIVATE KEY)");
  auto s = Open(key_);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path_));  // nothing written at open
}

// Opening removes the temp files of writes a kill cut short, and nothing
// else: not a look-alike name, not a folder, not a link (nor what it
// points to).
TEST_F(ConfigStoreTest, OpenRemovesOnlyItsOwnStaleTempFiles) {
  // This first open is there to create the folder; the files planted below are for the second open
  // to sort out.
  Open(key_);
  const fs::path folder = fs::path(path_).parent_path();
  const fs::path outside = dir_ / "outside.tmp";
  std::ofstream(outside) << "x";
  // Ten digits and one digit both fit the temp name pattern, so these two must go.
  for (const char* name : {".bundle-config-1234567890.tmp", ".bundle-config-7.tmp"}) std::ofstream(folder / name) << "x";
  // Each name misses the pattern in one way: no digits, eleven digits, a letter among them, no
  // leading dot, an extra ending, or another name altogether.
  const std::vector<std::string> kept = {".bundle-config-.tmp", ".bundle-config-12345678901.tmp",
                                         ".bundle-config-12a.tmp", "bundle-config-1.tmp", ".bundle-config-1.tmp.bak",
                                         "edge-app-config.json.tmp"};
  for (const auto& name : kept) std::ofstream(folder / name) << "x";
  // The folder and the link carry matching names, so it is their file type that has to spare them.
  fs::create_directory(folder / ".bundle-config-2.tmp");
  fs::create_symlink(outside, folder / ".bundle-config-3.tmp");

  auto s = Open(key_);
  ASSERT_NE(s, nullptr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  want.push_back(".bundle-config-2.tmp");
  want.push_back(".bundle-config-3.tmp");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ConfigStoreTest, MissingFileReadsEmptyAndFirstWriteCreatesIt) {
  auto s = Open(key_);
  auto got = s->Get("app", "x");
  // Two layers: the outer result says that the read worked, the inner optional whether a value was
  // found. A missing file is a good read without a value.
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(s->ReadPolicy().value(), TrellanPolicy{});

  ConfigMap values{{"n", lua::HostValue(int64_t{5})}, {"s", lua::HostValue("text")}};
  ASSERT_TRUE(s->WriteEdgeApp("app", values).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto n = s->Get("app", "n").value();
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->IsFloat());  // numbers come back as floats
  EXPECT_EQ(n->AsFloat(), 5.0);
  EXPECT_EQ(s->Get("app", "s").value()->AsString(), "text");
  EXPECT_FALSE(s->Get("app", "missing").value().has_value());
  EXPECT_FALSE(s->Get("other", "n").value().has_value());

  // The layout: indented, members in order, no line end; no temporary left.
  const std::string text = FileText();
  // The value of "n" opens with a quote although a number was stored, because what lands in the
  // file is sealed text.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"v2\",\n  \"config\": {\n    \"app\": {\n      \"n\": \""));
  EXPECT_EQ(text.back(), '}');
  // The policy member is absent until a policy is written.
  EXPECT_EQ(text.find("policy"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir_ / "sub")) EXPECT_EQ(e.path().filename(), "edge-app-config.json");

  // A second store on the same key (a restart) reads what the first wrote.
  auto again = Open(key_);
  EXPECT_EQ(again->Get("app", "s").value()->AsString(), "text");
}

TEST_F(ConfigStoreTest, EmptyValuesDeleteAndRemoveWritesOnlyWhenNeeded) {
  auto s = Open(key_);
  ASSERT_TRUE(s->WriteEdgeApp("a", {{"x", lua::HostValue(true)}}).has_value());
  ASSERT_TRUE(s->WriteEdgeApp("a", {}).has_value());
  EXPECT_FALSE(s->Get("a", "x").value().has_value());
  // Deleting the last app leaves an empty config object, not a missing member or file.
  EXPECT_EQ(FileText(), "{\n  \"format\": \"v2\",\n  \"config\": {}\n}");

  // The inode number serves as witness: replacing the file by renaming a new one over it would
  // change the number.
  struct stat before{}, after{};
  ::stat(path_.c_str(), &before);
  ASSERT_TRUE(s->RemoveEdgeApp("nobody").has_value());
  ::stat(path_.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // untouched
  EXPECT_EQ(s->WriteEdgeApp("", {}).error().Text(), "edgeAppID is required");
}

TEST_F(ConfigStoreTest, PolicyRoundTripAndFreshNonces) {
  auto s = Open(key_);
  TrellanPolicy p{{"/data", "/srv"}, {"/bin/echo"}};
  ASSERT_TRUE(s->WritePolicy(p).has_value());
  EXPECT_EQ(s->ReadPolicy().value(), p);
  const std::string first = FileText();
  ASSERT_TRUE(s->WritePolicy(p).has_value());
  EXPECT_NE(first, FileText());  // same plaintext, new nonce
  // A newly opened store reads the policy, so it comes from the file and not from memory.
  EXPECT_EQ(Open(key_)->ReadPolicy().value(), p);
}

TEST_F(ConfigStoreTest, DamagedFilesFailClearly) {
  auto s = Open(key_);
  ASSERT_TRUE(s->WriteEdgeApp("app", {{"v", lua::HostValue("secret")}}).has_value());
  const std::string good = FileText();
  EXPECT_EQ(good.find("secret"), std::string::npos);  // sealed, not in the clear
  // The search text is 6 characters long, so at is the position of the first character of the
  // sealed value.
  const size_t at = good.find("\"v\": \"") + 6;

  // The altered character becomes A or, if it was A already, B, so it always differs yet stays
  // within the base64 alphabet. "AAAA" is valid base64 but decodes to just 3 bytes, which reaches
  // the length check. The cases go from damage inside one value to damage of the whole file.
  struct Case {
    const char* what;
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {"one character altered", good.substr(0, at + 20) + (good[at + 20] == 'A' ? 'B' : 'A') + good.substr(at + 21),
       "decrypt \"v\" for bundle \"app\": "},
      {"not base64", good.substr(0, at) + "!!!!" + good.substr(at + 4), "decrypt \"v\" for bundle \"app\": base64:"},
      {"too short", good.substr(0, at) + "AAAA\"}}}", "decrypt \"v\" for bundle \"app\": ciphertext too short"},
      {"other format", "{\"format\":\"v1\",\"config\":{}}", "config file format \"v1\" unsupported (want \"v2\")"},
      {"no format", "{\"config\":{}}", "config file format \"\" unsupported (want \"v2\")"},
      {"not JSON", "garbage", "decode " + path_ + ": "},
      {"wrong shape", "{\"format\":\"v2\",\"config\":[1]}", "decode " + path_ + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The store s stays open throughout, so each Get has to read the file afresh to notice the new
    // text.
    WriteText(c.text);
    auto got = s->Get("app", "v");
    ASSERT_FALSE(got.has_value());
    // Just the prefix is compared, as several of these messages continue with details of the
    // particular failure.
    EXPECT_TRUE(got.error().Text().starts_with(c.wantPrefix)) << got.error().Text();
  }
  // A tampered value fails only that value's read; the alteration is caught
  // by the tag, not taken as another value.
  WriteText(cases[0].text);
  const std::string t = s->Get("app", "v").error().Text();
  EXPECT_TRUE(t.find("aead open:") != std::string::npos || t.find("base64:") != std::string::npos) << t;

  // Writes must also refuse an unknown format. If they started from an empty state instead, they
  // would replace content they cannot read.
  WriteText("{\"format\":\"v9\"}");
  EXPECT_FALSE(s->ReadPolicy().has_value());
  EXPECT_FALSE(s->WritePolicy({}).has_value());
  EXPECT_FALSE(s->WriteEdgeApp("a", {{"x", lua::HostValue(true)}}).has_value());
  EXPECT_EQ(FileText(), "{\"format\":\"v9\"}");  // a failed write leaves the file as it was
}

TEST_F(ConfigStoreTest, AnotherKeyCannotOpenTheValues) {
  ASSERT_TRUE(Open(key_)->WriteEdgeApp("app", {{"v", lua::HostValue(1.0)}}).has_value());
  // A separate store adds the policy, and the value written before must still be in the file, or
  // the Get below would find nothing to decrypt.
  ASSERT_TRUE(Open(key_)->WritePolicy({{"/x"}, {}}).has_value());
  // Opening with a different key succeeds; the mismatch shows up when a sealed value or the policy
  // is read.
  auto other = Open(testsupport::NewP256KeyPEM());
  auto got = other->Get("app", "v");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("decrypt \"v\" for bundle \"app\": aead open:")) << got.error().Text();
  EXPECT_TRUE(other->ReadPolicy().error().Text().starts_with("decrypt policy: aead open:"));
}

TEST_F(ConfigStoreTest, NonFiniteNumberFailsTheWrite) {
  auto s = Open(key_);
  // JSON has no form for NaN, so the value cannot be serialised for sealing.
  auto st = s->WriteEdgeApp("app", {{"bad", lua::HostValue(std::nan(""))}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "encrypt \"bad\": marshal value: json: unsupported value: NaN");
  // The failure comes before the disk is touched, so the first write leaves no file behind.
  EXPECT_FALSE(fs::exists(path_));
}

TEST(ReadPEMPrivateKeyFile, ChecksTheFirstBlock) {
  // The end of the message is left unchecked because it holds the reason for the failed read.
  EXPECT_TRUE(ReadPEMPrivateKeyFile("/nonexistent/key.pem").error().Text().starts_with("read mTLS key /nonexistent/key.pem: "));
  const std::string p = fs::temp_directory_path() / ("pemkey_" + std::to_string(::getpid()));
  std::ofstream(p) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ReadPEMPrivateKeyFile(p).error().Text(), "unsupported mTLS key type \"CERTIFICATE\"");
  std::ofstream(p, std::ios::trunc) << "nothing";
  EXPECT_EQ(ReadPEMPrivateKeyFile(p).error().Text(), "no PEM block found in mTLS key");
  const std::string key = testsupport::NewP256KeyPEM();
  std::ofstream(p, std::ios::trunc) << key;
  // The result is the file's text as it stands, not the decoded content of the block.
  EXPECT_EQ(ReadPEMPrivateKeyFile(p).value(), key);
  fs::remove(p);
}

TEST(MemoryConfigStore, KeepsCopiesAndDeletesOnEmpty) {
  MemoryConfigStore s;
  EXPECT_FALSE(s.Get("a", "x").value().has_value());
  ASSERT_TRUE(s.WriteEdgeApp("a", {{"x", lua::HostValue(int64_t{3})}}).has_value());
  // Unlike the encrypted store, where numbers come back as floats, an integer stays an integer
  // here.
  EXPECT_EQ(s.Get("a", "x").value()->AsInteger(), 3);  // stored as given
  ASSERT_TRUE(s.WriteEdgeApp("a", {}).has_value());
  EXPECT_FALSE(s.Get("a", "x").value().has_value());
  EXPECT_EQ(s.WriteEdgeApp("", {}).error().Text(), "edgeAppID is required");
  TrellanPolicy p{{"/d"}, {}};
  ASSERT_TRUE(s.WritePolicy(p).has_value());
  EXPECT_EQ(s.ReadPolicy().value(), p);
}

}  // namespace
}  // namespace edgeapp
