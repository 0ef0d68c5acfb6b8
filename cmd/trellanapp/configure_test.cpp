/*
 * Checks the argument handling of the configure command: flag reordering, path resolution and
 * telling bundle text from a bundle file. The tables are plain input and expected output. The path
 * and bundle tests share a fixture with a real temporary folder, because their results depend on
 * what exists on disk.
 */
#include "cmd/trellanapp/configure.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace trellanapp {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(ReorderFlagsFirst, MovesFlagsAndTheirValuesFirst) {
  // The names stand without dashes and match both spellings, as "-cert-dir" and "--path" below
  // show. "--path=p" carries its own value, so the argument after it stays where it belongs.
  const std::set<std::string> value_flags = {"path", "cert-dir"};
  struct Case {
    Args in, want;
  };
  const Case cases[] = {
      {{"BUNDLE", "--path", "/etc/x"}, {"--path", "/etc/x", "BUNDLE"}},
      {{"-cert-dir", "c", "BUNDLE", "--path=p"}, {"-cert-dir", "c", "--path=p", "BUNDLE"}},
      {{"BUNDLE", "--verbose", "x"}, {"--verbose", "BUNDLE", "x"}},  // not a value flag: x stays positional
      {{"BUNDLE", "--path"}, {"--path", "BUNDLE"}},                  // a missing value is the parser's to report
      {{"-", "--path", "p"}, {"--path", "p", "-"}},
      {{"a", "--", "--path", "b"}, {"--", "a", "--path", "b"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReorderFlagsFirst(c.in, value_flags), c.want);
}

class ConfigurePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("configure_paths_" + std::to_string(::getpid()));
    // Only "existing" is created. "new/" in the table counts as a folder by its trailing slash
    // alone.
    fs::create_directories(dir_ / "existing");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ConfigurePathsTest, ResolvesEnvFileAndCertFolder) {
  const std::string d = dir_.string();
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string path, cert_dir, want_env, want_certs;
  };
  // With no flags both results stay empty, which leaves the defaults to the caller. Relative
  // inputs come back joined to the working directory.
  const Case cases[] = {
      {"", "", "", ""},
      {"", d + "/c", "", d + "/c"},
      {d + "/existing", "", d + "/existing/controller.env", d + "/existing/certs"},
      {d + "/new/", "", d + "/new/controller.env", d + "/new/certs"},
      {d + "/my.env", "", d + "/my.env", d + "/certs"},
      {d + "/my.env", d + "/elsewhere/", d + "/my.env", d + "/elsewhere"},
      {"rel/x.env", "", cwd + "/rel/x.env", cwd + "/rel/certs"},
      {"x.env", "", cwd + "/x.env", cwd + "/certs"},
  };
  for (const auto& c : cases) {
    auto got = ResolveConfigurePaths(c.path, c.cert_dir);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(got->env_path, c.want_env) << c.path;
    EXPECT_EQ(got->cert_dir, c.want_certs) << c.path;
  }
  EXPECT_TRUE(LooksLikeDir(d + "/existing"));
  EXPECT_TRUE(LooksLikeDir("nowhere\\"));
  EXPECT_FALSE(LooksLikeDir(d + "/nowhere"));
}

TEST_F(ConfigurePathsTest, BundleArgumentIsTextOrFile) {
  const std::string file = (dir_ / "bundle.json").string();
  // The file starts with a UTF-8 byte order mark and ends in a newline, and both must be
  // tolerated. The temporary stream closes at the end of the statement, so the content is on disk
  // before it is read.
  std::ofstream(file) << "\xEF\xBB\xBF{\"bundle\":\"QUJD\"}\n";
  const std::string bad = (dir_ / "bad.json").string();
  std::ofstream(bad) << "{\"bundle\"";

  EXPECT_EQ(ResolveBundleArg(file).value_or("?"), "QUJD");
  EXPECT_EQ(ResolveBundleArg("QUJD").value_or("?"), "QUJD");
  EXPECT_EQ(ResolveBundleArg(dir_.string()).value_or("?"), dir_.string()) << "a folder is not a bundle file";

  auto got = ResolveBundleArg(bad);
  ASSERT_FALSE(got.has_value());
  // rfind from position 0 can match only at the start, so the JSON parser's own wording after the
  // prefix stays open.
  EXPECT_EQ(got.error().Text().rfind("\"" + bad + "\": parse bundle file as JSON: ", 0), 0u) << got.error().Text();
}

}  // namespace
}  // namespace trellanapp
