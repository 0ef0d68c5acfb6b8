/*
 * Checks that wrapping joins texts and keeps every cause reachable, that identity follows the
 * shared node and not the text, and that details and the std::expected helpers carry an error
 * through unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, WrapJoinsTextsAndKeepsIdentity) {
  const Error root("disk full");
  const Error mid = Error::Wrap("write env file", root);
  const Error top = Error::Wrap("provision", mid);
  EXPECT_EQ(top.Text(), "provision: write env file: disk full");
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_TRUE(root.Is(root));
  // The chain runs from wrapper to cause only, so root knows nothing of top.
  EXPECT_FALSE(root.Is(top));
  // Same text, different error: not the same.
  EXPECT_FALSE(top.Is(Error("disk full")));
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), "write env file: disk full");
}

TEST(ErrorTest, CopiesStayTheSameError) {
  const Error a("x");
  const Error b = a;
  // The copy shares a's node pointer, which is what Is() compares.
  EXPECT_TRUE(b.Is(a));
}

TEST(ErrorTest, AsFindsDetailOnTheChain) {
  const Error root("call failed", std::make_shared<CodeDetail>(-32000));
  const Error top = Error::Wrap("send", root);
  // top has no detail of its own, so As() must step to its cause.
  ASSERT_NE(top.As<CodeDetail>(), nullptr);
  EXPECT_EQ(top.As<CodeDetail>()->code, -32000);
  EXPECT_EQ(Error("plain").As<CodeDetail>(), nullptr);
}

TEST(ErrorTest, ExpectedHelpers) {
  Result<int> r = Failf("bad {} {}", "port", 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bad port 7");
  EXPECT_EQ(fmt::format("{}", r.error()), "bad port 7");
  Status s = FailWrap("outer", r.error());
  EXPECT_EQ(s.error().Text(), "outer: bad port 7");
}

}  // namespace
}  // namespace base
