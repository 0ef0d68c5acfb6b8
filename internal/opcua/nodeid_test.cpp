/*
 * Checks the text form of node ids in both directions. One table holds texts that must parse, with
 * the id and the normal form expected; the other holds texts that must fail, with the exact
 * reason. Both tests loop over their table and put the input text in the failure output, so a
 * broken row can be found.
 */
#include "internal/opcua/nodeid.h"

#include <gtest/gtest.h>

namespace opcua {
namespace {

TEST(NodeIdTest, ParsesEachIdentifierForm) {
  struct Case {
    const char* text;
    NodeId want;
    // Kept apart from text because formatting normalizes: "ns=0;i=2253" comes back as "i=2253",
    // and GUID digits come back in upper case.
    const char* formatted;
  };
  NodeId guid;
  guid.ns = 1;
  guid.type = IdType::kGuid;
  guid.guid = Guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
  NodeId opaque;
  opaque.ns = 3;
  opaque.type = IdType::kOpaque;
  opaque.text = "hi!";
  // Includes the largest values that fit, 4294967295 for a numeric id and 65535 for a namespace,
  // and a string identifier that itself contains ';' and '='.
  std::vector<Case> cases = {
      {"i=85", NodeId::Numeric(0, 85), "i=85"},
      {"ns=0;i=2253", NodeId::Numeric(0, 2253), "i=2253"},
      {"ns=2;i=4294967295", NodeId::Numeric(2, 4294967295u), "ns=2;i=4294967295"},
      {"ns=2;s=Name", NodeId::String(2, "Name"), "ns=2;s=Name"},
      {"ns=2;s=a;b=c", NodeId::String(2, "a;b=c"), "ns=2;s=a;b=c"},
      {"s=Grüße", NodeId::String(0, "Grüße"), "s=Grüße"},
      {"ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", guid, "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"ns=3;b=aGkh", opaque, "ns=3;b=aGkh"},
      {"ns=65535;i=1", NodeId::Numeric(65535, 1), "ns=65535;i=1"},
  };
  for (auto& c : cases) {
    auto got = ParseNodeId(c.text);
    // Has to be an ASSERT: the lines below dereference got, which holds no value after a failure.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(FormatNodeId(*got), c.formatted);
    EXPECT_EQ(ParseNodeId(FormatNodeId(*got)).value(), c.want);
  }
}

TEST(NodeIdTest, RefusesBadTextsWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Pairs such as "b=a" and "b=!!!!" reach the same reason by different paths: the first has a bad
  // length, the second passes that check and is refused by the decoder.
  std::vector<Case> cases = {
      {"", "want i=, s=, g= or b= identifier"},
      {"85", "want i=, s=, g= or b= identifier"},
      {"x=1", "want i=, s=, g= or b= identifier"},
      {"ns=2", "missing ';' after the namespace index"},
      {"ns=;i=1", "bad namespace index"},
      {"ns=70000;i=1", "bad namespace index"},
      {"ns=-1;i=1", "bad namespace index"},
      {"i=", "bad numeric identifier"},
      {"i=12a", "bad numeric identifier"},
      {"i=4294967296", "bad numeric identifier"},
      {"i=-3", "bad numeric identifier"},
      {"ns=2;s=", "empty string identifier"},
      {"g=1234", "bad guid identifier"},
      {"g=72962b91-fa75-4ae6-8d28-b404dc7daf6z", "bad guid identifier"},
      {"b=a", "bad base64 opaque identifier"},
      {"b=!!!!", "bad base64 opaque identifier"},
      {"nsu=urn:x;i=1", "namespace URIs are not supported, use ns=<index>"},
  };
  for (auto& c : cases) {
    auto got = ParseNodeId(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Compares the whole message, so rewording an error in ParseNodeId means changing this table
    // too.
    EXPECT_EQ(got.error().Text(), fmt::format("node id \"{}\": {}", c.text, c.reason));
  }
}

}  // namespace
}  // namespace opcua
