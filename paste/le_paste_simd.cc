// PasteLanczos8Row: the compositor's row kernel, compiled once per Highway target.
//
// Every target must write the same bytes, so the sums follow one fixed order and rounding
// whatever the vector width. Each of the 8 tap rows is reduced into four partial sums, group j
// holding taps j and j + 4: fma(w_{j+4}, p_{j+4}, w_j·p_j). Each group accumulates its even and
// its odd tap rows apart, from the top down, as fma(w_row, row sum, acc), then adds the two; the
// four groups are combined as (g0 + g2) + (g1 + g3). A 16-float accumulator holds the four
// groups × (R, G, B, 0): one vector on AVX-512, two on AVX2. Border pixels leave out the taps
// outside the crop: on AVX2 and up the same vector code with those taps masked to zero, on the
// narrower targets a per-channel scalar path with std::fma and the same order. No other
// product and sum is fused (the file is built with -ffp-contract=off). AVX2 and AVX-512 take the
// row in groups of 8 pixels (PasteGroups), SSE4 and SSSE3 one pixel at a time (PastePixels):
// the same operations per pixel and channel either way.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "paste/le_paste_simd.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include <algorithm>
#include <cmath>

#include "hwy/highway.h"
#include "paste/le_paste.h"

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

inline float maskAt(const uint8_t* mask, int side, int x, int y) {
  if (x < 0 || y < 0 || x >= side || y >= side) return 0.0f;
  return static_cast<float>(mask[static_cast<size_t>(y) * side + x]);
}

// Per-channel group sums (out[4·j + c], as the vector path lays them out) of a pixel whose 8 × 8
// taps reach outside the crop; taps outside are left out. Same operations as the vector path.
void borderSums(const float* rgbx, int side, const float* wu, const float* wv, int ui, int vi,
                float* out) {
  for (int c = 0; c < 3; ++c) {
    float t[2][4] = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}};  // even, odd rows
    for (int r = 0; r < 8; ++r) {
      const int row = vi - 3 + r;
      if (row < 0 || row >= side) continue;
      const float* src = rgbx + static_cast<size_t>(row) * side * 4;
      for (int j = 0; j < 4; ++j) {
        const int ca = ui - 3 + j, cb = ui + 1 + j;
        float ra = 0.0f;
        if (ca >= 0 && ca < side) ra = wu[j] * src[ca * 4 + c];
        if (cb >= 0 && cb < side) ra = std::fma(wu[j + 4], src[cb * 4 + c], ra);
        t[r & 1][j] = std::fma(wv[r], ra, t[r & 1][j]);
      }
    }
    for (int j = 0; j < 4; ++j) out[4 * j + c] = t[0][j] + t[1][j];
  }
}

// Byte values as floats, and m / 255 for every mask level (table loads are cheaper than the
// conversions in the per-pixel loops).
struct ByteTables {
  float value[256];
  float alpha[256];
  constexpr ByteTables() : value(), alpha() {
    for (int m = 0; m < 256; ++m) {
      value[m] = static_cast<float>(m);
      alpha[m] = static_cast<float>(m) / 255.0f;
    }
  }
};
constexpr ByteTables kByte;

// The vector path needs fused multiply-adds; targets without them (never the ones this library
// runs on, whose baseline is AVX2) take the scalar path for every pixel, whose std::fma calls
// give the same roundings.
#if HWY_TARGET <= HWY_AVX2
constexpr bool kVectorPath = true;
#else
constexpr bool kVectorPath = false;
#endif

// Horizontal weights repeated over the four lanes of a pixel: wx[p][4·k + c] = tab[p][k].
void BuildWx(const float* lanczosTab, float* HWY_RESTRICT wx) {
  for (int p = 0; p < 32; ++p) {
    for (int k = 0; k < 8; ++k) {
      const float w = lanczosTab[p * 8 + k];
      for (int c = 0; c < 4; ++c) wx[p * 32 + k * 4 + c] = w;
    }
  }
}

// Pixels x0 + i for i in [ia, ib] of the row, one at a time (colU, colV are indexed by i).
void PastePixels(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTab,
                 const float* linearTab, const int32_t* colU, const int32_t* colV, int32_t uRow,
                 int32_t vRow, int x0, int xa, int x1, uint8_t* frameRow, const float* wx) {
  const hn::CappedTag<float, 16> d;
  using V = decltype(hn::Zero(d));
  constexpr size_t N = hn::MaxLanes(d);
  constexpr size_t G = 16 / N;  // vectors per 16-float accumulator

  // The row goes in chunks of pixels: first the coordinates and mask weights (skipping pixels
  // that stay untouched), then the colour sums of the interior pixels, a branch-free loop of
  // independent pixels, then the blend.
  constexpr int kChunk = 64;
  int px[kChunk];  // frame column
  float alpha[kChunk];
  int inner[kChunk];          // chunk entries taking the vector path
  const float* from[kChunk];  // their first tap in rgbx
  const float* wuOf[kChunk];
  const float* wvOf[kChunk];
  HWY_ALIGN float sums[kChunk * 16];
  const size_t rowStride = static_cast<size_t>(side) * 4;

  for (int xs = xa; xs <= x1; xs += kChunk) {
    const int xe = std::min(x1, xs + kChunk - 1);
    int n = 0, nInner = 0;
    for (int x = xs; x <= xe; ++x) {
      const int i = x - x0;
      const int32_t U = colU[i] + uRow;
      const int32_t Vc = colV[i] + vRow;
      if (U < -1024 || Vc < -1024) continue;
      const int ui = U >> 10;
      const int vi = Vc >> 10;
      if (ui >= side || vi >= side) continue;
      const int pu = (U >> 5) & 31;
      const int pv = (Vc >> 5) & 31;

      const float lu0 = linearTab[pu * 2], lu1 = linearTab[pu * 2 + 1];
      const float lv0 = linearTab[pv * 2], lv1 = linearTab[pv * 2 + 1];
      float m00, m10, m01, m11;
      if (ui >= 0 && vi >= 0 && ui + 1 < side && vi + 1 < side) {
        const uint8_t* mp = mask + static_cast<size_t>(vi) * side + ui;
        m00 = kByte.value[mp[0]];
        m10 = kByte.value[mp[1]];
        m01 = kByte.value[mp[side]];
        m11 = kByte.value[mp[side + 1]];
      } else {
        m00 = maskAt(mask, side, ui, vi);
        m10 = maskAt(mask, side, ui + 1, vi);
        m01 = maskAt(mask, side, ui, vi + 1);
        m11 = maskAt(mask, side, ui + 1, vi + 1);
      }
      const float top = lu0 * m00 + lu1 * m10;
      const float bot = lu0 * m01 + lu1 * m11;
      const int m = static_cast<int>(lv0 * top + lv1 * bot + 0.5f);
      if (m <= 0) continue;

      px[n] = x;
      alpha[n] = kByte.alpha[m > 255 ? 255 : m];
      const float* wv = lanczosTab + pv * 8;
      if (kVectorPath && ui >= 3 && vi >= 3 && ui + 4 < side && vi + 4 < side) {
        inner[nInner] = n;
        from[nInner] = rgbx + (static_cast<size_t>(vi - 3) * side + (ui - 3)) * 4;
        wuOf[nInner] = wx + pu * 32;
        wvOf[nInner] = wv;
        ++nInner;
      } else {
        borderSums(rgbx, side, lanczosTab + pu * 8, wv, ui, vi, sums + n * 16);
      }
      ++n;
    }

    for (int k = 0; k < nInner; ++k) {
      const float* src = from[k];
      const float* w = wuOf[k];
      const float* wv = wvOf[k];
      V even[G], odd[G];
      for (size_t a = 0; a < G; ++a) even[a] = odd[a] = hn::Zero(d);
      for (int r = 0; r < 8; r += 2, src += 2 * rowStride) {
        const V we = hn::Set(d, wv[r]);
        const V wo = hn::Set(d, wv[r + 1]);
        for (size_t a = 0; a < G; ++a) {
          const V wlo = hn::Load(d, w + a * N), whi = hn::Load(d, w + 16 + a * N);
          const V e = hn::MulAdd(hn::LoadU(d, src + 16 + a * N), whi,
                                 hn::Mul(hn::LoadU(d, src + a * N), wlo));
          const V o = hn::MulAdd(hn::LoadU(d, src + rowStride + 16 + a * N), whi,
                                 hn::Mul(hn::LoadU(d, src + rowStride + a * N), wlo));
          even[a] = hn::MulAdd(we, e, even[a]);
          odd[a] = hn::MulAdd(wo, o, odd[a]);
        }
      }
      float* acc = sums + inner[k] * 16;
      for (size_t a = 0; a < G; ++a) hn::Store(hn::Add(even[a], odd[a]), d, acc + a * N);
    }

    // The four groups are combined only here, well after the vector stores above, and the
    // pixel is blended as one (R, G, B, 0) vector: out = dst·(1 − alpha) + alpha·sum, clamped
    // to [0, 255] (a NaN to 0) and truncated.
    const hn::Full128<float> d4;
    const hn::Full128<int32_t> di4;
    const hn::Full128<uint32_t> du4;
    const hn::CappedTag<uint8_t, 4> db4;
    const hn::CappedTag<uint32_t, 1> dw1;
    for (int k = 0; k < n; ++k) {
      uint8_t* p = frameRow + static_cast<size_t>(px[k]) * 3;
      const float* g = sums + k * 16;
      const auto sum = hn::Add(hn::Add(hn::Load(d4, g), hn::Load(d4, g + 8)),
                               hn::Add(hn::Load(d4, g + 4), hn::Load(d4, g + 12)));
      const uint32_t in =
          p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
      const auto dst = hn::ConvertTo(
          d4, hn::BitCast(di4, hn::PromoteTo(du4, hn::BitCast(db4, hn::Set(dw1, in)))));
      const auto out =
          hn::Add(hn::Mul(dst, hn::Set(d4, 1.0f - alpha[k])), hn::Mul(hn::Set(d4, alpha[k]), sum));
      const auto clamped = hn::Min(hn::Max(out, hn::Zero(d4)), hn::Set(d4, 255.0f));
      const uint32_t bytes =
          hn::GetLane(hn::BitCast(dw1, hn::DemoteTo(db4, hn::ConvertTo(di4, clamped))));
      p[0] = static_cast<uint8_t>(bytes);
      p[1] = static_cast<uint8_t>(bytes >> 8);
      p[2] = static_cast<uint8_t>(bytes >> 16);
    }
  }
}

}  // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

// AVX2 and up: the row 8 pixels at a time (PasteGroups).
#include "paste/le_paste_groups-inl.h"

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {

void PasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTab,
                      const float* linearTab, const int32_t* colU, const int32_t* colV,
                      int32_t uRow, int32_t vRow, int x0, int x1, uint8_t* frameRow) {
  HWY_ALIGN float wx[32 * 32];
  BuildWx(lanczosTab, wx);
  int x = x0;
#if HWY_TARGET <= HWY_AVX2
  // Crops too small for interior pixels, or an unusual bilinear table: one pixel at a time.
  if (side > 8 && LinearTableIsExact(linearTab)) {
    x = PasteGroups(rgbx, side, mask, lanczosTab, linearTab, colU, colV, uRow, vRow, x0, x1,
                    frameRow, wx);
  }
#endif
  if (x <= x1) {
    PastePixels(rgbx, side, mask, lanczosTab, linearTab, colU, colV, uRow, vRow, x0, x, x1,
                frameRow, wx);
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "runtime/le_simd.h"
#include "runtime/le_tsan.h"
namespace le {
namespace simd {

HWY_EXPORT(PasteLanczos8Row);

void pasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTab,
                      const float* linearTab, const int32_t* colU, const int32_t* colV,
                      int32_t uRow, int32_t vRow, int x0, int x1, uint8_t* frameRow) {
  // The crop and the mask it reads are the caller's to declare (whole, once per composite).
  if (x1 >= x0) tsan::writes(frameRow + static_cast<size_t>(x0) * 3, (x1 - x0 + 1) * size_t{3});
  LE_SIMD_DISPATCH(PasteLanczos8Row)
  (rgbx, side, mask, lanczosTab, linearTab, colU, colV, uRow, vRow, x0, x1, frameRow);
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
