/*
 * Checks the text-level path rules for both flavours and the allow-list check that applies them.
 * The functions work on strings without touching the file system, so the Windows rules can be
 * tested on a POSIX machine. Tables pair inputs with their exact output, and CheckLexical is given
 * both allowed and refused paths under one list.
 */
#include "internal/pathpolicy/lexical.h"

#include <gtest/gtest.h>

#include "internal/pathpolicy/allowlist.h"

namespace pathpolicy {
namespace {

TEST(LexicalTest, CleanBothFlavours) {
  struct Case {
    Flavour f;
    const char* in;
    const char* out;
  };
  // In a\..\..\b the first dot-dot removes a, while the second finds nothing before it and is kept
  // because the path is relative. In C:\..\..\x both are dropped at the root.
  const Case cases[] = {
      {Flavour::kWindows, "C:\\data\\sub\\..\\y.txt", "C:\\data\\y.txt"},
      {Flavour::kWindows, "C:/data//x/./y", "C:\\data\\x\\y"},
      {Flavour::kWindows, "C:\\..\\..\\x", "C:\\x"},
      {Flavour::kWindows, "c:\\Data\\", "c:\\Data"},
      {Flavour::kWindows, "//host/share/a/../b", "\\\\host\\share\\b"},
      {Flavour::kWindows, "a\\..\\..\\b", "..\\b"},
      {Flavour::kWindows, "", "."},
      {Flavour::kNative, "/data//sub/../y.txt", "/data/y.txt"},
      {Flavour::kNative, "/../../etc", "/etc"},
      {Flavour::kNative, "/a\\b/", "/a\\b"},  // "\" is an ordinary character here
      {Flavour::kNative, "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.f, c.in), c.out);
  }
}

TEST(LexicalTest, AbsoluteAndRel) {
  EXPECT_TRUE(IsAbsolute(Flavour::kWindows, "C:\\x"));
  EXPECT_TRUE(IsAbsolute(Flavour::kWindows, "C:/x"));
  EXPECT_TRUE(IsAbsolute(Flavour::kWindows, "\\\\host\\share"));
  // A drive without a separator is relative to that drive's current folder, and a single leading
  // separator names no volume.
  EXPECT_FALSE(IsAbsolute(Flavour::kWindows, "C:x"));
  EXPECT_FALSE(IsAbsolute(Flavour::kWindows, "\\x"));
  EXPECT_FALSE(IsAbsolute(Flavour::kWindows, "/x"));
  EXPECT_TRUE(IsAbsolute(Flavour::kNative, "/x"));
  EXPECT_FALSE(IsAbsolute(Flavour::kNative, "C:\\x"));

  EXPECT_EQ(Rel(Flavour::kWindows, "C:\\data", "c:\\DATA\\x.txt"), "x.txt");
  // The shared part is C:\data; the leftover a costs one dot-dot, then b\c follows.
  EXPECT_EQ(Rel(Flavour::kWindows, "C:\\data\\a", "C:\\data\\b\\c"), "..\\b\\c");
  EXPECT_EQ(Rel(Flavour::kWindows, "C:\\data", "C:\\data"), ".");
  EXPECT_EQ(Rel(Flavour::kWindows, "C:\\data", "D:\\data"), std::nullopt);
  EXPECT_EQ(Rel(Flavour::kWindows, "C:\\data", "data"), std::nullopt);
  // Case counts here, so data and Data differ and the result climbs first.
  EXPECT_EQ(Rel(Flavour::kNative, "/data", "/Data/x"), "../Data/x");
}

// The allow-list on the Windows rules, with the folder C:\data allowed.
TEST(LexicalTest, WindowsAllowList) {
  const std::vector<std::string> allowed = {"relative\\skipped", "C:\\data"};
  struct Case {
    const char* path;
    const char* want;  // the cleaned path when allowed, else the error text
    bool ok;
  };
  const Case cases[] = {
      {"C:\\data", "C:\\data", true},
      {"C:\\DATA\\x.txt", "C:\\DATA\\x.txt", true},
      {"C:\\data\\sub\\..\\y.txt", "C:\\data\\y.txt", true},
      {"C:/data/..x", "C:\\data\\..x", true},  // a name that begins with two dots is below
      {"C:\\data\\..\\etc\\x", "path not in policy allowlist: C:\\etc\\x", false},
      {"C:\\database\\x", "path not in policy allowlist: C:\\database\\x", false},
      {"D:\\data\\x", "path not in policy allowlist: D:\\data\\x", false},
      {"\\\\host\\share\\data", "path not in policy allowlist: \\\\host\\share\\data", false},
      {"data\\x", "path must be absolute", false},
      {"", "path is required", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = CheckLexical(Flavour::kWindows, c.path, allowed);
    // A wrong verdict must end the test here, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.want);
  }
  // Nine characters, the zero byte and b make 11; without the length the text would end at a,
  // which is an allowed path.
  EXPECT_EQ(CheckLexical(Flavour::kWindows, std::string("C:\\data\\a\0b", 11), allowed).error().Text(),
            "path contains null byte");
  EXPECT_EQ(CheckLexical(Flavour::kWindows, "C:\\data\\x", {}).error().Text(),
            "path not in policy allowlist: C:\\data\\x");
}

}  // namespace
}  // namespace pathpolicy
