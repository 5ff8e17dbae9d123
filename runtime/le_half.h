// IEEE 754 binary16 ("half") conversions. Halves are stored as uint16_t bit patterns.
//
// Vector entry points (dispatched per processor; every variant gives bit-identical results):
//   f16ToF32: exact widening; a NaN stays a NaN (quiet bit set, payload in the upper mantissa).
//   f32ToF16: round to nearest, ties to even; overflow to infinity of the same sign; results
//             below the normal range become half subnormals (not flushed); a NaN stays a NaN
//             (quiet, upper payload bits kept).
// Scalar counterparts (not dispatched, for small tables and one-off values):
//   halfToFloat: same result as f16ToF32, element by element.
//   f32ToF16(float): same rounding as the vector f32ToF16, except that a NaN becomes infinity
//                    of the same sign.
#pragma once

#include <cstddef>
#include <cstdint>

namespace le {

void halfToFloat(const uint16_t* src, float* dst, size_t n);
uint16_t f32ToF16(float x);

namespace simd {

void f16ToF32(const uint16_t* src, float* dst, size_t n);
void f32ToF16(const float* src, uint16_t* dst, size_t n);

}  // namespace simd
}  // namespace le
