// Half-float conversions of whole vectors, for kernels of any family (include after
// <hwy/highway.h> in a file compiled per target through hwy/foreach_target.h).
//
// AVX2 and wider use the F16C / AVX-512 conversion instructions (the narrowing one with
// round-to-nearest-even encoded in the instruction, independent of MXCSR); SSE4 and SSSE3 lack
// them and emulate the same results with integer vector operations, so every target converts
// alike bit for bit (NaNs included).
//
//   F32ToF16Bits(df, v)   floats -> half bit patterns (nearest, ties to even)
//   F16BitsToF32(df, h)   half bit patterns -> floats (exact)
//   RoundToF16(df, v)     floats rounded to the nearest half and widened back
// Per-target include guard (the toggle Highway's own -inl headers use).
#if defined(LE_RUNTIME_LE_HALF_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LE_RUNTIME_LE_HALF_SIMD_INL_H_
#undef LE_RUNTIME_LE_HALF_SIMD_INL_H_
#else
#define LE_RUNTIME_LE_HALF_SIMD_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET > HWY_AVX2
// Widens the halves `h16` to floats with integer operations (targets without F16C).
template <class DF>
HWY_INLINE hn::Vec<DF> HalfToFloatEmulated(DF df, hn::Vec<hn::Rebind<uint16_t, DF>> h16) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto h = hn::PromoteTo(du, h16);
  const auto sign = hn::ShiftLeft<16>(hn::And(h, hn::Set(du, 0x8000u)));
  const auto expBits = hn::And(h, hn::Set(du, 0x7C00u));
  const auto mant = hn::And(h, hn::Set(du, 0x3FFu));
  // Normal: rebias the exponent by 127 - 15 and widen the mantissa.
  const auto normal =
      hn::Add(hn::ShiftLeft<13>(hn::And(h, hn::Set(du, 0x7FFFu))), hn::Set(du, 0x38000000u));
  // Infinity or NaN; a NaN gets the quiet bit.
  const auto quiet = hn::IfThenElseZero(hn::Ne(mant, hn::Zero(du)), hn::Set(du, 0x400000u));
  const auto special = hn::Or(hn::Set(du, 0x7F800000u), hn::Or(hn::ShiftLeft<13>(mant), quiet));
  // Subnormal or zero: mantissa × 2^-24, exact in single precision.
  const auto subnormal = hn::BitCast(
      du, hn::Mul(hn::ConvertTo(df, hn::BitCast(di, mant)), hn::Set(df, 1.0f / 16777216.0f)));
  auto bits = hn::IfThenElse(hn::Eq(expBits, hn::Set(du, 0x7C00u)), special, normal);
  bits = hn::IfThenElse(hn::Eq(expBits, hn::Zero(du)), subnormal, bits);
  return hn::BitCast(df, hn::Or(sign, bits));
}

// Narrows `v` to halves with integer operations, rounding to nearest even (targets without
// F16C). Same results as le::half_bits::floatBitsToHalfKeepNaN.
template <class DF>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, DF>> FloatToHalfEmulated(DF /*df*/, hn::Vec<DF> v) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const hn::Rebind<uint16_t, DF> du16;
  const auto x = hn::BitCast(du, v);
  const auto sign = hn::And(hn::ShiftRight<16>(x), hn::Set(du, 0x8000u));
  const auto a = hn::And(x, hn::Set(du, 0x7FFFFFFFu));  // magnitude
  const auto ai = hn::BitCast(di, a);

  // Normal result (|v| >= 2^-14): rebias, then round the 13 dropped bits to nearest even. A
  // carry out of the mantissa bumps the exponent, up to infinity; clamp beyond it.
  const auto t = hn::Sub(a, hn::Set(du, 0x38000000u));
  const auto odd = hn::And(hn::ShiftRight<13>(t), hn::Set(du, 1u));
  const auto rounded =
      hn::BitCast(di, hn::ShiftRight<13>(hn::Add(hn::Add(t, hn::Set(du, 0xFFFu)), odd)));
  const auto inf = hn::Set(di, 0x7C00);
  const auto normal = hn::BitCast(du, hn::IfThenElse(hn::Gt(rounded, inf), inf, rounded));

  // Subnormal result: shift the mantissa with its implicit one right by 126 - exponent (14 to
  // 24 for representable results; 25 and beyond round to zero), rounding to nearest even.
  auto shiftI = hn::Sub(hn::Set(di, 126), hn::BitCast(di, hn::ShiftRight<23>(a)));
  shiftI = hn::IfThenElse(hn::Gt(shiftI, hn::Set(di, 25)), hn::Set(di, 25), shiftI);
  shiftI = hn::IfThenElse(hn::Lt(shiftI, hn::Set(di, 14)), hn::Set(di, 14), shiftI);
  const auto shift = hn::BitCast(du, shiftI);
  const auto m = hn::Or(hn::And(a, hn::Set(du, 0x7FFFFFu)), hn::Set(du, 0x800000u));
  const auto truncated = m >> shift;
  const auto tieMinus1 =
      hn::Sub(hn::ShiftRight<1>(hn::Set(du, 1u) << shift), hn::Set(du, 1u));  // 2^(s-1) - 1
  const auto subnormal =
      hn::Add(hn::Add(m, tieMinus1), hn::And(truncated, hn::Set(du, 1u))) >> shift;

  // NaN: quiet, upper payload bits kept.
  const auto nan =
      hn::Or(hn::Set(du, 0x7E00u), hn::And(hn::ShiftRight<13>(a), hn::Set(du, 0x3FFu)));

  auto h =
      hn::IfThenElse(hn::RebindMask(du, hn::Lt(ai, hn::Set(di, 0x38800000))), subnormal, normal);
  h = hn::IfThenElse(hn::RebindMask(du, hn::Gt(ai, hn::Set(di, 0x7F800000))), nan, h);
  return hn::DemoteTo(du16, hn::BitCast(di, hn::Or(sign, h)));
}
#endif  // HWY_TARGET > HWY_AVX2

template <class DF>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, DF>> F32ToF16Bits(DF df, hn::Vec<DF> v) {
#if HWY_TARGET <= HWY_AVX2
  (void)df;
  const hn::Rebind<hwy::float16_t, DF> dh;
  const hn::Rebind<uint16_t, DF> du16;
  return hn::BitCast(du16, hn::DemoteTo(dh, v));
#else
  return FloatToHalfEmulated(df, v);
#endif
}

template <class DF>
HWY_INLINE hn::Vec<DF> F16BitsToF32(DF df, hn::Vec<hn::Rebind<uint16_t, DF>> h) {
#if HWY_TARGET <= HWY_AVX2
  const hn::Rebind<hwy::float16_t, DF> dh;
  return hn::PromoteTo(df, hn::BitCast(dh, h));
#else
  return HalfToFloatEmulated(df, h);
#endif
}

template <class DF>
HWY_INLINE hn::Vec<DF> RoundToF16(DF df, hn::Vec<DF> v) {
  return F16BitsToF32(df, F32ToF16Bits(df, v));
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
