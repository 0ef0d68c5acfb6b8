// The bit32 module: numbers read as unsigned 32-bit words. Every operand of
// either numeric kind has a defined word (NaN and the infinities read as 0),
// counts are clamped to -1024..1024, and only a bit field outside the word
// fails.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace lua::lib {

// The word of an operand: an integer modulo 2^32, a finite float truncated
// and then taken modulo 2^32, anything else 0.
uint32_t BitOperand(int64_t n);
uint32_t BitOperand(double x);

// A shift, rotation, field position or width, clamped to -1024..1024; a
// float is truncated first, NaN and the infinities give 0.
int32_t BitDisplacement(int64_t n);
int32_t BitDisplacement(double x);

uint32_t BitNot(uint32_t w);
uint32_t BitLShift(uint32_t w, int32_t n);
uint32_t BitRShift(uint32_t w, int32_t n);
uint32_t BitArShift(uint32_t w, int32_t n);
uint32_t BitLRotate(uint32_t w, int32_t n);
uint32_t BitRRotate(uint32_t w, int32_t n);

// The shift and rotation functions by their short names ("lshift" ...).
uint32_t BitShiftByName(std::string_view name, uint32_t w, int32_t n);

// extract and replace; width is 1 when the argument is nil. A field with
// position below 0, width below 1 or beyond bit 31 fails with invalidArgument
// "bit field is outside 0...31".
base::Result<uint32_t> BitExtract(uint32_t w, int32_t field, int32_t width);
base::Result<uint32_t> BitReplace(uint32_t w, uint32_t v, int32_t field, int32_t width);

}  // namespace lua::lib
