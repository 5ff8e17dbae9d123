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
    if (ih0 + i * g.dH < 0 || ih0 + i * g.dH >= g.H) continue;  // a border row's tap row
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

// Four columns ows[0..3] (any columns of row oh) with bounds-tested taps x one block of 16 output
// channels. A tap outside the image reads `zero`, a pixel of zero bytes, and adds nothing.
void generalBlock(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                  int32_t oh, const int32_t* ows, int32_t m0, int32_t* acc, size_t S) {
  __m256i a[4][2];
  for (int c = 0; c < 4; ++c) a[c][0] = a[c][1] = _mm256_setzero_si256();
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
      const int8_t* wt = tapWeights(g, w, i * g.kw + j, m0);
      for (int32_t off = 0; off < g.cinPad; off += 4, wt += groupStep) {
        const __m256i w0 = load(wt), w1 = load(wt + 32);
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const __m256i x = broadcast4(p[c] + off);
          a[c][0] = _mm256_dpbusd_avx_epi32(a[c][0], x, w0);
          a[c][1] = _mm256_dpbusd_avx_epi32(a[c][1], x, w1);
        }
      }
    }
  }
  for (int c = 0; c < 4; ++c) {
    int32_t* o = acc + static_cast<size_t>(ows[c]) * S + m0;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a[c][0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), a[c][1]);
  }
}

}  // namespace

void tileAvxVnni(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                 int32_t cols, int32_t* acc, size_t S) {
  // Block by block across the stretch, so a block's weights stay in the first-level cache
  // from one four-column tile to the next.
  for (int32_t m0 = 0; m0 < g.coutPad; m0 += 16) {
    for (int32_t c = 0; c + 4 <= cols; c += 4) {
      tileBlock(g, q, w, oh, ow + c, m0, acc + static_cast<size_t>(c) * S, S);
    }
  }
}

void generalAvxVnni(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                    int32_t oh, const int32_t* ows, int32_t* acc, size_t S) {
  for (int32_t m0 = 0; m0 < g.coutPad; m0 += 16) generalBlock(g, q, w, zero, oh, ows, m0, acc, S);
}

}  // namespace int8
}  // namespace le
