/*
 * Checks the reports first on a small document whose output is known to the letter, then on the
 * embedded one. The second depends on the packages of the build, so there only the general form
 * and a few components are checked.
 */
#include "internal/licenses/licenses.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/licenses/sbom_data.h"

namespace licenses {
namespace {

// The entries cover the ways to a licence key: an id, two licences of which the first counts, a
// name without an id, and no licence at all.
constexpr std::string_view kDoc = R"({
  "bomFormat": "CycloneDX", "specVersion": "1.6",
  "metadata": {"component": {"name": "amblen-trellan", "version": "unspecified"}},
  "components": [
    {"name": "zeta", "version": "1", "licenses": [{"license": {"id": "MIT"}}]},
    {"name": "alpha", "version": "2", "licenses": [{"license": {"id": "MIT"}}, {"license": {"id": "ISC"}}]},
    {"name": "beta", "version": "3", "licenses": [{"license": {"id": "ISC"}}]},
    {"name": "named", "version": "4", "licenses": [{"license": {"name": "Public Domain"}}]},
    {"name": "dunmarrow", "version": "2.2.0", "licenses": [{"license": {"name": "Proprietary"}}],
     "properties": [{"name": "owner", "value": "Tarnwick"}, {"name": "internal", "value": "true"}]},
    {"name": "lua", "version": "v0.0.0"}
  ]})";

TEST(Licenses, Summary) {
  auto r = LicenseReport(kDoc, "summary");
  ASSERT_TRUE(r) << r.error().Text();
  // Six components: zeta and alpha make the two for MIT, and the four keys with one each follow in
  // byte order.
  EXPECT_EQ(*r,
            "License Summary\n===============\n\nTotal dependencies: 6\n\n"
            "MIT:                 2\n"
            "ISC:                 1\n"
            "Proprietary:         1\n"
            "Public Domain:       1\n"
            "Unknown:             1\n"
            "\nThis software is compliant with the licenses listed above.\n"
            "Run with --licenses=full for detailed information.\n");
  EXPECT_EQ(*LicenseReport(kDoc, "xml"), *r);
  EXPECT_EQ(*LicenseReport(kDoc, ""), *r);
  EXPECT_EQ(*LicenseReport(kDoc, "json"), kDoc);
}

TEST(Licenses, Full) {
  auto r = LicenseReport(kDoc, "full");
  ASSERT_TRUE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test. ISC comes before
  // MIT by byte order, and having no short text of its own it gets the general sentence.
  EXPECT_EQ(r->rfind("Third-Party Software Licenses\n" + std::string(30, '=') +
                         "\n\nThis software includes 6 third-party components.\n\n\nISC\n===\n"
                         "License terms available in the original package.\n\nComponents:\n  \u2022 beta (3)\n\n\nMIT\n",
                     0),
            0u)
      << *r;
  // The document lists zeta first; the report sorts by name.
  EXPECT_NE(r->find("Components:\n  \u2022 alpha (2)\n  \u2022 zeta (1)\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("\nUnknown\n=======\nLicense information not available.\n\nComponents:\n  \u2022 lua (v0.0.0)\n"),
            std::string::npos)
      << *r;
  // The name is taken from the component's "owner" property.
  EXPECT_TRUE(r->ends_with("\nPROPRIETARY SOFTWARE NOTICE\n" + std::string(28, '=') +
                           "\nComponents marked as 'Proprietary' are owned by Tarnwick\n"
                           "and are not open source. All rights reserved.\n"))
      << *r;
}

// The list is never closed, so parsing fails. That "json" fails as well shows that the document is
// not handed out unread.
TEST(Licenses, BrokenDocumentFailsEveryFormat) {
  for (const char* format : {"summary", "full", "json"}) {
    auto r = LicenseReport("{\"components\": [1", format);
    ASSERT_FALSE(r) << format;
    EXPECT_TRUE(r.error().Text().starts_with("parsing SBOM: ")) << r.error().Text();
  }
}

// The document made at build time from the installed packages.
TEST(Licenses, EmbeddedDocument) {
  // This form of parse throws on bad input, as at() does on a missing key, so a field that is
  // absent ends the test as a failure.
  boost::json::value doc = boost::json::parse(EmbeddedSBOM());
  const auto& root = doc.as_object();
  EXPECT_EQ(root.at("bomFormat").as_string(), "CycloneDX");
  EXPECT_EQ(root.at("specVersion").as_string(), "1.6");
  EXPECT_TRUE(root.at("serialNumber").as_string().starts_with("urn:uuid:"));
  EXPECT_EQ(root.at("metadata").at("component").at("name").as_string(), "amblen-trellan");
  // The checks inside the loop run only for components that are there; the flags make a missing
  // one fail too.
  bool ssl = false, actor = false;
  for (const auto& c : root.at("components").as_array()) {
    const auto& o = c.as_object();
    EXPECT_EQ(o.at("type").as_string(), "library");
    EXPECT_FALSE(o.at("version").as_string().empty()) << o.at("name").as_string();
    EXPECT_TRUE(o.at("purl").as_string().starts_with("pkg:")) << o.at("name").as_string();
    if (o.at("name").as_string() == "libssl3") {
      ssl = true;
      EXPECT_EQ(o.at("licenses").at(0).at("license").at("id").as_string(), "Apache-2.0");
    }
    if (o.at("name").as_string() == "dunmarrow") actor = o.at("licenses").at(0).at("license").at("name") == "Proprietary";
  }
  EXPECT_TRUE(ssl);
  EXPECT_TRUE(actor);
  auto summary = GetLicenseInfo("summary");
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find("Apache-2.0:"), std::string::npos) << *summary;
}

}  // namespace
}  // namespace licenses
