/*
 * The tests compare the URL helpers' output byte for byte, so a change in name order, hex case or
 * space encoding fails them.
 */
#include "internal/handlers/http_url.h"

#include <gtest/gtest.h>

namespace handlers {
namespace {

TEST(HTTPURL, QueryIsReencodedInSortedOrder) {
  struct Case {
    const char* what;
    std::string url;
    std::map<std::string, std::string> replace;
    std::string want;
  };
  // In the broken-escape case "%zz" cannot be decoded and "b=1;c=2" holds a semicolon, so both
  // pairs go. "%41+b" decodes to "A b" and is written back as "A+b".
  const Case cases[] = {
      {"sorted", "http://h/p?b=2&a=1", {}, "http://h/p?a=1&b=2"},
      {"space as plus", "http://h/p", {{"a", "x y"}}, "http://h/p?a=x+y"},
      {"replaces every value", "http://h/p?a=1&a=2&c=3", {{"a", "9"}}, "http://h/p?a=9&c=3"},
      {"repeated values keep their order", "http://h/?k=2&k=1", {}, "http://h/?k=2&k=1"},
      {"empty query drops the mark", "http://h/p?", {}, "http://h/p"},
      {"broken escape and semicolon pairs are dropped", "http://h/?a=%zz&b=1;c=2&d=%41+b", {}, "http://h/?d=A+b"},
      {"bytes are escaped", "http://h/", {{"k&=", "ü/?#"}}, "http://h/?k%26%3D=%C3%BC%2F%3F%23"},
      {"fragment stays", "http://u:p@h:8/a?z=1#f", {}, "http://u:p@h:8/a?z=1#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = RewriteQuery(c.url, c.replace);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // The bracket of the IPv6 host is never closed, so parsing fails.
  EXPECT_FALSE(RewriteQuery("http://[::1", {}));
}

TEST(HTTPURL, PathSegmentEscape) {
  // In a path a space is "%20", since "+" stands for itself there.
  EXPECT_EQ(PathSegmentEscape("a/b c?$&+:=@~.."), "a%2Fb%20c%3F$&+:=@~..");
  EXPECT_EQ(PathSegmentEscape("\xff;,#"), "%FF%3B%2C%23");
}

TEST(HTTPURL, UserinfoIsMasked) {
  EXPECT_EQ(MaskURLUserinfo("https://user:secret@h/p?q=1"), "https://xxxxx:xxxxx@h/p?q=1");
  // With no password in the URL, none is added.
  EXPECT_EQ(MaskURLUserinfo("https://token@h/p"), "https://xxxxx@h/p");
  EXPECT_EQ(MaskURLUserinfo("http://127.0.0.1/status"), "http://127.0.0.1/status");
}

}  // namespace
}  // namespace handlers
