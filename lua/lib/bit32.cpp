/*
 * Computes on 32-bit words taken from integers or floats. BitOperand reduces a value to its word
 * and BitDisplacement clamps a count; the shifts, rotations and field functions take such results.
 * A negative count turns a shift or rotation the other way. Counts of 32 and above have their own
 * cases because C++ leaves shifting a 32-bit value that far undefined.
 */
#include "lua/lib/bit32.h"

#include <cmath>

#include "lua/lib/failure.h"

namespace lua::lib {
namespace {

constexpr int32_t kMaxDisplacement = 1024;

int32_t Clamp(int64_t n) {
  if (n < -kMaxDisplacement) return -kMaxDisplacement;
  if (n > kMaxDisplacement) return kMaxDisplacement;
  return static_cast<int32_t>(n);
}

// The mask of a field of k bits (k = 32 gives every bit).
uint32_t FieldMask(int32_t k) { return k >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << k) - 1; }

}  // namespace

uint32_t BitOperand(int64_t n) { return static_cast<uint32_t>(static_cast<uint64_t>(n)); }

uint32_t BitOperand(double x) {
  if (!std::isfinite(x)) return 0;
  // fmod of an integral value by 2^32 is exact.
  double r = std::fmod(std::trunc(x), 4294967296.0);
  // fmod keeps the sign of its first operand: -1.5 truncates to -1, stays -1 and becomes
  // 4294967295 here.
  if (r < 0) r += 4294967296.0;
  return static_cast<uint32_t>(r);
}

int32_t BitDisplacement(int64_t n) { return Clamp(n); }

int32_t BitDisplacement(double x) {
  if (!std::isfinite(x)) return 0;
  const double t = std::trunc(x);
  if (t < -kMaxDisplacement) return -kMaxDisplacement;
  if (t > kMaxDisplacement) return kMaxDisplacement;
  return static_cast<int32_t>(t);
}

uint32_t BitNot(uint32_t w) { return ~w; }

uint32_t BitLShift(uint32_t w, int32_t n) {
  if (n < 0) return BitRShift(w, -n);
  return n >= 32 ? 0 : w << n;
}

uint32_t BitRShift(uint32_t w, int32_t n) {
  if (n < 0) return BitLShift(w, -n);
  return n >= 32 ? 0 : w >> n;
}

uint32_t BitArShift(uint32_t w, int32_t n) {
  if (n < 0) return n <= -32 ? 0 : w << -n;
  const bool negative = (w & 0x80000000u) != 0;
  if (n >= 32) return negative ? 0xFFFFFFFFu : 0;
  // With w = 0x80000000 and n = 4 this is 0x08000000; the mask 0xF0000000 then makes it
  // 0xF8000000.
  const uint32_t shifted = w >> n;
  // Copies of bit 31 come in from the left.
  return negative && n > 0 ? shifted | ~(0xFFFFFFFFu >> n) : shifted;
}

uint32_t BitLRotate(uint32_t w, int32_t n) {
  // The C++ remainder of a negative count is negative or zero, so 32 is added: -1 becomes 31, a
  // left rotation by 31.
  const int32_t k = ((n % 32) + 32) % 32;
  return k == 0 ? w : (w << k) | (w >> (32 - k));
}

uint32_t BitRRotate(uint32_t w, int32_t n) { return BitLRotate(w, -(n % 32)); }

uint32_t BitShiftByName(std::string_view name, uint32_t w, int32_t n) {
  if (name == "lshift") return BitLShift(w, n);
  if (name == "rshift") return BitRShift(w, n);
  if (name == "arshift") return BitArShift(w, n);
  if (name == "lrotate") return BitLRotate(w, n);
  return BitRRotate(w, n);
}

namespace {

base::Status CheckField(int32_t f, int32_t k) {
  if (f < 0 || k <= 0 || f + k > 32) return FailArgument("bit field is outside 0...31");
  return {};
}

}  // namespace

base::Result<uint32_t> BitExtract(uint32_t w, int32_t field, int32_t width) {
  if (auto st = CheckField(field, width); !st) return std::unexpected(st.error());
  return (w >> field) & FieldMask(width);
}

base::Result<uint32_t> BitReplace(uint32_t w, uint32_t v, int32_t field, int32_t width) {
  if (auto st = CheckField(field, width); !st) return std::unexpected(st.error());
  // Bits of v beyond the width are dropped: v = 255 at field 4 with width 2 gives the mask 48 and
  // stores 48, not 4080.
  const uint32_t mask = FieldMask(width) << field;
  return (w & ~mask) | ((v << field) & mask);
}

}  // namespace lua::lib
