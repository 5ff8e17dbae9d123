// The colour kernel against the integer rule, on every compiled target.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "driver/le_yuv2rgb_simd.h"
#include "simd_targets.h"

namespace {

uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void referencePixel(int Y, int U, int V, uint8_t* out) {
  const int C = Y - 16, D = U - 128, E = V - 128;
  out[0] = clampByte((298 * C + 409 * E + 128) >> 8);
  out[1] = clampByte((298 * C - 100 * D - 208 * E + 128) >> 8);
  out[2] = clampByte((298 * C + 516 * D + 128) >> 8);
}

std::vector<uint8_t> referenceRow(const std::vector<uint8_t>& y, const uint8_t* u, const uint8_t* v,
                                  int step) {
  std::vector<uint8_t> out(y.size() * 3);
  for (size_t x = 0; x < y.size(); ++x)
    referencePixel(y[x], u[(x / 2) * step], v[(x / 2) * step], &out[3 * x]);
  return out;
}

TEST(Yuv420RowToRgb24, NamedColours) {
  struct Case {
    uint8_t y, u, v, r, g, b;
  };
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},
      {235, 128, 128, 255, 255, 255},
      {81, 90, 240, 255, 0, 0},
  };
  for (const Case& c : cases) {
    // Wide enough for every vector width plus a remainder; all pixels alike.
    const int width = 67;
    std::vector<uint8_t> y(width, c.y), u(width, c.u), v(width, c.v), out(width * 3);
    le_test::forEachSimdTarget([&](const char*) {
      le::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, out.data());
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(out[3 * x], c.r) << "x=" << x << " Y=" << int(c.y);
        ASSERT_EQ(out[3 * x + 1], c.g) << "x=" << x << " Y=" << int(c.y);
        ASSERT_EQ(out[3 * x + 2], c.b) << "x=" << x << " Y=" << int(c.y);
      }
    });
  }
}

// Every (Y, U, V) byte triple: one row per (U, V) pair holding all 256 luma values, so each
// chroma sample serves two different lumas; U and V also vary along the row through a rotation
// so that neighbouring chroma samples differ.
TEST(Yuv420RowToRgb24, EveryByteTripleOnEveryTarget) {
  const int width = 256;
  std::vector<uint8_t> y(width), u(width / 2), v(width / 2), out(width * 3), want(width * 3);
  for (int x = 0; x < width; ++x) y[x] = static_cast<uint8_t>(x);
  const int ran = le_test::forEachSimdTarget([&](const char*) {
    // Rows: (a, b) over all pairs; chroma k of row (a, b) is (a + k, b + 3k) mod 256, so over
    // the 65536 rows each chroma position sees every (U, V) pair exactly once, with both lumas
    // 2k and 2k + 1.
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        for (int k = 0; k < width / 2; ++k) {
          u[k] = static_cast<uint8_t>(a + k);
          v[k] = static_cast<uint8_t>(b + 3 * k);
        }
        le::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, out.data());
        for (int x = 0; x < width; ++x) referencePixel(y[x], u[x / 2], v[x / 2], &want[3 * x]);
        if (out != want) {
          for (int x = 0; x < width; ++x)
            ASSERT_TRUE(out[3 * x] == want[3 * x] && out[3 * x + 1] == want[3 * x + 1] &&
                        out[3 * x + 2] == want[3 * x + 2])
                << "Y=" << int(y[x]) << " U=" << int(u[x / 2]) << " V=" << int(v[x / 2]);
        }
      }
    }
  });
  EXPECT_GE(ran, 1);
}

// Random rows of every width from 0 to 100 (all remainders of every vector width, odd widths
// whose last pixel uses the chroma sample of its pair), in every chroma layout: planar, U V
// byte pairs, V U byte pairs, and two separate arrays read with step 2.
TEST(Yuv420RowToRgb24, WidthsAndChromaLayoutsMatchReference) {
  struct Layout {
    const char* name;
    int step;
    size_t uAt, vAt;  // offsets of u and v in the chroma buffer
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  le_test::forEachSimdTarget([&](const char*) {
    for (int width = 0; width <= 100; ++width) {
      const size_t pairs = (width + 1) / 2;
      const Layout layouts[] = {
          {"planar", 1, 0, pairs},
          {"UV pairs", 2, 0, 1},
          {"VU pairs", 2, 1, 0},
          {"separate, step 2", 2, 0, 2 * pairs},
      };
      for (const Layout& l : layouts) {
        std::vector<uint8_t> y(width);
        // Exactly sized: the last sample read sits at ((width - 1) / 2) * step of its pointer.
        const size_t last = pairs == 0 ? 0 : (pairs - 1) * l.step;
        std::vector<uint8_t> chroma(std::max(l.uAt, l.vAt) + last + 1);
        for (auto& b : y) b = static_cast<uint8_t>(byte(rng));
        for (auto& b : chroma) b = static_cast<uint8_t>(byte(rng));
        const uint8_t* u = chroma.data() + l.uAt;
        const uint8_t* v = chroma.data() + l.vAt;
        std::vector<uint8_t> out(width * 3 + 3, 0xEE);
        le::simd::yuv420RowToRgb24(y.data(), u, v, width, l.step, out.data());
        const std::vector<uint8_t> want = referenceRow(y, u, v, l.step);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()))
            << "width=" << width << " " << l.name;
        EXPECT_EQ(out[width * 3], 0xEE) << "wrote past the row, width=" << width;
      }
    }
  });
}

TEST(Yuv420RowToRgb24, OddWidthLastPixelUsesItsPairsChroma) {
  const int width = 5;
  const std::vector<uint8_t> y = {100, 100, 100, 100, 100};
  const uint8_t u[3] = {128, 128, 30}, v[3] = {128, 128, 220};
  std::vector<uint8_t> out(width * 3);
  le_test::forEachSimdTarget([&](const char*) {
    le::simd::yuv420RowToRgb24(y.data(), u, v, width, 1, out.data());
    uint8_t want[3];
    referencePixel(100, 30, 220, want);
    EXPECT_EQ(out[12], want[0]);
    EXPECT_EQ(out[13], want[1]);
    EXPECT_EQ(out[14], want[2]);
    EXPECT_NE(out[12], out[9]);  // differs from pixel 3, which uses the neutral sample
  });
}

}  // namespace
