// Kernel families F16ToF32 and F32ToF16: half-float widening and narrowing.
//
// AVX2 and wider convert whole vectors with the F16C / AVX-512 conversion instructions (the
// narrowing one with round-to-nearest-even encoded in the instruction, independent of MXCSR).
// SSE4 and SSSE3 lack them and emulate the same results with integer vector operations and
// finish the remainder one element at a time with the integer routines of le_half_bits.h, so
// all variants agree bit for bit, NaNs included. The F16C / AVX-512 variants store aligned
// vectors and cover the ends of rows of at least two vectors with overlapping vectors.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/le_half_bits.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "runtime/le_half_simd.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "runtime/le_half_simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET <= HWY_AVX2
// Elements before the first `bytes`-aligned one at p.
HWY_INLINE size_t ToAligned(const void* p, size_t bytes, size_t elementBytes) {
  return ((bytes - reinterpret_cast<uintptr_t>(p) % bytes) % bytes) / elementBytes;
}
#endif

void F16ToF32(const uint16_t* HWY_RESTRICT src, float* HWY_RESTRICT dst, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
#if HWY_TARGET <= HWY_AVX2
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const hwy::float16_t* in = reinterpret_cast<const hwy::float16_t*>(src);
  if (n >= 2 * lanes && reinterpret_cast<uintptr_t>(dst) % sizeof(float) == 0) {
    // Aligned stores (a store across two cache lines costs two): one unaligned vector, then
    // from the first aligned element on, and a last vector that ends at n. Overlapping vectors
    // write the same values again.
    hn::StoreU(hn::PromoteTo(df, hn::LoadU(dh, in)), df, dst);
    i = ToAligned(dst, lanes * sizeof(float), sizeof(float));
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
      const auto v0 = hn::PromoteTo(df, hn::LoadU(dh, in + i));
      const auto v1 = hn::PromoteTo(df, hn::LoadU(dh, in + i + lanes));
      hn::Store(v0, df, dst + i);
      hn::Store(v1, df, dst + i + lanes);
    }
    if (i + lanes <= n) {
      hn::Store(hn::PromoteTo(df, hn::LoadU(dh, in + i)), df, dst + i);
      i += lanes;
    }
    if (i < n) hn::StoreU(hn::PromoteTo(df, hn::LoadU(dh, in + n - lanes)), df, dst + n - lanes);
    return;
  }
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(hn::PromoteTo(df, hn::LoadU(dh, in + i)), df, dst + i);
  }
#else
  const hn::Rebind<uint16_t, decltype(df)> du16;
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(HalfToFloatEmulated(df, hn::LoadU(du16, src + i)), df, dst + i);
  }
#endif
  for (; i < n; ++i) {
    const uint32_t bits = half_bits::halfToFloatBits(src[i]);
    std::memcpy(dst + i, &bits, sizeof bits);
  }
}

void F32ToF16(const float* HWY_RESTRICT src, uint16_t* HWY_RESTRICT dst, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
#if HWY_TARGET <= HWY_AVX2
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  hwy::float16_t* out = reinterpret_cast<hwy::float16_t*>(dst);
  if (n >= 2 * lanes && reinterpret_cast<uintptr_t>(dst) % sizeof(uint16_t) == 0) {
    // As F16ToF32: aligned stores between an unaligned first and last vector. (StoreU keeps the
    // compiler from folding the store into the conversion, whose memory form is slow.)
    hn::StoreU(hn::DemoteTo(dh, hn::LoadU(df, src)), dh, out);
    i = ToAligned(dst, lanes * sizeof(uint16_t), sizeof(uint16_t));
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
      const auto h0 = hn::DemoteTo(dh, hn::LoadU(df, src + i));
      const auto h1 = hn::DemoteTo(dh, hn::LoadU(df, src + i + lanes));
      hn::StoreU(h0, dh, out + i);
      hn::StoreU(h1, dh, out + i + lanes);
    }
    if (i + lanes <= n) {
      hn::StoreU(hn::DemoteTo(dh, hn::LoadU(df, src + i)), dh, out + i);
      i += lanes;
    }
    if (i < n) hn::StoreU(hn::DemoteTo(dh, hn::LoadU(df, src + n - lanes)), dh, out + n - lanes);
    return;
  }
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(hn::DemoteTo(dh, hn::LoadU(df, src + i)), dh, out + i);
  }
#else
  const hn::Rebind<uint16_t, decltype(df)> du16;
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(FloatToHalfEmulated(df, hn::LoadU(df, src + i)), du16, dst + i);
  }
#endif
  for (; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, src + i, sizeof bits);
    dst[i] = half_bits::floatBitsToHalfKeepNaN(bits);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "runtime/le_half.h"
#include "runtime/le_simd.h"
#include "runtime/le_tsan.h"

namespace le {
namespace simd {

HWY_EXPORT(F16ToF32);
HWY_EXPORT(F32ToF16);

void f16ToF32(const uint16_t* src, float* dst, size_t n) {
  tsan::reads(src, n * sizeof(uint16_t));
  tsan::writes(dst, n * sizeof(float));
  LE_SIMD_DISPATCH(F16ToF32)(src, dst, n);
}

void f32ToF16(const float* src, uint16_t* dst, size_t n) {
  tsan::reads(src, n * sizeof(float));
  tsan::writes(dst, n * sizeof(uint16_t));
  LE_SIMD_DISPATCH(F32ToF16)(src, dst, n);
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
