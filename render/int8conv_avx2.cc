// AVX2 kernels of the int8 convolution for processors without a byte dot product. The bytes are
// widened to 16 bits (activations zero-extended, weights stored pre-widened in packedW16) and
// multiplied in pairs into 32-bit sums with vpmaddwd: every product fits 16 x 16 bits and every
// pair sum 32 bits, so the sums are exact, as with VNNI (the saturating vpmaddubsw is not).
#include <immintrin.h>

#include "render/int8conv_kernels.h"

namespace le {
namespace int8 {
namespace {

// Per 32-bit lane: bytes (0, 1) and (2, 3) of a broadcast group, each zero-extended to 16 bits.
inline __m256i lowPairMask() {
  return _mm256_setr_epi8(0, -1, 1, -1, 0, -1, 1, -1, 0, -1, 1, -1, 0, -1, 1, -1, 0, -1, 1, -1, 0,
                          -1, 1, -1, 0, -1, 1, -1, 0, -1, 1, -1);
}
inline __m256i highPairMask() {
  return _mm256_setr_epi8(2, -1, 3, -1, 2, -1, 3, -1, 2, -1, 3, -1, 2, -1, 3, -1, 2, -1, 3, -1, 2,
                          -1, 3, -1, 2, -1, 3, -1, 2, -1, 3, -1);
}

inline __m256i broadcast4(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

inline const uint8_t* pixel(const Geometry& g, const uint8_t* q, int32_t ih, int32_t iw) {
  return q + (static_cast<size_t>(ih) * static_cast<size_t>(g.W) + static_cast<size_t>(iw)) *
                 static_cast<size_t>(g.cinPad);
}

// Weights of tap t, channel pair 0, output channel m0.
inline const int16_t* tapWeights(const Geometry& g, const void* w, int32_t t, int32_t m0) {
  return static_cast<const int16_t*>(w) +
         (static_cast<size_t>(t) * static_cast<size_t>(g.cinGroups) * 2 *
              static_cast<size_t>(g.coutPad) +
          static_cast<size_t>(m0)) *
             2;
}

inline __m256i load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sum of the group's two pair products for 8 output channels: `wt` points at the first pair.
inline __m256i groupDot(__m256i lo, __m256i hi, const int16_t* wt, size_t pairStep) {
  return _mm256_add_epi32(_mm256_madd_epi16(lo, load(wt)),
                          _mm256_madd_epi16(hi, load(wt + pairStep)));
}

// Four interior columns x one block of 16 output channels (two halves of 8).
void tileBlock(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
               int32_t m0, int32_t* acc, size_t S) {
  const __m256i kLo = lowPairMask(), kHi = highPairMask();
  __m256i a[4][2];
  for (int c = 0; c < 4; ++c) a[c][0] = a[c][1] = _mm256_setzero_si256();
  const size_t colStep = static_cast<size_t>(g.sW) * static_cast<size_t>(g.cinPad);
  const size_t pairStep = static_cast<size_t>(g.coutPad) * 2;
  const int32_t ih0 = oh * g.sH - g.padT;
  const int32_t iw0 = ow * g.sW - g.padL;
  for (int32_t i = 0; i < g.kh; ++i) {
    if (ih0 + i * g.dH < 0 || ih0 + i * g.dH >= g.H) continue;  // a border row's tap row
    for (int32_t j = 0; j < g.kw; ++j) {
      const uint8_t* p = pixel(g, q, ih0 + i * g.dH, iw0 + j * g.dW);
      const int16_t* wt = tapWeights(g, w, i * g.kw + j, m0);
      for (int32_t gi = 0; gi < g.cinGroups; ++gi, p += 4, wt += 2 * pairStep) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const __m256i x = broadcast4(p + static_cast<size_t>(c) * colStep);
          const __m256i lo = _mm256_shuffle_epi8(x, kLo), hi = _mm256_shuffle_epi8(x, kHi);
          a[c][0] = _mm256_add_epi32(a[c][0], groupDot(lo, hi, wt, pairStep));
          a[c][1] = _mm256_add_epi32(a[c][1], groupDot(lo, hi, wt + 16, pairStep));
        }
      }
    }
  }
  for (int c = 0; c < 4; ++c) {
    int32_t* o = acc + static_cast<size_t>(c) * S + m0;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a[c][0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), a[c][1]);
  }
}

// Four columns ows[0..3] (any columns of row oh) with bounds-tested taps x one block of 16 output
// channels. A tap outside the image reads `zero`, a pixel of zero bytes, and adds nothing.
void generalBlock(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                  int32_t oh, const int32_t* ows, int32_t m0, int32_t* acc, size_t S) {
  const __m256i kLo = lowPairMask(), kHi = highPairMask();
  __m256i a[4][2];
  for (int c = 0; c < 4; ++c) a[c][0] = a[c][1] = _mm256_setzero_si256();
  const size_t pairStep = static_cast<size_t>(g.coutPad) * 2;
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
      const int16_t* wt = tapWeights(g, w, i * g.kw + j, m0);
      for (int32_t off = 0; off < g.cinPad; off += 4, wt += 2 * pairStep) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const __m256i x = broadcast4(p[c] + off);
          const __m256i lo = _mm256_shuffle_epi8(x, kLo), hi = _mm256_shuffle_epi8(x, kHi);
          a[c][0] = _mm256_add_epi32(a[c][0], groupDot(lo, hi, wt, pairStep));
          a[c][1] = _mm256_add_epi32(a[c][1], groupDot(lo, hi, wt + 16, pairStep));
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

void tileAvx2(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
              int32_t cols, int32_t* acc, size_t S) {
  // Block by block across the stretch, so a block's weights stay in the first-level cache
  // from one four-column tile to the next.
  for (int32_t m0 = 0; m0 < g.coutPad; m0 += 16) {
    for (int32_t c = 0; c + 4 <= cols; c += 4) {
      tileBlock(g, q, w, oh, ow + c, m0, acc + static_cast<size_t>(c) * S, S);
    }
  }
}

void generalAvx2(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                 int32_t oh, const int32_t* ows, int32_t* acc, size_t S) {
  for (int32_t m0 = 0; m0 < g.coutPad; m0 += 16) generalBlock(g, q, w, zero, oh, ows, m0, acc, S);
}

}  // namespace int8
}  // namespace le
