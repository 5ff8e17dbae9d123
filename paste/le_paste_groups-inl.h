// PasteGroups: the compositor's row kernel on AVX2 and up, 8 pixels at a time. Part of
// paste/le_paste_simd.cc, which includes it once per Highway target after its per-pixel path
// (this file uses that path's maskAt); not a header of its own.
//
// Per-target include guard (the toggle Highway's own -inl headers use).
#if defined(LE_PASTE_LE_PASTE_GROUPS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LE_PASTE_LE_PASTE_GROUPS_INL_H_
#undef LE_PASTE_LE_PASTE_GROUPS_INL_H_
#else
#define LE_PASTE_LE_PASTE_GROUPS_INL_H_
#endif

#include <algorithm>
#include <cstdint>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

#if HWY_TARGET <= HWY_AVX2
// AVX2 and up: the row in groups of 8 pixels, each stage vectorised across them (the per-pixel path
// above spends most of its time on the coordinates, the mask weight and the blend, one pixel
// at a time). Same operations per pixel and channel as the per-pixel path, so the same bytes:
//  1. coordinates, classification and mask weights of 8 pixels at once (the mask samples of
//     the 8 pixels through two gathers); pixels near the crop's edge are marked for the
//     per-pixel border path;
//  2. the colour sum of every interior pixel with a non-zero weight, the same vector code as
//     the per-pixel path, combined at once into (R, G, B, 0);
//  3. the blend of 8 pixels at once, channel-planar; a pixel left out has weight 0 and sum 0,
//     which writes back exactly the byte it read.
using DF = hn::Full256<float>;
using DI = hn::Full256<int32_t>;
using VF = hn::Vec256<float>;
using VI = hn::Vec256<int32_t>;

// The vector weight path computes the bilinear weights (1 − p/32, p/32) instead of looking them
// up, so it runs only when the table holds exactly these values (the compositor's does).
bool LinearTableIsExact(const float* linearTab) {
  for (int p = 0; p < 32; ++p) {
    const float t = static_cast<float>(p) * 0.03125f;
    if (!(linearTab[2 * p] == 1.0f - t && linearTab[2 * p + 1] == t)) return false;
  }
  return true;
}

// Lane bits of a mask of 8 lanes.
template <class M>
HWY_INLINE unsigned LaneBits(M m) {
  const DI di;
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(hn::VecFromMask(di, hn::RebindMask(di, m)).raw)));
}

// What the stages hand on, per chunk of up to 64 pixels (position k: the chunk's k-th pixel).
struct Chunk {
  HWY_ALIGN float alpha[64];    // 0 where the pixel stays untouched
  HWY_ALIGN float keep[64];     // 1 − alpha
  HWY_ALIGN int32_t first[64];  // interior pixels: index of the first tap in the crop
  HWY_ALIGN int32_t wxAt[64];   // offset of the horizontal weights in wx
  HWY_ALIGN int32_t wvAt[64];   // offset of the vertical weights in the Lanczos table
  HWY_ALIGN float sum[64 * 4];  // (R, G, B, 0) per pixel, 0 where untouched
  uint64_t interior = 0;        // pixels for stage 2
  uint64_t border = 0;          // pixels for the per-pixel border path
};

// Stage 1 for the 8 pixels at chunk position k (colU + i, colV + i are theirs).
HWY_INLINE void Classify8(int side, const uint8_t* mask, const int32_t* colU, const int32_t* colV,
                          int32_t uRow, int32_t vRow, int k, Chunk& c) {
  const DF df;
  const DI di;
  const VI U = hn::Add(hn::LoadU(di, colU), hn::Set(di, uRow));
  const VI V = hn::Add(hn::LoadU(di, colV), hn::Set(di, vRow));
  const VI ui = hn::ShiftRight<10>(U), vi = hn::ShiftRight<10>(V);
  const VI sideV = hn::Set(di, side);
  const auto valid = hn::And(hn::And(hn::Gt(U, hn::Set(di, -1025)), hn::Gt(V, hn::Set(di, -1025))),
                             hn::And(hn::Lt(ui, sideV), hn::Lt(vi, sideV)));
  // Interior: all 8 × 8 taps inside the crop (which also keeps the gathers below in bounds).
  const VI lo = hn::Set(di, 2), hi = hn::Set(di, side - 4);
  const auto inner =
      hn::And(hn::And(hn::Gt(ui, lo), hn::Gt(vi, lo)), hn::And(hn::Lt(ui, hi), hn::Lt(vi, hi)));
  const unsigned validBits = LaneBits(valid);
  if (validBits == 0) return;  // nothing to do here, and stage 3 skips the group
  const unsigned innerBits = LaneBits(inner);
  c.border |= uint64_t{validBits & ~innerBits} << k;
  const VF zero = hn::Zero(df), one = hn::Set(df, 1.0f);
  for (int j = 0; j < 4; ++j) hn::Store(zero, df, c.sum + 4 * k + 8 * j);
  if (innerBits == 0) {
    hn::Store(zero, df, c.alpha + k);
    hn::Store(one, df, c.keep + k);
    return;
  }

  const VI pu = hn::And(hn::ShiftRight<5>(U), hn::Set(di, 31));
  const VI pv = hn::And(hn::ShiftRight<5>(V), hn::Set(di, 31));
  const VI at = hn::Add(hn::Mul(vi, sideV), ui);
  // Mask samples (ui, vi), (ui + 1, vi) and the two below, as the low bytes of 4-byte loads;
  // lanes that are not interior read offset 0 and are not used.
  const VI idx = hn::IfThenElseZero(inner, at);
  const VI top = hn::GatherOffset(di, reinterpret_cast<const int32_t*>(mask), idx);
  const VI bottom = hn::GatherOffset(di, reinterpret_cast<const int32_t*>(mask + side), idx);
  const VI byte = hn::Set(di, 0xFF);
  const VF m00 = hn::ConvertTo(df, hn::And(top, byte));
  const VF m10 = hn::ConvertTo(df, hn::And(hn::ShiftRight<8>(top), byte));
  const VF m01 = hn::ConvertTo(df, hn::And(bottom, byte));
  const VF m11 = hn::ConvertTo(df, hn::And(hn::ShiftRight<8>(bottom), byte));
  const VF phase = hn::Set(df, 0.03125f);
  const VF lu1 = hn::Mul(hn::ConvertTo(df, pu), phase), lu0 = hn::Sub(one, lu1);
  const VF lv1 = hn::Mul(hn::ConvertTo(df, pv), phase), lv0 = hn::Sub(one, lv1);
  const VF t = hn::Add(hn::Mul(lu0, m00), hn::Mul(lu1, m10));
  const VF b = hn::Add(hn::Mul(lu0, m01), hn::Mul(lu1, m11));
  const VF level = hn::Add(hn::Add(hn::Mul(lv0, t), hn::Mul(lv1, b)), hn::Set(df, 0.5f));
  const VI m = VI{_mm256_cvttps_epi32(level.raw)};  // 0.5 … 255.5: truncation, no overflow

  const auto take = hn::And(inner, hn::Gt(m, hn::Zero(di)));
  const VF alpha = hn::IfThenElseZero(
      hn::RebindMask(df, take),
      hn::Div(hn::ConvertTo(df, hn::Min(m, hn::Set(di, 255))), hn::Set(df, 255.0f)));
  hn::Store(alpha, df, c.alpha + k);
  hn::Store(hn::Sub(one, alpha), df, c.keep + k);
  hn::Store(hn::Sub(at, hn::Set(di, 3 * side + 3)), di, c.first + k);
  hn::Store(hn::ShiftLeft<5>(pu), di, c.wxAt + k);
  hn::Store(hn::ShiftLeft<3>(pv), di, c.wvAt + k);
  c.interior |= uint64_t{LaneBits(take)} << k;
}

// The end of a colour sum: the even- and odd-row partial sums of every tap group added,
// (g0 | g1) + (g2 | g3), then the two halves, stored as (R, G, B, 0).
template <size_t G, class V>
HWY_INLINE void StoreTapSums(const V* even, const V* odd, float* out) {
  VF both;
  if constexpr (G == 2) {
    both = hn::Add(hn::Add(even[0], odd[0]), hn::Add(even[1], odd[1]));
  } else {
    const V all = hn::Add(even[0], odd[0]);
    both = hn::Add(hn::LowerHalf(DF(), all), hn::UpperHalf(DF(), all));
  }
  const hn::Full128<float> d4;
  hn::Store(hn::Add(hn::LowerHalf(d4, both), hn::UpperHalf(d4, both)), d4, out);
}

// Stage 2 for an interior pixel: the per-pixel path's vector code (16-float rows: one vector
// on AVX-512, two on AVX2), then the groups combined as (g0 + g2) + (g1 + g3).
template <class D>
HWY_INLINE void InteriorSum(D d, const float* rgbx, size_t rowStride, const float* wx,
                            const float* lanczosTab, const Chunk& c, int k, float* out) {
  using V = decltype(hn::Zero(d));
  constexpr size_t N = hn::MaxLanes(d);
  constexpr size_t G = 16 / N;
  const float* src = rgbx + static_cast<size_t>(c.first[k]) * 4;
  const float* w = wx + c.wxAt[k];
  const float* wv = lanczosTab + c.wvAt[k];
  V wlo[G], whi[G], even[G], odd[G];
  for (size_t a = 0; a < G; ++a) {
    wlo[a] = hn::Load(d, w + a * N);
    whi[a] = hn::Load(d, w + 16 + a * N);
    even[a] = odd[a] = hn::Zero(d);
  }
  for (int r = 0; r < 8; r += 2, src += 2 * rowStride) {
    const V we = hn::Set(d, wv[r]), wo = hn::Set(d, wv[r + 1]);
    const float* s1 = src + rowStride;
    for (size_t a = 0; a < G; ++a) {
      const V e = hn::MulAdd(hn::LoadU(d, src + 16 + a * N), whi[a],
                             hn::Mul(hn::LoadU(d, src + a * N), wlo[a]));
      const V o = hn::MulAdd(hn::LoadU(d, s1 + 16 + a * N), whi[a],
                             hn::Mul(hn::LoadU(d, s1 + a * N), wlo[a]));
      even[a] = hn::MulAdd(we, e, even[a]);
      odd[a] = hn::MulAdd(wo, o, odd[a]);
    }
  }
  StoreTapSums<G>(even, odd, out);
}

// Stage 2 for a pixel near the crop's edge: the interior code with the taps outside the crop
// loaded as zeros (masked loads, which read nothing there) and the rows outside skipped. The
// scalar border path leaves those taps out; a zero tap adds a zero product to a partial sum
// (fma(w, 0, s) = s, and w·0 + fma(w', p, ·) = w'·p), so both give the same sums up to the sign
// of a zero, which no later step turns into a different byte.
template <class D>
HWY_INLINE void BorderSum(D d, const float* rgbx, int side, const float* wx,
                          const float* lanczosTab, int ui, int vi, int pu, int pv, float* out) {
  using V = decltype(hn::Zero(d));
  const hn::RebindToSigned<D> di;
  using M = decltype(hn::FirstN(d, 0));
  constexpr size_t N = hn::MaxLanes(d);
  constexpr size_t G = 16 / N;
  // Floats [first, last) of a 32-float tap row lie inside the crop.
  const auto first = hn::Set(di, 4 * std::max(0, 3 - ui));
  const auto last = hn::Set(di, 4 * std::min(8, side + 3 - ui));
  const float* w = wx + pu * 32;
  const float* wv = lanczosTab + pv * 8;
  V wlo[G], whi[G], even[G], odd[G];
  M inLo[G], inHi[G];
  for (size_t a = 0; a < G; ++a) {
    const auto lo = hn::Iota(di, static_cast<int32_t>(a * N));
    const auto hi = hn::Iota(di, static_cast<int32_t>(16 + a * N));
    inLo[a] = hn::RebindMask(d, hn::And(hn::Not(hn::Lt(lo, first)), hn::Lt(lo, last)));
    inHi[a] = hn::RebindMask(d, hn::And(hn::Not(hn::Lt(hi, first)), hn::Lt(hi, last)));
    wlo[a] = hn::Load(d, w + a * N);
    whi[a] = hn::Load(d, w + 16 + a * N);
    even[a] = odd[a] = hn::Zero(d);
  }
  const size_t rowStride = static_cast<size_t>(side) * 4;
  for (int r = 0; r < 8; ++r) {
    const int row = vi - 3 + r;
    if (row < 0 || row >= side) continue;
    // The masked lanes are never read, also where they would fall before the row.
    const float* src = rgbx + static_cast<ptrdiff_t>(row) * static_cast<ptrdiff_t>(rowStride) +
                       static_cast<ptrdiff_t>(ui - 3) * 4;
    const V wr = hn::Set(d, wv[r]);
    V* acc = (r & 1) ? odd : even;
    for (size_t a = 0; a < G; ++a) {
      const V e = hn::MulAdd(hn::MaskedLoad(inHi[a], d, src + 16 + a * N), whi[a],
                             hn::Mul(hn::MaskedLoad(inLo[a], d, src + a * N), wlo[a]));
      acc[a] = hn::MulAdd(wr, e, acc[a]);
    }
  }
  StoreTapSums<G>(even, odd, out);
}

// Stage 1 and 2 for a pixel near the crop's edge: its mask weight one at a time as the per-pixel
// path does, its colour sum with the vector code.
void BorderPixel(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTab,
                 const float* linearTab, const float* wx, int32_t U, int32_t V, int k, Chunk& c) {
  const int ui = U >> 10, vi = V >> 10;
  const int pu = (U >> 5) & 31, pv = (V >> 5) & 31;
  const float lu0 = linearTab[pu * 2], lu1 = linearTab[pu * 2 + 1];
  const float lv0 = linearTab[pv * 2], lv1 = linearTab[pv * 2 + 1];
  const float top = lu0 * maskAt(mask, side, ui, vi) + lu1 * maskAt(mask, side, ui + 1, vi);
  const float bot = lu0 * maskAt(mask, side, ui, vi + 1) + lu1 * maskAt(mask, side, ui + 1, vi + 1);
  const int m = static_cast<int>(lv0 * top + lv1 * bot + 0.5f);
  if (m <= 0) return;
  c.alpha[k] = kByte.alpha[m > 255 ? 255 : m];
  c.keep[k] = 1.0f - c.alpha[k];
  BorderSum(hn::CappedTag<float, 16>(), rgbx, side, wx, lanczosTab, ui, vi, pu, pv, c.sum + 4 * k);
}

// Byte tables of the planar blend. The sums of 8 pixels transpose into lanes in the pixel
// order 0, 2, 4, 6, 1, 3, 5, 7; the frame's 24 bytes are read as bytes 0..15 (a) and 8..23 (b).
struct BlendTables {
  uint8_t rgFromA[16], rgFromB[16];  // R of the 8 pixels in lane order, then G
  uint8_t bFromA[16], bFromB[16];    // B in lane order (8 bytes)
  // Back from the packed bytes: even pixels' R0 R2 R4 R6 G… B… B… (e), odd pixels' (o).
  uint8_t out0FromE[16], out0FromO[16], out1FromE[16], out1FromO[16];
  constexpr BlendTables()
      : rgFromA(),
        rgFromB(),
        bFromA(),
        bFromB(),
        out0FromE(),
        out0FromO(),
        out1FromE(),
        out1FromO() {
    constexpr int order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    for (int i = 0; i < 16; ++i) {
      rgFromA[i] = rgFromB[i] = bFromA[i] = bFromB[i] = 0x80;
      out0FromE[i] = out0FromO[i] = out1FromE[i] = out1FromO[i] = 0x80;
    }
    for (int lane = 0; lane < 8; ++lane) {
      for (int ch = 0; ch < 3; ++ch) {
        const int at = 3 * order[lane] + ch;  // byte of this pixel and channel
        const int slot = ch == 2 ? lane : 8 * ch + lane;
        uint8_t* fromA = ch == 2 ? bFromA : rgFromA;
        uint8_t* fromB = ch == 2 ? bFromB : rgFromB;
        if (at < 16) {
          fromA[slot] = static_cast<uint8_t>(at);
        } else {
          fromB[slot] = static_cast<uint8_t>(at - 8);
        }
      }
    }
    for (int at = 0; at < 24; ++at) {
      const int pixel = at / 3, ch = at % 3;
      const uint8_t from = static_cast<uint8_t>(4 * ch + pixel / 2);
      uint8_t* e = at < 16 ? out0FromE : out1FromE;
      uint8_t* o = at < 16 ? out0FromO : out1FromO;
      (pixel % 2 == 0 ? e : o)[at % 16] = from;
    }
  }
};
constexpr BlendTables kBlend{};

// Stage 3 for the 8 pixels at chunk position k, whose frame bytes start at p.
HWY_INLINE void Blend8(const Chunk& c, int k, uint8_t* p) {
  const DF df;
  const DI di;
  const hn::Full128<uint8_t> d16;
  const hn::Full64<uint8_t> d8;
  // Sums of pixels 0..7 into lanes (0, 2, 4, 6, 1, 3, 5, 7), one vector per channel.
  const float* s = c.sum + 4 * k;
  const VF p01 = hn::Load(df, s), p23 = hn::Load(df, s + 8);
  const VF p45 = hn::Load(df, s + 16), p67 = hn::Load(df, s + 24);
  const VF t0 = hn::InterleaveLower(p01, p23), t1 = hn::InterleaveUpper(df, p01, p23);
  const VF t2 = hn::InterleaveLower(p45, p67), t3 = hn::InterleaveUpper(df, p45, p67);
  const hn::Full256<double> dd;  // pairs of lanes
  const VF sumR = hn::BitCast(df, hn::InterleaveLower(hn::BitCast(dd, t0), hn::BitCast(dd, t2)));
  const VF sumG =
      hn::BitCast(df, hn::InterleaveUpper(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2)));
  const VF sumB = hn::BitCast(df, hn::InterleaveLower(hn::BitCast(dd, t1), hn::BitCast(dd, t3)));
  HWY_ALIGN static constexpr int32_t kOrder[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  const auto order = hn::SetTableIndices(df, kOrder);
  const VF alpha = hn::TableLookupLanes(hn::Load(df, c.alpha + k), order);
  const VF keep = hn::TableLookupLanes(hn::Load(df, c.keep + k), order);

  // The frame's bytes of the 8 pixels, per channel in the same lane order.
  const auto a = hn::LoadU(d16, p), b = hn::LoadU(d16, p + 8);
  const auto rg = hn::Or(hn::TableLookupBytesOr0(a, hn::LoadU(d16, kBlend.rgFromA)),
                         hn::TableLookupBytesOr0(b, hn::LoadU(d16, kBlend.rgFromB)));
  const auto bb = hn::Or(hn::TableLookupBytesOr0(a, hn::LoadU(d16, kBlend.bFromA)),
                         hn::TableLookupBytesOr0(b, hn::LoadU(d16, kBlend.bFromB)));
  const auto toFloat = [&](hn::Vec64<uint8_t> bytes) {
    return hn::ConvertTo(df, hn::BitCast(di, hn::PromoteTo(hn::Full256<uint32_t>(), bytes)));
  };
  const VF dst[3] = {toFloat(hn::LowerHalf(d8, rg)), toFloat(hn::UpperHalf(d8, rg)),
                     toFloat(hn::LowerHalf(d8, bb))};
  const VF sum[3] = {sumR, sumG, sumB};
  VI out[3];
  for (int ch = 0; ch < 3; ++ch) {
    const VF v = hn::Add(hn::Mul(dst[ch], keep), hn::Mul(alpha, sum[ch]));
    const VF clamped = hn::Min(hn::Max(v, hn::Zero(df)), hn::Set(df, 255.0f));
    out[ch] = VI{_mm256_cvttps_epi32(clamped.raw)};  // 0 … 255: no overflow
  }
  // Lanes 0..3 (even pixels) to the low block, 4..7 (odd pixels) to the high block:
  // R R R R G G G G B B B B B B B B per block.
  const __m256i rg16 = _mm256_packus_epi32(out[0].raw, out[1].raw);
  const __m256i b16 = _mm256_packus_epi32(out[2].raw, out[2].raw);
  const hn::Vec256<uint8_t> bytes{_mm256_packus_epi16(rg16, b16)};
  const auto e = hn::LowerHalf(d16, bytes), o = hn::UpperHalf(d16, bytes);
  const auto out0 = hn::Or(hn::TableLookupBytesOr0(e, hn::LoadU(d16, kBlend.out0FromE)),
                           hn::TableLookupBytesOr0(o, hn::LoadU(d16, kBlend.out0FromO)));
  const auto out1 = hn::Or(hn::TableLookupBytesOr0(e, hn::LoadU(d16, kBlend.out1FromE)),
                           hn::TableLookupBytesOr0(o, hn::LoadU(d16, kBlend.out1FromO)));
  hn::StoreU(out0, d16, p);
  hn::StoreU(hn::LowerHalf(d8, out1), d8, p + 16);
}

// Pixels x0 … of the row in whole groups of 8; returns the first pixel left.
int PasteGroups(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTab,
                const float* linearTab, const int32_t* colU, const int32_t* colV, int32_t uRow,
                int32_t vRow, int x0, int x1, uint8_t* frameRow, const float* wx) {
  const size_t rowStride = static_cast<size_t>(side) * 4;
  const int groups = (x1 - x0 + 1) / 8;
  Chunk c;
  for (int g0 = 0; g0 < groups; g0 += 8) {
    const int n = std::min(8, groups - g0) * 8;  // pixels in this chunk
    const int i0 = g0 * 8;                       // of the row, from x0
    c.interior = c.border = 0;
    for (int k = 0; k < n; k += 8) {
      Classify8(side, mask, colU + i0 + k, colV + i0 + k, uRow, vRow, k, c);
    }
    for (uint64_t bits = c.border; bits != 0; bits &= bits - 1) {
      const int k = __builtin_ctzll(bits);
      BorderPixel(rgbx, side, mask, lanczosTab, linearTab, wx, colU[i0 + k] + uRow,
                  colV[i0 + k] + vRow, k, c);
    }
    for (uint64_t bits = c.interior; bits != 0; bits &= bits - 1) {
      const int k = __builtin_ctzll(bits);
      InteriorSum(hn::CappedTag<float, 16>(), rgbx, rowStride, wx, lanczosTab, c, k, c.sum + 4 * k);
    }
    const uint64_t touched = c.interior | c.border;
    for (int k = 0; k < n; k += 8) {
      if ((touched >> k) & 0xFF) Blend8(c, k, frameRow + static_cast<size_t>(x0 + i0 + k) * 3);
    }
  }
  return x0 + groups * 8;
}
#endif  // HWY_TARGET <= HWY_AVX2
}  // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
