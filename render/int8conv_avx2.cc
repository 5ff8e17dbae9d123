// AVX2 kernel of the int8 convolution for processors without a byte dot product.
//
// Most weight blocks (one tap, four input channels, 16 output channels) run on the activation
// bytes: vpmaddubsw multiplies them by the weight bytes and sums the products in pairs into
// int16, vpmaddwd with ones sums those into int32 lanes: the four-byte dot products of VNNI.
// A pair whose int16 sum could saturate is avoided by pairing the block's four channels in
// another order (each pixel record holds the bytes in three orders), and a block that has such
// a pair in every order runs on the record's int16 copy instead: vpmaddwd sums pairs of int16
// products into int32, exactly. The blocks were sorted at load (MixedWeights in
// int8conv_kernels.h), so the tile runs a tap's byte blocks, then its widened ones, with no
// test per block.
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

// One byte block: four channel bytes at `at` of each column's record against the 64 weight
// bytes w.
template <int COLS>
inline void byteBlock(const uint8_t* const (&px)[COLS], size_t at, const int8_t* w,
                      __m256i (&a)[COLS][2]) {
  const __m256i w0 = load(w), w1 = load(w + 32), ones = _mm256_set1_epi16(1);
#pragma GCC unroll 6
  for (int c = 0; c < COLS; ++c) {
    const __m256i x = broadcast32(px[c], at);
    a[c][0] = _mm256_add_epi32(a[c][0], _mm256_madd_epi16(_mm256_maddubs_epi16(x, w0), ones));
    a[c][1] = _mm256_add_epi32(a[c][1], _mm256_madd_epi16(_mm256_maddubs_epi16(x, w1), ones));
  }
}

// One widened block: four int16 channels at `at` of each column's record, two pairs, against
// the 64 int16 weights w.
template <int COLS>
inline void wideBlock(const uint8_t* const (&px)[COLS], size_t at, const int16_t* w,
                      __m256i (&a)[COLS][2]) {
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const __m256i w0 = load(w + 32 * h), w1 = load(w + 32 * h + 16);
#pragma GCC unroll 6
    for (int c = 0; c < COLS; ++c) {
      const __m256i x = broadcast32(px[c], at + 4 * static_cast<size_t>(h));
      a[c][0] = _mm256_add_epi32(a[c][0], _mm256_madd_epi16(x, w0));
      a[c][1] = _mm256_add_epi32(a[c][1], _mm256_madd_epi16(x, w1));
    }
  }
}

// COLS columns from ow x slice s: acc[c * S + mm] for c < COLS, mm < 16.
template <int COLS>
void tile(const Geometry& g, const uint8_t* q, const MixedWeights& mw, size_t s,
          const uint8_t* zero, int32_t oh, int32_t ow, int32_t* acc, size_t S) {
  __m256i a[COLS][2];
#pragma GCC unroll 6
  for (int c = 0; c < COLS; ++c) a[c][0] = a[c][1] = _mm256_setzero_si256();
  const size_t taps = static_cast<size_t>(g.kh) * static_cast<size_t>(g.kw);
  const int32_t* bs = mw.byteStart + s * taps;
  const int32_t* ws = mw.wideStart + s * taps;
  const size_t rowStride = static_cast<size_t>(g.W) * static_cast<size_t>(g.pixelStride);
  for (int32_t i = 0; i < g.kh; ++i) {
    const int32_t ih = oh * g.sH - g.padT + i * g.dH;
    if (ih < 0 || ih >= g.H) continue;  // a border row's tap row adds nothing
    const uint8_t* row = q + static_cast<size_t>(ih) * rowStride;
    for (int32_t j = 0; j < g.kw; ++j) {
      const int32_t t = i * g.kw + j;
      const uint8_t* px[COLS];
      tapPixels(g, row, zero, ow, j, px);
      for (int32_t e = bs[t]; e < bs[t + 1]; ++e) {
        byteBlock(px, static_cast<size_t>(mw.byteAt[e]), mw.byteW + static_cast<size_t>(e) * kBlock,
                  a);
      }
      for (int32_t e = ws[t]; e < ws[t + 1]; ++e) {
        wideBlock(px, static_cast<size_t>(mw.wideAt[e]), mw.wideW + static_cast<size_t>(e) * kBlock,
                  a);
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

using TileOf = void (*)(const Geometry&, const uint8_t*, const MixedWeights&, size_t,
                        const uint8_t*, int32_t, int32_t, int32_t*, size_t);
// The tile of 1 .. kCols columns.
constexpr TileOf kTiles[kCols + 1] = {nullptr, tile<1>, tile<2>, tile<3>,
                                      tile<4>, tile<5>, tile<6>};

}  // namespace

void rowAvx2(const Geometry& g, const uint8_t* q, const void* w, const void* zero, int32_t oh,
             int32_t ow0, int32_t ow1, int32_t* acc, size_t S) {
  const MixedWeights& mw = *static_cast<const MixedWeights*>(w);
  const uint8_t* z = static_cast<const uint8_t*>(zero);
  // Slice by slice across the columns, so a slice's weights stay in the first-level cache from
  // one tile to the next.
  for (size_t s = 0; s * kSliceWidth < static_cast<size_t>(g.coutPad); ++s) {
    int32_t* a = acc + s * kSliceWidth;
    int32_t ow = ow0;
    for (; ow + kCols <= ow1; ow += kCols) {
      tile<kCols>(g, q, mw, s, z, oh, ow, a + static_cast<size_t>(ow) * S, S);
    }
    if (ow < ow1) kTiles[ow1 - ow](g, q, mw, s, z, oh, ow, a + static_cast<size_t>(ow) * S, S);
  }
}

}  // namespace int8
}  // namespace le
