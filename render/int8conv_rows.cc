// The integer convolution of the int8 operator, row by row: accumulation with the kernel set
// of the chosen instruction set, then requantisation to float NCHW output.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "render/int8conv_core.h"
#include "runtime/le_pool.h"

namespace le {
namespace int8 {

void columnScalar(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                  int32_t* acc) {
  const int8_t* wt = static_cast<const int8_t*>(w);
  const size_t C = static_cast<size_t>(g.C), kh = static_cast<size_t>(g.kh),
               kw = static_cast<size_t>(g.kw);
  for (int32_t m = 0; m < g.M; ++m) acc[m] = 0;
  for (int32_t i = 0; i < g.kh; ++i) {
    const int32_t ih = oh * g.sH - g.padT + i * g.dH;
    if (ih < 0 || ih >= g.H) continue;
    for (int32_t j = 0; j < g.kw; ++j) {
      const int32_t iw = ow * g.sW - g.padL + j * g.dW;
      if (iw < 0 || iw >= g.W) continue;
      const uint8_t* p =
          q + (static_cast<size_t>(ih) * static_cast<size_t>(g.W) + static_cast<size_t>(iw)) *
                  static_cast<size_t>(g.cinPad);
      for (int32_t m = 0; m < g.M; ++m) {
        // Wt[m][c][i][j] at ((m·C + c)·kh + i)·kw + j.
        const int8_t* wm = wt + static_cast<size_t>(m) * C * kh * kw + static_cast<size_t>(i) * kw +
                           static_cast<size_t>(j);
        int32_t s = 0;
        for (size_t c = 0; c < C; ++c) s += static_cast<int32_t>(p[c]) * wm[c * kh * kw];
        acc[m] += s;
      }
    }
  }
}

namespace {

using Clock = std::chrono::steady_clock;

uint64_t nanosSince(Clock::time_point t0) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

struct KernelSet {
  RowFn row;  // nullptr: every column takes columnScalar
  const void* weights;
};

KernelSet kernelsFor(Isa isa, const PreparedWeights& pw) {
  switch (isa) {
    case Isa::kAvx512Vnni:
      return {rowAvx512Vnni, pw.packedW.data()};
    case Isa::kAvxVnni:
      return {rowAvxVnni, pw.packedW.data()};
    case Isa::kAvx2:
      return {rowAvx2, pw.packedW16.data()};
    case Isa::kScalar:
    default:
      return {nullptr, pw.wCopy.data()};
  }
}

// Per-thread buffers, grown on demand and reused across runs.
struct RowScratch {
  std::vector<int32_t> acc;  // ⌈Wo / 16⌉·16 rows of coutPad
  // zp · (wSum − Σ of the weights of the taps inside the image) per output channel, for each
  // rectangle of valid taps [i0, i1) x [j0, j1) met in the current call.
  struct Adjustment {
    int32_t i0, i1, j0, j1;
    std::vector<int32_t> add;
  };
  std::vector<Adjustment> adjustments;
  size_t used = 0;
};
RowScratch& rowScratch() {
  thread_local RowScratch s;
  return s;
}
// Per-run values per output channel, zero past M up to coutPad.
struct RunScratch {
  std::vector<int32_t> zw;  // zp · wSum[m]
  std::vector<float> sc;    // scale · ws[m]
  std::vector<float> b;     // bias
};
RunScratch& runScratch() {
  thread_local RunScratch s;
  return s;
}

inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight requantised values (one column, channels m0 .. m0+7): float(acc − zw) · sc + b.
inline __m256 requant8(const int32_t* acc, __m256i z, __m256 s, __m256 b) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc));
  return _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(a, z)), s), b);
}

// Stores the first n (0 .. 8) values of v.
inline void storeFirst(float* o, __m256 v, int32_t n) {
  if (n >= 8) {
    _mm256_storeu_ps(o, v);
  } else if (n > 0) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    _mm256_maskstore_ps(o, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane), v);
  }
}

// out[m·plane + ow] = float(acc[ow·S + m] − zw[m]) · sc[m] + b[m] for m < M, ow < Wo: the
// product, then the sum, each rounded on its own (this file is built without contraction into
// fused multiply-adds). Sixteen columns by eight channels at a time, in two transposed halves
// stored right after each other, so each channel's sixteen values (a whole cache line of its
// output row) are written together; acc holds ⌈Wo / 16⌉·16 rows and zw, sc, b hold ⌈M / 8⌉·8
// values.
void requantRow(const int32_t* acc, size_t S, const int32_t* zw, const float* sc, const float* b,
                int32_t Wo, int32_t M, size_t plane, float* out) {
  for (int32_t m0 = 0; m0 < M; m0 += 8) {
    const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zw + m0));
    const __m256 s = _mm256_loadu_ps(sc + m0), bb = _mm256_loadu_ps(b + m0);
    const int32_t rows = std::min(8, M - m0);
    for (int32_t ow0 = 0; ow0 < Wo; ow0 += 16) {
      float* o = out + static_cast<size_t>(m0) * plane + ow0;
      for (int32_t half = 0; half < 2; ++half) {
        __m256 r[8];
        for (int k = 0; k < 8; ++k) {
          r[k] = requant8(acc + static_cast<size_t>(ow0 + 8 * half + k) * S + m0, z, s, bb);
        }
        transpose8(r);
        const int32_t left = Wo - ow0 - 8 * half;
        for (int32_t k = 0; k < rows; ++k) {
          storeFirst(o + static_cast<size_t>(k) * plane + 8 * half, r[k], left);
        }
      }
    }
  }
}

// The taps [lo, hi) of one axis that land inside [0, in) for output position o.
inline void validTaps(int32_t o, int32_t s, int32_t pad, int32_t d, int32_t k, int32_t in,
                      int32_t& lo, int32_t& hi) {
  lo = 0;
  while (lo < k && o * s - pad + lo * d < 0) ++lo;
  hi = lo;
  while (hi < k && o * s - pad + hi * d < in) ++hi;
}

// zp · (wSum[m] − Σ over taps [i0, i1) x [j0, j1) of tapSum[m]) for m < coutPad (0 past M),
// computed once per call and rectangle.
const int32_t* adjustment(RowScratch& rs, const Geometry& g, const PreparedWeights& pw, int32_t zp,
                          int32_t i0, int32_t i1, int32_t j0, int32_t j1) {
  for (size_t k = 0; k < rs.used; ++k) {
    const RowScratch::Adjustment& e = rs.adjustments[k];
    if (e.i0 == i0 && e.i1 == i1 && e.j0 == j0 && e.j1 == j1) return e.add.data();
  }
  if (rs.used == rs.adjustments.size()) rs.adjustments.emplace_back();
  RowScratch::Adjustment& e = rs.adjustments[rs.used++];
  e.i0 = i0;
  e.i1 = i1;
  e.j0 = j0;
  e.j1 = j1;
  e.add.assign(static_cast<size_t>(g.coutPad), 0);
  const int32_t M = g.M;
  for (int32_t m = 0; m < M; ++m) e.add[static_cast<size_t>(m)] = pw.wSum[static_cast<size_t>(m)];
  for (int32_t i = i0; i < i1; ++i) {
    for (int32_t j = j0; j < j1; ++j) {
      const int32_t* ts = pw.tapSum.data() + static_cast<size_t>(i * g.kw + j) * M;
      for (int32_t m = 0; m < M; ++m) e.add[static_cast<size_t>(m)] -= ts[m];
    }
  }
  for (int32_t m = 0; m < M; ++m) e.add[static_cast<size_t>(m)] *= zp;
  return e.add.data();
}

// acc[m] += add[m] for m < n (a multiple of 16).
inline void addColumn(int32_t* acc, const int32_t* add, int32_t n) {
  for (int32_t m = 0; m < n; m += 8) {
    __m256i* a = reinterpret_cast<__m256i*>(acc + m);
    _mm256_storeu_si256(
        a, _mm256_add_epi32(_mm256_loadu_si256(a),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(add + m))));
  }
}

}  // namespace

Interior interiorOf(const Geometry& g, int32_t Ho, int32_t Wo) {
  auto range = [](int32_t pad, int32_t s, int32_t d, int32_t k, int32_t in, int32_t out,
                  int32_t& lo, int32_t& hi) {
    lo = pad > 0 ? (pad + s - 1) / s : 0;
    const int64_t last = static_cast<int64_t>(in) - 1 + pad - static_cast<int64_t>(k - 1) * d;
    hi = last < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(last / s + 1, out));
    lo = std::min(lo, out);
    if (hi < lo) hi = lo;
  };
  Interior r;
  range(g.padT, g.sH, g.dH, g.kh, g.H, Ho, r.ohLo, r.ohHi);
  range(g.padL, g.sW, g.dW, g.kw, g.W, Wo, r.owLo, r.owHi);
  return r;
}

void convolve(const Geometry& g, const PreparedWeights& pw, Isa isa, int32_t N, int32_t Ho,
              int32_t Wo, const void* q, QuantParams p, const float* ws, const float* bias,
              float* out) {
  const KernelSet ks = kernelsFor(isa, pw);
  const Interior in = interiorOf(g, Ho, Wo);
  const int32_t M = g.M;
  const size_t S = static_cast<size_t>(g.coutPad);
  const size_t item = static_cast<size_t>(g.H) * static_cast<size_t>(g.W) *
                      static_cast<size_t>(g.cinPad) * (readsWide(isa) ? 2 : 1);  // bytes
  const size_t plane = static_cast<size_t>(Ho) * static_cast<size_t>(Wo);
  // The product scale · ws[m] is formed once per run, before it multiplies anything.
  RunScratch& run = runScratch();
  run.zw.assign(S, 0);
  run.sc.assign(S, 0.0f);
  run.b.assign(S, 0.0f);
  for (int32_t m = 0; m < M; ++m) {
    run.zw[static_cast<size_t>(m)] = p.zp * pw.wSum[static_cast<size_t>(m)];
    run.sc[static_cast<size_t>(m)] = p.scale * ws[m];
    run.b[static_cast<size_t>(m)] = bias[m];
  }
  Prof& pr = prof();
  const bool timed = pr.enabled;

  const auto rows = [&](size_t rb, size_t re) {
    RowScratch& rs = rowScratch();
    const size_t wo16 = (static_cast<size_t>(Wo) + 15) / 16 * 16;
    if (rs.acc.size() < wo16 * S) rs.acc.resize(wo16 * S);
    rs.used = 0;  // adjustments depend on this run's zero point and weights
    int32_t* acc = rs.acc.data();
    for (size_t r = rb; r < re; ++r) {
      const int32_t n = static_cast<int32_t>(r / static_cast<size_t>(Ho));
      const int32_t oh = static_cast<int32_t>(r % static_cast<size_t>(Ho));
      const uint8_t* qn = static_cast<const uint8_t*>(q) + static_cast<size_t>(n) * item;
      const bool rowInterior = oh >= in.ohLo && oh < in.ohHi;

      // a. Accumulate: the whole row in tiles (taps outside the image read zeros), or
      // column by column without a vector set.
      const Clock::time_point t0 = timed ? Clock::now() : Clock::time_point();
      int32_t ow = 0;
      if (ks.row != nullptr) {
        ks.row(g, qn, ks.weights, pw.zeroPixel.data(), oh, 0, Wo, acc, S);
      } else {
        for (; ow < Wo; ++ow) columnScalar(g, qn, ks.weights, oh, ow, acc + ow * S);
      }
      if (timed) pr.gemm.fetch_add(nanosSince(t0), std::memory_order_relaxed);

      // b. Requantise. Interior outputs subtract zp · wSum; every other output subtracts zp
      // times the sum of its valid taps' weights: acc first gains zp · (wSum − that sum).
      const Clock::time_point t1 = timed ? Clock::now() : Clock::time_point();
      int32_t i0, i1;
      validTaps(oh, g.sH, g.padT, g.dH, g.kh, g.H, i0, i1);
      for (ow = 0; ow < Wo; ++ow) {
        const bool colInterior = ow >= in.owLo && ow < in.owHi;
        if (rowInterior && colInterior) continue;
        int32_t j0, j1;
        validTaps(ow, g.sW, g.padL, g.dW, g.kw, g.W, j0, j1);
        addColumn(acc + ow * S, adjustment(rs, g, pw, p.zp, i0, i1, j0, j1), g.coutPad);
      }
      requantRow(acc, S, run.zw.data(), run.sc.data(), run.b.data(), Wo, M, plane,
                 out + static_cast<size_t>(n) * static_cast<size_t>(M) * plane +
                     static_cast<size_t>(oh) * static_cast<size_t>(Wo));
      if (timed) pr.requant.fetch_add(nanosSince(t1), std::memory_order_relaxed);
    }
  };
  // By reference: the pool's function wrapper then needs no allocation.
  le::pool::parallelRange(static_cast<size_t>(N) * static_cast<size_t>(Ho), 1, std::cref(rows));
}

}  // namespace int8
}  // namespace le
