// Kernel family WarpBand: the WarpDirector band, a whole vector of pixels at a time.
//
// For each vector of output pixels of a row the grid is read once and the four Catmull-Rom
// weights per axis are formed, one pixel per lane. Where every pixel's 4×4 neighbourhood lies
// inside the image, each channel reads, for each of the four neighbourhood rows, the four
// consecutive source floats of every pixel as one 128-bit load, transposes them four pixels at
// a time into four vectors of one tap each, and sums the taps with fused multiply-adds where
// the target has them (no gathers: the four floats of a row are adjacent). A vector with some
// pixels near the border or outside the image is computed with their coordinates replaced by a
// safe interior one, and those pixels are then recomputed one at a time in the clamped form; a
// vector with none inside, and the W mod lanes pixels of a row, go one at a time.
#include <cstddef>
#include <cstdint>

#include "render/le_warp.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/le_warp_simd.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Largest side whose coordinates and indices stay exact in float and 32-bit integer lanes.
constexpr int64_t kMaxExactSide = int64_t{1} << 24;

template <class D, class V = hn::Vec<D>>
HWY_INLINE void CubicWeights(D d, V t, V w[4]) {
  const V one = hn::Set(d, 1.0f);
  const V half = hn::Set(d, 0.5f);
  const V u = hn::Sub(one, t);
  const V c = hn::Mul(hn::Mul(half, t), u);
  const V negC = hn::Neg(c);
  w[0] = hn::Mul(negC, u);
  w[1] = hn::MulAdd(c, hn::Sub(hn::Add(u, u), t), u);
  w[2] = hn::MulAdd(c, hn::Sub(hn::Add(t, t), u), t);
  w[3] = hn::Mul(negC, t);
}

// The four floats at row + off[k], row + off[k + 4], ... as the successive 128-bit blocks of
// one vector.
template <class D>
HWY_INLINE hn::Vec<D> LoadBlocks(D d, const float* HWY_RESTRICT row, const int32_t* off, size_t k) {
  const hn::Full128<float> d4;
  constexpr size_t kLanes = hn::MaxLanes(D());
  if constexpr (kLanes == 4) {
    (void)d;
    return hn::LoadU(d4, row + off[k]);
  } else if constexpr (kLanes == 8) {
    return hn::Combine(d, hn::LoadU(d4, row + off[k + 4]), hn::LoadU(d4, row + off[k]));
  } else {
    const hn::Half<D> d8;
    return hn::Combine(
        d, hn::Combine(d8, hn::LoadU(d4, row + off[k + 12]), hn::LoadU(d4, row + off[k + 8])),
        hn::Combine(d8, hn::LoadU(d4, row + off[k + 4]), hn::LoadU(d4, row + off[k])));
  }
}

// One neighbourhood row of every pixel, weighted by the column weights: loads, a 4×4 transpose
// per block (lane i of block b is pixel 4b + i, tap t in col[t]), then the weighted sum.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V WeightedRow(D d, const float* HWY_RESTRICT row, const int32_t* off, const V wx[4]) {
  const hn::Repartition<double, D> dd;
  const V v0 = LoadBlocks(d, row, off, 0), v1 = LoadBlocks(d, row, off, 1);
  const V v2 = LoadBlocks(d, row, off, 2), v3 = LoadBlocks(d, row, off, 3);
  const auto t0 = hn::BitCast(dd, hn::InterleaveLower(d, v0, v1));  // a0 a1 b0 b1
  const auto t1 = hn::BitCast(dd, hn::InterleaveLower(d, v2, v3));  // a2 a3 b2 b3
  const auto t2 = hn::BitCast(dd, hn::InterleaveUpper(d, v0, v1));  // c0 c1 d0 d1
  const auto t3 = hn::BitCast(dd, hn::InterleaveUpper(d, v2, v3));  // c2 c3 d2 d3
  V r = hn::Mul(wx[0], hn::BitCast(d, hn::InterleaveLower(dd, t0, t1)));
  r = hn::MulAdd(wx[1], hn::BitCast(d, hn::InterleaveUpper(dd, t0, t1)), r);
  r = hn::MulAdd(wx[2], hn::BitCast(d, hn::InterleaveLower(dd, t2, t3)), r);
  return hn::MulAdd(wx[3], hn::BitCast(d, hn::InterleaveUpper(dd, t2, t3)), r);
}

void WarpBand(const float* HWY_RESTRICT source, const float* HWY_RESTRICT grid,
              float* HWY_RESTRICT output, int64_t W, int64_t H, int64_t first, int64_t end) {
  if (W > kMaxExactSide || H > kMaxExactSide || H * W >= INT32_MAX) {
    for (int64_t y = first; y < end; ++y) warpRowScalar(source, grid, output, W, H, y, 0, W);
    return;
  }
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  using V = hn::Vec<decltype(d)>;
  constexpr size_t kLanes = hn::MaxLanes(decltype(d)());
  static_assert(kLanes % 4 == 0 && kLanes <= 16, "whole 128-bit blocks");
  const int64_t N = static_cast<int64_t>(hn::Lanes(d));
  const V one = hn::Set(d, 1.0f);
  const V half = hn::Set(d, 0.5f);
  const V fW = hn::Set(d, static_cast<float>(W));
  const V fH = hn::Set(d, static_cast<float>(H));
  const V xHi = hn::Set(d, static_cast<float>(W - 2));
  const V yHi = hn::Set(d, static_cast<float>(H - 2));
  const auto rowLen = hn::Set(di, static_cast<int32_t>(W));
  const auto minusOne = hn::Set(di, -1);
  const int64_t plane = H * W;
  alignas(64) int32_t off[kLanes];

  for (int64_t y = first; y < end; ++y) {
    const float* g = grid + y * W * 2;
    float* out = output + y * W;
    int64_t x = 0;
    for (; x + N <= W; x += N) {
      V gx, gy;
      hn::LoadInterleaved2(d, g + 2 * x, gx, gy);
      const V ix = hn::Mul(hn::Sub(hn::Mul(hn::Add(one, gx), fW), one), half);
      const V iy = hn::Mul(hn::Sub(hn::Mul(hn::Add(one, gy), fH), one), half);
      const auto inside = hn::And(hn::And(hn::Ge(ix, one), hn::Lt(ix, xHi)),
                                  hn::And(hn::Ge(iy, one), hn::Lt(iy, yHi)));
      if (hn::AllFalse(d, inside)) {
        warpRowScalar(source, grid, output, W, H, y, x, x + N);
        continue;
      }
      // Pixels outside the interior sample (1, 1) here and are redone below.
      const V sx = hn::IfThenElse(inside, ix, one);
      const V sy = hn::IfThenElse(inside, iy, one);
      const V fx = hn::Floor(sx), fy = hn::Floor(sy);
      V wx[4], wy[4];
      CubicWeights(d, hn::Sub(sx, fx), wx);
      CubicWeights(d, hn::Sub(sy, fy), wy);
      hn::Store(hn::Add(hn::Mul(hn::Add(hn::ConvertTo(di, fy), minusOne), rowLen),
                        hn::Add(hn::ConvertTo(di, fx), minusOne)),
                di, off);
      const float* p = source;
      for (int64_t c = 0; c < 3; ++c, p += plane) {
        V acc = hn::Mul(wy[0], WeightedRow(d, p, off, wx));
        acc = hn::MulAdd(wy[1], WeightedRow(d, p + W, off, wx), acc);
        acc = hn::MulAdd(wy[2], WeightedRow(d, p + 2 * W, off, wx), acc);
        acc = hn::MulAdd(wy[3], WeightedRow(d, p + 3 * W, off, wx), acc);
        hn::StoreU(acc, d, out + c * plane + x);
      }
      if (!hn::AllTrue(d, inside)) {
        uint8_t bits[8] = {};
        hn::StoreMaskBits(d, inside, bits);
        for (int64_t i = 0; i < N; ++i) {
          if (((bits[i / 8] >> (i % 8)) & 1) == 0) {
            warpRowScalar(source, grid, output, W, H, y, x + i, x + i + 1);
          }
        }
      }
    }
    if (x < W) warpRowScalar(source, grid, output, W, H, y, x, W);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "runtime/le_simd.h"

namespace le {
namespace simd {
HWY_EXPORT(WarpBand);
// Reads and writes only the inference runtime's own tensors, in bands ordered by the
// operator's parallel loop: nothing here for the thread checker to be told.
void warpRows(const float* source, const float* grid, float* output, int64_t W, int64_t H,
              int64_t first, int64_t end) {
  LE_SIMD_DISPATCH(WarpBand)(source, grid, output, W, H, first, end);
}
}  // namespace simd

void warpBandVector(const float* source, const float* grid, float* output, int64_t W, int64_t H,
                    int64_t first, int64_t end) {
  simd::warpRows(source, grid, output, W, H, first, end);
}

}  // namespace le
#endif
