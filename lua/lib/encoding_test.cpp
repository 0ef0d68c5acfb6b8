/*
 * Checks the encoders, decoders, digests and their metering against fixed expected texts. Show
 * flattens a result to one string, the value or the described error, so success and failure rows
 * share a table and a single comparison. Most calls pass no meter and a limit of kMiB, which
 * leaves only the encoding under test; the limit and charge tests then vary one of these at a
 * time.
 */
#include "lua/lib/encoding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;

// Divisible by 4 and by 2, so base64 and hex output can land exactly on the limit.
constexpr int64_t kMiB = 1 << 20;

template <class T>
std::string Show(const base::Result<T>& r) {
  if (!r) return Describe(r.error());
  // Must be resolved at compile time: std::to_string has no overload for a string.
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return std::to_string(*r);
  }
}

// The alphabets differ only in symbols 62 and 63: the last six bits of "~~~" are 62, giving '+' or
// '-'. The URL-safe form keeps its '=' padding.
TEST(EncodingTest, Base64Encode) {
  struct Case {
    std::string data;
    bool url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", false, ""},
      {"hello", false, "aGVsbG8="},
      {"hell", false, "aGVsbA=="},
      {"hel", false, "aGVs"},
      {"~~~", false, "fn5+"},
      {"~~~", true, "fn5-"},
      {"\xc3\xbf\xc3\xbf", false, "w7/Dvw=="},
      {"\xc3\xbf\xc3\xbf", true, "w7_Dvw=="},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Base64Encode(c.data, c.url, kMiB)), c.want) << c.data;
}

// Padding may be missing, but when present, symbols plus '=' must come to a multiple of four:
// "QQ======" is 2 + 6 and passes, "aGVsbG8==" is 7 + 2 and fails. "Q===" passes that count, yet
// one symbol holds just six bits, less than a byte.
TEST(EncodingTest, Base64Decode) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGVsbG8=\r\n", "hello"},
      {"aGVs\r\nbG8=", "hello"},
      {"fn5+", "~~~"},
      {"fn5-", "~~~"},
      {"w7_Dvw", "\xc3\xbf\xc3\xbf"},
      {"", ""},
      {"====", ""},
      {"QQ==", "A"},
      {"QQ", "A"},
      {"QQ======", "A"},
      {"QR==", "A"},  // left-over bits are ignored
      {"aGVs bG8=", "invalidArgument: invalid base64 input"},
      {"aGVsbG8=x", "invalidArgument: invalid base64 input"},
      {"aGVs\xc3\xa9", "invalidArgument: invalid base64 input"},
      {"aGVsbG8==", "invalidArgument: invalid base64 padding"},
      {"QQ=", "invalidArgument: invalid base64 padding"},
      {"Q", "invalidArgument: truncated base64 input"},
      {"Q===", "invalidArgument: truncated base64 input"},
      {"/w==", "invalidArgument: base64 result is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Base64Decode(c.text, kMiB)), c.want) << c.text;
}

// "ff" has good digits but decodes to a byte that is not UTF-8, and reports the same message as a
// bad digit.
TEST(EncodingTest, Hex) {
  EXPECT_EQ(Show(HexEncode("A\xc3\xa9", kMiB)), "41c3a9");
  EXPECT_EQ(Show(HexEncode("", kMiB)), "");
  const std::vector<std::pair<std::string, std::string>> decode = {
      {"4A", "J"},
      {"4a", "J"},
      {"c3A9", "\xc3\xa9"},
      {"", ""},
      {"4", "invalidArgument: invalid hex text"},
      {"zz", "invalidArgument: invalid hex text"},
      {"4g", "invalidArgument: invalid hex text"},
      {"ff", "invalidArgument: invalid hex text"},
  };
  for (const auto& [text, want] : decode) EXPECT_EQ(Show(HexDecode(text, kMiB)), want) << text;
}

TEST(EncodingTest, OutputLimitsAreCheckedBeforeWork) {
  // 786,432 bytes are 262,144 groups of three, each giving four symbols: exactly 1,048,576. One
  // more byte starts another group.
  EXPECT_TRUE(Base64Encode(std::string(786'432, 'a'), false, kMiB));
  EXPECT_EQ(Show(Base64Encode(std::string(786'433, 'a'), false, kMiB)),
            "stringLimitExceeded: base64 output is too large");
  EXPECT_TRUE(HexEncode(std::string(524'288, 'a'), kMiB));
  EXPECT_EQ(Show(HexEncode(std::string(524'289, 'a'), kMiB)), "stringLimitExceeded: hex output is too large");
  // The limit applies to the decoded size: "hello" is 5 bytes against 4.
  EXPECT_EQ(Show(Base64Decode("aGVsbG8=", 4)), "stringLimitExceeded: library string result is too large");
  EXPECT_EQ(Show(HexDecode("41424344", 3)), "stringLimitExceeded: library string result is too large");
  // Exactly at the limit fits.
  EXPECT_EQ(Show(Base64Encode("hello", false, 8)), "aGVsbG8=");
}

TEST(EncodingTest, KnownDigests) {
  EXPECT_EQ(Show(Crc32("123456789")), "3421780262");
  EXPECT_EQ(Show(Crc32("")), "0");
  EXPECT_EQ(Show(Fnv1a32("")), "2166136261");
  EXPECT_EQ(Show(Fnv1a32("a")), "3826002220");
  EXPECT_EQ(Show(Fnv1a32("foobar")), std::to_string(0xbf9cf968u));
  EXPECT_EQ(Show(Sha1Hex("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Show(Sha256Hex("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Show(Sha256Hex("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // More than one chunk: the chunked feed must equal one pass.
  EXPECT_EQ(Show(Sha256Hex(std::string(1'000'000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(EncodingTest, HmacSha256Vectors) {
  // RFC 4231 cases 1, 2 and 6 (a 131-byte key, hashed first).
  EXPECT_EQ(Show(HmacSha256Hex(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Show(HmacSha256Hex("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Show(HmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key and empty data are valid input, not an error.
  EXPECT_EQ(Show(HmacSha256Hex("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");

  // One byte over the block, the shortest key that gets hashed.
  const std::string long_key(65, 'k');
  std::string digest_key;
  for (size_t i = 0; i < 64; i += 2) {
    // Turns each pair of hex digits back into a raw byte, since the replaced key is the 32-byte
    // digest, not its text.
    digest_key.push_back(static_cast<char>(std::stoi(Show(Sha256Hex(long_key)).substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(Show(HmacSha256Hex(long_key, "msg")), Show(HmacSha256Hex(digest_key, "msg")));
}

TEST(EncodingTest, ChargesGrowWithTheInput) {
  // Chunks of 4096, 4096 and 1808 bytes; 1808 / 64 + 1 is 29.
  EXPECT_EQ(HashChunksCharge(10'000), 65 + 65 + 29);
  EXPECT_EQ(HashChunksCharge(0), 0);
  EXPECT_EQ(HashChunksCharge(4096), 65);

  CountingMeter meter;
  ASSERT_TRUE(Sha256Hex(std::string(10'000, 'x'), &meter));
  EXPECT_EQ(meter.charged, 159);

  CountingMeter hmac;
  ASSERT_TRUE(HmacSha256Hex(std::string(100, 'k'), std::string(10'000, 'x'), &hmac));
  // The long key adds 100 / 64 + 1 = 2 units; HMAC's own padding blocks cost nothing.
  EXPECT_EQ(hmac.charged, HashChunksCharge(100) + 159);

  CountingMeter b64;
  ASSERT_TRUE(Base64Encode(std::string(640, 'x'), false, kMiB, &b64));
  EXPECT_EQ(b64.charged, 11);
  // One unit per 64 input bytes, then one per 16 groups of symbols.
  CountingMeter b64d;
  ASSERT_TRUE(Base64Decode(std::string(128, 'Q'), kMiB, &b64d));
  // 128 / 64 for the input, then 32 groups / 16.
  EXPECT_EQ(b64d.charged, 2 + 2);

  // The first chunk alone costs 65 units, so the meter's error comes back unchanged.
  CountingMeter spent(5);
  auto r = Crc32(std::string(10'000, 'x'), &spent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "instruction budget spent");
}

}  // namespace
}  // namespace lua::lib
