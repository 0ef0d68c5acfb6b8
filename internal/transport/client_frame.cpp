#include "internal/transport/client_frame.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace transport {
namespace {

// Masking keys must not be predictable from earlier frames, so they come
// from the system's secure generator, drawn a few hundred at a time: one
// draw per frame would cost more than the rest of building it.
std::array<unsigned char, 4> NextKey() {
  constexpr size_t kKeys = 128;
  thread_local std::array<unsigned char, 4 * kKeys> pool;
  thread_local size_t next = pool.size();
  if (next == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      std::random_device rd;  // the kernel's generator, when OpenSSL's fails
      for (size_t i = 0; i < pool.size(); i += 4) {
        const uint32_t v = rd();
        std::memcpy(pool.data() + i, &v, 4);
      }
    }
    next = 0;
  }
  std::array<unsigned char, 4> key;
  std::memcpy(key.data(), pool.data() + next, 4);
  next += 4;
  return key;
}

}  // namespace

void ApplyMask(std::span<char> data, std::array<unsigned char, 4> key) {
  uint64_t wide;  // the key twice, in the order its bytes meet the data
  std::memcpy(&wide, key.data(), 4);
  std::memcpy(reinterpret_cast<char*>(&wide) + 4, key.data(), 4);
  char* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= wide;
    std::memcpy(p, &v, 8);
  }
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
}

FrameHeader MaskBinaryFrame(std::span<char> payload) {
  FrameHeader h;
  auto* b = reinterpret_cast<unsigned char*>(h.bytes.data());
  b[0] = 0x82;  // FIN, binary
  const uint64_t n = payload.size();
  size_t at = 2;
  if (n < 126) {
    b[1] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xffff) {
    b[1] = 0x80 | 126;
    b[2] = static_cast<unsigned char>(n >> 8);
    b[3] = static_cast<unsigned char>(n);
    at = 4;
  } else {
    b[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    at = 10;
  }
  const auto key = NextKey();
  std::memcpy(b + at, key.data(), 4);
  h.size = static_cast<uint8_t>(at + 4);
  ApplyMask(payload, key);
  return h;
}

}  // namespace transport
