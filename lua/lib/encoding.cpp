/*
 * Converts bytes to base64 or hex text and back, and computes CRC-32, FNV-1a, SHA-1, SHA-256 and
 * HMAC-SHA-256 values. Work is charged to a meter as it goes, and a failed charge ends the call
 * with the meter's error. Encoders and decoders compare the output size with the caller's limit
 * before building it, and decoders return a result only if it is valid UTF-8. The hashes share one
 * loop that charges for a chunk and then hands it to a Digest, so a spent budget stops a long
 * input partway.
 */
#include "lua/lib/encoding.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.h"

namespace lua::lib {
namespace {

constexpr size_t kHashChunk = 4096;
constexpr char kLowerDigits[] = "0123456789abcdef";

// The sextet of a symbol of either alphabet, -1 for any other byte.
constexpr std::array<int8_t, 256> SextetTable() {
  std::array<int8_t, 256> t{};
  // Filled with -1 first because 0 is a real sextet, that of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  // Both alphabets share the table, so the decoder accepts either one, even mixed within a text.
  t['+'] = t['-'] = 62;
  t['/'] = t['_'] = 63;
  return t;
}
constexpr std::array<int8_t, 256> kSextet = SextetTable();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Status LibraryOutputSize(int64_t n, int64_t string_bytes, Meter* meter) {
  // A charge of 0 adds no cost, but a failure reported by the meter takes precedence over the size
  // error.
  if (auto st = Charge(meter, 0); !st) return st;
  if (n < 0 || n > string_bytes) return Fail(failure::StringLimitExceeded, "library string result is too large");
  return {};
}

// Adds up what HashChunks charges for n bytes, so the two formulas must change together. For 5000
// bytes the chunks are 4096 and 904, costing 65 and 15, together 80; empty input costs 0.
int64_t HashChunksCharge(int64_t n) {
  int64_t units = 0;
  for (int64_t left = n; left > 0; left -= static_cast<int64_t>(kHashChunk)) {
    units += std::min<int64_t>(left, kHashChunk) / 64 + 1;
  }
  return units;
}

base::Result<std::string> Base64Encode(std::string_view data, bool url_safe, int64_t string_bytes, Meter* meter) {
  const auto n = static_cast<int64_t>(data.size());
  // Dividing the limit avoids arithmetic on a large n. With a limit of 10, (10 / 4) * 3 allows 6
  // bytes, which encode to 8 symbols; a seventh would need 12.
  if (n > (string_bytes / 4) * 3) return Fail(failure::StringLimitExceeded, "base64 output is too large");
  if (auto st = LibraryOutputSize((n + 2) / 3 * 4, string_bytes, meter); !st) return std::unexpected(st.error());
  if (auto st = Charge(meter, EncodingCharge(n)); !st) return std::unexpected(st.error());
  const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(static_cast<size_t>((n + 2) / 3 * 4));
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits that are cut into four sextets, highest first: "Man" becomes
    // "TWFu".
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One leftover byte yields two symbols and "==", two yield three symbols and "=": "M" becomes
  // "TQ==". The URL-safe alphabet is padded the same way.
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text, int64_t string_bytes, Meter* meter) {
  // Works in two passes: the first validates and collects the sextets, so the exact output size is
  // known and checked before the second builds any bytes.
  std::string sextets;
  sextets.reserve(text.size());
  int64_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Charged by input position, so line breaks and padding are paid for too.
    if (i % 64 == 0) {
      if (auto st = Charge(meter, 1); !st) return std::unexpected(st.error());
    }
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int8_t v = kSextet[c];
    // After the first "=" nothing but further padding and line breaks may follow.
    if (v < 0 || padding > 0) return FailArgument("invalid base64 input");
    sextets.push_back(static_cast<char>(v));
  }
  const auto s = static_cast<int64_t>(sextets.size());
  // Padding may be left out, but if present it must complete a group of four: "TQ" and "TQ=="
  // pass, "TQ=" does not.
  if (padding > 0 && (s + padding) % 4 != 0) return FailArgument("invalid base64 padding");
  // A single leftover symbol carries 6 bits, less than a byte. Refusing it also guarantees that
  // the last group below has at least two sextets to read.
  if (s % 4 == 1) return FailArgument("truncated base64 input");
  if (auto st = LibraryOutputSize(s * 3 / 4, string_bytes, meter); !st) return std::unexpected(st.error());

  std::string out;
  out.reserve(static_cast<size_t>(s * 3 / 4));
  const auto* v = reinterpret_cast<const uint8_t*>(sextets.data());
  for (size_t g = 0; g < sextets.size(); g += 4) {
    if (g % 64 == 0) {
      if (auto st = Charge(meter, 1); !st) return std::unexpected(st.error());
    }
    const size_t left = sextets.size() - g;
    // A short last group fills just the upper bits: two sextets give one byte and three give two.
    // Bits left over in the last symbol are dropped, so "TR" decodes to "M" just as "TQ" does.
    uint32_t bits = uint32_t{v[g]} << 18 | uint32_t{v[g + 1]} << 12;
    if (left > 2) bits |= uint32_t{v[g + 2]} << 6;
    if (left > 3) bits |= v[g + 3];
    out.push_back(static_cast<char>(bits >> 16));
    if (left > 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (left > 3) out.push_back(static_cast<char>(bits & 0xff));
  }
  // Checked on the complete result because a multi-byte character may straddle two groups.
  if (!base::IsValidUTF8(out)) return FailArgument("base64 result is not valid UTF-8");
  return out;
}

std::string LowerHex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The unsigned cast keeps bytes of 0x80 and above from turning into negative table indexes.
    const auto c = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kLowerDigits[c >> 4];
    out[2 * i + 1] = kLowerDigits[c & 15];
  }
  return out;
}

base::Result<std::string> HexEncode(std::string_view data, int64_t string_bytes, Meter* meter) {
  const auto n = static_cast<int64_t>(data.size());
  if (n > string_bytes / 2) return Fail(failure::StringLimitExceeded, "hex output is too large");
  if (auto st = Charge(meter, EncodingCharge(n)); !st) return std::unexpected(st.error());
  return LowerHex(data);
}

base::Result<std::string> HexDecode(std::string_view text, int64_t string_bytes, Meter* meter) {
  const auto n = static_cast<int64_t>(text.size());
  // Charged before the text is examined, so input that turns out to be malformed is still paid
  // for.
  if (auto st = Charge(meter, EncodingCharge(n)); !st) return std::unexpected(st.error());
  if (auto st = LibraryOutputSize(n / 2, string_bytes, meter); !st) return std::unexpected(st.error());
  // An odd length leaves a digit without a partner; refusing it here lets the loop read digits
  // strictly in pairs.
  if (n % 2 != 0) return FailArgument("invalid hex text");
  std::string out(static_cast<size_t>(n / 2), '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return FailArgument("invalid hex text");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  if (!base::IsValidUTF8(out)) return FailArgument("invalid hex text");
  return out;
}

base::Status HashChunks(Digest& digest, std::string_view text, Meter* meter) {
  for (size_t at = 0; at < text.size(); at += kHashChunk) {
    const std::string_view chunk = text.substr(at, kHashChunk);
    // The charge comes before the chunk is hashed. On failure the digest has seen only part of the
    // text, so the caller must drop it, as the callers here do by returning.
    if (auto st = Charge(meter, static_cast<int64_t>(chunk.size()) / 64 + 1); !st) return st;
    digest.Update(chunk);
  }
  // Empty text never enters the loop, so this zero charge makes sure the meter is consulted at
  // least once.
  return Charge(meter, 0);
}

namespace {

class Crc32Digest : public Digest {
 public:
  void Update(std::string_view bytes) override {
    sum_ = crc32_z(sum_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  }
  uint32_t sum() const { return static_cast<uint32_t>(sum_); }

 private:
  // With a null buffer zlib returns the CRC's starting value. Each update continues from the
  // previous sum, so chunked input gives the same result as a single call.
  uLong sum_ = crc32_z(0, nullptr, 0);
};

class Fnv1aDigest : public Digest {
 public:
  void Update(std::string_view bytes) override {
    for (char c : bytes) {
      // The XOR must come before the multiplication; the other order is a different hash. The cast
      // stops a negative char from sign-extending into the upper bits, and the unsigned product
      // wraps modulo 2^32.
      sum_ ^= static_cast<uint8_t>(c);
      sum_ *= 16777619u;
    }
  }
  uint32_t sum() const { return sum_; }

 private:
  uint32_t sum_ = 2166136261u;
};

// Lets unique_ptr release the OpenSSL context on every way out, early error returns included.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// The algorithms are fetched once: an implicit fetch on every use costs a
// provider lookup per call.
const EVP_MD* FetchedDigest(const char* name) {
  // Any name other than "SHA1" yields SHA-256, so a further algorithm needs a branch of its own.
  // The statics are set once, thread-safely, and live as long as the process; a failed fetch is
  // remembered as null too.
  if (std::string_view(name) == "SHA1") {
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return sha1;
  }
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return sha256;
}

class EvpDigest : public Digest {
 public:
  explicit EvpDigest(const char* name) : ctx_(EVP_MD_CTX_new()) {
    // A constructor cannot return an error, so a failed setup is kept in ok_: updates then do
    // nothing and Final reports it. Once false, ok_ never becomes true again.
    ok_ = ctx_ != nullptr && FetchedDigest(name) != nullptr && EVP_DigestInit_ex(ctx_.get(), FetchedDigest(name), nullptr) == 1;
  }
  void Update(std::string_view bytes) override {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  // Returns raw bytes, not hex. Meant to be called once, last: finalizing ends the OpenSSL
  // computation, and the context takes no more data without a new init.
  base::Result<std::string> Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return base::Fail("digest failed in the crypto library");
    return std::string(reinterpret_cast<const char*>(md), len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
};

class HmacSha256Digest : public Digest {
 public:
  explicit HmacSha256Digest(std::string_view key) {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // Returning early leaves ok_ false, so this failure also surfaces in Final.
    if (hmac == nullptr) return;
    ctx_.reset(EVP_MAC_CTX_new(hmac));
    if (!ctx_) return;
    // OpenSSL takes the parameter through a non-const pointer, hence a local array instead of a
    // literal; the length 0 below tells it to measure the string itself.
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key pointer means "keep the previous key", so an empty key
    // still needs a real address.
    static const unsigned char kNoKey = 0;
    const auto* key_bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    ok_ = EVP_MAC_init(ctx_.get(), key_bytes, key.size(), params) == 1;
  }
  void Update(std::string_view bytes) override {
    if (ok_) ok_ = EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  }
  base::Result<std::string> Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!ok_ || EVP_MAC_final(ctx_.get(), out, &len, sizeof out) != 1) {
      return base::Fail("HMAC failed in the crypto library");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
  bool ok_ = false;
};

base::Result<std::string> EvpHex(const char* name, std::string_view data, Meter* meter) {
  EvpDigest digest(name);
  if (auto st = HashChunks(digest, data, meter); !st) return std::unexpected(st.error());
  auto raw = digest.Final();
  if (!raw) return std::unexpected(raw.error());
  return LowerHex(*raw);
}

}  // namespace

base::Result<int64_t> Crc32(std::string_view data, Meter* meter) {
  Crc32Digest digest;
  if (auto st = HashChunks(digest, data, meter); !st) return std::unexpected(st.error());
  // Widening from unsigned 32 bits keeps the result in 0 to 4294967295, never negative.
  return int64_t{digest.sum()};
}

base::Result<int64_t> Fnv1a32(std::string_view data, Meter* meter) {
  Fnv1aDigest digest;
  if (auto st = HashChunks(digest, data, meter); !st) return std::unexpected(st.error());
  return int64_t{digest.sum()};
}

base::Result<std::string> Sha1Hex(std::string_view data, Meter* meter) { return EvpHex("SHA1", data, meter); }
base::Result<std::string> Sha256Hex(std::string_view data, Meter* meter) { return EvpHex("SHA256", data, meter); }

base::Result<std::string> HmacSha256Hex(std::string_view key, std::string_view data, Meter* meter) {
  std::string reduced;
  // HMAC itself replaces a key longer than the 64-byte SHA-256 block with its hash, so doing it
  // here leaves the result unchanged while the key's length is charged to the meter. A key of
  // exactly 64 bytes is used as it is.
  if (key.size() > 64) {
    EvpDigest digest("SHA256");
    if (auto st = HashChunks(digest, key, meter); !st) return std::unexpected(st.error());
    auto raw = digest.Final();
    if (!raw) return std::unexpected(raw.error());
    reduced = std::move(*raw);
    // The view now points into reduced, which is declared outside this block so that it outlives
    // the MAC setup below.
    key = reduced;
  }
  if (auto st = Charge(meter, 0); !st) return std::unexpected(st.error());
  HmacSha256Digest mac(key);
  if (auto st = HashChunks(mac, data, meter); !st) return std::unexpected(st.error());
  auto raw = mac.Final();
  if (!raw) return std::unexpected(raw.error());
  return LowerHex(*raw);
}

}  // namespace lua::lib
