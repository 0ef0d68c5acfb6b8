/*
 * These tests run the glob matcher over a table of pattern and name pairs, then exercise verified
 * folder access and replacing writes on a real folder tree. The second test builds a true folder
 * and a link to it side by side, so that the same target is reached once directly and once through
 * the link. The handle from the first successful open is kept and used for both writes at the end.
 */
#include "internal/handlers/file_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/handlers/verified_fs.h"

namespace handlers {
namespace {

// Brackets and backslashes are plain bytes, and case counts. "a*b*c" fails on "a-c-b" because the
// name would have to end in "c".
TEST(FilePattern, WholeNameGlob) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.csv", "a.csv", true},      {"*.csv", "a.CSV", false},   {"*.csv", "a.csv.bak", false},
      {"*", "", true},               {"*", "anything", true},     {"?", "", false},
      {"?", "x", true},              {"a?c", "abc", true},        {"a?c", "ac", false},
      {"a*b*c", "a-b-b-c", true},    {"a*b*c", "a-c-b", false},   {"**x", "x", true},
      {"[ab]", "a", false},          {"[ab]", "[ab]", true},      {"\\*", "\\x", true},
      {"*.*", "no-dot", false},      {"data-??.log", "data-07.log", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// A link put on a verified path after the check is refused, not followed,
// whether the walk opens a folder or creates the missing ones.
TEST(VerifiedFS, ALinkOnTheWayIsRefused) {
  namespace fs = std::filesystem;
  // The walk refuses links, so a temporary folder that is itself a link must be resolved first.
  // The process id keeps parallel runs apart.
  const fs::path root = fs::canonical(fs::temp_directory_path()) / ("verified_fs_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "real" / "inner");
  fs::create_symlink(root / "real", root / "swapped");

  auto opened = OpenVerifiedDir((root / "real" / "inner").string(), false);
  ASSERT_TRUE(opened) << opened.error().Text();
  // The folder behind the link exists, so this failure can only come from the link.
  auto through_link = OpenVerifiedDir((root / "swapped" / "inner").string(), false);
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().Text().find("swapped"), std::string::npos) << through_link.error().Text();
  auto create_under_link = OpenVerifiedDir((root / "swapped" / "new").string(), true);
  EXPECT_FALSE(create_under_link);
  // A folder created through the link would appear under its target, "real".
  EXPECT_FALSE(fs::exists(root / "real" / "new"));
  auto created = OpenVerifiedDir((root / "real" / "a" / "b").string(), true);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE(fs::is_directory(root / "real" / "a" / "b"));

  // An uncommitted write leaves nothing behind; a committed one replaces.
  {
    // Leaving the block destroys the writer without Commit.
    auto w = ReplacingWriter::Open(opened->get(), "f.txt", "f.txt");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("partial"));
  }
  EXPECT_TRUE(fs::is_empty(root / "real" / "inner"));
  auto w = ReplacingWriter::Open(opened->get(), "f.txt", "f.txt");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("whole"));
  ASSERT_TRUE(w->Commit());
  EXPECT_EQ(fs::file_size(root / "real" / "inner" / "f.txt"), 5u);
  // One entry means that the temporary file is gone after the commit.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "real" / "inner"), fs::directory_iterator()), 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace handlers
