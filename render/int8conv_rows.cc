// The integer convolution of the int8 operator, row by row: accumulation with the kernel set
// of the chosen instruction set, then requantisation to float NCHW output.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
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
  TileFn interior_tile;  // nullptr: every column takes the general column
  ColumnFn column;
  const void* weights;
};

KernelSet kernelsFor(Isa isa, const PreparedWeights& pw) {
  switch (isa) {
    case Isa::kAvx512Vnni:
      return {tileAvx512Vnni, columnAvx512Vnni, pw.packedW.data()};
    case Isa::kAvxVnni:
      return {tileAvxVnni, columnAvxVnni, pw.packedW.data()};
    case Isa::kAvx2:
      return {tileAvx2, columnAvx2, pw.packedW16.data()};
    case Isa::kScalar:
    default:
      return {nullptr, columnScalar, pw.wCopy.data()};
  }
}

// Per-thread buffers of the row loop, grown on demand and reused across runs.
struct RowScratch {
  std::vector<int32_t> acc;   // ⌈Wo / 4⌉·4 rows of S
  std::vector<float> values;  // Wo rows of M requantised values
  std::vector<int32_t> sums;  // Σ of the valid taps' weights, per output channel
};
RowScratch& rowScratch() {
  thread_local RowScratch s;
  return s;
}

// Transposes the [Wo][M] row values into out[m·plane + ow].
void scatterRow(const float* v, int32_t Wo, int32_t M, size_t plane, float* out) {
  int32_t m0 = 0;
  for (; m0 + 8 <= M; m0 += 8) {
    int32_t ow = 0;
    for (; ow + 8 <= Wo; ow += 8) {
      __m256 r[8];
      for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(v + static_cast<size_t>(ow + k) * M + m0);
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
      const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      const __m256 o[8] = {
          _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
          _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
          _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
          _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
      for (int k = 0; k < 8; ++k)
        _mm256_storeu_ps(out + static_cast<size_t>(m0 + k) * plane + ow, o[k]);
    }
    for (; ow < Wo; ++ow) {
      for (int k = 0; k < 8; ++k) {
        out[static_cast<size_t>(m0 + k) * plane + ow] = v[static_cast<size_t>(ow) * M + m0 + k];
      }
    }
  }
  for (; m0 < M; ++m0) {
    for (int32_t ow = 0; ow < Wo; ++ow) {
      out[static_cast<size_t>(m0) * plane + ow] = v[static_cast<size_t>(ow) * M + m0];
    }
  }
}

// values[m] = float(acc[m] − zp·sums[m]) · sc[m] + b[m]: the product, then the sum, each rounded
// on its own (the file is built without contraction into fused multiply-adds).
void requantColumn(const int32_t* acc, const int32_t* sums, int32_t zp, const float* sc,
                   const float* b, int32_t M, float* values) {
  const __m256i z = _mm256_set1_epi32(zp);
  int32_t m = 0;
  for (; m + 8 <= M; m += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + m));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + m));
    const __m256 f = _mm256_cvtepi32_ps(_mm256_sub_epi32(a, _mm256_mullo_epi32(z, s)));
    _mm256_storeu_ps(values + m, _mm256_add_ps(_mm256_mul_ps(f, _mm256_loadu_ps(sc + m)),
                                               _mm256_loadu_ps(b + m)));
  }
  for (; m < M; ++m) values[m] = static_cast<float>(acc[m] - zp * sums[m]) * sc[m] + b[m];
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
              int32_t Wo, const uint8_t* q, QuantParams p, const float* ws, const float* bias,
              float* out) {
  const KernelSet ks = kernelsFor(isa, pw);
  const Interior in = interiorOf(g, Ho, Wo);
  const int32_t M = g.M;
  const size_t S = static_cast<size_t>(ks.interior_tile != nullptr ? g.coutPad : M);
  const size_t item =
      static_cast<size_t>(g.H) * static_cast<size_t>(g.W) * static_cast<size_t>(g.cinPad);
  const size_t plane = static_cast<size_t>(Ho) * static_cast<size_t>(Wo);
  const size_t taps = static_cast<size_t>(g.kh) * static_cast<size_t>(g.kw);
  // The product scale · ws[m] is formed once per run, before it multiplies anything.
  std::vector<float> sc(static_cast<size_t>(M));
  for (int32_t m = 0; m < M; ++m) sc[static_cast<size_t>(m)] = p.scale * ws[m];
  Prof& pr = prof();
  const bool timed = pr.enabled;

  le::pool::parallelRange(
      static_cast<size_t>(N) * static_cast<size_t>(Ho), 1, [&](size_t rb, size_t re) {
        RowScratch& rs = rowScratch();
        const size_t wo4 = (static_cast<size_t>(Wo) + 3) / 4 * 4;
        if (rs.acc.size() < wo4 * S) rs.acc.resize(wo4 * S);
        if (rs.values.size() < static_cast<size_t>(Wo) * M)
          rs.values.resize(static_cast<size_t>(Wo) * M);
        if (rs.sums.size() < static_cast<size_t>(M)) rs.sums.resize(static_cast<size_t>(M));
        int32_t* acc = rs.acc.data();
        for (size_t r = rb; r < re; ++r) {
          const int32_t n = static_cast<int32_t>(r / static_cast<size_t>(Ho));
          const int32_t oh = static_cast<int32_t>(r % static_cast<size_t>(Ho));
          const uint8_t* qn = q + static_cast<size_t>(n) * item;
          const bool rowInterior = oh >= in.ohLo && oh < in.ohHi;

          // a. Accumulate.
          const Clock::time_point t0 = timed ? Clock::now() : Clock::time_point();
          int32_t ow = 0;
          if (rowInterior && ks.interior_tile != nullptr) {
            for (; ow < in.owLo; ++ow) ks.column(g, qn, ks.weights, oh, ow, acc + ow * S);
            for (; ow + 3 < in.owHi; ow += 4) {
              ks.interior_tile(g, qn, ks.weights, oh, ow, acc + ow * S, S);
            }
          }
          for (; ow < Wo; ++ow) ks.column(g, qn, ks.weights, oh, ow, acc + ow * S);
          if (timed) pr.gemm.fetch_add(nanosSince(t0), std::memory_order_relaxed);

          // b. Requantise.
          const Clock::time_point t1 = timed ? Clock::now() : Clock::time_point();
          for (ow = 0; ow < Wo; ++ow) {
            const int32_t* sums = pw.wSum.data();
            if (!(rowInterior && ow >= in.owLo && ow < in.owHi)) {
              int32_t* s = rs.sums.data();
              std::fill(s, s + M, 0);
              for (size_t t = 0; t < taps; ++t) {
                const int32_t i = static_cast<int32_t>(t) / g.kw,
                              j = static_cast<int32_t>(t) % g.kw;
                const int32_t ih = oh * g.sH - g.padT + i * g.dH;
                const int32_t iw = ow * g.sW - g.padL + j * g.dW;
                if (ih < 0 || ih >= g.H || iw < 0 || iw >= g.W) continue;
                const int32_t* ts = pw.tapSum.data() + t * static_cast<size_t>(M);
                for (int32_t m = 0; m < M; ++m) s[m] += ts[m];
              }
              sums = s;
            }
            requantColumn(acc + ow * S, sums, p.zp, sc.data(), bias, M,
                          rs.values.data() + static_cast<size_t>(ow) * M);
          }
          scatterRow(rs.values.data(), Wo, M, plane,
                     out + static_cast<size_t>(n) * static_cast<size_t>(M) * plane +
                         static_cast<size_t>(oh) * static_cast<size_t>(Wo));
          if (timed) pr.requant.fetch_add(nanosSince(t1), std::memory_order_relaxed);
        }
      });
}

}  // namespace int8
}  // namespace le
