// Integer half-float conversions one element at a time, shared by the scalar conversions and
// the remainders of the vector kernels (so that every path rounds alike without touching the
// floating-point environment).
#pragma once

#include <cstdint>

namespace le {
namespace half_bits {

// Bits of the single-precision value of half `h`. NaNs get the quiet bit, as the F16C
// instruction does.
inline uint32_t halfToFloatBits(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  if (exp == 0x1F) return sign | 0x7F800000u | (mant << 13) | (mant ? 0x400000u : 0u);
  if (exp != 0) return sign | ((exp + 112) << 23) | (mant << 13);
  if (mant == 0) return sign;
  uint32_t e = 113;  // subnormal: shift the leading one into the implicit position
  while (!(mant & 0x400u)) {
    mant <<= 1;
    --e;
  }
  return sign | (e << 23) | ((mant & 0x3FFu) << 13);
}

// Half nearest to the float with bits `x`, ties to even; magnitudes that round above 65504
// become infinity; results below the normal range become subnormals down to signed zero.
// Infinities and NaNs alike become infinity of the same sign.
inline uint16_t floatBitsToHalf(uint32_t x) {
  const uint32_t sign = (x >> 16) & 0x8000u;
  const int e = static_cast<int>((x >> 23) & 0xFFu) - 112;
  const uint32_t mant = x & 0x7FFFFFu;
  if (e > 30) return static_cast<uint16_t>(sign | 0x7C00u);
  uint32_t h;
  uint32_t rest;
  uint32_t tie;
  if (e >= 1) {
    h = static_cast<uint32_t>(e) * 1024 + (mant >> 13);
    rest = mant & 0x1FFFu;
    tie = 0x1000u;
  } else if (e >= -10) {
    const uint32_t m = mant | 0x800000u;
    const int shift = 14 - e;
    h = m >> shift;
    rest = m & ((1u << shift) - 1);
    tie = 1u << (shift - 1);
  } else {
    return static_cast<uint16_t>(sign);
  }
  if (rest > tie || (rest == tie && (h & 1u))) ++h;  // may carry into the exponent
  return static_cast<uint16_t>(sign | h);
}

// As floatBitsToHalf, but a NaN stays a NaN (quiet, upper payload bits kept), as the F16C
// instruction does.
inline uint16_t floatBitsToHalfKeepNaN(uint32_t x) {
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) {
    return static_cast<uint16_t>(((x >> 16) & 0x8000u) | 0x7E00u | ((x >> 13) & 0x3FFu));
  }
  return floatBitsToHalf(x);
}

}  // namespace half_bits
}  // namespace le
