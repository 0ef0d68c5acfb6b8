// Encodings and digests of texts: base64 (standard and URL-safe), hex,
// CRC-32, FNV-1a, SHA-1, SHA-256 and HMAC-SHA-256.
//
// Script strings are UTF-8, so every decoder refuses bytes that are not;
// digests come back as lower-case hexadecimal text or as integers. Work is
// charged to the meter in proportion to the input, and every output size is
// checked against the run's string limit before the output is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

// Fails with stringLimitExceeded "library string result is too large" when a
// result of n bytes would not fit string_bytes; checks the deadlines first.
base::Status LibraryOutputSize(int64_t n, int64_t string_bytes, Meter* meter);

// The instruction units charged for an encoding of an n-byte input (encode
// and hex.decode; base64.decode charges one unit per 64 input bytes and one
// per 64 symbols instead).
inline int64_t EncodingCharge(int64_t n) { return n / 64 + 1; }
// The units hashChunks charges for an n-byte input: n / 64 + 1 per chunk of
// at most 4096 bytes, nothing for the empty text.
int64_t HashChunksCharge(int64_t n);

base::Result<std::string> Base64Encode(std::string_view data, bool url_safe, int64_t string_bytes,
                                       Meter* meter = nullptr);
// Reads both alphabets, padded or not, skipping CR and LF.
base::Result<std::string> Base64Decode(std::string_view text, int64_t string_bytes, Meter* meter = nullptr);

base::Result<std::string> HexEncode(std::string_view data, int64_t string_bytes, Meter* meter = nullptr);
base::Result<std::string> HexDecode(std::string_view text, int64_t string_bytes, Meter* meter = nullptr);

// A digest fed in pieces.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(std::string_view bytes) = 0;
};

// Feeds text to digest in chunks of at most 4096 bytes, charging each chunk
// before it is fed, then checks the deadlines.
base::Status HashChunks(Digest& digest, std::string_view text, Meter* meter);

// hash.crc32 (IEEE) and hash.fnv1a (32-bit): the sum, 0 to 4294967295.
base::Result<int64_t> Crc32(std::string_view data, Meter* meter = nullptr);
base::Result<int64_t> Fnv1a32(std::string_view data, Meter* meter = nullptr);
// hash.sha1 and hash.sha256: the digest as lower-case hexadecimal text.
base::Result<std::string> Sha1Hex(std::string_view data, Meter* meter = nullptr);
base::Result<std::string> Sha256Hex(std::string_view data, Meter* meter = nullptr);
// hash.hmac_sha256; a key longer than the 64-byte block is first replaced
// by its SHA-256 digest, charged like any text.
base::Result<std::string> HmacSha256Hex(std::string_view key, std::string_view data, Meter* meter = nullptr);

// Lower-case hexadecimal text of raw bytes.
std::string LowerHex(std::string_view bytes);

}  // namespace lua::lib
