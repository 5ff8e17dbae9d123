// Half-float conversions and kernel dispatch: edge rows for the scalar and vector paths, every
// compiled target against the F16C instructions over all halves and a float sweep through
// every rounding boundary, lengths with remainders.
#include "runtime/le_half.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "runtime/le_simd.h"
#include "simd_targets.h"

namespace {

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

bool isNaNBits(uint32_t b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }

// The references: the processor's own conversion instructions, rounding to nearest even.
uint16_t hardwareF32ToF16(uint32_t bits) {
  return static_cast<uint16_t>(_cvtss_sh(fromBits(bits), _MM_FROUND_TO_NEAREST_INT));
}
uint32_t hardwareF16ToF32(uint16_t h) { return bitsOf(_cvtsh_ss(h)); }

// Long enough for several full vectors of every target plus a remainder.
constexpr size_t kRowLength = 67;

TEST(HalfConversion, F32ToF16Rows) {
  struct Row {
    uint32_t in;
    uint16_t scalar;  // le::f32ToF16
    uint16_t vector;  // le::simd::f32ToF16, every target
    const char* what;
  };
  const Row rows[] = {
      {0x3F800000, 0x3C00, 0x3C00, "1"},
      {0x477FE000, 0x7BFF, 0x7BFF, "65504, largest half"},
      {0x477FEF00, 0x7BFF, 0x7BFF, "65519 rounds down"},
      {0x477FF000, 0x7C00, 0x7C00, "65520 rounds to infinity"},
      {0xC77FF000, 0xFC00, 0xFC00, "-65520"},
      {0x7F7FFFFF, 0x7C00, 0x7C00, "largest float"},
      {0x7F800000, 0x7C00, 0x7C00, "+inf"},
      {0xFF800000, 0xFC00, 0xFC00, "-inf"},
      {0x00000000, 0x0000, 0x0000, "+0"},
      {0x80000000, 0x8000, 0x8000, "-0"},
      {0x33000000, 0x0000, 0x0000, "2^-25 ties to even zero"},
      {0x33000001, 0x0001, 0x0001, "just above 2^-25"},
      {0x32FFFFFF, 0x0000, 0x0000, "just below 2^-25"},
      {0xB3000000, 0x8000, 0x8000, "-2^-25"},
      {0x33800000, 0x0001, 0x0001, "2^-24, smallest subnormal"},
      {0x33C00000, 0x0002, 0x0002, "1.5 * 2^-24 ties up to even"},
      {0x34200000, 0x0002, 0x0002, "2.5 * 2^-24 ties down to even"},
      {0x387FC000, 0x03FF, 0x03FF, "largest subnormal"},
      {0x387FE000, 0x0400, 0x0400, "tie between largest subnormal and 2^-14"},
      {0x38800000, 0x0400, 0x0400, "2^-14, smallest normal"},
      {0x3F801000, 0x3C00, 0x3C00, "1 + 2^-11 ties to even"},
      {0x3F803000, 0x3C02, 0x3C02, "1 + 3 * 2^-11 ties to even"},
      {0x3F801001, 0x3C01, 0x3C01, "just above a tie"},
      {0x00000001, 0x0000, 0x0000, "float subnormal"},
      {0x80000001, 0x8000, 0x8000, "negative float subnormal"},
      // NaNs: the scalar conversion gives infinity, the vector one a quiet NaN.
      {0x7FC00000, 0x7C00, 0x7E00, "quiet NaN"},
      {0xFFC00000, 0xFC00, 0xFE00, "negative quiet NaN"},
      {0x7F800001, 0x7C00, 0x7E00, "signalling NaN, low payload"},
      {0x7FBFE000, 0x7C00, 0x7FFF, "signalling NaN, upper payload kept"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(le::f32ToF16(fromBits(row.in)), row.scalar) << "scalar: " << row.what;
  }
  const int ran = le_test::forEachSimdTarget([&](const char*) {
    for (const Row& row : rows) {
      const std::vector<float> src(kRowLength, fromBits(row.in));
      std::vector<uint16_t> dst(kRowLength, 0x5555);
      le::simd::f32ToF16(src.data(), dst.data(), dst.size());
      for (size_t i = 0; i < dst.size(); ++i) {
        ASSERT_EQ(dst[i], row.vector) << row.what << ", element " << i;
      }
    }
  });
  EXPECT_GE(ran, 1);
}

TEST(HalfConversion, F16ToF32Rows) {
  struct Row {
    uint16_t in;
    uint32_t out;
    const char* what;
  };
  const Row rows[] = {
      {0x0001, 0x33800000, "2^-24"},
      {0x8001, 0xB3800000, "-2^-24"},
      {0x03FF, 0x387FC000, "largest subnormal"},
      {0x0400, 0x38800000, "2^-14"},
      {0x3C00, 0x3F800000, "1"},
      {0x7BFF, 0x477FE000, "65504"},
      {0x0000, 0x00000000, "+0"},
      {0x8000, 0x80000000, "-0"},
      {0x7C00, 0x7F800000, "+inf"},
      {0xFC00, 0xFF800000, "-inf"},
      {0x7E00, 0x7FC00000, "quiet NaN"},
      {0x7C01, 0x7FC02000, "signalling NaN: quieted, payload shifted up"},
      {0xFFFF, 0xFFFFE000, "negative NaN, full payload"},
  };
  for (const Row& row : rows) {
    float out = 0;
    le::halfToFloat(&row.in, &out, 1);
    EXPECT_EQ(bitsOf(out), row.out) << "scalar: " << row.what;
  }
  const int ran = le_test::forEachSimdTarget([&](const char*) {
    for (const Row& row : rows) {
      const std::vector<uint16_t> src(kRowLength, row.in);
      std::vector<float> dst(kRowLength, 0.0f);
      le::simd::f16ToF32(src.data(), dst.data(), dst.size());
      for (size_t i = 0; i < dst.size(); ++i) {
        ASSERT_EQ(bitsOf(dst[i]), row.out) << row.what << ", element " << i;
      }
    }
  });
  EXPECT_GE(ran, 1);
}

TEST(HalfConversion, AllHalvesOnEveryTargetMatchHardware) {
  std::vector<uint16_t> halves(65536);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i);
  std::vector<float> scalar(halves.size());
  le::halfToFloat(halves.data(), scalar.data(), halves.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    ASSERT_EQ(bitsOf(scalar[i]), hardwareF16ToF32(halves[i])) << "scalar, half " << i;
  }
  le_test::forEachSimdTarget([&](const char*) {
    std::vector<float> out(halves.size());
    le::simd::f16ToF32(halves.data(), out.data(), halves.size());
    for (size_t i = 0; i < halves.size(); ++i) {
      ASSERT_EQ(bitsOf(out[i]), hardwareF16ToF32(halves[i])) << "half " << i;
    }
  });
}

// Floats around every half: each half's exact value, the midpoints to its neighbours (the
// rounding ties), one float step either side of those, for both signs; beyond the largest
// half; NaNs with assorted payloads; and a spread of bit patterns over all exponents.
std::vector<uint32_t> floatSweep() {
  std::vector<uint32_t> sweep;
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const uint32_t lo = hardwareF16ToF32(static_cast<uint16_t>(h));
    const uint32_t hi = hardwareF16ToF32(static_cast<uint16_t>(h + 1));
    const uint32_t mid = bitsOf((fromBits(lo) + fromBits(hi)) * 0.5f);  // exact
    for (uint32_t b : {lo, lo + 1, mid - 1, mid, mid + 1}) {
      sweep.push_back(b);
      sweep.push_back(b | 0x80000000u);
    }
    if (lo > 0) sweep.push_back(lo - 1);
  }
  for (uint32_t b = 0x32000000; b < 0x34000000; b += 0x1000) sweep.push_back(b);  // near 2^-25
  for (uint32_t b = 0x477FE000; b <= 0x7F800000; b += 0x7F3) sweep.push_back(b);  // overflow
  for (uint32_t b : {0x7F800000u, 0x7F800001u, 0x7F802000u, 0x7FA00000u, 0x7FBFFFFFu, 0x7FC00000u,
                     0x7FC01234u, 0x7FFFFFFFu, 0x00000001u, 0x007FFFFFu}) {
    sweep.push_back(b);
    sweep.push_back(b | 0x80000000u);
  }
  uint32_t state = 12345;
  for (int i = 0; i < (1 << 20); ++i) {
    state = state * 1664525u + 1013904223u;
    sweep.push_back(state);
  }
  return sweep;
}

TEST(HalfConversion, FloatSweepOnEveryTargetMatchesHardware) {
  const std::vector<uint32_t> sweep = floatSweep();
  std::vector<float> src(sweep.size());
  for (size_t i = 0; i < sweep.size(); ++i) src[i] = fromBits(sweep[i]);

  for (size_t i = 0; i < sweep.size(); ++i) {
    const uint16_t want = hardwareF32ToF16(sweep[i]);
    // The scalar conversion sends NaNs to infinity of the same sign.
    const uint16_t scalarWant = isNaNBits(sweep[i]) ? (want & 0x8000) | 0x7C00 : want;
    ASSERT_EQ(le::f32ToF16(src[i]), scalarWant) << std::hex << "scalar, float 0x" << sweep[i];
  }
  le_test::forEachSimdTarget([&](const char*) {
    std::vector<uint16_t> out(sweep.size());
    le::simd::f32ToF16(src.data(), out.data(), src.size());
    for (size_t i = 0; i < sweep.size(); ++i) {
      ASSERT_EQ(out[i], hardwareF32ToF16(sweep[i])) << std::hex << "float 0x" << sweep[i];
    }
  });
}

TEST(HalfConversion, LengthsAndRemaindersWriteExactlyN) {
  // Inputs mixing normals, subnormals, ties, infinities and NaNs, at every alignment of source
  // and destination within 64 bytes (the vector variants align their stores).
  std::vector<uint32_t> pattern = {0x3F801000, 0x33C00000, 0x7FC01234, 0xFF800000,
                                   0x387FE000, 0x477FF000, 0x80000001, 0xC0490FDB};
  constexpr size_t kMax = 70, kPad = 16;  // kPad elements cover 64 bytes of either type
  alignas(64) float srcF[kMax + kPad];
  alignas(64) uint16_t srcH[kMax + kPad];
  for (size_t i = 0; i < kMax + kPad; ++i) {
    srcF[i] = fromBits(pattern[i % pattern.size()] ^ static_cast<uint32_t>(i << 13));
    srcH[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
  }
  const uint16_t kCanaryH = 0xA5A5;
  const uint32_t kCanaryF = 0xDEADBEEF;
  le_test::forEachSimdTarget([&](const char*) {
    for (size_t at = 0; at < kPad; ++at) {
      const size_t from = (at * 7 + 1) % kPad;  // a source alignment unrelated to the destination's
      for (size_t n = 0; n <= kMax; ++n) {
        alignas(64) uint16_t outH[kMax + kPad];
        alignas(64) float outF[kMax + kPad];
        std::fill(std::begin(outH), std::end(outH), kCanaryH);
        std::fill(std::begin(outF), std::end(outF), fromBits(kCanaryF));
        le::simd::f32ToF16(srcF + from, outH + at, n);
        le::simd::f16ToF32(srcH + from, outF + at, n);
        for (size_t i = 0; i < kMax + kPad; ++i) {
          const bool written = i >= at && i < at + n;
          const size_t k = from + i - at;
          ASSERT_EQ(outH[i], written ? hardwareF32ToF16(bitsOf(srcF[k])) : kCanaryH)
              << "f32ToF16 n=" << n << " at " << at << " index " << i;
          ASSERT_EQ(bitsOf(outF[i]), written ? hardwareF16ToF32(srcH[k]) : kCanaryF)
              << "f16ToF32 n=" << n << " at " << at << " index " << i;
        }
      }
    }
  });
}

TEST(SimdDispatch, EveryKnownX86TargetIsCompiled) {
  const int64_t compiled = le::simd::compiledTargets();
  for (int64_t t : {HWY_AVX3_DL, HWY_AVX3, HWY_AVX2, HWY_SSE4, HWY_SSSE3}) {
    EXPECT_NE(compiled & t, 0) << hwy::TargetName(t);
  }
  EXPECT_EQ(compiled & (HWY_SCALAR | HWY_EMU128), 0) << "SSSE3 is the fallback, not scalar";
}

TEST(SimdDispatch, ChoosesBestSupportedTargetAndFallsBackToSsse3) {
  const char* cap = std::getenv("LE_SIMD_TARGET");
  if (cap && *cap) GTEST_SKIP() << "LE_SIMD_TARGET caps dispatch (runtime_simd_cap_test covers it)";
  hwy::GetChosenTarget().DeInit();
  const int64_t supported = hwy::SupportedTargets();
  const int64_t usable = supported & le::simd::compiledTargets();
  ASSERT_NE(usable, 0);
  // Through a trampoline on the first call, then straight to the best compiled target.
  EXPECT_EQ(le::simd::dispatchedTarget(), usable & -usable);
  EXPECT_TRUE(hwy::GetChosenTarget().IsInitialized());
  EXPECT_EQ(le::simd::dispatchedTarget(), usable & -usable);

  const std::string best = le::simd::target();
  const std::vector<std::string> known = {"AVX3_DL", "AVX3", "AVX2", "SSE4", "SSSE3"};
  EXPECT_NE(std::find(known.begin(), known.end(), best), known.end()) << best;
  // Every target this Highway knows is compiled, so dispatch runs the variant target() names.
  EXPECT_EQ(best, hwy::TargetName(le::simd::dispatchedTarget()));
  // The library's baseline is AVX2, so the processor running this test has it.
  EXPECT_NE(supported & HWY_AVX2, 0);

  // No compiled target supported: the last table slot, SSSE3.
  hwy::GetChosenTarget().Update(HWY_EMU128);
  EXPECT_EQ(le::simd::dispatchedTarget(), HWY_SSSE3);
  hwy::GetChosenTarget().DeInit();
}

}  // namespace
