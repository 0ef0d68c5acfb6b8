/*
 * Turns the registers or bits of one Modbus answer into a script value. Both decoders settle the
 * type through EffectiveType first, so an empty type falls back on the read's function.
 * DecodeRegisters then takes as many leading registers as the type needs, joins pairs with
 * AssembleUint32 and applies the scale, while DecodeBits asks only whether the type is "raw".
 * Nothing here keeps state, and an answer that is too short becomes an error.
 */
#include "internal/connectors/modbus/decode.h"

#include <bit>
#include <cstring>

#include "base/text.h"

namespace modbus {

namespace {

bool Lower(std::string_view s, std::string_view want) { return AsciiLower(s) == want; }

uint16_t Swap(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string EffectiveType(const connectors::ModbusReadSpec& read) {
  if (!read.Type.empty()) return read.Type;
  return read.Function == "coils" || read.Function == "discrete" ? "bool" : "uint16";
}

uint32_t AssembleUint32(uint16_t first, uint16_t second, std::string_view wordOrder, std::string_view byteOrder) {
  uint16_t hi = first, lo = second;
  // Orders other than "low" and "little", the empty string included, leave the registers as they
  // came. With byte order "little", 0x4841 becomes 0x4148.
  if (Lower(wordOrder, "low")) std::swap(hi, lo);
  if (Lower(byteOrder, "little")) {
    hi = Swap(hi);
    lo = Swap(lo);
  }
  return (static_cast<uint32_t>(hi) << 16) | lo;
}

base::Result<lua::HostValue> DecodeRegisters(const std::vector<uint16_t>& regs, const connectors::ModbusReadSpec& read) {
  const std::string type = EffectiveType(read);
  const double scale = read.Scale == 0 ? 1.0 : read.Scale;
  if (type == "raw") {
    lua::HostList out;
    out.reserve(regs.size());
    for (uint16_t r : regs) out.emplace_back(static_cast<int64_t>(r));
    return lua::HostValue(std::move(out));
  }
  if (type == "uint16" || type == "int16") {
    if (regs.empty()) return base::Fail("expected 1 register, got 0");
    // The cast to int16_t reads the same bits as signed: 0xFFFF is 65535 as uint16 and -1 as
    // int16.
    const double v = type == "uint16" ? static_cast<double>(regs[0]) : static_cast<double>(static_cast<int16_t>(regs[0]));
    return lua::HostValue(v * scale);
  }
  if (type == "uint32" || type == "int32" || type == "float32") {
    if (regs.size() < 2) return base::Failf("expected 2 registers, got {}", regs.size());
    const uint32_t u = AssembleUint32(regs[0], regs[1], read.WordOrder, read.ByteOrder);
    double v;
    if (type == "uint32") v = static_cast<double>(u);
    else if (type == "int32") v = static_cast<double>(static_cast<int32_t>(u));
    else v = static_cast<double>(std::bit_cast<float>(u));
    return lua::HostValue(v * scale);
  }
  // A register read typed "bool" also ends here, since only DecodeBits can serve it.
  return base::Failf("unhandled type {}", base::Quote(type));
}

base::Result<lua::HostValue> DecodeBits(const std::vector<bool>& bits, const connectors::ModbusReadSpec& read) {
  if (EffectiveType(read) == "raw") {
    lua::HostList out;
    out.reserve(bits.size());
    for (bool b : bits) out.emplace_back(b);
    return lua::HostValue(std::move(out));
  }
  if (bits.empty()) return base::Fail("expected 1 bit, got 0");
  // Indexing a vector<bool> gives a proxy object, so the cast makes a real bool for the HostValue.
  return lua::HostValue(static_cast<bool>(bits[0]));
}

}  // namespace modbus
