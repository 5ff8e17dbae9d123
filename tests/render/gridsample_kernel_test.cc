// The GridSampleFast kernel against two references written here: a float one that follows the
// stated summation order (the one-at-a-time and channel-outer paths must equal it bit for bit,
// the eight-wide path within one unit in the last place), and a double one that follows the
// standard operator's definition (border padding clamps the coordinate).
// This file is compiled with -ffp-contract=off, so the float reference rounds as written.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/gridsample_fast_kernel.h"
#include "simd_targets.h"
#include "test_util.h"

namespace {

using le::GsGeometry;

struct Case {
  const char* what;
  int64_t C, inH, inW, outH, outW;
  // Grid coordinates: random in [-lo, lo], then `special` values patched in.
  float spread;
  std::vector<float> special;
};

float refFloat(const float* X, const GsGeometry& g, float gx, float gy) {
  float ix = 1.0f + gx;
  ix = ix * 0.5f;
  ix = ix * static_cast<float>(g.inW);
  ix = ix - 0.5f;
  float iy = 1.0f + gy;
  iy = iy * 0.5f;
  iy = iy * static_cast<float>(g.inH);
  iy = iy - 0.5f;
  const float x0 = std::floor(ix), y0 = std::floor(iy);
  const float fx = ix - x0, fy = iy - y0;
  auto clampTo = [](float v, int64_t n) -> int64_t {
    if (std::isnan(v) || v < 0) return 0;
    return v > static_cast<float>(n - 1) ? n - 1 : static_cast<int64_t>(v);
  };
  const int64_t xa = clampTo(x0, g.inW), xb = clampTo(x0 + 1, g.inW);
  const int64_t ya = clampTo(y0, g.inH), yb = clampTo(y0 + 1, g.inH);
  const float wab = fx * (1.0f - fy);
  const float waa = (1.0f - fx) * (1.0f - fy);
  const float wba = (1.0f - fx) * fy;
  const float wbb = fx * fy;
  float s = wab * X[ya * g.inW + xb];
  s = s + waa * X[ya * g.inW + xa];
  s = s + wba * X[yb * g.inW + xa];
  s = s + wbb * X[yb * g.inW + xb];
  return s;
}

// The standard definition with border padding: the unnormalised coordinate is clamped into
// [0, size-1], then interpolated bilinearly.
double refDouble(const float* X, const GsGeometry& g, double gx, double gy) {
  double ix = ((gx + 1.0) * static_cast<double>(g.inW) - 1.0) / 2.0;
  double iy = ((gy + 1.0) * static_cast<double>(g.inH) - 1.0) / 2.0;
  ix = std::min(std::max(ix, 0.0), static_cast<double>(g.inW - 1));
  iy = std::min(std::max(iy, 0.0), static_cast<double>(g.inH - 1));
  const int64_t x0 = static_cast<int64_t>(std::floor(ix)),
                y0 = static_cast<int64_t>(std::floor(iy));
  const int64_t x1 = std::min(x0 + 1, g.inW - 1), y1 = std::min(y0 + 1, g.inH - 1);
  const double ax = ix - x0, ay = iy - y0;
  auto at = [&](int64_t y, int64_t x) { return static_cast<double>(X[y * g.inW + x]); };
  return (1 - ay) * ((1 - ax) * at(y0, x0) + ax * at(y0, x1)) +
         ay * ((1 - ax) * at(y1, x0) + ax * at(y1, x1));
}

struct Data {
  GsGeometry g;
  std::vector<float> input, grid;
};

Data makeData(const Case& c, uint32_t seed) {
  Data d;
  d.g.C = c.C;
  d.g.inH = c.inH;
  d.g.inW = c.inW;
  d.g.outH = c.outH;
  d.g.outW = c.outW;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f), coord(-c.spread, c.spread);
  d.input.resize(static_cast<size_t>(c.C * c.inH * c.inW));
  for (float& v : d.input) v = value(rng);
  d.grid.resize(static_cast<size_t>(c.outH * c.outW * 2));
  for (float& v : d.grid) v = coord(rng);
  for (size_t i = 0; i < c.special.size() && i < d.grid.size(); ++i) {
    d.grid[(i * 7919) % d.grid.size()] = c.special[i];
  }
  return d;
}

std::vector<float> reference(const Data& d) {
  const GsGeometry& g = d.g;
  std::vector<float> out(static_cast<size_t>(g.C * g.outH * g.outW));
  for (int64_t c = 0; c < g.C; ++c) {
    for (int64_t p = 0; p < g.outH * g.outW; ++p) {
      out[c * g.outH * g.outW + p] =
          refFloat(d.input.data() + c * g.inH * g.inW, g, d.grid[2 * p], d.grid[2 * p + 1]);
    }
  }
  return out;
}

int64_t ulps(float a, float b) {
  if (a == b) return 0;
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  if ((ia < 0) != (ib < 0)) return std::numeric_limits<int64_t>::max();
  return std::abs(static_cast<int64_t>(ia) - static_cast<int64_t>(ib));
}

const float kInf = std::numeric_limits<float>::infinity();

std::vector<Case> cases() {
  return {
      {"square 12 channels", 12, 24, 24, 24, 24, 1.1f, {}},
      {"one channel, W not a multiple of 8", 1, 9, 13, 9, 13, 1.0f, {}},
      {"W = 8", 3, 5, 8, 5, 8, 1.0f, {}},
      {"W = 1", 2, 7, 1, 7, 1, 1.0f, {}},
      {"H = 1", 2, 1, 17, 1, 17, 1.0f, {}},
      {"H below the band height", 3, 5, 19, 5, 19, 1.0f, {}},
      {"edges -1 and 1", 3, 6, 10, 6, 10, 1.0f, {-1.0f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f}},
      {"far outside", 2, 8, 11, 8, 11, 40.0f, {-1e6f, 1e6f, 3.5f, -3.5f, 1e30f, -1e30f}},
      {"larger output grid", 2, 6, 7, 9, 20, 1.05f, {-1.0f, 1.0f}},
      {"smaller output grid", 4, 16, 16, 3, 5, 1.0f, {}},
      {"non-finite coordinates", 2, 4, 9, 4, 9, 1.0f, {kInf, -kInf, std::nanf("")}},
  };
}

TEST(GridSampleKernel, OneAtATimePathsEqualTheFloatReferenceBitForBit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Data d = makeData(c, 7);
    const std::vector<float> want = reference(d);
    std::vector<float> pixel(want.size(), -7.0f), channel(want.size(), -7.0f);
    le::gsBandPixelOuterScalar(d.input.data(), d.grid.data(), pixel.data(), d.g, 0, d.g.outH);
    le::gsBandChannelOuter(d.input.data(), d.grid.data(), channel.data(), d.g, 0, d.g.outH);
    ASSERT_EQ(std::memcmp(pixel.data(), want.data(), want.size() * 4), 0);
    ASSERT_EQ(std::memcmp(channel.data(), want.data(), want.size() * 4), 0);
  }
}

TEST(GridSampleKernel, FollowsTheStandardDefinition) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Data d = makeData(c, 11);
    const std::vector<float> got = reference(d);
    const GsGeometry& g = d.g;
    for (int64_t ch = 0; ch < g.C; ++ch) {
      for (int64_t p = 0; p < g.outH * g.outW; ++p) {
        const size_t i = static_cast<size_t>(ch * g.outH * g.outW + p);
        const float gx = d.grid[2 * p], gy = d.grid[2 * p + 1];
        if (!std::isfinite(gx) || !std::isfinite(gy)) continue;
        const double want = refDouble(d.input.data() + ch * g.inH * g.inW, g, gx, gy);
        ASSERT_NEAR(got[i], want, 2e-5) << "pixel " << p << " channel " << ch;
      }
    }
  }
}

TEST(GridSampleKernel, EdgeCoordinatesReadTheEdgePixels) {
  // A 1-channel 3×4 ramp; grid x = -1 reads column 0, x = 1 column W-1, far outside likewise,
  // blended along y only.
  GsGeometry g;
  g.C = 1;
  g.inH = 3;
  g.inW = 4;
  g.outH = 1;
  g.outW = 6;
  const std::vector<float> X = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
  // y = 0 maps to iy = 1 exactly: row 1.
  const std::vector<float> grid = {-1, 0, 1, 0, -1e6f, 0, 5e3f, 0, -1, -1, 1, 1};
  const std::vector<float> want = {10, 13, 10, 13, 0, 23};
  std::vector<float> out(6);
  le::gsBandPixelOuterScalar(X.data(), grid.data(), out.data(), g, 0, 1);
  EXPECT_EQ(out, want);
  out.assign(6, 0);
  le::gs_avx2(X.data(), grid.data(), out.data(), g, 0, 1);
  EXPECT_EQ(out, want);
}

// The eight-wide path's own order: the first product rounded, the other three terms added with
// fused multiply-adds.
std::vector<float> referenceFused(const Data& d) {
  const GsGeometry& g = d.g;
  std::vector<float> out(static_cast<size_t>(g.C * g.outH * g.outW));
  for (int64_t c = 0; c < g.C; ++c) {
    const float* X = d.input.data() + c * g.inH * g.inW;
    for (int64_t p = 0; p < g.outH * g.outW; ++p) {
      // The weights and taps of the float reference, summed the fused way.
      const float gx = d.grid[2 * p], gy = d.grid[2 * p + 1];
      const float ix = (1.0f + gx) * 0.5f * static_cast<float>(g.inW) - 0.5f;
      const float iy = (1.0f + gy) * 0.5f * static_cast<float>(g.inH) - 0.5f;
      const float x0 = std::floor(ix), y0 = std::floor(iy);
      const float fx = ix - x0, fy = iy - y0;
      auto clampTo = [](float v, int64_t n) -> int64_t {
        if (std::isnan(v) || v < 0) return 0;
        return v > static_cast<float>(n - 1) ? n - 1 : static_cast<int64_t>(v);
      };
      const int64_t xa = clampTo(x0, g.inW), xb = clampTo(x0 + 1, g.inW);
      const int64_t ya = clampTo(y0, g.inH), yb = clampTo(y0 + 1, g.inH);
      float s = (fx * (1.0f - fy)) * X[ya * g.inW + xb];
      s = std::fma((1.0f - fx) * (1.0f - fy), X[ya * g.inW + xa], s);
      s = std::fma((1.0f - fx) * fy, X[yb * g.inW + xa], s);
      s = std::fma(fx * fy, X[yb * g.inW + xb], s);
      out[c * g.outH * g.outW + p] = s;
    }
  }
  return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// On AVX2 and wider targets the eight-wide path equals its fused reference bit for bit (and so
// every such target gives the same bits); older targets run the one-at-a-time path. Against the
// one-at-a-time order the fused sum of four non-negative terms differs by one unit in the last
// place or less almost everywhere; both sums carry at most four roundings of relative size 2^-24
// each, so they can never be more than eight units apart.
TEST(GridSampleKernel, EightWidePathOnEveryTarget) {
  size_t over1 = 0, compared = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Data d = makeData(c, 13);
    const std::vector<float> plain = reference(d);
    const std::vector<float> fused = referenceFused(d);
    const int ran = le_test::forEachSimdTarget([&](const char* target) {
      std::vector<float> got(plain.size(), -7.0f);
      le::gs_avx2(d.input.data(), d.grid.data(), got.data(), d.g, 0, d.g.outH);
      const bool wide = std::string(target) != "SSE4" && std::string(target) != "SSSE3";
      // The row remainders (W mod 8 pixels) always take the one-at-a-time path.
      std::vector<float> want = plain;
      if (wide) {
        for (int64_t ch = 0; ch < d.g.C; ++ch) {
          for (int64_t y = 0; y < d.g.outH; ++y) {
            for (int64_t x = 0; x < d.g.outW - d.g.outW % 8; ++x) {
              const size_t i = static_cast<size_t>((ch * d.g.outH + y) * d.g.outW + x);
              want[i] = fused[i];
            }
          }
        }
      }
      EXPECT_TRUE(sameBits(got, want)) << target;
      int64_t worst = 0;
      for (size_t i = 0; i < plain.size(); ++i) {
        if (!std::isfinite(plain[i])) continue;
        ++compared;
        const int64_t u = ulps(got[i], plain[i]);
        worst = std::max(worst, u);
        over1 += u > 1 ? 1 : 0;
      }
      EXPECT_LE(worst, 8) << target;
    });
    EXPECT_GE(ran, 1);
  }
  EXPECT_LE(over1 * 100, compared);  // at most 1 % beyond one unit
}

TEST(GridSampleKernel, BandsCoverExactlyTheirRows) {
  const Case c{"bands", 5, 21, 27, 21, 27, 1.2f, {}};
  const Data d = makeData(c, 17);
  std::vector<float> whole(static_cast<size_t>(c.C * c.outH * c.outW));
  le::gridSampleBand(d.input.data(), d.grid.data(), whole.data(), d.g, 0, c.outH);
  // Disjoint bands, clipped ranges and empty ones: together the same as one call.
  std::vector<float> banded(whole.size(), -7.0f);
  const int64_t ranges[][2] = {{-5, 4}, {4, 4}, {4, 11}, {11, 10}, {11, 16}, {16, 999}};
  for (const auto& r : ranges) {
    le::gridSampleBand(d.input.data(), d.grid.data(), banded.data(), d.g, r[0], r[1]);
  }
  EXPECT_EQ(banded, whole);
  // An empty band writes nothing.
  std::vector<float> untouched(whole.size(), -7.0f);
  le::gridSampleBand(d.input.data(), d.grid.data(), untouched.data(), d.g, 30, 40);
  le::gridSampleBand(d.input.data(), d.grid.data(), untouched.data(), d.g, 5, 5);
  EXPECT_EQ(untouched, std::vector<float>(whole.size(), -7.0f));
  // One band of rows [3, 9) only.
  std::vector<float> part(whole.size(), -7.0f);
  le::gridsample_fast_band(d.input.data(), d.grid.data(), part.data(), c.C, c.outH, c.outW, 3, 9);
  for (int64_t ch = 0; ch < c.C; ++ch) {
    for (int64_t y = 0; y < c.outH; ++y) {
      for (int64_t x = 0; x < c.outW; ++x) {
        const size_t i = static_cast<size_t>((ch * c.outH + y) * c.outW + x);
        ASSERT_EQ(part[i], y >= 3 && y < 9 ? whole[i] : -7.0f) << ch << " " << y << " " << x;
      }
    }
  }
  // The same-size entry points give the general band's result.
  std::vector<float> all(whole.size());
  le::gridsample_fast(d.input.data(), d.grid.data(), all.data(), c.C, c.outH, c.outW);
  EXPECT_EQ(all, whole);
}

TEST(GridSampleKernel, EmptyInputGivesZeroRows) {
  GsGeometry g;
  g.C = 2;
  g.inH = 0;
  g.inW = 5;
  g.outH = 2;
  g.outW = 3;
  const std::vector<float> grid(12, 0.5f);
  std::vector<float> out(12, -7.0f);
  le::gridSampleBand(nullptr, grid.data(), out.data(), g, 0, 2);
  EXPECT_EQ(out, std::vector<float>(12, 0.0f));
}

TEST(GsfSettings, ParseRules) {
  const struct {
    const char* text;
    int64_t band;
  } bands[] = {{nullptr, 16}, {"", 16}, {"0", 16},   {"-4", 16},    {"abc", 16},
               {"1", 1},      {"8", 8}, {" 32", 32}, {"64rows", 64}};
  for (const auto& b : bands) {
    EXPECT_EQ(le::gsfParseBand(b.text), b.band) << (b.text ? b.text : "(unset)");
  }
  const struct {
    const char* text;
    le::GsOrder order;
  } orders[] = {{nullptr, le::GsOrder::kPixelOuter},    {"", le::GsOrder::kPixelOuter},
                {"couter", le::GsOrder::kChannelOuter}, {"COUTER", le::GsOrder::kPixelOuter},
                {"couter ", le::GsOrder::kPixelOuter},  {"pixel", le::GsOrder::kPixelOuter}};
  for (const auto& o : orders) {
    EXPECT_EQ(le::gsfParseOrder(o.text), o.order) << (o.text ? o.text : "(unset)");
  }
}

// Run once plainly and once more by ctest with LE_GSF_ORDER=couter LE_GSF_BAND=3: the values
// are the process's environment, and the band entry point follows the order they name.
TEST(GsfSettings, ComeFromTheEnvironmentOnce) {
  const char* orderEnv = std::getenv("LE_GSF_ORDER");
  const char* bandEnv = std::getenv("LE_GSF_BAND");
  EXPECT_EQ(le::gsfOrder(), le::gsfParseOrder(orderEnv));
  EXPECT_EQ(le::gsfBand(), le::gsfParseBand(bandEnv));
  {
    le_test::ScopedEnv other("LE_GSF_BAND", "5");
    EXPECT_EQ(le::gsfBand(), le::gsfParseBand(bandEnv));  // read once, kept
  }
  const Case c{"env", 3, 10, 21, 10, 21, 1.1f, {}};
  const Data d = makeData(c, 19);
  std::vector<float> got(static_cast<size_t>(c.C * c.outH * c.outW)), want(got.size());
  le::gridsample_fast(d.input.data(), d.grid.data(), got.data(), c.C, c.outH, c.outW);
  if (le::gsfOrder() == le::GsOrder::kChannelOuter) {
    le::gsBandChannelOuter(d.input.data(), d.grid.data(), want.data(), d.g, 0, c.outH);
  } else {
    le::gs_avx2(d.input.data(), d.grid.data(), want.data(), d.g, 0, c.outH);
  }
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
}

}  // namespace
