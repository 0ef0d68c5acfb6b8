#include "internal/transport/client_frame.h"

#include <string>

#include <gtest/gtest.h>

namespace transport {
namespace {

// Reads a frame header as a server would: the length in its three forms,
// the mask bit, and the key that unmasks the payload.
TEST(ClientFrame, HeaderCarriesLengthAndKeyThatUnmask) {
  struct Case {
    size_t size;
    size_t header;
  };
  for (const Case c : {Case{0, 6}, {1, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}, {70001, 14}}) {
    SCOPED_TRACE(c.size);
    std::string original(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) original[i] = static_cast<char>(i * 31 + 7);
    std::string payload = original;
    const FrameHeader h = MaskBinaryFrame(payload);
    ASSERT_EQ(h.size, c.header);
    const auto* b = reinterpret_cast<const unsigned char*>(h.bytes.data());
    EXPECT_EQ(b[0], 0x82);         // final, binary
    EXPECT_EQ(b[1] & 0x80, 0x80);  // masked
    uint64_t len = b[1] & 0x7f;
    size_t at = 2;
    if (len == 126) {
      len = (uint64_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      at = 10;
    }
    EXPECT_EQ(len, c.size);
    const std::array<unsigned char, 4> key{b[at], b[at + 1], b[at + 2], b[at + 3]};
    ApplyMask(payload, key);
    EXPECT_EQ(payload, original);
  }
}

TEST(ClientFrame, EveryFrameHasAFreshKey) {
  std::string a(16, 'x');
  std::string b(16, 'x');
  const FrameHeader first = MaskBinaryFrame(a);
  bool differs = false;
  // Equal keys by chance: one in 2^32 per draw.
  for (int i = 0; i < 4 && !differs; ++i) {
    b.assign(16, 'x');
    differs = MaskBinaryFrame(b).view().substr(2) != first.view().substr(2);
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace transport
