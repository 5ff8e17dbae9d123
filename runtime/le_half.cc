// Scalar half-float conversions (library baseline: F16C).
#include "runtime/le_half.h"

#include <immintrin.h>

#include <cstring>

#include "runtime/le_half_bits.h"

namespace le {

void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

uint16_t f32ToF16(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Integer rounding ignores the MXCSR mode: 65520 ties between 65504 (0x7BFF, odd) and 65536, so
  // it carries to 0x7C00, infinity.
  return half_bits::floatBitsToHalf(bits);
}

}  // namespace le
