// The teeth pass's kernel families, compiled once per Highway target: Rgb8ToPlanarF16,
// RetrieveTermPooled, RetrieveTermExact, RetrieveTermExactRange, Conv3x3Range and
// HeadBlendRowsRange.
//
// Donor choice must not depend on the processor, so every target computes the same bits:
// - half rounding goes through runtime/le_half_simd-inl.h (hardware conversion on AVX2 and
//   wider, an exact integer emulation below), and scalar remainders use le_half_bits.h;
// - retrieval sums are striped over 16 partial sums whatever the vector width (one vector on
//   AVX-512, two on AVX2, four on SSE4), and the remainder adds into the same stripes;
// - the convolution computes each output pixel in one lane with one fused multiply-add per tap,
//   in (input channel, row, column) order, however the pixels are blocked into vectors; targets
//   without FMA fuse lane by lane with std::fma;
// - the head's softmax and blend round every product and sum on its own, per pixel in the order
//   of the maps, with comparisons written out so ties and NaN resolve as std::max and std::min.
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

// Stores the first `valid` lanes of v (all when valid >= the lane count), max(0, .) when relu.
HWY_INLINE void StoreRelu(DF df, VF v, bool relu, float* p, size_t valid) {
  if (relu) v = hn::Max(v, hn::Zero(df));
  if (valid >= hn::Lanes(df))
    hn::StoreU(v, df, p);
  else
    hn::BlendedStore(v, hn::FirstN(df, valid), df, p);
}

// Accumulators a block keeps in registers: 24 of the 32 vector registers of the AVX-512
// targets (8 channels x 3 vectors), 12 of the 16 elsewhere (2 channels x 6 vectors); the rest
// hold the group's weights and one input vector. On 16 registers, 4 channels x 3 vectors ran
// a few per cent slower: one accumulator did not stay in a register.
#if HWY_TARGET <= HWY_AVX3
constexpr size_t kConvAccumulators = 24;
constexpr size_t kConvMaxGroup = 8;
#else
constexpr size_t kConvAccumulators = 12;
constexpr size_t kConvMaxGroup = 2;
#endif

// The convolution runs over a padded plane as one flat run of positions: output position o
// (row y + 1, column x + 1 of the padded plane) reads input o + (ky - 1) * S + (kx - 1), so a
// vector covers consecutive pixels of a row and, past its end, the border column and the start
// of the next row. The border positions get values that are then zeroed again.
//
// One block: V vectors of positions from o (the first `valid` of them stored), G consecutive
// output channels. Each lane is one output pixel and adds its taps in (input channel, row,
// column) order, as one fused multiply-add each, to the bias.
template <size_t G, size_t V>
HWY_NOINLINE void ConvBlock(const float* HWY_RESTRICT img, size_t cin, size_t S, size_t PS,
                            const float* HWY_RESTRICT w, size_t kw, const float* HWY_RESTRICT bias,
                            bool relu, size_t o, size_t valid, float* HWY_RESTRICT out) {
  const DF df;
  const size_t L = hn::Lanes(df);
  VF acc[G][V];
  HWY_UNROLL(8)
  for (size_t g = 0; g < G; ++g) {
    const VF b = hn::Set(df, bias[g]);
    HWY_UNROLL(16)
    for (size_t v = 0; v < V; ++v) acc[g][v] = b;
  }
  const float* src = img + o - S - 1;
  for (size_t ci = 0; ci < cin; ++ci, src += PS, w += 9) {
    HWY_UNROLL(3)
    for (size_t ky = 0; ky < 3; ++ky) {
      HWY_UNROLL(3)
      for (size_t kx = 0; kx < 3; ++kx) {
        const float* row = src + ky * S + kx;
        VF wv[G];
        HWY_UNROLL(8)
        for (size_t g = 0; g < G; ++g) wv[g] = hn::Set(df, w[g * kw + ky * 3 + kx]);
        HWY_UNROLL(16)
        for (size_t v = 0; v < V; ++v) {
          const VF x = hn::LoadU(df, row + v * L);
          HWY_UNROLL(8)
          for (size_t g = 0; g < G; ++g) acc[g][v] = FusedMulAdd(df, wv[g], x, acc[g][v]);
        }
      }
    }
  }
  HWY_UNROLL(8)
  for (size_t g = 0; g < G; ++g) {
    HWY_UNROLL(16)
    for (size_t v = 0; v < V; ++v)
      if (v * L < valid) StoreRelu(df, acc[g][v], relu, out + g * PS + o + v * L, valid - v * L);
  }
}

// Output channels [c, c + G) of one image over the positions [first, end): blocks of V vectors,
// the last block moved back to end at `end` (its overlap is computed twice, to the same values).
// A run shorter than one block goes a vector at a time the same way; one shorter than a vector
// stores only its positions, and its reads stay within the plane's slack.
template <size_t G>
void ConvRun(const float* img, size_t cin, size_t S, size_t PS, const float* w, size_t kw,
             const float* bias, bool relu, size_t first, size_t end, float* out) {
  const size_t L = hn::Lanes(DF());
  constexpr size_t V = kConvAccumulators / G > 16 ? 16 : kConvAccumulators / G;
  const size_t n = end - first;
  if (n >= V * L) {
    for (size_t o = first;; o += V * L) {
      if (o + V * L > end) o = end - V * L;
      ConvBlock<G, V>(img, cin, S, PS, w, kw, bias, relu, o, V * L, out);
      if (o + V * L == end) return;
    }
  }
  if (n >= L) {
    for (size_t o = first;; o += L) {
      if (o + L > end) o = end - L;
      ConvBlock<G, 1>(img, cin, S, PS, w, kw, bias, relu, o, L, out);
      if (o + L == end) return;
    }
  }
  ConvBlock<G, 1>(img, cin, S, PS, w, kw, bias, relu, first, n, out);
}

// Output channels [c0, c1) of one image, in groups of kConvMaxGroup channels and then halves.
void ConvImage(const float* img, size_t cin, size_t H, size_t W, const float* weight,
               const float* bias, bool relu, size_t c0, size_t c1, float* out) {
  const size_t S = W + 2, PS = convPlaneStride(H, W), kw = cin * 9;
  const size_t first = S + 1, end = H * S + W + 1;
  for (size_t c = c0; c < c1;) {
    size_t g = kConvMaxGroup;
    while (g > c1 - c) g /= 2;
    const float* w = weight + c * kw;
    float* o = out + (c - c0) * PS;
    switch (g) {
#if HWY_TARGET <= HWY_AVX3
      case 8:
        ConvRun<8>(img, cin, S, PS, w, kw, bias + c, relu, first, end, o);
        break;
#endif
      case 4:
        ConvRun<4>(img, cin, S, PS, w, kw, bias + c, relu, first, end, o);
        break;
      case 2:
        ConvRun<2>(img, cin, S, PS, w, kw, bias + c, relu, first, end, o);
        break;
      default:
        ConvRun<1>(img, cin, S, PS, w, kw, bias + c, relu, first, end, o);
        break;
    }
    c += g;
  }
  // The flat run wrote into the left and right border columns: they are zero again.
  for (size_t c = c0; c < c1; ++c) {
    float* p = out + (c - c0) * PS;
    for (size_t y = 1; y <= H; ++y) p[y * S] = p[y * S + W + 1] = 0.0f;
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
    const size_t c1 = end - j < cout - co ? co + (end - j) : cout;
    ConvImage(in + image * cin * PS, cin, H, W, weight, bias, relu, co, c1, out + j * PS);
    j += c1 - co;
  }
}

namespace {

// std::max(a, b) and std::min(a, b) lane by lane: a unless b is strictly greater (smaller).
template <class V>
HWY_INLINE V MaxKeep(V a, V b) {
  return hn::IfThenElse(hn::Lt(a, b), b, a);
}
template <class V>
HWY_INLINE V MinKeep(V a, V b) {
  return hn::IfThenElse(hn::Lt(b, a), b, a);
}

// e^x for x <= 0: 2^n times a degree-7 polynomial of the reduced argument, products and sums
// rounded one by one (Cody-Waite ln 2); 0 below -87, a NaN returned as it came.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V ExpNonPositive(D d, V x) {
  const hn::RebindToSigned<D> di;
  const V n = hn::Floor(hn::Add(hn::Mul(x, hn::Set(d, 1.44269504f)), hn::Set(d, 0.5f)));
  const V r = hn::Sub(hn::Sub(x, hn::Mul(n, hn::Set(d, 0.693145752f))),
                      hn::Mul(n, hn::Set(d, 1.42860677e-6f)));
  V p = hn::Set(d, 1.0f / 5040.0f);
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 1.0f / 720.0f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 1.0f / 120.0f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 1.0f / 24.0f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 1.0f / 6.0f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 0.5f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 1.0f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 1.0f));
  // Lanes below -87 and NaN lanes take their result from the selects, not from the scale.
  const auto low = hn::Lt(x, hn::Set(d, -87.0f));
  const auto nan = hn::IsNaN(x);
  const V nSafe = hn::IfThenZeroElse(hn::Or(low, nan), n);
  const auto bits = hn::ShiftLeft<23>(hn::Add(hn::ConvertTo(di, nSafe), hn::Set(di, 127)));
  const V e = hn::IfThenZeroElse(low, hn::Mul(p, hn::BitCast(d, bits)));
  return hn::IfThenElse(nan, x, e);
}

// The pixels of row r from column c, one vector of D.
template <class D>
HWY_INLINE void HeadBlendVector(D d, const HeadBlendRows& a, size_t r, size_t c) {
  using V = hn::Vec<D>;
  const size_t P = a.wh * a.ww, i = r * a.ww + c, maps = a.n + 1;
  const size_t perMap = a.h2 * a.ww;
  const V fLo = hn::Set(d, a.rowF[r]), fUp = hn::Set(d, 1.0f - a.rowF[r]);
  const float* up = a.rowsUp + static_cast<size_t>(a.rowI0[r]) * a.ww + c;
  const float* lo = a.rowsUp + static_cast<size_t>(a.rowI1[r]) * a.ww + c;
  // Logits and their maximum.
  V mx = hn::Zero(d);
  for (size_t k = 0; k < maps; ++k) {
    const V v = hn::Add(hn::Mul(fUp, hn::LoadU(d, up + k * perMap)),
                        hn::Mul(fLo, hn::LoadU(d, lo + k * perMap)));
    hn::StoreU(v, d, a.weights + k * P + i);
    mx = k == 0 ? v : MaxKeep(mx, v);
  }
  // Exponentials, their sum in map order, the weights.
  V sum = hn::Zero(d);
  for (size_t k = 0; k < maps; ++k) {
    float* w = a.weights + k * P + i;
    const V e = ExpNonPositive(d, hn::Sub(hn::LoadU(d, w), mx));
    hn::StoreU(e, d, w);
    sum = hn::Add(sum, e);
  }
  for (size_t k = 0; k < maps; ++k) {
    float* w = a.weights + k * P + i;
    hn::StoreU(hn::Div(hn::LoadU(d, w), sum), d, w);
  }
  // The blend, channel by channel.
  const hn::Rebind<uint8_t, D> d8;
  const hn::RebindToSigned<D> di;
  const auto inside =
      hn::RebindMask(d, hn::Ne(hn::PromoteTo(di, hn::LoadU(d8, a.mask + i)), hn::Zero(di)));
  const V env = hn::Set(d, a.envelope);
  const V ws = hn::LoadU(d, a.weights + a.n * P + i);
  for (size_t ch = 0; ch < 3; ++ch) {
    V acc = hn::Zero(d);
    V vlo = hn::Set(d, HUGE_VALF), vhi = hn::Set(d, -HUGE_VALF);
    for (size_t k = 0; k < a.n; ++k) {
      const V w = hn::LoadU(d, a.weights + k * P + i);
      const size_t from = a.candOf ? static_cast<size_t>(a.candOf[k]) : k;
      const V cv = hn::LoadU(d, a.cand + (from * 3 + ch) * P + i);
      acc = hn::Add(acc, hn::Mul(w, cv));
      vlo = MinKeep(vlo, cv);
      vhi = MaxKeep(vhi, cv);
    }
    const V lv = hn::LoadU(d, a.live + ch * P + i);
    V v = hn::Add(acc, hn::Mul(ws, lv));
    if (a.n > 0) v = MinKeep(MaxKeep(v, hn::Sub(vlo, env)), hn::Add(vhi, env));
    hn::StoreU(hn::IfThenElse(inside, v, lv), d, a.blend + ch * P + i);
  }
}

}  // namespace

void HeadBlendRowsRange(const HeadBlendRows& a, size_t r0, size_t r1) {
  const DF df;
  const hn::CappedTag<float, 1> d1;
  const size_t L = hn::Lanes(df);
  for (size_t r = r0; r < r1; ++r) {
    size_t c = 0;
    for (; c + L <= a.ww; c += L) HeadBlendVector(df, a, r, c);
    for (; c < a.ww; ++c) HeadBlendVector(d1, a, r, c);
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
HWY_EXPORT(HeadBlendRowsRange);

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

void headBlendRows(const HeadBlendRows& a, size_t r0, size_t r1) {
  const size_t plane = a.wh * a.ww, rows = (r1 - r0) * a.ww * sizeof(float);
  for (size_t m = 0; m < a.n + 1; ++m) tsan::writes(a.weights + m * plane + r0 * a.ww, rows);
  for (size_t c = 0; c < 3; ++c) tsan::writes(a.blend + c * plane + r0 * a.ww, rows);
  LE_SIMD_DISPATCH(HeadBlendRowsRange)(a, r0, r1);
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
