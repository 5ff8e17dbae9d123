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

// Four interior columns x NB blocks of 16 output channels from block `block` on.
template <int NB>
void tileBlocks(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                int32_t block, int32_t* acc, size_t S) {
  __m512i a[4][NB];
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b) a[c][b] = _mm512_setzero_si512();
  }
  const size_t colStep = static_cast<size_t>(g.sW) * static_cast<size_t>(g.cinPad);
  const size_t groupStep = static_cast<size_t>(g.coutPad) * 4;
  const int32_t ih0 = oh * g.sH - g.padT;
  const int32_t iw0 = ow * g.sW - g.padL;
  for (int32_t i = 0; i < g.kh; ++i) {
    for (int32_t j = 0; j < g.kw; ++j) {
      const uint8_t* p = pixel(g, q, ih0 + i * g.dH, iw0 + j * g.dW);
      const int8_t* wt = tapWeights(g, w, i * g.kw + j, block);
      for (int32_t gi = 0; gi < g.cinGroups; ++gi, p += 4, wt += groupStep) {
        __m512i wv[NB];
#pragma GCC unroll 4
        for (int b = 0; b < NB; ++b) wv[b] = _mm512_loadu_si512(wt + b * 64);
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const __m512i x = broadcast4(p + static_cast<size_t>(c) * colStep);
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
      _mm512_storeu_si512(acc + static_cast<size_t>(c) * S + static_cast<size_t>(block + b) * 16,
                          a[c][b]);
    }
  }
}

// One column with bounds-tested taps x NB blocks of 16 output channels from block `block` on.
template <int NB>
void columnBlocks(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                  int32_t block, int32_t* acc) {
  __m512i a[NB];
#pragma GCC unroll 8
  for (int b = 0; b < NB; ++b) a[b] = _mm512_setzero_si512();
  const size_t groupStep = static_cast<size_t>(g.coutPad) * 4;
  for (int32_t i = 0; i < g.kh; ++i) {
    const int32_t ih = oh * g.sH - g.padT + i * g.dH;
    if (ih < 0 || ih >= g.H) continue;
    for (int32_t j = 0; j < g.kw; ++j) {
      const int32_t iw = ow * g.sW - g.padL + j * g.dW;
      if (iw < 0 || iw >= g.W) continue;
      const uint8_t* p = pixel(g, q, ih, iw);
      const int8_t* wt = tapWeights(g, w, i * g.kw + j, block);
      for (int32_t gi = 0; gi < g.cinGroups; ++gi, p += 4, wt += groupStep) {
        const __m512i x = broadcast4(p);
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) {
          a[b] = _mm512_dpbusd_epi32(a[b], x, _mm512_loadu_si512(wt + b * 64));
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < NB; ++b) {
    _mm512_storeu_si512(acc + static_cast<size_t>(block + b) * 16, a[b]);
  }
}

}  // namespace

void tileAvx512Vnni(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                    int32_t* acc, size_t S) {
  // Four columns x four blocks: 16 accumulators, 4 weight loads and 4 broadcasts per 16 dot
  // products.
  const int32_t blocks = g.coutPad / 16;
  int32_t b = 0;
  for (; b + 4 <= blocks; b += 4) tileBlocks<4>(g, q, w, oh, ow, b, acc, S);
  switch (blocks - b) {
    case 3:
      tileBlocks<3>(g, q, w, oh, ow, b, acc, S);
      break;
    case 2:
      tileBlocks<2>(g, q, w, oh, ow, b, acc, S);
      break;
    case 1:
      tileBlocks<1>(g, q, w, oh, ow, b, acc, S);
      break;
    default:
      break;
  }
}

void columnAvx512Vnni(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                      int32_t* acc) {
  const int32_t blocks = g.coutPad / 16;
  int32_t b = 0;
  for (; b + 8 <= blocks; b += 8) columnBlocks<8>(g, q, w, oh, ow, b, acc);
  switch (blocks - b) {
    case 7:
      columnBlocks<7>(g, q, w, oh, ow, b, acc);
      break;
    case 6:
      columnBlocks<6>(g, q, w, oh, ow, b, acc);
      break;
    case 5:
      columnBlocks<5>(g, q, w, oh, ow, b, acc);
      break;
    case 4:
      columnBlocks<4>(g, q, w, oh, ow, b, acc);
      break;
    case 3:
      columnBlocks<3>(g, q, w, oh, ow, b, acc);
      break;
    case 2:
      columnBlocks<2>(g, q, w, oh, ow, b, acc);
      break;
    case 1:
      columnBlocks<1>(g, q, w, oh, ow, b, acc);
      break;
    default:
      break;
  }
}

}  // namespace int8
}  // namespace le
