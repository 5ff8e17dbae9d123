// Yuv420RowToRgb24: one kernel family, one variant per Highway target.
//
// The conversion is the 8-bit fixed-point BT.601 rule
//   R = (298 C + 409 E + 128) >> 8, G = (298 C - 100 D - 208 E + 128) >> 8,
//   B = (298 C + 516 D + 128) >> 8, with C = Y - 16, D = U - 128, E = V - 128,
// clamped to [0, 255]. The vector variants compute it exactly in 16-bit lanes by taking the
// multiples of 256 out of each coefficient (298 = 256 + 42, 409 = 256 + 153, -208 = -256 + 48,
// 516 = 512 + 4): floor((256 k + x) / 256) = k + floor(x / 256), and every remaining x stays
// within int16 for all byte inputs. The AVX2 variant has a path of its own (below) with the same
// exact results.
//
// Chroma comes planar (step 1) or as byte pairs (step 2 with v = u + 1, or u = v + 1 for V
// first); other layouts take the per-pixel rule.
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

// How the chroma samples of a row lie.
enum class Chroma { kPlanar, kUvPairs, kVuPairs };

// Loads n pixels at x: C = Y - 16 and the chroma D = U - 128, E = V - 128 of each pixel's pair.
template <Chroma kChroma, class D16, class V16>
static HWY_INLINE void LoadPixels(D16 d16, const uint8_t* HWY_RESTRICT y,
                                  const uint8_t* HWY_RESTRICT u, const uint8_t* HWY_RESTRICT v,
                                  int x, V16& c, V16& d, V16& e) {
  const hn::Rebind<uint8_t, D16> d8;             // n bytes: one luma block
  const hn::Repartition<uint32_t, D16> d32;      // n / 2 lanes: one per chroma pair
  const hn::Rebind<uint8_t, decltype(d32)> d8h;  // n / 2 bytes: planar chroma
  const hn::Rebind<uint16_t, decltype(d8)> du16;
  c = hn::Sub(hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(d8, y + x))), hn::Set(d16, 16));
  hn::Vec<decltype(d32)> ud, vd;
  if (kChroma == Chroma::kPlanar) {
    // One chroma byte per 32-bit lane, copied into both 16-bit halves (two pixels).
    const auto u32 = hn::PromoteTo(d32, hn::LoadU(d8h, u + x / 2));
    const auto v32 = hn::PromoteTo(d32, hn::LoadU(d8h, v + x / 2));
    ud = hn::Or(u32, hn::ShiftLeft<16>(u32));
    vd = hn::Or(v32, hn::ShiftLeft<16>(v32));
  } else {
    // Chroma byte pairs: each 32-bit lane holds the first byte of a pair in its low half and the
    // second in its high half once widened; spread each half over both.
    const uint8_t* pairs = kChroma == Chroma::kUvPairs ? u : v;
    const auto uv = hn::BitCast(d32, hn::PromoteTo(du16, hn::LoadU(d8, pairs + x)));
    const auto lo = hn::And(uv, hn::Set(d32, 0xFFFFu));
    const auto hi = hn::ShiftRight<16>(uv);
    const auto first = hn::Or(lo, hn::ShiftLeft<16>(lo));
    const auto second = hn::Or(hi, hn::ShiftLeft<16>(hi));
    ud = kChroma == Chroma::kUvPairs ? first : second;
    vd = kChroma == Chroma::kUvPairs ? second : first;
  }
  d = hn::Sub(hn::BitCast(d16, ud), hn::Set(d16, 128));
  e = hn::Sub(hn::BitCast(d16, vd), hn::Set(d16, 128));
}

#if HWY_TARGET != HWY_SCALAR
// The vector part of a row: whole blocks of pixels from x = 0; returns the first pixel left.
template <Chroma kChroma>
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
    LoadPixels<kChroma>(d16, y, u, v, x, c0, d0, e0);
    LoadPixels<kChroma>(d16, y, u, v, x + n, c1, d1, e1);
    Rgb16(k, c0, d0, e0, r0, g0, b0);
    Rgb16(k, c1, d1, e1, r1, g1, b1);
    const auto r = hn::Combine(d8x2, hn::DemoteTo(d8, r1), hn::DemoteTo(d8, r0));
    const auto g = hn::Combine(d8x2, hn::DemoteTo(d8, g1), hn::DemoteTo(d8, g0));
    const auto b = hn::Combine(d8x2, hn::DemoteTo(d8, b1), hn::DemoteTo(d8, b0));
    hn::StoreInterleaved3(r, g, b, d8x2, out + 3 * x);
  }
  for (; x + n <= width; x += n) {
    V16 c, d, e, r, g, b;
    LoadPixels<kChroma>(d16, y, u, v, x, c, d, e);
    Rgb16(k, c, d, e, r, g, b);
    hn::StoreInterleaved3(hn::DemoteTo(d8, r), hn::DemoteTo(d8, g), hn::DemoteTo(d8, b), d8,
                          out + 3 * x);
  }
  return x;
}
#endif

#if HWY_TARGET == HWY_AVX2
// AVX2: 32 pixels per step, the arithmetic on byte pairs. With C = Y - 16, D = U - 128,
// E = V - 128 the three sums split as 256·(C + 2E) + (42C − 103E + 128), 256·(C − E) +
// (42C − 100D + 48E + 128) and 256·(C + 2D) + (42C + 4D + 128), so that
//   R = (Y + 2V − 272) + ((42Y − 103V + 12640) >> 8)
//   G = (Y − V + 112) + ((42Y − 100U + 48V + 6112) >> 8)
//   B = (Y + 2U − 272) + ((42Y + 4U − 1056) >> 8)
// exactly (the floor of 256k + x over 256 is k plus the floor of x over 256). Every product
// pair is one vpmaddubsw of (Y, V) or (Y, U) byte pairs with signed byte coefficients, every sum
// stays within int16 (the shifted ones lie in [−19388, 29062]), and vpackuswb clamps to bytes.
using VU8 = hn::Vec256<uint8_t>;
using VI16 = hn::Vec256<int16_t>;

// vpmaddubsw: unsigned bytes of `pairs` times the signed byte pair (first, second) of every
// 16-bit lane of `coeffs`, the two products added into that lane.
static HWY_INLINE VI16 MulAddPairs(VU8 pairs, VI16 coeffs) {
  return VI16{_mm256_maddubs_epi16(pairs.raw, coeffs.raw)};
}

// The coefficient pair (a for the first byte, b for the second) in every 16-bit lane.
static HWY_INLINE VI16 PairOf(int a, int b) {
  const uint16_t bits = static_cast<uint16_t>((a & 0xFF) | ((b & 0xFF) << 8));
  return hn::BitCast(hn::Full256<int16_t>(), hn::Set(hn::Full256<uint16_t>(), bits));
}

// vpackuswb: block k of the result is block k of lo, then block k of hi, clamped to bytes.
static HWY_INLINE VU8 PackBytes(VI16 lo, VI16 hi) {
  return VU8{_mm256_packus_epi16(lo.raw, hi.raw)};
}

// Byte tables, the same for both 128-bit blocks. Interleaving: within a block the 16 pixels
// become 48 bytes, three 16-byte chunks; position p of chunk k holds channel (16k + p) mod 3 of
// pixel (16k + p) / 3. The bytes come from three packed sources per block: R and G of pixels
// 0..7, R and G of pixels 8..15, B of pixels 0..15; chunk k is the OR of one shuffle per source
// it needs, each moving that source's bytes into place and zeroing (index 0x80) the rest.
enum Rgb24Source { kRgLow, kRgHigh, kBlue };
struct Rgb24Tables {
  uint8_t chunk[3][3][32];  // [chunk][source]
  uint8_t dupPlanar[32];    // chroma byte of each pixel, 16 planar chroma bytes per block
  uint8_t dupFirst[32];     // first byte of each pixel's pair, 8 pairs per block
  constexpr Rgb24Tables() : chunk(), dupPlanar(), dupFirst() {
    for (int i = 0; i < 32; ++i) {
      const int p = i % 16;
      for (int k = 0; k < 3; ++k) {
        const int q = 16 * k + p, pixel = q / 3, channel = q % 3;
        for (int src = 0; src < 3; ++src) chunk[k][src][i] = 0x80;
        if (channel == 2) {
          chunk[k][kBlue][i] = static_cast<uint8_t>(pixel);
        } else {
          chunk[k][pixel < 8 ? kRgLow : kRgHigh][i] = static_cast<uint8_t>(channel * 8 + pixel % 8);
        }
      }
      dupPlanar[i] = static_cast<uint8_t>(i / 2);  // block 1 reads bytes 8..15 of its copy
      dupFirst[i] = static_cast<uint8_t>(p / 2 * 2);
    }
  }
};
constexpr Rgb24Tables kRgb24{};

// R, G, B of 16 pixels in int16 lanes (not yet clamped) from their (Y, V) and (Y, U) pairs.
struct Rgb16x16 {
  VI16 r, g, b;
};
// The coefficient pairs and constants of the three sums.
struct PairCoeffs {
  VI16 r;                    // (42, -103) over (Y, V): R's shifted sum
  VI16 gu, gv;               // (42, -100) over (Y, U) plus (0, 48) over (Y, V): G's shifted sum
  VI16 b;                    // (42, 4) over (Y, U): B's shifted sum
  VI16 plus2;                // (1, 2): R's plain sum over (Y, V), B's over (Y, U)
  VI16 minus1;               // (1, -1) over (Y, V): G's plain sum
  VI16 rK, gK, bK, rbQ, gQ;  // constants of the shifted sums, then of the plain ones
};
static HWY_INLINE PairCoeffs MakePairCoeffs() {
  const hn::Full256<int16_t> d16;
  return PairCoeffs{PairOf(42, -103),    PairOf(42, -100),   PairOf(0, 48),
                    PairOf(42, 4),       PairOf(1, 2),       PairOf(1, -1),
                    hn::Set(d16, 12640), hn::Set(d16, 6112), hn::Set(d16, -1056),
                    hn::Set(d16, -272),  hn::Set(d16, 112)};
}
static HWY_INLINE Rgb16x16 Convert16(const PairCoeffs& k, VU8 yv, VU8 yu) {
  Rgb16x16 o;
  const VI16 rN = hn::Add(MulAddPairs(yv, k.r), k.rK);
  o.r = hn::Add(hn::ShiftRight<8>(rN), hn::Add(MulAddPairs(yv, k.plus2), k.rbQ));
  const VI16 gN = hn::Add(hn::Add(MulAddPairs(yu, k.gu), MulAddPairs(yv, k.gv)), k.gK);
  o.g = hn::Add(hn::ShiftRight<8>(gN), hn::Add(MulAddPairs(yv, k.minus1), k.gQ));
  const VI16 bN = hn::Add(MulAddPairs(yu, k.b), k.bK);
  o.b = hn::Add(hn::ShiftRight<8>(bN), hn::Add(MulAddPairs(yu, k.plus2), k.rbQ));
  return o;
}

// Bytes of `source` moved to their places in chunk k, zero elsewhere.
static HWY_INLINE VU8 Place(VU8 source, int k, Rgb24Source which) {
  return hn::TableLookupBytes(source, hn::LoadU(hn::Full256<uint8_t>(), kRgb24.chunk[k][which]));
}

// Stores 32 pixels as 96 bytes R, G, B, R, ... from their colours in int16 lanes (lo: pixels
// 0..7 and 16..23, hi: pixels 8..15 and 24..31), clamping them to bytes.
static HWY_INLINE void StoreRgb24(const Rgb16x16& lo, const Rgb16x16& hi,
                                  uint8_t* HWY_RESTRICT out) {
  const hn::Full256<uint8_t> d8;
  const VU8 rgLow = PackBytes(lo.r, lo.g);
  const VU8 rgHigh = PackBytes(hi.r, hi.g);
  const VU8 blue = PackBytes(lo.b, hi.b);
  // Chunk k holds bytes 16k .. 16k + 15 of block 0 (pixels 0..15) in its lower half and of
  // block 1 (pixels 16..31) in its upper half. Chunk 0 spans pixels 0..5, chunk 1 pixels 5..10,
  // chunk 2 pixels 10..15 of each block.
  const VU8 c0 = hn::Or(Place(rgLow, 0, kRgLow), Place(blue, 0, kBlue));
  const VU8 c1 =
      hn::Or(hn::Or(Place(rgLow, 1, kRgLow), Place(rgHigh, 1, kRgHigh)), Place(blue, 1, kBlue));
  const VU8 c2 = hn::Or(Place(rgHigh, 2, kRgHigh), Place(blue, 2, kBlue));
  hn::StoreU(hn::ConcatLowerLower(d8, c1, c0), d8, out);
  hn::StoreU(hn::ConcatUpperLower(d8, c0, c2), d8, out + 32);
  hn::StoreU(hn::ConcatUpperUpper(d8, c2, c1), d8, out + 64);
}

// Pixels [x, x + 32): the U and V byte of every pixel, in pixel order.
template <Chroma kChroma>
static HWY_INLINE void LoadChroma32(const uint8_t* HWY_RESTRICT u, const uint8_t* HWY_RESTRICT v,
                                    int x, VU8& ud, VU8& vd) {
  const hn::Full256<uint8_t> d8;
  if (kChroma == Chroma::kPlanar) {
    const VU8 dup = hn::LoadU(d8, kRgb24.dupPlanar);
    ud = hn::TableLookupBytes(hn::LoadDup128(d8, u + x / 2), dup);
    vd = hn::TableLookupBytes(hn::LoadDup128(d8, v + x / 2), dup);
  } else {
    // 16 byte pairs, 8 per block: block k serves pixels 16k .. 16k + 15.
    const uint8_t* pairs = kChroma == Chroma::kUvPairs ? u : v;
    const VU8 both = hn::LoadU(d8, pairs + x);
    const VU8 dupFirst = hn::LoadU(d8, kRgb24.dupFirst);
    const VU8 first = hn::TableLookupBytes(both, dupFirst);
    const VU8 second = hn::TableLookupBytes(both, hn::Add(dupFirst, hn::Set(d8, 1)));
    ud = kChroma == Chroma::kUvPairs ? first : second;
    vd = kChroma == Chroma::kUvPairs ? second : first;
  }
}

// Whole 32-pixel blocks; the last one may overlap the one before it (it rewrites the same
// bytes). Returns the first pixel left.
template <Chroma kChroma>
static HWY_INLINE int RowBlocksAvx2(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT u,
                                    const uint8_t* HWY_RESTRICT v, int width,
                                    uint8_t* HWY_RESTRICT out) {
  if (width < 32) return 0;
  const hn::Full256<uint8_t> d8;
  const PairCoeffs k = MakePairCoeffs();
  const int last = (width - 32) & ~1;  // even, so that pixel pairs share their chroma
  for (int x = 0;; x += 32) {
    if (x > last) x = last;
    VU8 ud, vd;
    LoadChroma32<kChroma>(u, v, x, ud, vd);
    const VU8 yb = hn::LoadU(d8, y + x);
    // Pixels 0..7 and 16..23 in the lower pairs, 8..15 and 24..31 in the upper ones.
    const Rgb16x16 lo = Convert16(k, hn::InterleaveLower(yb, vd), hn::InterleaveLower(yb, ud));
    const Rgb16x16 hi =
        Convert16(k, hn::InterleaveUpper(d8, yb, vd), hn::InterleaveUpper(d8, yb, ud));
    StoreRgb24(lo, hi, out + 3 * x);
    if (x == last) return last + 32;
  }
}
#endif  // HWY_TARGET == HWY_AVX2

void Yuv420RowToRgb24(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT u,
                      const uint8_t* HWY_RESTRICT v, int width, int step,
                      uint8_t* HWY_RESTRICT out) {
  int x = 0;
#if HWY_TARGET == HWY_AVX2
  if (step == 1) x = RowBlocksAvx2<Chroma::kPlanar>(y, u, v, width, out);
  if (step == 2 && v == u + 1) x = RowBlocksAvx2<Chroma::kUvPairs>(y, u, v, width, out);
  if (step == 2 && u == v + 1) x = RowBlocksAvx2<Chroma::kVuPairs>(y, u, v, width, out);
#elif HWY_TARGET != HWY_SCALAR
  if (step == 1) x = RowBlocks<Chroma::kPlanar>(y, u, v, width, out);
  if (step == 2 && v == u + 1) x = RowBlocks<Chroma::kUvPairs>(y, u, v, width, out);
  if (step == 2 && u == v + 1) x = RowBlocks<Chroma::kVuPairs>(y, u, v, width, out);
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
#include "runtime/le_simd.h"
#include "runtime/le_tsan.h"
namespace le {
namespace simd {

int16_t yuv2rgbCoeffs[4] = {42, 153, 48, -100};

HWY_EXPORT(Yuv420RowToRgb24);

void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step,
                      uint8_t* out) {
  if (width > 0) {  // pixel x reads chroma sample (x / 2) * step of each plane
    const size_t chroma = static_cast<size_t>((width - 1) / 2) * step + 1;
    tsan::reads(y, width);
    tsan::reads(u, chroma);
    tsan::reads(v, chroma);
    tsan::writes(out, static_cast<size_t>(width) * 3);
  }
  LE_SIMD_DISPATCH(Yuv420RowToRgb24)(y, u, v, width, step, out);
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
