// The frames of the link's own messages, built by their writers: every
// message is one binary frame, masked as a client's must be. Building it
// where the message is made leaves the connection's I/O thread only bytes to
// append, where the WebSocket stream would mask and frame each message there.
//
// Thread rules: any thread; each has its own supply of masking keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace transport {

// What goes in front of a frame's payload: FIN, the binary opcode, the
// payload length and the masking key (2 to 14 bytes).
struct FrameHeader {
  std::array<char, 14> bytes{};
  uint8_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// Masks payload in place under a fresh random key and returns the header of
// the one final binary frame that carries it.
FrameHeader MaskBinaryFrame(std::span<char> payload);

// XORs data with the 4-byte key, starting at the key's first byte.
void ApplyMask(std::span<char> data, std::array<unsigned char, 4> key);

}  // namespace transport
