/*
 * Checks how a downloaded connect bundle becomes a ConnectBundle: lifting the text out of the
 * file, undoing the Base64 and reading the JSON fields. Sample bundles start as readable JSON, are
 * encoded at run time with OpenSSL and are then altered into the other Base64 forms. Failures are
 * compared by message prefix, because the tail is the wording of a lower layer. The last test
 * drives DecodeBase64 directly, where the caller names the form instead of having several tried in
 * turn.
 */
#include "internal/provision/bundle.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "internal/provision/base64.h"

namespace provision {
namespace {

std::string encodeStd(const std::string& raw) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a terminating
  // NUL, hence the extra 1. For 4 raw bytes that is 4 * 2 + 1 = 9.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // The returned length does not count the NUL, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string toURLSafe(std::string s) {
  // The two alphabets differ in these two characters only. Padding is left alone, so combining
  // this with unpadded() gives the fourth form.
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Each string field has its own value, so two fields read the wrong way round would show. The
// unknown nested key must be ignored. When editing this text, keep its length off a multiple of 3,
// or the encoding has no padding to strip.
const char kFullJSON[] =
    R"({"platform_url":"wss://platform.example:443","claim_url":"https://platform.example/claim",)"
    R"("claim_token":"tok","server_ca_cert_pem":"CA PEM","tenant_ca_cert_pem":"TENANT PEM",)"
    R"("mqtt_broker_url":"mqtts://broker","mqtt_username":"gw-17","mqtt_client_id":"client-17",)"
    R"("offline_buffer_enabled":true,"unknown_key":{"nested":[1,2]}})";

TEST(ParseBundleFile, ExtractsTheBundleText) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Blanks around bare text are trimmed, but those inside a JSON "bundle" value are kept. A
  // leading UTF-8 byte order mark is dropped in both cases. Empty content succeeds here with empty
  // text; it is DecodeBundle that refuses it later.
  const Case cases[] = {
      {"\xEF\xBB\xBF  \n{\"bundle\": \" QUJD \", \"name\": \"gw\"}\n", " QUJD "},  // field kept as it stands
      {"  \tQUJD\r\n", "QUJD"},
      {"", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBFQUJD", "QUJD"},
  };
  for (const auto& c : cases) {
    auto got = ParseBundleFile(c.content);
    ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseBundleFile, RejectsJSONWithoutABundle) {
  struct Case {
    std::string content;
    std::string want_prefix;
  };
  // An empty "bundle" counts as a missing one, while a value of the wrong type is reported as a
  // parse error.
  const Case cases[] = {
      {"{\"other\":1}", "bundle file has no \"bundle\" field"},
      {"{\"bundle\":\"\"}", "bundle file has no \"bundle\" field"},
      {"{\"bundle\":", "parse bundle file as JSON: "},
      {"{\"bundle\":42}", "parse bundle file as JSON: "},
  };
  for (const auto& c : cases) {
    auto got = ParseBundleFile(c.content);
    ASSERT_FALSE(got.has_value()) << c.content;
    // rfind with position 0 can match at the start only, which makes this a prefix test.
    EXPECT_EQ(got.error().Text().rfind(c.want_prefix, 0), 0u) << got.error().Text();
  }
}

TEST(DecodeBundle, AcceptsEveryBase64FormAndLineBreaks) {
  const std::string std_padded = encodeStd(kFullJSON);
  ASSERT_TRUE(std_padded.ends_with("=")) << "the sample must need padding";
  std::string broken;
  // Lines of 76 characters, each followed by CR LF. The last one ends in padding, so a line break
  // after the "=" has to be skipped too.
  for (size_t i = 0; i < std_padded.size(); i += 76) broken += std_padded.substr(i, 76) + "\r\n";
  const std::string forms[] = {std_padded, unpadded(std_padded), toURLSafe(std_padded),
                               toURLSafe(unpadded(std_padded)), broken};
  for (const auto& text : forms) {
    auto b = DecodeBundle(text);
    ASSERT_TRUE(b.has_value()) << text << ": " << b.error().Text();
    EXPECT_EQ(b->PlatformURL, "wss://platform.example:443");
    EXPECT_EQ(b->ClaimURL, "https://platform.example/claim");
    EXPECT_EQ(b->ClaimToken, "tok");
    EXPECT_EQ(b->ServerCACertPEM, "CA PEM");
    EXPECT_EQ(b->TenantCACertPEM, "TENANT PEM");
    EXPECT_EQ(b->MQTTBrokerURL, "mqtts://broker");
    EXPECT_EQ(b->MQTTUsername, "gw-17");
    EXPECT_EQ(b->MQTTClientID, "client-17");
    EXPECT_TRUE(b->OfflineBufferEnabled);
  }
}

TEST(DecodeBundle, ListsMissingRequiredFieldsInOrder) {
  // claim_token is there but empty and mqtt_username is absent; both count as missing. The tenant
  // CA, broker URL and client ID are absent as well and are not reported, since they are optional.
  auto b = DecodeBundle(encodeStd(
      R"({"platform_url":"wss://p","claim_url":"https://c","claim_token":"","server_ca_cert_pem":"CA"})"));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "connect bundle is missing required fields: [claim_token mqtt_username]");
  const auto* detail = b.error().As<MissingRequiredFields>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->keys, (std::vector<std::string>{"claim_token", "mqtt_username"}));

  auto none = DecodeBundle(encodeStd("{}"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "connect bundle is missing required fields: "
            "[platform_url claim_url claim_token server_ca_cert_pem mqtt_username]");
}

TEST(DecodeBundle, ReportsUndecodableText) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In the first row the star follows four valid characters, so its zero-based offset is 4. The
  // last three rows are sound Base64 around unsuitable JSON: an array instead of an object, a
  // number for a string and a string for a boolean.
  const Case cases[] = {
      // The URL-safe form without padding is tried last; its complaint is reported.
      {"QUJD*RUY=", "decode bundle base64: illegal base64 data at input byte 4"},
      {"", "decode bundle json: "},  // decodes to nothing
      {encodeStd("[1,2]"), "decode bundle json: "},
      {encodeStd("{\"claim_url\":7}"), "decode bundle json: "},
      {encodeStd("{\"offline_buffer_enabled\":\"yes\"}"), "decode bundle json: "},
  };
  for (const auto& c : cases) {
    auto b = DecodeBundle(c.text);
    ASSERT_FALSE(b.has_value()) << c.text;
    EXPECT_EQ(b.error().Text().rfind(c.want, 0), 0u) << c.text << ": " << b.error().Text();
    // The detail marks a readable bundle with gaps, so a bundle that cannot be read must not carry
    // it.
    EXPECT_EQ(b.error().As<MissingRequiredFields>(), nullptr);
  }
}

TEST(DecodeBase64, StrictPerForm) {
  using A = Base64Alphabet;
  struct Case {
    std::string in;
    A alphabet;
    bool padded;
    std::optional<std::string> want;  // nullopt: must fail
  };
  // Q stands for 16, or 010000, so "QQ" holds the bits 010000010000: the first eight are 0x41,
  // "A", and four zero bits are left over. In "+/+/" the values 62, 63, 62, 63 join into the bytes
  // fb ff bf.
  const Case cases[] = {
      {"QUJD", A::kStandard, true, "ABC"},
      {"QUI=", A::kStandard, true, "AB"},
      {"QQ==", A::kStandard, true, "A"},
      {"QQ", A::kStandard, true, std::nullopt},   // padding missing
      {"QQ=", A::kStandard, true, std::nullopt},  // half the padding
      {"QQ==QUJD", A::kStandard, true, std::nullopt},
      {"Q===", A::kStandard, true, std::nullopt},
      {"QQ", A::kStandard, false, "A"},
      {"QQ==", A::kStandard, false, std::nullopt},
      {"Q", A::kStandard, false, std::nullopt},  // one sextet is no byte
      {"Q\r\nUJ\nD", A::kStandard, true, "ABC"},
      {"QQ=\n=\n", A::kStandard, true, "A"},
      {"+/+/", A::kStandard, true, "\xfb\xff\xbf"},
      {"+/+/", A::kURLSafe, true, std::nullopt},
      {"-_-_", A::kURLSafe, false, "\xfb\xff\xbf"},
      {"QU JD", A::kStandard, true, std::nullopt},  // only line breaks are skipped
      {"", A::kStandard, true, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in, c.alphabet, c.padded);
    // The optional keeps "must fail" apart from "must decode to nothing", which the last row
    // expects.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

}  // namespace
}  // namespace provision
