// Kernel family GsEightWide: the pixel-outer GridSampleFast band, eight pixels at a time.
//
// On AVX2 (which brings FMA) and the wider x86 targets, each group of eight output pixels gets
// its four tap offsets and four weights once; every channel then gathers its four taps and sums
// them: the first product rounded, the other three terms added with fused multiply-adds. The
// vectors are eight floats wide on every one of these targets, so they all give the same bits.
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

void GsEightWide(const float* HWY_RESTRICT input, const float* HWY_RESTRICT grid,
                 float* HWY_RESTRICT output, const GsGeometry& g, int64_t first, int64_t end) {
  if (g.inW > kMaxExactSide || g.inH > kMaxExactSide || g.inH * g.inW > INT32_MAX) {
    gsBandPixelOuterScalar(input, grid, output, g, first, end);
    return;
  }
  const hn::FixedTag<float, 8> d;
  const hn::RebindToSigned<decltype(d)> di;
  const auto one = hn::Set(d, 1.0f);
  const auto half = hn::Set(d, 0.5f);
  const auto zero = hn::Zero(d);
  const auto fW = hn::Set(d, static_cast<float>(g.inW));
  const auto fH = hn::Set(d, static_cast<float>(g.inH));
  const auto wMax = hn::Set(d, static_cast<float>(g.inW - 1));
  const auto hMax = hn::Set(d, static_cast<float>(g.inH - 1));
  const auto rowLen = hn::Set(di, static_cast<int32_t>(g.inW));
  // Floored coordinate clamped into [0, max]; NaN gives 0.
  const auto clampIndex = [&](hn::Vec<decltype(d)> v, hn::Vec<decltype(d)> max) {
    const auto low = hn::IfThenElse(hn::Gt(v, zero), v, zero);
    return hn::ConvertTo(di, hn::IfThenElse(hn::Lt(low, max), low, max));
  };
  const int64_t inPlane = g.inH * g.inW;
  const int64_t outPlane = g.outH * g.outW;
  const int64_t vecEnd = g.outW - g.outW % 8;

  for (int64_t y = first; y < end; ++y) {
    const float* row = grid + y * g.outW * 2;
    for (int64_t x = 0; x < vecEnd; x += 8) {
      hn::Vec<decltype(d)> gx, gy;
      hn::LoadInterleaved2(d, row + 2 * x, gx, gy);
      const auto ix = hn::Sub(hn::Mul(hn::Mul(hn::Add(one, gx), half), fW), half);
      const auto iy = hn::Sub(hn::Mul(hn::Mul(hn::Add(one, gy), half), fH), half);
      const auto x0 = hn::Floor(ix);
      const auto y0 = hn::Floor(iy);
      const auto fx = hn::Sub(ix, x0);
      const auto fy = hn::Sub(iy, y0);
      const auto xa = clampIndex(x0, wMax);
      const auto xb = clampIndex(hn::Add(x0, one), wMax);
      const auto ya = hn::Mul(clampIndex(y0, hMax), rowLen);
      const auto yb = hn::Mul(clampIndex(hn::Add(y0, one), hMax), rowLen);
      const auto t0 = hn::Add(ya, xb);
      const auto t1 = hn::Add(ya, xa);
      const auto t2 = hn::Add(yb, xa);
      const auto t3 = hn::Add(yb, xb);
      const auto gfx = hn::Sub(one, fx);
      const auto gfy = hn::Sub(one, fy);
      const auto w0 = hn::Mul(fx, gfy);
      const auto w1 = hn::Mul(gfx, gfy);
      const auto w2 = hn::Mul(gfx, fy);
      const auto w3 = hn::Mul(fx, fy);
      const float* in = input;
      float* out = output + y * g.outW + x;
      for (int64_t c = 0; c < g.C; ++c, in += inPlane, out += outPlane) {
        auto s = hn::Mul(w0, hn::GatherIndex(d, in, t0));
        s = hn::MulAdd(w1, hn::GatherIndex(d, in, t1), s);
        s = hn::MulAdd(w2, hn::GatherIndex(d, in, t2), s);
        s = hn::MulAdd(w3, hn::GatherIndex(d, in, t3), s);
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
namespace le {
namespace simd {
HWY_EXPORT(GsEightWide);
void gsEightWide(const float* input, const float* grid, float* output, const GsGeometry& g,
                 int64_t first, int64_t end) {
  HWY_DYNAMIC_DISPATCH(GsEightWide)(input, grid, output, g, first, end);
}
}  // namespace simd

void gs_avx2(const float* input, const float* grid, float* output, const GsGeometry& g,
             int64_t first, int64_t end) {
  simd::gsEightWide(input, grid, output, g, first, end);
}

}  // namespace le
#endif
