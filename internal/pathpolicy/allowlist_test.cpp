/*
 * Runs the file-system path check against a real folder tree with symbolic links, so that both the
 * text of a path and the place its links lead to are tested. The fixture builds a fresh tree under
 * /tmp for each of its tests and removes it afterwards. Those tests hand CheckPath absolute paths
 * in that tree with a list of allowed folders, then compare the verdict or the error text. The
 * last test needs no tree and calls ResolveExistingPrefix directly.
 */
#include "internal/pathpolicy/allowlist.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace pathpolicy {
namespace {

namespace fs = std::filesystem;

// root/data (allowed), root/database (a prefix sibling), root/outside, and
// links inside data that lead in or out.
class AllowListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pathpolicy-XXXXXX";
    // mkdtemp rewrites the X's in place, so the template must be a writable array; a failure here
    // keeps the test body from running.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data" / "sub");
    fs::create_directories(root_ / "database");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret") << "s";
    std::ofstream(root_ / "data" / "sub" / "f") << "f";
    fs::create_symlink(root_ / "outside", root_ / "data" / "out_dir");
    fs::create_symlink(root_ / "outside" / "secret", root_ / "data" / "out_file");
    fs::create_symlink(root_ / "outside" / "new", root_ / "data" / "dangling_out");
    fs::create_symlink("sub/f", root_ / "data" / "in_file");
    // A relative target is read from the link's own folder, so this one leads from data to
    // root/outside.
    fs::create_symlink("../outside", root_ / "data" / "rel_out");
    fs::create_symlink("loop_b", root_ / "data" / "loop_a");
    fs::create_symlink("loop_a", root_ / "data" / "loop_b");
    fs::create_symlink(root_ / "data", root_ / "data_link");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
};

TEST_F(AllowListTest, TraversalTable) {
  // The relative entry stands first to show that it neither matches nor stops a later entry from
  // matching.
  const std::vector<std::string> allowed = {"not/absolute", P("data")};
  struct Case {
    std::string what;
    std::string path;
    bool ok;
  };
  // Taken as text, data/out_dir/../data/sub/f loses out_dir to the dot-dot and becomes
  // data/data/sub/f, a missing path that still lies below data.
  const Case cases[] = {
      {"the folder itself", P("data"), true},
      {"a file below", P("data/sub/f"), true},
      {"a new file in a new folder", P("data/new/deep/f.txt"), true},
      {"a link inside pointing inside", P("data/in_file"), true},
      {"dot-dot out", P("data/../outside/secret"), false},
      {"absolute outside", P("outside/secret"), false},
      {"prefix sibling", P("database/x"), false},
      {"a linked parent pointing out", P("data/out_dir/secret"), false},
      {"a new file under a linked parent", P("data/out_dir/new/x"), false},
      {"a final link pointing out", P("data/out_file"), false},
      {"a dangling final link pointing out", P("data/dangling_out"), false},
      {"a relative link pointing out", P("data/rel_out/secret"), false},
      {"dot-dot through a link", P("data/out_dir/../data/sub/f"), true},  // lexically data/sub/f
      {"a link loop", P("data/loop_a"), false},
      {"root", "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = CheckPath(c.path, allowed);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().Text());
    // A refusal may carry another text, so the message is compared just for allow-list refusals.
    // It must name the cleaned path, not the resolved one: data/out_dir/secret stays as it is and
    // does not become outside/secret.
    if (!c.ok && r.error().Text().starts_with("path not in policy allowlist: ")) {
      EXPECT_EQ(r.error().Text(), "path not in policy allowlist: " + std::string(fs::path(c.path).lexically_normal()));
    }
  }
}

// data_link/sub/f really lives at data/sub/f, so comparing the resolved path with the folder as
// written would refuse it; out_dir still leads out from there.
TEST_F(AllowListTest, AllowedFolderReachedThroughALink) {
  const std::vector<std::string> allowed = {P("data_link")};
  EXPECT_TRUE(CheckPath(P("data_link/sub/f"), allowed).has_value());
  EXPECT_FALSE(CheckPath(P("data_link/out_dir/secret"), allowed).has_value());
  // Lexically outside the link, even though it is the same real folder.
  EXPECT_FALSE(CheckPath(P("data/sub/f"), allowed).has_value());
}

TEST_F(AllowListTest, BadInput) {
  const std::vector<std::string> allowed = {P("data")};
  EXPECT_EQ(CheckPath("", allowed).error().Text(), "path is required");
  // The explicit length 4 keeps the zero byte and the b after it, which a plain C string would
  // drop.
  EXPECT_EQ(CheckPath(P("data") + std::string("/a\0b", 4), allowed).error().Text(), "path contains null byte");
  EXPECT_EQ(CheckPath("data/x", allowed).error().Text(), "path must be absolute");
  EXPECT_EQ(CheckPath(P("data/x"), std::vector<std::string>{}).error().Text(),
            "path not in policy allowlist: " + P("data/x"));
  EXPECT_EQ(CheckPath(P("data/x"), static_cast<const PolicyResolver*>(nullptr)).error().Text(),
            "path not in policy allowlist: " + P("data/x"));
  // An over-long path is allowed by the check; opening it then fails with the
  // file system's own message.
  std::string long_path = P("data/") + std::string(300, 'a') + "/" + std::string(5000, 'b');
  EXPECT_TRUE(CheckPath(long_path, allowed).has_value());
}

TEST(ResolveTest, MissingTailIsAppendedLexically) {
  auto r = ResolveExistingPrefix("/nonexistent-pathpolicy/a/../b");
  ASSERT_TRUE(r.has_value());
  // The folder is expected to be absent, so a/../b is worked out as text and leaves b.
  EXPECT_EQ(*r, "/nonexistent-pathpolicy/b");
  EXPECT_EQ(ResolveExistingPrefix("/").value(), "/");
}

}  // namespace
}  // namespace pathpolicy
