// AVX2 kernel of the int8 convolution for processors without a byte dot product.
//
// Most weight blocks (one tap, four input channels, 16 output channels) run on the activation
// bytes: vpmaddubsw multiplies them by the weight bytes and sums the products in pairs into
// int16, vpmaddwd with ones sums those into int32 lanes: the four-byte dot products of VNNI.
// A block holding a pair whose int16 sum could saturate runs on the activations widened to
// int16 instead: vpmaddwd sums pairs of int16 products into int32, exactly. The blocks were
// sorted at load (MixedWeights in int8conv_kernels.h), so the tile runs a tap's byte blocks,
// then its widened ones, with no test per block.
//
// The tile: up to six adjacent output columns x one slice of 16 output channels, twelve 8-lane
// accumulators. Per block it loads the slice's weight vectors once and broadcasts each
// column's four activation bytes (or each pair of widened ones) from memory.
#include <immintrin.h>

#include "render/int8conv_kernels.h"

namespace le {
namespace int8 {
namespace {

constexpr int kCols = 6;                    // columns of a full tile
constexpr size_t kSliceWidth = 16;          // output channels of a slice
constexpr size_t kBlock = kSliceWidth * 4;  // weights of one (tap, group) of a slice

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// The 32-bit value at byte offset `at` of `p`, in every lane.
inline __m256i broadcast32(const void* p, size_t at) {
  int32_t v;
  __builtin_memcpy(&v, static_cast<const uint8_t*>(p) + at, 4);
  return _mm256_set1_epi32(v);
}

// One byte block: channels 4g .. 4g + 3 of each column's pixel against the 64 weight bytes w.
template <int COLS>
inline void byteBlock(const uint8_t* const (&px)[COLS], int32_t g, const int8_t* w,
                      __m256i (&a)[COLS][2]) {
  const __m256i w0 = load(w), w1 = load(w + 32), ones = _mm256_set1_epi16(1);
#pragma GCC unroll 6
  for (int c = 0; c < COLS; ++c) {
    const __m256i x = broadcast32(px[c], 4 * static_cast<size_t>(g));
    a[c][0] = _mm256_add_epi32(a[c][0], _mm256_madd_epi16(_mm256_maddubs_epi16(x, w0), ones));
    a[c][1] = _mm256_add_epi32(a[c][1], _mm256_madd_epi16(_mm256_maddubs_epi16(x, w1), ones));
  }
}

// One widened block: channels 4g .. 4g + 3 as int16, two pairs, against the 64 int16 weights w.
template <int COLS>
inline void wideBlock(const int16_t* const (&px)[COLS], int32_t g, const int16_t* w,
                      __m256i (&a)[COLS][2]) {
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const __m256i w0 = load(w + 32 * h), w1 = load(w + 32 * h + 16);
#pragma GCC unroll 6
    for (int c = 0; c < COLS; ++c) {
      const __m256i x = broadcast32(px[c], 2 * (4 * static_cast<size_t>(g) + 2 * h));
      a[c][0] = _mm256_add_epi32(a[c][0], _mm256_madd_epi16(x, w0));
      a[c][1] = _mm256_add_epi32(a[c][1], _mm256_madd_epi16(x, w1));
    }
  }
}

// COLS columns from ow x slice s: acc[c * S + mm] for c < COLS, mm < 16.
template <int COLS>
void tile(const Geometry& g, const ItemActivations& xa, const MixedWeights& mw, size_t s,
          const void* zero, int32_t oh, int32_t ow, int32_t* acc, size_t S) {
  __m256i a[COLS][2];
#pragma GCC unroll 6
  for (int c = 0; c < COLS; ++c) a[c][0] = a[c][1] = _mm256_setzero_si256();
  const size_t taps = static_cast<size_t>(g.kh) * static_cast<size_t>(g.kw);
  const int32_t* bs = mw.byteStart + s * taps;
  const int32_t* ws = mw.wideStart + s * taps;
  const size_t rowStride = static_cast<size_t>(g.W) * static_cast<size_t>(g.cinPad);
  for (int32_t i = 0; i < g.kh; ++i) {
    const int32_t ih = oh * g.sH - g.padT + i * g.dH;
    if (ih < 0 || ih >= g.H) continue;  // a border row's tap row adds nothing
    for (int32_t j = 0; j < g.kw; ++j) {
      const int32_t t = i * g.kw + j;
      if (bs[t] < bs[t + 1]) {
        const uint8_t* px[COLS];
        tapPixels(g, xa.q + static_cast<size_t>(ih) * rowStride, static_cast<const uint8_t*>(zero),
                  ow, j, px);
        for (int32_t e = bs[t]; e < bs[t + 1]; ++e) {
          byteBlock(px, mw.byteGroup[e], mw.byteW + static_cast<size_t>(e) * kBlock, a);
        }
      }
      if (ws[t] < ws[t + 1]) {
        const int16_t* px[COLS];
        tapPixels(g, xa.q16 + static_cast<size_t>(ih) * rowStride,
                  static_cast<const int16_t*>(zero), ow, j, px);
        for (int32_t e = ws[t]; e < ws[t + 1]; ++e) {
          wideBlock(px, mw.wideGroup[e], mw.wideW + static_cast<size_t>(e) * kBlock, a);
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

using TileOf = void (*)(const Geometry&, const ItemActivations&, const MixedWeights&, size_t,
                        const void*, int32_t, int32_t, int32_t*, size_t);
// The tile of 1 .. kCols columns.
constexpr TileOf kTiles[kCols + 1] = {nullptr, tile<1>, tile<2>, tile<3>,
                                      tile<4>, tile<5>, tile<6>};

}  // namespace

void rowAvx2(const Geometry& g, const ItemActivations& x, const void* w, const void* zero,
             int32_t oh, int32_t ow0, int32_t ow1, int32_t* acc, size_t S) {
  const MixedWeights& mw = *static_cast<const MixedWeights*>(w);
  // Slice by slice across the columns, so a slice's weights stay in the first-level cache from
  // one tile to the next.
  for (size_t s = 0; s * kSliceWidth < static_cast<size_t>(g.coutPad); ++s) {
    int32_t* a = acc + s * kSliceWidth;
    int32_t ow = ow0;
    for (; ow + kCols <= ow1; ow += kCols) {
      tile<kCols>(g, x, mw, s, zero, oh, ow, a + static_cast<size_t>(ow) * S, S);
    }
    if (ow < ow1) kTiles[ow1 - ow](g, x, mw, s, zero, oh, ow, a + static_cast<size_t>(ow) * S, S);
  }
}

}  // namespace int8
}  // namespace le
