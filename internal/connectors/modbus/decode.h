// Modbus values as handlers and scripts see them: registers and bits of a
// read decoded by the read's type, byte order, word order and scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/connectors/common/specs.h"
#include "lua/embed/host_value.h"

namespace modbus {

// Byte and word orders and parity compare without regard to (ASCII) case.
std::string AsciiLower(std::string_view s);

// The read's type, or "bool" for coils and discrete, "uint16" otherwise.
std::string EffectiveType(const connectors::ModbusReadSpec& read);

// The 32-bit value of two registers in the order read: word order "low"
// puts the high half second; byte order "little" swaps each half's bytes.
uint32_t AssembleUint32(uint16_t first, uint16_t second, std::string_view wordOrder, std::string_view byteOrder);

// Numbers as 64-bit floats times the scale (0 means 1); "raw" gives the
// registers unscaled as integers. "expected 1 register, got %d",
// "expected 2 registers, got %d", "unhandled type %q".
base::Result<lua::HostValue> DecodeRegisters(const std::vector<uint16_t>& regs, const connectors::ModbusReadSpec& read);
// The first bit, or every bit for "raw"; "expected 1 bit, got %d".
base::Result<lua::HostValue> DecodeBits(const std::vector<bool>& bits, const connectors::ModbusReadSpec& read);

}  // namespace modbus
