// AVX2 kernel of the int8 convolution for processors without a byte dot product. Activations
// come widened to 16 bits (zero-extended when quantised) and the weights pre-widened in
// packedW16; vpmaddwd multiplies them in channel pairs into 32-bit sums: every product fits
// 16 x 16 bits and every pair sum 32 bits, so the sums are exact, as with VNNI.
//
// The tile: up to six adjacent output columns x one slice of 16 output channels, twelve 8-lane
// accumulators. Per channel pair it loads the slice's two weight vectors once and broadcasts
// each column's pair of activations straight from memory: twelve multiply-adds and twelve adds
// per eight loads, with the weights and accumulators in the sixteen registers.
#include <immintrin.h>

#include "render/int8conv_kernels.h"

namespace le {
namespace int8 {
namespace {

constexpr int kCols = 6;            // columns of a full tile
constexpr size_t kSliceWidth = 16;  // output channels of a slice

inline __m256i load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Channels (2p, 2p + 1) of one pixel as one 32-bit lane, in every lane.
inline __m256i broadcastPair(const int16_t* pixel, int32_t p) {
  int32_t v;
  __builtin_memcpy(&v, pixel + 2 * static_cast<size_t>(p), 4);
  return _mm256_set1_epi32(v);
}

// COLS columns from ow x one slice: acc[c * S + mm] for c < COLS, mm < 16. `ws` is the slice's
// packed weights (kh·kw taps x pairs x 16 channels x 2).
template <int COLS>
void tile(const Geometry& g, const int16_t* q, const int16_t* ws, const int16_t* zero, int32_t oh,
          int32_t ow, int32_t* acc, size_t S) {
  __m256i a[COLS][2];
#pragma GCC unroll 6
  for (int c = 0; c < COLS; ++c) a[c][0] = a[c][1] = _mm256_setzero_si256();
  const int32_t pairs = g.cinGroups * 2;
  const size_t tapStride = static_cast<size_t>(pairs) * kSliceWidth * 2;
  const size_t rowStride = static_cast<size_t>(g.W) * static_cast<size_t>(g.cinPad);
  for (int32_t i = 0; i < g.kh; ++i) {
    const int32_t ih = oh * g.sH - g.padT + i * g.dH;
    if (ih < 0 || ih >= g.H) continue;  // a border row's tap row adds nothing
    const int16_t* row = q + static_cast<size_t>(ih) * rowStride;
    for (int32_t j = 0; j < g.kw; ++j) {
      const int16_t* px[COLS];
      tapPixels(g, row, zero, ow, j, px);
      const int16_t* wt = ws + static_cast<size_t>(i * g.kw + j) * tapStride;
      for (int32_t p = 0; p < pairs; ++p, wt += 2 * kSliceWidth) {
        const __m256i w0 = load(wt), w1 = load(wt + kSliceWidth);
#pragma GCC unroll 6
        for (int c = 0; c < COLS; ++c) {
          const __m256i x = broadcastPair(px[c], p);
          a[c][0] = _mm256_add_epi32(a[c][0], _mm256_madd_epi16(x, w0));
          a[c][1] = _mm256_add_epi32(a[c][1], _mm256_madd_epi16(x, w1));
        }
      }
    }
  }
#pragma GCC unroll 6
  for (int c = 0; c < COLS; ++c) {
    int32_t* o = acc + static_cast<size_t>(c) * S;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a[c][0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), a[c][1]);
  }
}

using TileOf = void (*)(const Geometry&, const int16_t*, const int16_t*, const int16_t*, int32_t,
                        int32_t, int32_t*, size_t);
// The tile of 1 .. kCols columns.
constexpr TileOf kTiles[kCols + 1] = {nullptr, tile<1>, tile<2>, tile<3>,
                                      tile<4>, tile<5>, tile<6>};

}  // namespace

void rowAvx2(const Geometry& g, const void* q, const void* w, const void* zero, int32_t oh,
             int32_t ow0, int32_t ow1, int32_t* acc, size_t S) {
  const int16_t* q16 = static_cast<const int16_t*>(q);
  const int16_t* z16 = static_cast<const int16_t*>(zero);
  const size_t sliceStride = static_cast<size_t>(g.kh) * static_cast<size_t>(g.kw) *
                             static_cast<size_t>(g.cinGroups) * 2 * kSliceWidth * 2;
  // Slice by slice across the columns, so a slice's weights stay in the first-level cache from
  // one tile to the next.
  for (int32_t s = 0; s * static_cast<int32_t>(kSliceWidth) < g.coutPad; ++s) {
    const int16_t* ws = static_cast<const int16_t*>(w) + static_cast<size_t>(s) * sliceStride;
    int32_t* a = acc + static_cast<size_t>(s) * kSliceWidth;
    int32_t ow = ow0;
    for (; ow + kCols <= ow1; ow += kCols) {
      tile<kCols>(g, q16, ws, z16, oh, ow, a + static_cast<size_t>(ow) * S, S);
    }
    if (ow < ow1) kTiles[ow1 - ow](g, q16, ws, z16, oh, ow, a + static_cast<size_t>(ow) * S, S);
  }
}

}  // namespace int8
}  // namespace le
