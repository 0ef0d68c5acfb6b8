/*
 * Runs short bit32 scripts through RunCases, each paired with the text expected for its results or
 * its error. The cases cover reduction of arguments to unsigned 32-bit words, shifts by negative
 * or oversized counts, rotation, field bounds, and calls that lack an argument or pass a wrong
 * one.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(Bit32Library, Cases) {
  // Adding 4294967296, which is 2^32, leaves the low word alone, so band sees 7. For -2.5 the
  // expected 254 is the low byte of -2, while rounding down to -3 would give 253.
  RunCases({
      {"return bit32.band(-1, 255), bit32.bor(1, 2, 4, 8), bit32.bor(1, 2, 4, 8, 16), bit32.bxor(5, 3, nil, 1)",
       "255, 15, 15, 7"},
      {"return bit32.bnot(0), bit32.bnot(-1), bit32.bnot(0/0), bit32.bnot(math.huge)", "4294967295, 0, 4294967295, 4294967295"},
      {"return bit32.band(4294967296 + 7, 15), bit32.band(2.9, 3), bit32.band(-2.5, 255)", "7, 2, 254"},
      {"return bit32.lshift(1, 31), bit32.lshift(1, 32), bit32.lshift(256, -4), bit32.rshift(-1, 28),"
       " bit32.rshift(1, -3), bit32.lshift(1, 1e9)",
       "2147483648, 0, 16, 15, 8, 0"},
      {"return bit32.arshift(2147483648, 31), bit32.arshift(2147483648, 40), bit32.arshift(1073741824, 40),"
       " bit32.arshift(1, -31), bit32.arshift(1, -32)",
       "4294967295, 4294967295, 0, 2147483648, 0"},
      {"return bit32.lrotate(2147483648, 1), bit32.rrotate(1, 1), bit32.lrotate(5, 32), bit32.lrotate(1, -1)",
       "1, 2147483648, 5, 2147483648"},
      {"return bit32.extract(255, 4, 4), bit32.extract(-1, 0, 32), bit32.extract(2147483648, 31), bit32.extract(6, 1.9)",
       "15, 4294967295, 1, 1"},
      {"return bit32.extract(1, 31, 2)", "invalidArgument: bit field is outside 0...31"},
      {"return bit32.extract(1, -1)", "invalidArgument: bit field is outside 0...31"},
      {"return bit32.replace(0, 15, 4, 4), bit32.replace(4294967295, 0, 8, 8), bit32.replace(0, 255, 4, 2)",
       "240, 4294902015, 48"},
      {"return bit32.band(1)", "invalidArgument: missing required host argument"},
      {"return bit32.band(1, '2')", "invalidArgument: argument 2 violates host contract"},
  });
}

}  // namespace
}  // namespace lua::testing
