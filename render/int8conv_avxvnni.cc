// AVX-VNNI kernel of the int8 convolution: the VEX-encoded 256-bit unsigned-by-signed byte dot
// product, 8 output channels x 4 input channels per instruction. Compiled with -mavxvnni
// (render/CMakeLists.txt); called only on processors that report AVX2 and AVX-VNNI.
//
// The tile: up to six adjacent output columns x one slice of 16 output channels, twelve 8-lane
// accumulators. Per group of four input channels it loads the slice's two weight vectors once
// and broadcasts each column's four activation bytes from memory: twelve dot products per
// eight loads.
#include <immintrin.h>

#include "render/int8conv_kernels.h"

namespace le {
namespace int8 {
namespace {

constexpr int kCols = 6;            // columns of a full tile
constexpr size_t kSliceWidth = 16;  // output channels of a slice

inline __m256i load(const int8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Channels 4g .. 4g + 3 of one pixel as one 32-bit lane, in every lane.
inline __m256i broadcastGroup(const uint8_t* pixel, int32_t g) {
  int32_t v;
  __builtin_memcpy(&v, pixel + 4 * static_cast<size_t>(g), 4);
  return _mm256_set1_epi32(v);
}

// COLS columns from ow x one slice: acc[c * S + mm] for c < COLS, mm < 16. `ws` is the slice's
// packed weights (kh·kw taps x groups x 16 channels x 4).
template <int COLS>
void tile(const Geometry& g, const uint8_t* q, const int8_t* ws, const uint8_t* zero, int32_t oh,
          int32_t ow, int32_t* acc, size_t S) {
  __m256i a[COLS][2];
#pragma GCC unroll 6
  for (int c = 0; c < COLS; ++c) a[c][0] = a[c][1] = _mm256_setzero_si256();
  const size_t tapStride = static_cast<size_t>(g.cinGroups) * kSliceWidth * 4;
  const size_t rowStride = static_cast<size_t>(g.W) * static_cast<size_t>(g.cinPad);
  for (int32_t i = 0; i < g.kh; ++i) {
    const int32_t ih = oh * g.sH - g.padT + i * g.dH;
    if (ih < 0 || ih >= g.H) continue;  // a border row's tap row adds nothing
    const uint8_t* row = q + static_cast<size_t>(ih) * rowStride;
    for (int32_t j = 0; j < g.kw; ++j) {
      const uint8_t* px[COLS];
      tapPixels(g, row, zero, ow, j, px);
      const int8_t* wt = ws + static_cast<size_t>(i * g.kw + j) * tapStride;
      for (int32_t gi = 0; gi < g.cinGroups; ++gi, wt += 4 * kSliceWidth) {
        const __m256i w0 = load(wt), w1 = load(wt + 32);
#pragma GCC unroll 6
        for (int c = 0; c < COLS; ++c) {
          const __m256i x = broadcastGroup(px[c], gi);
          a[c][0] = _mm256_dpbusd_avx_epi32(a[c][0], x, w0);
          a[c][1] = _mm256_dpbusd_avx_epi32(a[c][1], x, w1);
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

using TileOf = void (*)(const Geometry&, const uint8_t*, const int8_t*, const uint8_t*, int32_t,
                        int32_t, int32_t*, size_t);
// The tile of 1 .. kCols columns.
constexpr TileOf kTiles[kCols + 1] = {nullptr, tile<1>, tile<2>, tile<3>,
                                      tile<4>, tile<5>, tile<6>};

}  // namespace

void rowAvxVnni(const Geometry& g, const void* q, const void* w, const void* zero, int32_t oh,
                int32_t ow0, int32_t ow1, int32_t* acc, size_t S) {
  const uint8_t* q8 = static_cast<const uint8_t*>(q);
  const uint8_t* z8 = static_cast<const uint8_t*>(zero);
  const size_t sliceStride = static_cast<size_t>(g.kh) * static_cast<size_t>(g.kw) *
                             static_cast<size_t>(g.cinGroups) * kSliceWidth * 4;
  // Slice by slice across the columns, so a slice's weights stay in the first-level cache from
  // one tile to the next.
  for (int32_t s = 0; s * static_cast<int32_t>(kSliceWidth) < g.coutPad; ++s) {
    const int8_t* ws = static_cast<const int8_t*>(w) + static_cast<size_t>(s) * sliceStride;
    int32_t* a = acc + static_cast<size_t>(s) * kSliceWidth;
    int32_t ow = ow0;
    for (; ow + kCols <= ow1; ow += kCols) {
      tile<kCols>(g, q8, ws, z8, oh, ow, a + static_cast<size_t>(ow) * S, S);
    }
    if (ow < ow1) kTiles[ow1 - ow](g, q8, ws, z8, oh, ow, a + static_cast<size_t>(ow) * S, S);
  }
}

}  // namespace int8
}  // namespace le
