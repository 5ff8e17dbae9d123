// Yuv420RowToRgb24: one kernel family, one variant per Highway target.
//
// The conversion is the 8-bit fixed-point BT.601 rule
//   R = (298 C + 409 E + 128) >> 8, G = (298 C - 100 D - 208 E + 128) >> 8,
//   B = (298 C + 516 D + 128) >> 8, with C = Y - 16, D = U - 128, E = V - 128,
// clamped to [0, 255]. The vector variants compute it exactly in 16-bit lanes by taking the
// multiples of 256 out of each coefficient (298 = 256 + 42, 409 = 256 + 153, -208 = -256 + 48,
// 516 = 512 + 4): floor((256 k + x) / 256) = k + floor(x / 256), and every remaining x stays
// within int16 for all byte inputs.
#include "driver/le_yuv2rgb_simd.h"

#include <cstddef>

#ifndef LE_DRIVER_YUV2RGB_COEFFS_
#define LE_DRIVER_YUV2RGB_COEFFS_
namespace le {
namespace simd {
// The multipliers of the remainders (42 for C, 153 and 48 for E, -100 for D), read at run
// time: seen as constants, the compiler replaces each 16-bit multiply by a longer chain of
// shifts and adds.
extern int16_t yuv2rgbCoeffs[4];
}  // namespace simd
}  // namespace le
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "driver/le_yuv2rgb_simd.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

static inline uint8_t ClampByte(int x) {
  return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x));
}

// The per-pixel rule, used for the remainder of a row and for unusual chroma steps.
static inline void PixelScalar(int yv, int uv, int vv, uint8_t* out) {
  const int c = yv - 16, d = uv - 128, e = vv - 128;
  out[0] = ClampByte((298 * c + 409 * e + 128) >> 8);
  out[1] = ClampByte((298 * c - 100 * d - 208 * e + 128) >> 8);
  out[2] = ClampByte((298 * c + 516 * d + 128) >> 8);
}

// Multipliers as vectors, loaded once per row.
template <class V16>
struct Coeffs {
  V16 c42, e153, e48, dm100, k128;
};

// R, G, B of n pixels as int16 lanes (not yet clamped).
template <class V16>
static HWY_INLINE void Rgb16(const Coeffs<V16>& k, V16 c, V16 d, V16 e, V16& r, V16& g, V16& b) {
  const V16 kc = hn::Add(hn::Mul(c, k.c42), k.k128);
  r = hn::Add(hn::Add(c, e), hn::ShiftRight<8>(hn::Add(hn::Mul(e, k.e153), kc)));
  const V16 gx = hn::Add(hn::Add(hn::Mul(e, k.e48), hn::Mul(d, k.dm100)), kc);
  g = hn::Add(hn::Sub(c, e), hn::ShiftRight<8>(gx));
  b = hn::Add(hn::Add(c, hn::Add(d, d)), hn::ShiftRight<8>(hn::Add(kc, hn::ShiftLeft<2>(d))));
}

// Loads n pixels at x: C = Y - 16 and the chroma D = U - 128, E = V - 128 of each pixel's pair.
template <class D16, class V16>
static HWY_INLINE void LoadPixels(D16 d16, const uint8_t* HWY_RESTRICT y,
                                  const uint8_t* HWY_RESTRICT u, const uint8_t* HWY_RESTRICT v,
                                  int x, bool planar, V16& c, V16& d, V16& e) {
  const hn::Rebind<uint8_t, D16> d8;             // n bytes: one luma block
  const hn::Repartition<uint32_t, D16> d32;      // n / 2 lanes: one per chroma pair
  const hn::Rebind<uint8_t, decltype(d32)> d8h;  // n / 2 bytes: planar chroma
  const hn::Rebind<uint16_t, decltype(d8)> du16;
  c = hn::Sub(hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(d8, y + x))), hn::Set(d16, 16));
  hn::Vec<decltype(d32)> ud, vd;
  if (planar) {
    // One chroma byte per 32-bit lane, copied into both 16-bit halves (two pixels).
    const auto u32 = hn::PromoteTo(d32, hn::LoadU(d8h, u + x / 2));
    const auto v32 = hn::PromoteTo(d32, hn::LoadU(d8h, v + x / 2));
    ud = hn::Or(u32, hn::ShiftLeft<16>(u32));
    vd = hn::Or(v32, hn::ShiftLeft<16>(v32));
  } else {
    // Interleaved U, V bytes: each 32-bit lane holds U in its low half and V in its high half
    // once widened; spread each half over both.
    const auto uv = hn::BitCast(d32, hn::PromoteTo(du16, hn::LoadU(d8, u + x)));
    const auto lo = hn::And(uv, hn::Set(d32, 0xFFFFu));
    const auto hi = hn::ShiftRight<16>(uv);
    ud = hn::Or(lo, hn::ShiftLeft<16>(lo));
    vd = hn::Or(hi, hn::ShiftLeft<16>(hi));
  }
  d = hn::Sub(hn::BitCast(d16, ud), hn::Set(d16, 128));
  e = hn::Sub(hn::BitCast(d16, vd), hn::Set(d16, 128));
}

#if HWY_TARGET != HWY_SCALAR
// The vector part of a row: whole blocks of pixels from x = 0; returns the first pixel left.
template <bool kPlanar>
static HWY_INLINE int RowBlocks(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT u,
                                const uint8_t* HWY_RESTRICT v, int width,
                                uint8_t* HWY_RESTRICT out) {
  const hn::ScalableTag<int16_t> d16;
  const int n = static_cast<int>(hn::Lanes(d16));
  const hn::Rebind<uint8_t, decltype(d16)> d8;  // n bytes (half a vector)
  const hn::ScalableTag<uint8_t> d8x2;          // 2n bytes (a full vector)
  using V16 = hn::Vec<decltype(d16)>;
  const Coeffs<V16> k{hn::Set(d16, yuv2rgbCoeffs[0]), hn::Set(d16, yuv2rgbCoeffs[1]),
                      hn::Set(d16, yuv2rgbCoeffs[2]), hn::Set(d16, yuv2rgbCoeffs[3]),
                      hn::Set(d16, 128)};
  int x = 0;
  // Two blocks of n pixels per step, so that the interleaving store works on full vectors.
  for (; x + 2 * n <= width; x += 2 * n) {
    V16 c0, d0, e0, c1, d1, e1, r0, g0, b0, r1, g1, b1;
    LoadPixels(d16, y, u, v, x, kPlanar, c0, d0, e0);
    LoadPixels(d16, y, u, v, x + n, kPlanar, c1, d1, e1);
    Rgb16(k, c0, d0, e0, r0, g0, b0);
    Rgb16(k, c1, d1, e1, r1, g1, b1);
    const auto r = hn::Combine(d8x2, hn::DemoteTo(d8, r1), hn::DemoteTo(d8, r0));
    const auto g = hn::Combine(d8x2, hn::DemoteTo(d8, g1), hn::DemoteTo(d8, g0));
    const auto b = hn::Combine(d8x2, hn::DemoteTo(d8, b1), hn::DemoteTo(d8, b0));
    hn::StoreInterleaved3(r, g, b, d8x2, out + 3 * x);
  }
  for (; x + n <= width; x += n) {
    V16 c, d, e, r, g, b;
    LoadPixels(d16, y, u, v, x, kPlanar, c, d, e);
    Rgb16(k, c, d, e, r, g, b);
    hn::StoreInterleaved3(hn::DemoteTo(d8, r), hn::DemoteTo(d8, g), hn::DemoteTo(d8, b), d8,
                          out + 3 * x);
  }
  return x;
}
#endif

void Yuv420RowToRgb24(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT u,
                      const uint8_t* HWY_RESTRICT v, int width, int step,
                      uint8_t* HWY_RESTRICT out) {
  int x = 0;
#if HWY_TARGET != HWY_SCALAR
  if (step == 1) x = RowBlocks<true>(y, u, v, width, out);
  if (step == 2) x = RowBlocks<false>(y, u, v, width, out);
#endif
  for (; x < width; ++x) {
    const int k = (x / 2) * step;
    PixelScalar(y[x], u[k], v[k], out + 3 * x);
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le {
namespace simd {

int16_t yuv2rgbCoeffs[4] = {42, 153, 48, -100};

HWY_EXPORT(Yuv420RowToRgb24);

void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step,
                      uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(Yuv420RowToRgb24)(y, u, v, width, step, out);
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
