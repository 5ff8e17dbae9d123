// The teeth pass's kernel families, compiled once per Highway target: Rgb8ToPlanarF16,
// RetrieveTermPooled, RetrieveTermExact, RetrieveTermExactRange and Conv3x3Range.
//
// Donor choice must not depend on the processor, so every target computes the same bits:
// - half rounding goes through runtime/le_half_simd-inl.h (hardware conversion on AVX2 and
//   wider, an exact integer emulation below), and scalar remainders use le_half_bits.h;
// - retrieval sums are striped over 16 partial sums whatever the vector width (one vector on
//   AVX-512, two on AVX2, four on SSE4), and the remainder adds into the same stripes;
// - the convolution computes each output pixel in one lane with one fused multiply-add per tap,
//   in (input channel, row, column) order; targets without FMA fuse lane by lane with std::fma.
// Nothing else is fused: this file is built with -ffp-contract=off.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/le_half_bits.h"
#include "tessera/le_tessera_simd.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tessera/le_tessera_simd.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "runtime/le_half_simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// ---- Scalar forms of the per-element quantities (remainders) -----------------------------

inline float halfToF32(uint16_t h) {
  const uint32_t bits = half_bits::halfToFloatBits(h);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline float roundF16(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return halfToF32(half_bits::floatBitsToHalfKeepNaN(bits));
}

inline float pixelDiffScalar(const uint16_t* D, const uint16_t* L, size_t P, size_t i) {
  const float a0 = std::fabs(roundF16(halfToF32(D[i]) - halfToF32(L[i])));
  const float a1 = std::fabs(roundF16(halfToF32(D[P + i]) - halfToF32(L[P + i])));
  const float a2 = std::fabs(roundF16(halfToF32(D[2 * P + i]) - halfToF32(L[2 * P + i])));
  return roundF16(((a0 + a1) + a2) / 3.0f);
}

// ---- Vector forms --------------------------------------------------------------------------

HWY_INLINE VF LoadF16(DF df, const uint16_t* p) {
  const hn::Rebind<uint16_t, DF> du16;
  return F16BitsToF32(df, hn::LoadU(du16, p));
}

// h((|h(D0 - L0)| + |h(D1 - L1)| + |h(D2 - L2)|) / 3) for the lanes starting at pixel i.
HWY_INLINE VF PixelDiff(DF df, const uint16_t* D, const uint16_t* L, size_t P, size_t i) {
  const VF a0 = hn::Abs(RoundToF16(df, hn::Sub(LoadF16(df, D + i), LoadF16(df, L + i))));
  const VF a1 = hn::Abs(RoundToF16(df, hn::Sub(LoadF16(df, D + P + i), LoadF16(df, L + P + i))));
  const VF a2 =
      hn::Abs(RoundToF16(df, hn::Sub(LoadF16(df, D + 2 * P + i), LoadF16(df, L + 2 * P + i))));
  return RoundToF16(df, hn::Div(hn::Add(hn::Add(a0, a1), a2), hn::Set(df, 3.0f)));
}

// The stripes in order.
inline float reduceStripes(const float* s) {
  float t = s[0];
  for (size_t j = 1; j < kTermStripes; ++j) t += s[j];
  return t;
}

// Striped sum over [start, end) of term(df, i) (vectors) / termScalar(i) (remainder).
template <class Term, class TermScalar>
HWY_INLINE float StripedSum(size_t start, size_t end, const Term& term,
                            const TermScalar& termScalar) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  VF acc[4];  // kTermStripes / lanes of them: 1 on AVX-512, 2 on AVX2, 4 on SSE4
  for (size_t k = 0; k < kTermStripes / lanes; ++k) acc[k] = hn::Zero(df);
  size_t i = start;
  for (; i + kTermStripes <= end; i += kTermStripes)
    for (size_t k = 0; k < kTermStripes / lanes; ++k)
      acc[k] = hn::Add(acc[k], term(df, i + k * lanes));
  HWY_ALIGN float stripes[kTermStripes];
  for (size_t k = 0; k < kTermStripes / lanes; ++k) hn::Store(acc[k], df, stripes + k * lanes);
  for (; i < end; ++i) stripes[(i - start) % kTermStripes] += termScalar(i);
  return reduceStripes(stripes);
}

// a * b + c with one rounding on every target.
HWY_INLINE VF FusedMulAdd(DF df, VF a, VF b, VF c) {
#if HWY_TARGET <= HWY_AVX2
  (void)df;
  return hn::MulAdd(a, b, c);
#else
  HWY_ALIGN float fa[hn::MaxLanes(DF())];
  HWY_ALIGN float fb[hn::MaxLanes(DF())];
  HWY_ALIGN float fc[hn::MaxLanes(DF())];
  hn::Store(a, df, fa);
  hn::Store(b, df, fb);
  hn::Store(c, df, fc);
  for (size_t k = 0; k < hn::Lanes(df); ++k) fc[k] = std::fma(fa[k], fb[k], fc[k]);
  return hn::Load(df, fc);
#endif
}

HWY_INLINE void StoreRow(DF df, VF v, bool relu, float* p, size_t valid) {
  if (relu) v = hn::Max(v, hn::Zero(df));
  if (valid >= hn::Lanes(df))
    hn::StoreU(v, df, p);
  else
    hn::BlendedStore(v, hn::FirstN(df, valid), df, p);
}

// G consecutive output planes of one image: two vectors of a row at a time, then one.
template <size_t G>
void ConvPlanes(const float* img, size_t cin, size_t H, size_t W, const float* w, const float* bias,
                bool relu, float* out) {
  const DF df;
  const size_t L = hn::Lanes(df);
  const size_t S = W + 2, PS = convPlaneStride(H, W), kw = cin * 9;
  for (size_t y = 0; y < H; ++y) {
    const size_t orow = (y + 1) * S + 1;
    size_t x = 0;
    for (; x + L < W; x += 2 * L) {
      VF a0[G], a1[G];
      for (size_t g = 0; g < G; ++g) a0[g] = a1[g] = hn::Set(df, bias[g]);
      for (size_t ci = 0; ci < cin; ++ci)
        for (size_t ky = 0; ky < 3; ++ky) {
          const float* r = img + ci * PS + (y + ky) * S + x;
          const float* wk = w + ci * 9 + ky * 3;
          for (size_t kx = 0; kx < 3; ++kx) {
            const VF v0 = hn::LoadU(df, r + kx);
            const VF v1 = hn::LoadU(df, r + kx + L);
            for (size_t g = 0; g < G; ++g) {
              const VF wv = hn::Set(df, wk[g * kw + kx]);
              a0[g] = FusedMulAdd(df, wv, v0, a0[g]);
              a1[g] = FusedMulAdd(df, wv, v1, a1[g]);
            }
          }
        }
      for (size_t g = 0; g < G; ++g) {
        StoreRow(df, a0[g], relu, out + g * PS + orow + x, L);
        StoreRow(df, a1[g], relu, out + g * PS + orow + x + L, W - x - L);
      }
    }
    if (x < W) {
      VF a[G];
      for (size_t g = 0; g < G; ++g) a[g] = hn::Set(df, bias[g]);
      for (size_t ci = 0; ci < cin; ++ci)
        for (size_t ky = 0; ky < 3; ++ky) {
          const float* r = img + ci * PS + (y + ky) * S + x;
          const float* wk = w + ci * 9 + ky * 3;
          for (size_t kx = 0; kx < 3; ++kx) {
            const VF v = hn::LoadU(df, r + kx);
            for (size_t g = 0; g < G; ++g)
              a[g] = FusedMulAdd(df, hn::Set(df, wk[g * kw + kx]), v, a[g]);
          }
        }
      for (size_t g = 0; g < G; ++g) StoreRow(df, a[g], relu, out + g * PS + orow + x, W - x);
    }
  }
}

}  // namespace

void Rgb8ToPlanarF16(const uint8_t* HWY_RESTRICT rgb, uint16_t* HWY_RESTRICT out,
                     size_t plane_stride, size_t n) {
  const DF df;
  const hn::Rebind<uint8_t, DF> d8;
  const hn::Rebind<int32_t, DF> di;
  const hn::Rebind<uint16_t, DF> du16;
  const size_t lanes = hn::Lanes(df);
  const VF k255 = hn::Set(df, 255.0f);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d8)> r, g, b;
    hn::LoadInterleaved3(d8, rgb + 3 * i, r, g, b);
    const auto toHalf = [&](hn::Vec<decltype(d8)> v) {
      return F32ToF16Bits(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, v)), k255));
    };
    hn::StoreU(toHalf(r), du16, out + i);
    hn::StoreU(toHalf(g), du16, out + plane_stride + i);
    hn::StoreU(toHalf(b), du16, out + 2 * plane_stride + i);
  }
  for (; i < n; ++i)
    for (size_t c = 0; c < 3; ++c) {
      const float v = static_cast<float>(rgb[3 * i + c]) / 255.0f;
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      out[c * plane_stride + i] = half_bits::floatBitsToHalfKeepNaN(bits);
    }
}

float RetrieveTermPooled(const uint16_t* HWY_RESTRICT donor, const uint16_t* HWY_RESTRICT live,
                         const uint16_t* HWY_RESTRICT w, size_t P) {
  return StripedSum(
      0, P,
      [&](DF df, size_t p) {
        return RoundToF16(df, hn::Mul(PixelDiff(df, donor, live, P, p), LoadF16(df, w + p)));
      },
      [&](size_t p) { return roundF16(pixelDiffScalar(donor, live, P, p) * halfToF32(w[p])); });
}

float RetrieveTermExactRange(const uint16_t* HWY_RESTRICT donor, const uint16_t* HWY_RESTRICT live,
                             const float* HWY_RESTRICT w, size_t P, size_t start, size_t end) {
  return StripedSum(
      start, end,
      [&](DF df, size_t i) {
        return hn::Mul(hn::LoadU(df, w + i), PixelDiff(df, donor, live, P, i));
      },
      [&](size_t i) { return w[i] * pixelDiffScalar(donor, live, P, i); });
}

float RetrieveTermExact(const uint16_t* HWY_RESTRICT donor, const uint16_t* HWY_RESTRICT live,
                        const float* HWY_RESTRICT w, size_t P) {
  return RetrieveTermExactRange(donor, live, w, P, 0, P);
}

void Conv3x3Range(const float* HWY_RESTRICT in, size_t cin, size_t H, size_t W,
                  const float* HWY_RESTRICT weight, const float* HWY_RESTRICT bias, size_t cout,
                  bool relu, float* HWY_RESTRICT out, size_t begin, size_t end) {
  const size_t PS = convPlaneStride(H, W);
  for (size_t j = begin; j < end;) {
    const size_t image = j / cout, co = j % cout;
    size_t g = end - j;
    if (cout - co < g) g = cout - co;
    if (g > 4) g = 4;
    const float* img = in + image * cin * PS;
    const float* w = weight + co * cin * 9;
    float* o = out + j * PS;
    switch (g) {
      case 4:
        ConvPlanes<4>(img, cin, H, W, w, bias + co, relu, o);
        break;
      case 3:
        ConvPlanes<3>(img, cin, H, W, w, bias + co, relu, o);
        break;
      case 2:
        ConvPlanes<2>(img, cin, H, W, w, bias + co, relu, o);
        break;
      default:
        ConvPlanes<1>(img, cin, H, W, w, bias + co, relu, o);
        break;
    }
    j += g;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "runtime/le_simd.h"
#include "runtime/le_tsan.h"

namespace le {
namespace simd {

HWY_EXPORT(Rgb8ToPlanarF16);
HWY_EXPORT(RetrieveTermPooled);
HWY_EXPORT(RetrieveTermExact);
HWY_EXPORT(RetrieveTermExactRange);
HWY_EXPORT(Conv3x3Range);

void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* out, size_t plane_stride, size_t n) {
  tsan::reads(rgb, n * 3);
  for (int c = 0; c < 3; ++c) tsan::writes(out + c * plane_stride, n * sizeof(uint16_t));
  LE_SIMD_DISPATCH(Rgb8ToPlanarF16)(rgb, out, plane_stride, n);
}

float retrieveTermPooled(const uint16_t* donor, const uint16_t* live, const uint16_t* w, size_t P) {
  return LE_SIMD_DISPATCH(RetrieveTermPooled)(donor, live, w, P);
}

float retrieveTermExactRange(const uint16_t* donor, const uint16_t* live, const float* w, size_t P,
                             size_t start, size_t end) {
  return LE_SIMD_DISPATCH(RetrieveTermExactRange)(donor, live, w, P, start, end);
}

float retrieveTermExact(const uint16_t* donor, const uint16_t* live, const float* w, size_t P) {
  return LE_SIMD_DISPATCH(RetrieveTermExact)(donor, live, w, P);
}

void conv3x3Range(const float* in, size_t cin, size_t H, size_t W, const float* weight,
                  const float* bias, size_t cout, bool relu, float* out, size_t begin, size_t end) {
  tsan::writes(out + begin * convPlaneStride(H, W), (end - begin) * convPlaneStride(H, W) * 4);
  LE_SIMD_DISPATCH(Conv3x3Range)(in, cin, H, W, weight, bias, cout, relu, out, begin, end);
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
