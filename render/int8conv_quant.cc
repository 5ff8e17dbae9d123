// Weight preparation, activation range and quantisation of the int8 convolution.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "render/int8conv_core.h"
#include "runtime/le_pool.h"

namespace le {
namespace int8 {
namespace {

constexpr size_t kMinPerRange = 4096;

int32_t roundUp(int32_t v, int32_t to) { return (v + to - 1) / to * to; }

}  // namespace

void prepareWeights(const int8_t* wt, int32_t M, int32_t C, int32_t kh, int32_t kw, Isa isa,
                    PreparedWeights& out) {
  out.cin = C;
  out.cinPad = roundUp(C, 4);
  out.cinGroups = out.cinPad / 4;
  out.cout = M;
  out.coutPad = roundUp(M, 16);
  out.kh = kh;
  out.kw = kw;
  out.kSize = kh * C * kw;
  const size_t taps = static_cast<size_t>(kh) * static_cast<size_t>(kw);
  const size_t total = static_cast<size_t>(M) * static_cast<size_t>(C) * taps;
  out.wCopy.assign(wt, wt + total);

  // Wt[m][c][t] lives at (m·C + c)·taps + t.
  auto at = [&](int32_t m, int32_t c, size_t t) {
    return wt[(static_cast<size_t>(m) * static_cast<size_t>(C) + static_cast<size_t>(c)) * taps +
              t];
  };
  out.tapSum.assign(taps * static_cast<size_t>(M), 0);
  out.wSum.assign(static_cast<size_t>(M), 0);
  for (size_t t = 0; t < taps; ++t) {
    for (int32_t m = 0; m < M; ++m) {
      int32_t s = 0;
      for (int32_t c = 0; c < C; ++c) s += at(m, c, t);
      out.tapSum[t * static_cast<size_t>(M) + static_cast<size_t>(m)] = s;
      out.wSum[static_cast<size_t>(m)] += s;
    }
  }

  const size_t coutPad = static_cast<size_t>(out.coutPad);
  const size_t groups = static_cast<size_t>(out.cinGroups);
  out.packedW.clear();
  out.packedW16.clear();
  if (isa == Isa::kAvxVnni || isa == Isa::kAvx512Vnni) {
    out.packedW.assign(taps * groups * coutPad * 4, 0);
    for (size_t t = 0; t < taps; ++t) {
      for (int32_t m = 0; m < M; ++m) {
        for (int32_t c = 0; c < C; ++c) {
          const size_t g = static_cast<size_t>(c / 4), j = static_cast<size_t>(c % 4);
          out.packedW[((t * groups + g) * coutPad + static_cast<size_t>(m)) * 4 + j] = at(m, c, t);
        }
      }
    }
  } else if (isa == Isa::kAvx2) {
    const size_t pairs = groups * 2;
    out.packedW16.assign(taps * pairs * coutPad * 2, 0);
    for (size_t t = 0; t < taps; ++t) {
      for (int32_t m = 0; m < M; ++m) {
        for (int32_t c = 0; c < C; ++c) {
          const size_t p = static_cast<size_t>(c / 2), j = static_cast<size_t>(c % 2);
          out.packedW16[((t * pairs + p) * coutPad + static_cast<size_t>(m)) * 2 + j] = at(m, c, t);
        }
      }
    }
  }
}

void minmax_avx2(const float* x, size_t n, float& lo, float& hi) {
  // min(v, acc) and max(v, acc) return acc when v is NaN.
  __m256 lo0 = _mm256_setzero_ps(), lo1 = lo0, hi0 = lo0, hi1 = lo0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
    const __m256 c = _mm256_loadu_ps(x + i + 16), d = _mm256_loadu_ps(x + i + 24);
    lo0 = _mm256_min_ps(_mm256_min_ps(a, lo0), _mm256_min_ps(c, lo0));
    lo1 = _mm256_min_ps(_mm256_min_ps(b, lo1), _mm256_min_ps(d, lo1));
    hi0 = _mm256_max_ps(_mm256_max_ps(a, hi0), _mm256_max_ps(c, hi0));
    hi1 = _mm256_max_ps(_mm256_max_ps(b, hi1), _mm256_max_ps(d, hi1));
  }
  alignas(32) float l[8], h[8];
  _mm256_store_ps(l, _mm256_min_ps(lo0, lo1));
  _mm256_store_ps(h, _mm256_max_ps(hi0, hi1));
  float mn = 0.0f, mx = 0.0f;
  for (int k = 0; k < 8; ++k) {
    mn = std::min(mn, l[k]);
    mx = std::max(mx, h[k]);
  }
  for (; i < n; ++i) {
    if (x[i] < mn) mn = x[i];
    if (x[i] > mx) mx = x[i];
  }
  lo = mn;
  hi = mx;
}

void minmax_par(const float* x, size_t n, float& lo, float& hi) {
  const int p = le::pool::parts(n, kMinPerRange);
  if (p <= 1) {
    minmax_avx2(x, n, lo, hi);
    return;
  }
  const size_t parts = static_cast<size_t>(p);
  const size_t chunk = (n + parts - 1) / parts;
  std::vector<float> los(parts, 0.0f), his(parts, 0.0f);
  le::pool::parallelRange(n, kMinPerRange, [&](size_t b, size_t e) {
    minmax_avx2(x + b, e - b, los[b / chunk], his[b / chunk]);
  });
  lo = 0.0f;
  hi = 0.0f;
  for (size_t k = 0; k < parts; ++k) {
    lo = std::min(lo, los[k]);
    hi = std::max(hi, his[k]);
  }
}

QuantParams quantParams(float lo, float hi) {
  QuantParams p;
  p.scale = (hi - lo) / 255.0f;
  if (!(p.scale > 0.0f)) p.scale = 1.0f;
  float z = -lo / p.scale;
  if (!(z >= 0.0f)) z = 0.0f;  // also NaN (an infinite range)
  if (z > 255.0f) z = 255.0f;
  p.zp = static_cast<int32_t>(std::nearbyint(z));
  return p;
}

uint8_t quantise1(float x, QuantParams p) {
  if (std::isnan(x)) return static_cast<uint8_t>(p.zp);
  float v = std::nearbyint(x / p.scale) + static_cast<float>(p.zp);
  if (!(v >= 0.0f)) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return static_cast<uint8_t>(v);
}

namespace {

constexpr int32_t kSegment = 64;  // pixels quantised per channel before the transpose

// Quantises n <= kSegment values of one channel plane into `dst`.
void quantiseStretch(const float* x, int32_t n, QuantParams p, uint8_t* dst) {
  const __m256 scale = _mm256_set1_ps(p.scale);
  const __m256 zp = _mm256_set1_ps(static_cast<float>(p.zp));
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN -> 0
    v = _mm256_round_ps(_mm256_div_ps(v, scale), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, zp), zero), top);
    const __m256i w = _mm256_cvtps_epi32(v);
    const __m128i s = _mm_packus_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(s, s));
  }
  for (; i < n; ++i) dst[i] = quantise1(x[i], p);
}

}  // namespace

void quantise(const float* x, int32_t N, int32_t C, int32_t H, int32_t W, int32_t cinPad,
              QuantParams p, uint8_t* q) {
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  const size_t pixels = static_cast<size_t>(N) * plane;
  const size_t stride = static_cast<size_t>(cinPad);
  const uint8_t zp = static_cast<uint8_t>(p.zp);
  le::pool::parallelRange(pixels, 1, [&](size_t b, size_t e) {
    uint8_t tmp[kSegment * 4];  // four channel stretches per pass
    while (b < e) {
      const size_t n = b / plane, at = b % plane;
      const int32_t len = static_cast<int32_t>(std::min<size_t>({e - b, plane - at, kSegment}));
      const float* item = x + n * static_cast<size_t>(C) * plane + at;
      uint8_t* dst = q + b * stride;
      for (int32_t c0 = 0; c0 < cinPad; c0 += 4) {
        // Four channels at a time, written as one 4-byte group per pixel.
        for (int32_t j = 0; j < 4; ++j) {
          const int32_t c = c0 + j;
          if (c < C) {
            quantiseStretch(item + static_cast<size_t>(c) * plane, len, p, tmp + j * kSegment);
          } else {
            std::memset(tmp + j * kSegment, zp, static_cast<size_t>(len));
          }
        }
        for (int32_t k = 0; k < len; ++k) {
          uint8_t* d = dst + static_cast<size_t>(k) * stride + static_cast<size_t>(c0);
          d[0] = tmp[k];
          d[1] = tmp[kSegment + k];
          d[2] = tmp[2 * kSegment + k];
          d[3] = tmp[3 * kSegment + k];
        }
      }
      b += static_cast<size_t>(len);
    }
  });
}

}  // namespace int8
}  // namespace le
