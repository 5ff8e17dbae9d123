// AVX-VNNI kernels of the int8 convolution: the VEX-encoded 256-bit unsigned-by-signed byte
// dot product, 8 output channels x 4 input channels per instruction. Compiled with -mavxvnni
// (render/CMakeLists.txt); called only on processors that report AVX2 and AVX-VNNI.
#include <immintrin.h>

#include "render/int8conv_kernels.h"

namespace le {
namespace int8 {
namespace {

inline __m256i broadcast4(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

inline const uint8_t* pixel(const Geometry& g, const uint8_t* q, int32_t ih, int32_t iw) {
  return q + (static_cast<size_t>(ih) * static_cast<size_t>(g.W) + static_cast<size_t>(iw)) *
                 static_cast<size_t>(g.cinPad);
}

// Weights of tap t, channel group 0, output channel m0.
inline const int8_t* tapWeights(const Geometry& g, const void* w, int32_t t, int32_t m0) {
  return static_cast<const int8_t*>(w) +
         (static_cast<size_t>(t) * static_cast<size_t>(g.cinGroups) *
              static_cast<size_t>(g.coutPad) +
          static_cast<size_t>(m0)) *
             4;
}

inline __m256i load(const int8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Four interior columns x one block of 16 output channels (two halves of 8): eight accumulators.
void tileBlock(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
               int32_t m0, int32_t* acc, size_t S) {
  __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00;
  __m256i a20 = a00, a21 = a00, a30 = a00, a31 = a00;
  const size_t colStep = static_cast<size_t>(g.sW) * static_cast<size_t>(g.cinPad);
  const size_t groupStep = static_cast<size_t>(g.coutPad) * 4;
  const int32_t ih0 = oh * g.sH - g.padT;
  const int32_t iw0 = ow * g.sW - g.padL;
  for (int32_t i = 0; i < g.kh; ++i) {
    for (int32_t j = 0; j < g.kw; ++j) {
      const uint8_t* p = pixel(g, q, ih0 + i * g.dH, iw0 + j * g.dW);
      const int8_t* wt = tapWeights(g, w, i * g.kw + j, m0);
      for (int32_t gi = 0; gi < g.cinGroups; ++gi, p += 4, wt += groupStep) {
        const __m256i w0 = load(wt), w1 = load(wt + 32);
        __m256i x = broadcast4(p);
        a00 = _mm256_dpbusd_avx_epi32(a00, x, w0);
        a01 = _mm256_dpbusd_avx_epi32(a01, x, w1);
        x = broadcast4(p + colStep);
        a10 = _mm256_dpbusd_avx_epi32(a10, x, w0);
        a11 = _mm256_dpbusd_avx_epi32(a11, x, w1);
        x = broadcast4(p + 2 * colStep);
        a20 = _mm256_dpbusd_avx_epi32(a20, x, w0);
        a21 = _mm256_dpbusd_avx_epi32(a21, x, w1);
        x = broadcast4(p + 3 * colStep);
        a30 = _mm256_dpbusd_avx_epi32(a30, x, w0);
        a31 = _mm256_dpbusd_avx_epi32(a31, x, w1);
      }
    }
  }
  int32_t* o = acc + m0;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a00);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), a01);
  o += S;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a10);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), a11);
  o += S;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a20);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), a21);
  o += S;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a30);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), a31);
}

// One column with bounds-tested taps x NB groups of 8 output channels from channel m0 on.
template <int NB>
void columnBlocks(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                  int32_t m0, int32_t* acc) {
  __m256i a[NB];
#pragma GCC unroll 8
  for (int b = 0; b < NB; ++b) a[b] = _mm256_setzero_si256();
  const size_t groupStep = static_cast<size_t>(g.coutPad) * 4;
  for (int32_t i = 0; i < g.kh; ++i) {
    const int32_t ih = oh * g.sH - g.padT + i * g.dH;
    if (ih < 0 || ih >= g.H) continue;
    for (int32_t j = 0; j < g.kw; ++j) {
      const int32_t iw = ow * g.sW - g.padL + j * g.dW;
      if (iw < 0 || iw >= g.W) continue;
      const uint8_t* p = pixel(g, q, ih, iw);
      const int8_t* wt = tapWeights(g, w, i * g.kw + j, m0);
      for (int32_t gi = 0; gi < g.cinGroups; ++gi, p += 4, wt += groupStep) {
        const __m256i x = broadcast4(p);
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) a[b] = _mm256_dpbusd_avx_epi32(a[b], x, load(wt + b * 32));
      }
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < NB; ++b) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + m0 + b * 8), a[b]);
  }
}

}  // namespace

void tileAvxVnni(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                 int32_t* acc, size_t S) {
  for (int32_t m0 = 0; m0 < g.coutPad; m0 += 16) tileBlock(g, q, w, oh, ow, m0, acc, S);
}

void columnAvxVnni(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                   int32_t* acc) {
  // coutPad is a multiple of 16: groups of 8 channels come in pairs.
  int32_t m0 = 0;
  for (; m0 + 64 <= g.coutPad; m0 += 64) columnBlocks<8>(g, q, w, oh, ow, m0, acc);
  switch ((g.coutPad - m0) / 8) {
    case 6:
      columnBlocks<6>(g, q, w, oh, ow, m0, acc);
      break;
    case 4:
      columnBlocks<4>(g, q, w, oh, ow, m0, acc);
      break;
    case 2:
      columnBlocks<2>(g, q, w, oh, ow, m0, acc);
      break;
    default:
      break;
  }
}

}  // namespace int8
}  // namespace le
