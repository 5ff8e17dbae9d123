// AVX-512 VNNI kernel of the int8 convolution: one 512-bit unsigned-by-signed byte dot product
// covers 16 output channels x 4 input channels. Compiled with the AVX-512 flags
// (render/CMakeLists.txt); called only on processors that report AVX-512 F, BW, VL and VNNI.
//
// The tile: up to twelve adjacent output columns x two slices of 16 output channels, 24
// accumulators of the 32 registers. Per group of four input channels it loads the two slices'
// weight vectors once and broadcasts each column's four activation bytes from memory: 24 dot
// products per fourteen loads.
#include <immintrin.h>

#include "render/int8conv_kernels.h"

namespace le {
namespace int8 {
namespace {

constexpr int kCols = 12;           // columns of a full tile
constexpr size_t kSliceWidth = 16;  // output channels of a slice

inline __m512i broadcastGroup(const uint8_t* pixel, int32_t g) {
  int32_t v;
  __builtin_memcpy(&v, pixel + 4 * static_cast<size_t>(g), 4);
  return _mm512_set1_epi32(v);
}

// COLS columns from ow x NB slices from `ws` on (consecutive slices `sliceStride` bytes apart):
// acc[c * S + b * 16 + mm] for c < COLS, b < NB, mm < 16.
template <int COLS, int NB>
void tile(const Geometry& g, const uint8_t* q, const int8_t* ws, size_t sliceStride,
          const uint8_t* zero, int32_t oh, int32_t ow, int32_t* acc, size_t S) {
  __m512i a[COLS][NB];
#pragma GCC unroll 12
  for (int c = 0; c < COLS; ++c) {
#pragma GCC unroll 2
    for (int b = 0; b < NB; ++b) a[c][b] = _mm512_setzero_si512();
  }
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
        __m512i wv[NB];
#pragma GCC unroll 2
        for (int b = 0; b < NB; ++b) {
          wv[b] = _mm512_loadu_si512(wt + static_cast<size_t>(b) * sliceStride);
        }
#pragma GCC unroll 12
        for (int c = 0; c < COLS; ++c) {
          const __m512i x = broadcastGroup(px[c], gi);
#pragma GCC unroll 2
          for (int b = 0; b < NB; ++b) a[c][b] = _mm512_dpbusd_epi32(a[c][b], x, wv[b]);
        }
      }
    }
  }
#pragma GCC unroll 12
  for (int c = 0; c < COLS; ++c) {
#pragma GCC unroll 2
    for (int b = 0; b < NB; ++b) {
      _mm512_storeu_si512(acc + static_cast<size_t>(c) * S + static_cast<size_t>(b) * kSliceWidth,
                          a[c][b]);
    }
  }
}

using TileOf = void (*)(const Geometry&, const uint8_t*, const int8_t*, size_t, const uint8_t*,
                        int32_t, int32_t, int32_t*, size_t);
// The tiles of 1 .. kCols columns over NB slices.
template <int NB>
struct Tiles {
  static constexpr TileOf of[kCols + 1] = {
      nullptr,     tile<1, NB>, tile<2, NB>, tile<3, NB>,  tile<4, NB>,  tile<5, NB>, tile<6, NB>,
      tile<7, NB>, tile<8, NB>, tile<9, NB>, tile<10, NB>, tile<11, NB>, tile<12, NB>};
};

// Columns [ow0, ow1) of NB slices from `ws` on.
template <int NB>
void columns(const Geometry& g, const uint8_t* q, const int8_t* ws, size_t sliceStride,
             const uint8_t* zero, int32_t oh, int32_t ow0, int32_t ow1, int32_t* a, size_t S) {
  int32_t ow = ow0;
  for (; ow + kCols <= ow1; ow += kCols) {
    tile<kCols, NB>(g, q, ws, sliceStride, zero, oh, ow, a + static_cast<size_t>(ow) * S, S);
  }
  if (ow < ow1) {
    Tiles<NB>::of[ow1 - ow](g, q, ws, sliceStride, zero, oh, ow, a + static_cast<size_t>(ow) * S,
                            S);
  }
}

}  // namespace

void rowAvx512Vnni(const Geometry& g, const void* q, const void* w, const void* zero, int32_t oh,
                   int32_t ow0, int32_t ow1, int32_t* acc, size_t S) {
  const uint8_t* q8 = static_cast<const uint8_t*>(q);
  const uint8_t* z8 = static_cast<const uint8_t*>(zero);
  const int8_t* w8 = static_cast<const int8_t*>(w);
  const size_t sliceStride = static_cast<size_t>(g.kh) * static_cast<size_t>(g.kw) *
                             static_cast<size_t>(g.cinGroups) * kSliceWidth * 4;
  // Two slices at a time across the columns, so their weights stay in the first-level cache
  // from one tile to the next; an odd last slice alone.
  const int32_t slices = g.coutPad / static_cast<int32_t>(kSliceWidth);
  int32_t s = 0;
  for (; s + 2 <= slices; s += 2) {
    columns<2>(g, q8, w8 + static_cast<size_t>(s) * sliceStride, sliceStride, z8, oh, ow0, ow1,
               acc + static_cast<size_t>(s) * kSliceWidth, S);
  }
  if (s < slices) {
    columns<1>(g, q8, w8 + static_cast<size_t>(s) * sliceStride, sliceStride, z8, oh, ow0, ow1,
               acc + static_cast<size_t>(s) * kSliceWidth, S);
  }
}

}  // namespace int8
}  // namespace le
