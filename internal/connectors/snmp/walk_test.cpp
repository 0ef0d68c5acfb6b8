/*
 * Drives BulkWalk against a scripted in-memory agent and checks which variables come back, where
 * follow-up requests start and how a walk ends. Agent() builds one fixed tree, and FakeAgent::Walk
 * hands its Bulk and Get methods to BulkWalk as callbacks, so the requests are recorded in the
 * fake. Replies that the tree cannot produce, such as OIDs running backwards or a failed request,
 * come from lambdas instead. The last test pins down the numeric OID order on which the fake
 * itself relies.
 */
#include "internal/connectors/snmp/walk.h"

#include <map>

#include <gtest/gtest.h>

namespace snmp {
namespace {

// A scripted agent: an ordered tree answering GETBULK in pages and GET.
struct FakeAgent {
  std::vector<VarBind> tree;  // in OID order
  // Smaller than the four variables under .1.3.6.1.2.1.2, so walking that subtree takes a second
  // request.
  int page = 3;
  int bulks = 0;
  std::vector<std::string> asked;

  base::Result<Response> Bulk(const std::string& from) {
    ++bulks;
    asked.push_back(from);
    Response r;
    for (const auto& vb : tree) {
      // Strictly greater, as GETBULK returns successors: asking again from the last OID received
      // continues without repeating it.
      if (CompareOIDs(vb.OID, from) > 0 && static_cast<int>(r.VarBinds.size()) < page) r.VarBinds.push_back(vb);
    }
    // Past the last variable the reply still holds one binding, the requested OID marked
    // EndOfMibView.
    if (r.VarBinds.empty()) r.VarBinds.push_back({from, Exception::EndOfMibView});
    return r;
  }
  base::Result<Response> Get(const std::string& oid) {
    for (const auto& vb : tree) {
      if (vb.OID == oid) return Response{0, 0, {vb}};
    }
    return Response{0, 0, {{oid, Exception::NoSuchObject}}};
  }
  base::Result<std::vector<VarBind>> Walk(std::string_view prefix) {
    return BulkWalk(prefix, [this](const std::string& o) { return Bulk(o); },
                    [this](const std::string& o) { return Get(o); });
  }
};

std::vector<std::string> OIDs(const std::vector<VarBind>& vbs) {
  std::vector<std::string> out;
  for (const auto& vb : vbs) out.push_back(vb.OID);
  return out;
}

FakeAgent Agent() {
  FakeAgent a;
  // Row .10 stands after row .2, which is number order; sorted as text it would come before.
  for (const char* oid : {".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.2.1.0",
                          ".1.3.6.1.2.1.2.2.1.1.1", ".1.3.6.1.2.1.2.2.1.1.2", ".1.3.6.1.2.1.2.2.1.1.10",
                          ".1.3.6.1.2.1.25.1.0"}) {
    a.tree.push_back({oid, int64_t{1}});
  }
  return a;
}

TEST(BulkWalk, ASubtreeAcrossPagesInOrderAndNothingBeyondIt) {
  auto a = Agent();
  auto w = a.Walk("1.3.6.1.2.1.2");  // no leading dot: the walk adds it
  ASSERT_TRUE(w) << w.error().Text();
  // With pages of three, the first reply ends at row .2. The second brings row .10 and then
  // .1.3.6.1.2.1.25.1.0, which is outside the prefix, so two requests are enough.
  EXPECT_EQ(OIDs(*w), (std::vector<std::string>{".1.3.6.1.2.1.2.1.0", ".1.3.6.1.2.1.2.2.1.1.1",
                                                ".1.3.6.1.2.1.2.2.1.1.2", ".1.3.6.1.2.1.2.2.1.1.10"}));
  // Each next request starts from the last OID received.
  EXPECT_EQ(a.asked, (std::vector<std::string>{".1.3.6.1.2.1.2", ".1.3.6.1.2.1.2.2.1.1.2"}));
}

TEST(BulkWalk, AScalarInstanceAnAbsentSubtreeAndTheWholeTree) {
  auto a = Agent();
  // Bulk returns only OIDs after the one asked for, so this value can reach the result only
  // through Get.
  auto one = a.Walk(".1.3.6.1.2.1.1.5.0");
  ASSERT_TRUE(one);
  EXPECT_EQ(OIDs(*one), std::vector<std::string>{".1.3.6.1.2.1.1.5.0"});
  auto none = a.Walk(".1.3.6.1.4");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A prefix that is a sibling's leading digits is not inside it.
  auto sibling = a.Walk(".1.3.6.1.2.1.2.2.1.1.1");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(OIDs(*sibling), std::vector<std::string>{".1.3.6.1.2.1.2.2.1.1.1"});
  for (const char* whole : {"", "."}) {
    auto all = a.Walk(whole);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), a.tree.size());
    EXPECT_EQ(a.asked.back().substr(0, 8), ".1.3.6.1");
  }
}

TEST(BulkWalk, EndsOnExceptionsAndErrorStatusAndFailsOnABackwardsAgent) {
  auto a = Agent();
  // Lands between rows .1 and .2. The walk keeps the two variables before the exception and drops
  // the rows after it, though they belong to the subtree.
  a.tree.insert(a.tree.begin() + 5, {".1.3.6.1.2.1.2.2.1.1.1.5", Exception::NoSuchInstance});
  auto cut = a.Walk(".1.3.6.1.2.1.2");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);

  auto backwards = [](const std::string&) -> base::Result<Response> {
    return Response{0, 0, {{".1.3.6.1.2.1.2.5", int64_t{1}}, {".1.3.6.1.2.1.2.4", int64_t{2}}}};
  };
  auto noGet = [](const std::string&) -> base::Result<Response> { return base::Fail("unused"); };
  auto w = BulkWalk(".1.3.6.1.2.1.2", backwards, noGet);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "OID not increasing: .1.3.6.1.2.1.2.5 >= .1.3.6.1.2.1.2.4");

  // The response carries a variable inside the subtree, yet the result is empty: an error status
  // ends the walk without failing it.
  auto genErr = [](const std::string&) -> base::Result<Response> { return Response{5, 1, {{".1.3.6.1.2.1.2.1", int64_t{1}}}}; };
  auto e = BulkWalk(".1.3.6.1.2.1.2", genErr, noGet);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());

  // Unlike an error status, a request that fails makes the whole walk fail, with its text
  // unchanged.
  auto timeout = [](const std::string&) -> base::Result<Response> { return base::Fail("request timeout (after 3 retries)"); };
  auto t = BulkWalk(".1.3.6.1.2.1.2", timeout, noGet);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "request timeout (after 3 retries)");
}

TEST(CompareOIDs, ByNumberNotByText) {
  EXPECT_LT(CompareOIDs(".1.3.9", ".1.3.10"), 0);
  EXPECT_GT(CompareOIDs(".1.3.10.1", ".1.3.10"), 0);
  EXPECT_EQ(CompareOIDs("1.3.6", ".1.3.6"), 0);
}

}  // namespace
}  // namespace snmp
