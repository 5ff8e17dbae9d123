// AVX-512 VNNI kernels of the int8 convolution: one 512-bit unsigned-by-signed byte dot
// product covers 16 output channels x 4 input channels. Compiled with the AVX-512 flags
// (render/CMakeLists.txt); called only on processors that report AVX-512 F, BW, VL and VNNI.
#include <immintrin.h>

#include "render/int8conv_kernels.h"

namespace le {
namespace int8 {
namespace {

inline __m512i broadcast4(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

inline const uint8_t* pixel(const Geometry& g, const uint8_t* q, int32_t ih, int32_t iw) {
  return q + (static_cast<size_t>(ih) * static_cast<size_t>(g.W) + static_cast<size_t>(iw)) *
                 static_cast<size_t>(g.cinPad);
}

inline const int8_t* tapWeights(const Geometry& g, const void* w, int32_t t, int32_t block) {
  return static_cast<const int8_t*>(w) +
         (static_cast<size_t>(t) * static_cast<size_t>(g.cinGroups) *
              static_cast<size_t>(g.coutPad) +
          static_cast<size_t>(block) * 16) *
             4;
}

// COLS interior columns from ow x NB blocks of 16 output channels from block `block` on
// (COLS·NB accumulators).
template <int COLS, int NB>
void tileBlocks(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                int32_t block, int32_t* acc, size_t S) {
  __m512i a[COLS][NB];
#pragma GCC unroll 12
  for (int c = 0; c < COLS; ++c) {
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b) a[c][b] = _mm512_setzero_si512();
  }
  const size_t colStep = static_cast<size_t>(g.sW) * static_cast<size_t>(g.cinPad);
  const size_t groupStep = static_cast<size_t>(g.coutPad) * 4;
  const int32_t ih0 = oh * g.sH - g.padT;
  const int32_t iw0 = ow * g.sW - g.padL;
  for (int32_t i = 0; i < g.kh; ++i) {
    if (ih0 + i * g.dH < 0 || ih0 + i * g.dH >= g.H) continue;  // a border row's tap row
    for (int32_t j = 0; j < g.kw; ++j) {
      const uint8_t* p = pixel(g, q, ih0 + i * g.dH, iw0 + j * g.dW);
      const int8_t* wt = tapWeights(g, w, i * g.kw + j, block);
      for (int32_t gi = 0; gi < g.cinGroups; ++gi, p += 4, wt += groupStep) {
        __m512i wv[NB];
#pragma GCC unroll 4
        for (int b = 0; b < NB; ++b) wv[b] = _mm512_loadu_si512(wt + b * 64);
#pragma GCC unroll 12
        for (int c = 0; c < COLS; ++c) {
          const __m512i x = broadcast4(p + static_cast<size_t>(c) * colStep);
#pragma GCC unroll 4
          for (int b = 0; b < NB; ++b) a[c][b] = _mm512_dpbusd_epi32(a[c][b], x, wv[b]);
        }
      }
    }
  }
#pragma GCC unroll 12
  for (int c = 0; c < COLS; ++c) {
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b) {
      _mm512_storeu_si512(acc + static_cast<size_t>(c) * S + static_cast<size_t>(block + b) * 16,
                          a[c][b]);
    }
  }
}

// Columns [ow, ow + cols) of one channel slice of NB blocks: twelve columns at a time, then
// eight, then four.
template <int NB>
void stretchBlocks(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                   int32_t cols, int32_t block, int32_t* acc, size_t S) {
  int32_t c = 0;
  for (; c + 12 <= cols; c += 12) {
    tileBlocks<12, NB>(g, q, w, oh, ow + c, block, acc + static_cast<size_t>(c) * S, S);
  }
  for (; c + 8 <= cols; c += 8) {
    tileBlocks<8, NB>(g, q, w, oh, ow + c, block, acc + static_cast<size_t>(c) * S, S);
  }
  for (; c + 4 <= cols; c += 4) {
    tileBlocks<4, NB>(g, q, w, oh, ow + c, block, acc + static_cast<size_t>(c) * S, S);
  }
}

// Four columns ows[0..3] (any columns of row oh) with bounds-tested taps x NB blocks from block
// `block` on. A tap outside the image reads `zero`, a pixel of zero bytes, and adds nothing.
template <int NB>
void generalBlocks(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                   int32_t oh, const int32_t* ows, int32_t block, int32_t* acc, size_t S) {
  __m512i a[4][NB];
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b) a[c][b] = _mm512_setzero_si512();
  }
  const size_t groupStep = static_cast<size_t>(g.coutPad) * 4;
  for (int32_t i = 0; i < g.kh; ++i) {
    const int32_t ih = oh * g.sH - g.padT + i * g.dH;
    if (ih < 0 || ih >= g.H) continue;
    for (int32_t j = 0; j < g.kw; ++j) {
      const uint8_t* p[4];
      bool any = false;
      for (int c = 0; c < 4; ++c) {
        const int32_t iw = ows[c] * g.sW - g.padL + j * g.dW;
        const bool inside = iw >= 0 && iw < g.W;
        p[c] = inside ? pixel(g, q, ih, iw) : zero;
        any = any || inside;
      }
      if (!any) continue;
      const int8_t* wt = tapWeights(g, w, i * g.kw + j, block);
      for (int32_t off = 0; off < g.cinPad; off += 4, wt += groupStep) {
        __m512i wv[NB];
#pragma GCC unroll 4
        for (int b = 0; b < NB; ++b) wv[b] = _mm512_loadu_si512(wt + b * 64);
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const __m512i x = broadcast4(p[c] + off);
#pragma GCC unroll 4
          for (int b = 0; b < NB; ++b) a[c][b] = _mm512_dpbusd_epi32(a[c][b], x, wv[b]);
        }
      }
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b) {
      _mm512_storeu_si512(
          acc + static_cast<size_t>(ows[c]) * S + static_cast<size_t>(block + b) * 16, a[c][b]);
    }
  }
}

}  // namespace

void tileAvx512Vnni(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                    int32_t cols, int32_t* acc, size_t S) {
  // Slices of two blocks (32 output channels) across the whole stretch: a slice's weights stay
  // in the first-level cache from one tile to the next, and a tile of eight columns keeps 16
  // accumulators busy with two weight loads and eight broadcasts per 16 dot products.
  const int32_t blocks = g.coutPad / 16;
  int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) stretchBlocks<2>(g, q, w, oh, ow, cols, b, acc, S);
  if (b < blocks) stretchBlocks<1>(g, q, w, oh, ow, cols, b, acc, S);
}

void generalAvx512Vnni(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                       int32_t oh, const int32_t* ows, int32_t* acc, size_t S) {
  const int32_t blocks = g.coutPad / 16;
  int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) generalBlocks<2>(g, q, w, zero, oh, ows, b, acc, S);
  if (b < blocks) generalBlocks<1>(g, q, w, zero, oh, ows, b, acc, S);
}

}  // namespace int8
}  // namespace le
