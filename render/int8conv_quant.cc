// Weight preparation, activation range and quantisation of the int8 convolution.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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
  // Wide enough for a pixel of cinPad int16 zeros.
  out.zeroPixel.assign(2 * static_cast<size_t>(out.cinPad), 0);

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

  // Slices of 16 output channels, each contiguous in the order the kernels read it: tap,
  // channel group (or pair), output channel, channel within the group (int8conv_kernels.h).
  const size_t coutPad = static_cast<size_t>(out.coutPad);
  const size_t groups = static_cast<size_t>(out.cinGroups);
  out.packedW.clear();
  out.packedW16.clear();
  if (isa == Isa::kAvxVnni || isa == Isa::kAvx512Vnni) {
    out.packedW.assign(taps * groups * coutPad * 4, 0);
    for (int32_t m = 0; m < M; ++m) {
      const size_t b = static_cast<size_t>(m / 16), mm = static_cast<size_t>(m % 16);
      for (size_t t = 0; t < taps; ++t) {
        for (int32_t c = 0; c < C; ++c) {
          const size_t g = static_cast<size_t>(c / 4), j = static_cast<size_t>(c % 4);
          out.packedW[(((b * taps + t) * groups + g) * 16 + mm) * 4 + j] = at(m, c, t);
        }
      }
    }
  } else if (isa == Isa::kAvx2) {
    const size_t pairs = groups * 2;
    out.packedW16.assign(taps * pairs * coutPad * 2, 0);
    for (int32_t m = 0; m < M; ++m) {
      const size_t b = static_cast<size_t>(m / 16), mm = static_cast<size_t>(m % 16);
      for (size_t t = 0; t < taps; ++t) {
        for (int32_t c = 0; c < C; ++c) {
          const size_t p = static_cast<size_t>(c / 2), j = static_cast<size_t>(c % 2);
          out.packedW16[(((b * taps + t) * pairs + p) * 16 + mm) * 2 + j] = at(m, c, t);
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
  // One cache line per part for its minimum and maximum, so the parts write apart; kept for the
  // calling thread's later scans.
  constexpr size_t kLine = 64 / sizeof(float);
  thread_local std::vector<float> slots;
  if (slots.size() < parts * kLine) slots.resize(parts * kLine);
  float* sl = slots.data();
  for (size_t k = 0; k < parts; ++k) sl[k * kLine] = sl[k * kLine + 1] = 0.0f;
  const auto scan = [&](size_t b, size_t e) {
    float* s = sl + b / chunk * kLine;
    minmax_avx2(x + b, e - b, s[0], s[1]);
  };
  le::pool::parallelRange(n, kMinPerRange, std::cref(scan));  // by reference: no allocation
  lo = 0.0f;
  hi = 0.0f;
  for (size_t k = 0; k < parts; ++k) {
    lo = std::min(lo, sl[k * kLine]);
    hi = std::max(hi, sl[k * kLine + 1]);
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

constexpr int32_t kSegment = 256;  // pixels per pass over a block of 16 channels

// Eight quantised values of one channel plane as int32 lanes: NaN reads as 0, the division is
// rounded to nearest even, then zp is added and the sum clamped to [0, 255].
inline __m256i quantise8(const float* x, __m256 scale, __m256 zp) {
  __m256 v = _mm256_loadu_ps(x);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
  v = _mm256_round_ps(_mm256_div_ps(v, scale), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, zp), _mm256_setzero_ps()),
                    _mm256_set1_ps(255.0f));
  return _mm256_cvtps_epi32(v);
}

// Stores the first `width` bytes (4, 8, 12 or 16) of v.
inline void storeBytes(uint8_t* d, __m128i v, int32_t width) {
  if (width == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    return;
  }
  if (width >= 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
    d += 8;
    width -= 8;
    v = _mm_srli_si128(v, 8);
  }
  if (width == 4) {
    const int32_t w = _mm_cvtsi128_si32(v);
    std::memcpy(d, &w, 4);
  }
}

// Channels c0 .. c0 + width − 1 (width = 4, 8, 12 or 16 of cinPad; channels from C on hold zp)
// of sixteen pixels from `at` of one batch item, two halves of eight: four channels are packed
// into the four bytes of each pixel, then four such groups are interleaved into one 16-byte run
// per pixel. Each channel's 64 bytes (one cache line when aligned) are read back to back.
void quantiseBlock16(const float* item, size_t plane, size_t at, int32_t C, int32_t c0,
                     int32_t width, QuantParams p, uint8_t* dst, size_t stride) {
  const __m256 scale = _mm256_set1_ps(p.scale);
  const __m256 zpf = _mm256_set1_ps(static_cast<float>(p.zp));
  const __m256i zpi = _mm256_set1_epi32(p.zp);
  // Per 128-bit lane: byte j of channel k goes to 4j + k.
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                         8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m256i g[2][4];
  for (int32_t k = 0; k < 4; ++k) {
    __m256i v[2][4];
    for (int32_t j = 0; j < 4; ++j) {
      const int32_t c = c0 + 4 * k + j;
      if (c < C && 4 * k < width) {
        const float* src = item + static_cast<size_t>(c) * plane + at;
        v[0][j] = quantise8(src, scale, zpf);
        v[1][j] = quantise8(src + 8, scale, zpf);
      } else {
        v[0][j] = v[1][j] = zpi;
      }
    }
    for (int32_t h = 0; h < 2; ++h) {
      const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(v[h][0], v[h][1]),
                                                _mm256_packus_epi32(v[h][2], v[h][3]));
      g[h][k] = _mm256_shuffle_epi8(bytes, order);  // lane 0: pixels 0-3, lane 1: pixels 4-7
    }
  }
  for (int32_t h = 0; h < 2; ++h) {
    const __m256i t0 = _mm256_unpacklo_epi32(g[h][0], g[h][1]);
    const __m256i t1 = _mm256_unpackhi_epi32(g[h][0], g[h][1]);
    const __m256i t2 = _mm256_unpacklo_epi32(g[h][2], g[h][3]);
    const __m256i t3 = _mm256_unpackhi_epi32(g[h][2], g[h][3]);
    const __m256i r[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                          _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
    uint8_t* d = dst + static_cast<size_t>(8 * h) * stride;
    for (int32_t k = 0; k < 4; ++k) {
      storeBytes(d + static_cast<size_t>(k) * stride, _mm256_castsi256_si128(r[k]), width);
      storeBytes(d + static_cast<size_t>(k + 4) * stride, _mm256_extracti128_si256(r[k], 1), width);
    }
  }
}

// d[i] = s[i] for i < n.
void widen(const uint8_t* s, size_t n, uint16_t* d) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_cvtepu8_epi16(v));
  }
  for (; i < n; ++i) d[i] = s[i];
}

}  // namespace

void quantise(const float* x, int32_t N, int32_t C, int32_t H, int32_t W, int32_t cinPad,
              QuantParams p, uint8_t* q, uint16_t* q16) {
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  const size_t pixels = static_cast<size_t>(N) * plane;
  const size_t stride = static_cast<size_t>(cinPad);
  const uint8_t zp = static_cast<uint8_t>(p.zp);
  const auto range = [&](size_t b, size_t e) {
    while (b < e) {
      const size_t n = b / plane, at = b % plane;
      const size_t len = std::min<size_t>({e - b, plane - at, kSegment});
      const float* item = x + n * static_cast<size_t>(C) * plane;
      uint8_t* dst = q + b * stride;
      const size_t whole = len / 16 * 16;
      for (int32_t c0 = 0; c0 < cinPad; c0 += 16) {
        const int32_t width = std::min(16, cinPad - c0);
        for (size_t k = 0; k < whole; k += 16) {
          quantiseBlock16(item, plane, at + k, C, c0, width, p,
                          dst + k * stride + static_cast<size_t>(c0), stride);
        }
      }
      for (size_t k = whole; k < len; ++k) {  // the last pixels of the stretch, one by one
        uint8_t* d = dst + k * stride;
        for (int32_t c = 0; c < cinPad; ++c) {
          d[c] = c < C ? quantise1(item[static_cast<size_t>(c) * plane + at + k], p) : zp;
        }
      }
      if (q16 != nullptr) widen(dst, len * stride, q16 + b * stride);  // while the bytes are hot
      b += len;
    }
  };
  le::pool::parallelRange(pixels, 1, std::cref(range));  // by reference: no allocation
}

}  // namespace int8
}  // namespace le
