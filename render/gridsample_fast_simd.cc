// Kernel family GsEightWide: the pixel-outer GridSampleFast band, eight pixels at a time.
//
// On AVX2 (which brings FMA) and the wider x86 targets, each group of eight output pixels gets
// its tap rows, column pair and four weights once; every channel then gathers its taps as
// 64-bit pairs of horizontally adjacent floats (four gathers of four pairs instead of four
// gathers of eight floats) and sums them: the first product rounded, the other three terms
// added with fused multiply-adds. The vectors are eight floats wide on every one of these
// targets, so they all give the same bits.
// The W mod 8 pixels of a row, older targets and inputs beyond 32-bit gather offsets take the
// one-at-a-time path. Compiled with -ffp-contract=off so that no other operation is fused.
#include <cstddef>
#include <cstdint>

#include "render/gridsample_fast_kernel.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/gridsample_fast_simd.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2

// Largest side whose index survives the float clamp exactly.
constexpr int64_t kMaxExactSide = int64_t{1} << 24;

// The eight floats at base[idx[i]] and base[idx[i] + 1] for the eight indices, as two gathers
// of four 64-bit pairs; returned as the first (lo) and second (hi) float of each pair.
template <class D, class VI>
HWY_INLINE void GatherPairs(D d, const float* base, VI idx, hn::Vec<D>& lo, hn::Vec<D>& hi) {
  const hn::Repartition<int64_t, D> d64;
  const hn::Half<hn::RebindToSigned<D>> di4;
  const auto* base64 = reinterpret_cast<const int64_t*>(base);
  const auto off0 = hn::ShiftLeft<2>(hn::PromoteTo(d64, hn::LowerHalf(di4, idx)));
  const auto off1 = hn::ShiftLeft<2>(hn::PromoteTo(d64, hn::UpperHalf(di4, idx)));
  const auto p0 = hn::BitCast(d, hn::GatherOffset(d64, base64, off0));  // pixels 0-3
  const auto p1 = hn::BitCast(d, hn::GatherOffset(d64, base64, off1));  // pixels 4-7
  lo = hn::ConcatEven(d, p1, p0);
  hi = hn::ConcatOdd(d, p1, p0);
}

void GsEightWide(const float* HWY_RESTRICT input, const float* HWY_RESTRICT grid,
                 float* HWY_RESTRICT output, const GsGeometry& g, int64_t first, int64_t end) {
  if (g.inW < 2 || g.inW > kMaxExactSide || g.inH > kMaxExactSide || g.inH * g.inW > INT32_MAX) {
    gsBandPixelOuterScalar(input, grid, output, g, first, end);
    return;
  }
  const hn::FixedTag<float, 8> d;
  const hn::RebindToSigned<decltype(d)> di;
  using V = hn::Vec<decltype(d)>;
  const V one = hn::Set(d, 1.0f);
  const V half = hn::Set(d, 0.5f);
  const V zero = hn::Zero(d);
  const V fW = hn::Set(d, static_cast<float>(g.inW));
  const V fH = hn::Set(d, static_cast<float>(g.inH));
  const V wLast = hn::Set(d, static_cast<float>(g.inW - 1));
  const V wPair = hn::Set(d, static_cast<float>(g.inW - 2));
  const V hLast = hn::Set(d, static_cast<float>(g.inH - 1));
  const V minusOne = hn::Set(d, -1.0f);
  const auto rowLen = hn::Set(di, static_cast<int32_t>(g.inW));
  // Floored coordinate clamped into [0, max]; NaN gives 0.
  const auto clampIndex = [&](V v, V max) {
    const V low = hn::IfThenElse(hn::Gt(v, zero), v, zero);
    return hn::ConvertTo(di, hn::IfThenElse(hn::Lt(low, max), low, max));
  };
  const int64_t inPlane = g.inH * g.inW;
  const int64_t outPlane = g.outH * g.outW;
  const int64_t vecEnd = g.outW - g.outW % 8;

  for (int64_t y = first; y < end; ++y) {
    const float* row = grid + y * g.outW * 2;
    for (int64_t x = 0; x < vecEnd; x += 8) {
      V gx, gy;
      hn::LoadInterleaved2(d, row + 2 * x, gx, gy);
      const V ix = hn::Sub(hn::Mul(hn::Mul(hn::Add(one, gx), half), fW), half);
      const V iy = hn::Sub(hn::Mul(hn::Mul(hn::Add(one, gy), half), fH), half);
      const V x0 = hn::Floor(ix);
      const V y0 = hn::Floor(iy);
      const V fx = hn::Sub(ix, x0);
      const V fy = hn::Sub(iy, y0);
      // Both column taps come from the pair at p = clamp(x0, 0, W-2): xa = clamp(x0, 0, W-1) is
      // the pair's second element only when x0 >= W-1, xb = clamp(x0+1, 0, W-1) its first only
      // when x0 <= -1.
      const auto p = clampIndex(x0, wPair);
      const auto aFromHi = hn::Ge(x0, wLast);
      const auto bFromLo = hn::Le(x0, minusOne);
      const auto ra = hn::Add(hn::Mul(clampIndex(y0, hLast), rowLen), p);
      const auto rb = hn::Add(hn::Mul(clampIndex(hn::Add(y0, one), hLast), rowLen), p);
      const V gfx = hn::Sub(one, fx);
      const V gfy = hn::Sub(one, fy);
      const V w0 = hn::Mul(fx, gfy);
      const V w1 = hn::Mul(gfx, gfy);
      const V w2 = hn::Mul(gfx, fy);
      const V w3 = hn::Mul(fx, fy);
      const float* in = input;
      float* out = output + y * g.outW + x;
      for (int64_t c = 0; c < g.C; ++c, in += inPlane, out += outPlane) {
        V aLo, aHi, bLo, bHi;
        GatherPairs(d, in, ra, aLo, aHi);
        GatherPairs(d, in, rb, bLo, bHi);
        const V aa = hn::IfThenElse(aFromHi, aHi, aLo);  // X[ya][xa]
        const V ab = hn::IfThenElse(bFromLo, aLo, aHi);  // X[ya][xb]
        const V ba = hn::IfThenElse(aFromHi, bHi, bLo);  // X[yb][xa]
        const V bb = hn::IfThenElse(bFromLo, bLo, bHi);  // X[yb][xb]
        V s = hn::Mul(w0, ab);
        s = hn::MulAdd(w1, aa, s);
        s = hn::MulAdd(w2, ba, s);
        s = hn::MulAdd(w3, bb, s);
        hn::StoreU(s, d, out);
      }
    }
    if (vecEnd < g.outW) gsRowScalar(input, grid, output, g, y, vecEnd, g.outW);
  }
}

#else

void GsEightWide(const float* HWY_RESTRICT input, const float* HWY_RESTRICT grid,
                 float* HWY_RESTRICT output, const GsGeometry& g, int64_t first, int64_t end) {
  gsBandPixelOuterScalar(input, grid, output, g, first, end);
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "runtime/le_simd.h"

namespace le {
namespace simd {
HWY_EXPORT(GsEightWide);
// Reads and writes only the inference runtime's own tensors, in bands ordered by the
// operator's parallel loop: nothing here for the thread checker to be told.
void gsEightWide(const float* input, const float* grid, float* output, const GsGeometry& g,
                 int64_t first, int64_t end) {
  LE_SIMD_DISPATCH(GsEightWide)(input, grid, output, g, first, end);
}
}  // namespace simd

void gs_avx2(const float* input, const float* grid, float* output, const GsGeometry& g,
             int64_t first, int64_t end) {
  simd::gsEightWide(input, grid, output, g, first, end);
}

}  // namespace le
#endif
