// The WarpDirector kernel against references written here in double precision:
//  - the clamped form: each bilinear tap of the clamped coordinate filtered separably with the
//    three Catmull-Rom taps [−c, 1 + 2c, −c] of the unclamped fraction over its 3×3
//    neighbourhood, indices clamped into the image;
//  - inside the image, Keys' cubic convolution with a = −0.5 over the 4×4 neighbourhood, which
//    the clamped form must equal there.
// The sampling coordinate is formed in float exactly as the kernel states it (this file is
// compiled with -ffp-contract=off); everything after it is double.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/le_warp.h"
#include "simd_targets.h"

namespace {

// A planar three-channel image: all of channel 0, then 1, then 2, each row by row.
struct Image {
  int64_t W, H;
  std::vector<float> px;  // [3, H, W]
  // Coordinates outside the image read the nearest edge pixel. In a 4x4 image at(1, -1, 5) becomes
  // y = 0, x = 3 and reads element (1 * 4 + 0) * 4 + 3 = 19.
  double at(int c, int64_t y, int64_t x) const {
    x = std::min(std::max<int64_t>(x, 0), W - 1);
    y = std::min(std::max<int64_t>(y, 0), H - 1);
    return px[(c * H + y) * W + x];
  }
};

// Maps a grid value in [-1, 1] to pixel units with pixel centres on whole numbers, as GridSample
// does without aligned corners. For n = 4, -1 gives -0.5, 0 gives 1.5 and 1 gives 3.5, so the
// range reaches half a pixel past the outer centres.
float coord(float g, int64_t n) { return ((1.0f + g) * static_cast<float>(n) - 1.0f) * 0.5f; }

double clampTo(double v, double hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// The clamped form, separably.
double refClamped(const Image& im, int c, float gx, float gy) {
  const double ix = coord(gx, im.W), iy = coord(gy, im.H);
  // The fractions come from the coordinate before clamping, while the bilinear weights below use
  // the clamped one. Inside the image they agree; past an edge they do not, and swapping them
  // changes the border pixels.
  const double tx = ix - std::floor(ix), ty = iy - std::floor(iy);
  // The factor runs from 0 on a pixel centre to 0.125 halfway. At t = 0.5 the taps are -0.125,
  // 1.25 and -0.125; they sum to 1 for every t, so brightness is kept.
  const double cx = 0.5 * tx * (1 - tx), cy = 0.5 * ty * (1 - ty);
  const double kx[3] = {-cx, 1 + 2 * cx, -cx}, ky[3] = {-cy, 1 + 2 * cy, -cy};
  // Past the edge the position stops but the filter does not. With W = 4 and ix = 4.3, ixc is 3,
  // both columns are 3 and wx is 0, while tx stays 0.3 and still gives cx = 0.105.
  const double ixc = clampTo(ix, static_cast<double>(im.W - 1));
  const double iyc = clampTo(iy, static_cast<double>(im.H - 1));
  // iyc is never negative after clamping, so the plain cast rounds down just as floor does for x.
  const int64_t x0 = static_cast<int64_t>(std::floor(ixc)), y0 = static_cast<int64_t>(iyc);
  // On the last column or row the second tap falls back onto the first; its weight is 0 there, as
  // the clamped coordinate is whole.
  const int64_t x1 = std::min(x0 + 1, im.W - 1), y1 = std::min(y0 + 1, im.H - 1);
  const double wx = ixc - x0, wy = iyc - y0;
  const struct {
    int64_t x, y;
    double w;
  } taps[4] = {{x0, y0, (1 - wx) * (1 - wy)},
               {x1, y0, wx * (1 - wy)},
               {x0, y1, (1 - wx) * wy},
               {x1, y1, wx * wy}};
  double out = 0;
  for (const auto& t : taps) {
    double s = 0;
    for (int j = 0; j < 3; ++j) {
      // Index 1 is the centre tap, hence the offset of -1. Neighbours outside the image are
      // handled by at().
      for (int i = 0; i < 3; ++i) s += ky[j] * kx[i] * im.at(c, t.y + j - 1, t.x + i - 1);
    }
    out += t.w * s;
  }
  return out;
}

// Keys' cubic convolution kernel with a = −0.5 (Catmull-Rom).
double keys(double d) {
  d = std::fabs(d);
  // Checked at t = 0.5: the two near pixels, at distance 0.5, get 0.5625 and the two far ones, at
  // 1.5, get -0.0625, which sums to 1. The clamped form gives the same: 0.5 * 1.25 - 0.5 * 0.125 =
  // 0.5625 near and -0.5 * 0.125 = -0.0625 far.
  if (d <= 1) return (1.5 * d - 2.5) * d * d + 1;
  if (d < 2) return ((-0.5 * d + 2.5) * d - 4) * d + 2;
  return 0;
}

// Sums the 4x4 pixels from one before the floor to two after it. It matches refClamped only where
// that block lies wholly inside the image.
double refKeys(const Image& im, int c, float gx, float gy) {
  const double ix = coord(gx, im.W), iy = coord(gy, im.H);
  const int64_t x0 = static_cast<int64_t>(std::floor(ix)),
                y0 = static_cast<int64_t>(std::floor(iy));
  double out = 0;
  for (int64_t y = y0 - 1; y <= y0 + 2; ++y) {
    for (int64_t x = x0 - 1; x <= x0 + 2; ++x) out += keys(ix - x) * keys(iy - y) * im.at(c, y, x);
  }
  return out;
}

// Uniform values in [0, 1) from a fixed seed, so a failing case can be reproduced.
Image randomImage(int64_t W, int64_t H, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Image im{W, H, std::vector<float>(static_cast<size_t>(3 * W * H))};
  for (float& v : im.px) v = u(rng);
  return im;
}

// Grid kinds.
enum class Grid { kSmooth, kInside, kSpread, kEdges, kFar };

// Returns H x W pairs in x, y order, interleaved as GridSample expects. The smooth and edge kinds
// are computed from the position alone; the others draw from the seeded generator.
std::vector<float> makeGrid(Grid kind, int64_t W, int64_t H, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Along x these map to -0.5, W - 0.5, 0, W - 2, the middle and 1, up to float rounding: the
  // image's borders, its first pixel centre and the limits within which the 4x4 block fits.
  const float specials[] = {-1.0f, 1.0f, -1.0f + 1.0f / W, 1.0f - 3.0f / W, 0.0f, -1.0f + 3.0f / W};
  std::vector<float> g(static_cast<size_t>(2 * W * H));
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t x = 0; x < W; ++x) {
      // The grid value whose coordinate is the pixel itself, so the smooth warp is an offset from
      // the identity.
      const double px = (2.0 * x + 1) / W - 1, py = (2.0 * y + 1) / H - 1;
      float* p = &g[static_cast<size_t>(2 * (y * W + x))];
      switch (kind) {
        case Grid::kSmooth:  // a warp of a few pixels, as the director's
          // Grid values span 2 over W pixels, so 5 / W shifts by at most 2.5 pixels, whatever the
          // size.
          p[0] = static_cast<float>(px + 5.0 / W * std::sin(3.1 * py + 1.3 * px));
          p[1] = static_cast<float>(py + 5.0 / H * std::cos(2.3 * px - 0.7 * py));
          break;
        case Grid::kInside:  // anywhere in the image
          p[0] = 0.9f * u(rng);
          p[1] = 0.9f * u(rng);
          break;
        case Grid::kSpread:  // anywhere, and a little beyond every edge
          // Values up to 1.15 land as much as 0.075 * W pixels beyond the border.
          p[0] = 1.15f * u(rng);
          p[1] = 1.15f * u(rng);
          break;
        case Grid::kEdges:  // exactly on and beside the edges and the interior's limits
          // The two index formulas together reach all 36 pairs of specials within any 6x6 block,
          // because their determinant, 1 * 1 - 2 * 3 = -5, shares no factor with 6.
          p[0] = specials[(x + 2 * y) % 6];
          p[1] = specials[(3 * x + y) % 6];
          break;
        case Grid::kFar:  // far outside, or one axis inside
          p[0] = (x % 3 == 0) ? 0.3f * u(rng) : 4.0f * u(rng);
          // On even rows y is -3, a full image height above the top, while x may still be inside;
          // this separates clamping on one axis from clamping on both.
          p[1] = (y % 2 == 0) ? -3.0f : 0.5f * u(rng);
          break;
      }
    }
  }
  return g;
}

struct Case {
  const char* what;
  int64_t W, H;
  Grid grid;
};
// Sizes down to 1x1 make the 3x3 neighbourhood larger than the image, and widths such as 37, 33
// and 35 leave a remainder after whole vectors.
const Case kCases[] = {
    {"smooth 64x48", 64, 48, Grid::kSmooth}, {"inside 37x23", 37, 23, Grid::kInside},
    {"spread 33x31", 33, 31, Grid::kSpread}, {"edges 40x17", 40, 17, Grid::kEdges},
    {"far 35x20", 35, 20, Grid::kFar},       {"smooth 5x4", 5, 4, Grid::kSmooth},
    {"spread 4x4", 4, 4, Grid::kSpread},     {"spread 3x2", 3, 2, Grid::kSpread},
    {"spread 1x1", 1, 1, Grid::kSpread},     {"spread 17x1", 17, 1, Grid::kSpread},
    {"spread 1x9", 1, 9, Grid::kSpread},     {"smooth 130x9", 130, 9, Grid::kSmooth},
};

// Worst absolute difference of out from the clamped reference.
double worstError(const Image& im, const std::vector<float>& grid, const std::vector<float>& out) {
  double worst = 0;
  for (int c = 0; c < 3; ++c) {
    for (int64_t y = 0; y < im.H; ++y) {
      for (int64_t x = 0; x < im.W; ++x) {
        const size_t p = static_cast<size_t>(y * im.W + x);
        const double want = refClamped(im, c, grid[2 * p], grid[2 * p + 1]);
        // The output is planar and the grid interleaved, so one pixel index p is used as c * W * H
        // + p in the first and 2 * p in the second.
        worst = std::max(worst, std::fabs(out[c * im.W * im.H + p] - want));
      }
    }
  }
  return worst;
}

TEST(WarpReference, ClampedFormIsCatmullRomInsideTheImage) {
  const Image im = randomImage(23, 19, 7);
  const std::vector<float> g = makeGrid(Grid::kSpread, im.W, im.H, 8);
  int inside = 0;
  for (size_t p = 0; p < g.size() / 2; ++p) {
    const double ix = coord(g[2 * p], im.W), iy = coord(g[2 * p + 1], im.H);
    // Skips points whose 4x4 block would touch the border. For W = 23 the last accepted floor is
    // 20, and 20 + 2 = 22 is the last column.
    if (ix < 1 || ix >= im.W - 2 || iy < 1 || iy >= im.H - 2) continue;
    ++inside;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(refClamped(im, c, g[2 * p], g[2 * p + 1]), refKeys(im, c, g[2 * p], g[2 * p + 1]),
                  1e-12);
    }
  }
  // Guards against the skip above discarding nearly everything, which would let the test pass
  // without comparing much.
  EXPECT_GT(inside, 100);
}

TEST(WarpDirectorKernel, EveryTargetMatchesTheReference) {
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Image im = randomImage(c.W, c.H, seed++);
    const std::vector<float> grid = makeGrid(c.grid, c.W, c.H, seed++);
    // The prefill lies far below what pixels in [0, 1) can produce, so a pixel the kernel forgets
    // to write shows up as a large error.
    std::vector<float> out(im.px.size(), -7.0f);
    for (int64_t y = 0; y < c.H; ++y) {
      // The last two arguments are the column range; a full row exercises the one-pixel path that
      // needs no vector unit.
      le::warpRowScalar(im.px.data(), grid.data(), out.data(), c.W, c.H, y, 0, c.W);
    }
    EXPECT_LE(worstError(im, grid, out), 1e-5) << "one at a time";
    const int ran = le_test::forEachSimdTarget([&](const char*) {
      std::vector<float> v(im.px.size(), -7.0f);
      le::warpDirector(im.px.data(), grid.data(), v.data(), c.W, c.H);
      EXPECT_LE(worstError(im, grid, v), 1e-5);
    });
    // The callback count must be at least one, or the comparison inside it would have been skipped
    // unnoticed.
    EXPECT_GE(ran, 1);
  }
}

TEST(WarpDirectorKernel, BandsWriteOnlyTheirRows) {
  const Image im = randomImage(45, 30, 3);
  const std::vector<float> grid = makeGrid(Grid::kSmooth, im.W, im.H, 4);
  std::vector<float> whole(im.px.size());
  le::warpDirector(im.px.data(), grid.data(), whole.data(), im.W, im.H);
  // Besides ordinary bands there are two that reach outside the rows and must be cut to the image,
  // {-5, 3} and {28, 99}, and two that hold no rows, {12, 12} and {20, 10}, which must write
  // nothing.
  const struct {
    int64_t first, end;
  } bands[] = {{0, 7}, {7, 8}, {8, 30}, {-5, 3}, {28, 99}, {12, 12}, {20, 10}};
  for (const auto& b : bands) {
    std::vector<float> v(im.px.size(), -7.0f);
    le::warpDirectorBand(im.px.data(), grid.data(), v.data(), im.W, im.H, b.first, b.end);
    for (int c = 0; c < 3; ++c) {
      for (int64_t y = 0; y < im.H; ++y) {
        const bool mine = y >= b.first && y < b.end;
        for (int64_t x = 0; x < im.W; ++x) {
          const size_t i = static_cast<size_t>((c * im.H + y) * im.W + x);
          if (mine) {
            // Bit-exact on purpose: cutting the image into bands must not alter a pixel, or the
            // output would depend on how the work was divided.
            ASSERT_EQ(v[i], whole[i]) << b.first << ".." << b.end << " y " << y;
          } else {
            ASSERT_EQ(v[i], -7.0f) << b.first << ".." << b.end << " y " << y;
          }
        }
      }
    }
  }
}

// All the tap weights sum to 1, and clamped neighbours have the same value, so a flat image must
// come back flat wherever the grid points, including far outside.
TEST(WarpDirectorKernel, AConstantImageStaysConstant) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Image im{c.W, c.H, std::vector<float>(static_cast<size_t>(3 * c.W * c.H))};
    // A different level per channel, so that mixing up channels would show.
    const float level[3] = {0.25f, 0.8125f, 0.6f};
    for (int ch = 0; ch < 3; ++ch) {
      std::fill_n(im.px.begin() + ch * c.W * c.H, c.W * c.H, level[ch]);
    }
    const std::vector<float> grid = makeGrid(c.grid, c.W, c.H, 11);
    le_test::forEachSimdTarget([&](const char*) {
      std::vector<float> out(im.px.size());
      le::warpDirector(im.px.data(), grid.data(), out.data(), c.W, c.H);
      for (int ch = 0; ch < 3; ++ch) {
        for (int64_t i = 0; i < c.W * c.H; ++i) {
          ASSERT_NEAR(out[ch * c.W * c.H + i], level[ch], 1e-6) << "channel " << ch << " at " << i;
        }
      }
    });
  }
}

TEST(WarpDirectorKernel, TheIdentityGridReturnsTheSource) {
  for (const int64_t side : {1, 2, 5, 16, 37, 64}) {
    // One case is not square, 37x29, which would expose width and height being swapped.
    const int64_t W = side, H = side == 37 ? 29 : side;
    SCOPED_TRACE(testing::Message() << W << "x" << H);
    const Image im = randomImage(W, H, static_cast<uint32_t>(side));
    std::vector<float> grid(static_cast<size_t>(2 * W * H));
    for (int64_t y = 0; y < H; ++y) {
      for (int64_t x = 0; x < W; ++x) {
        grid[2 * (y * W + x)] = static_cast<float>((2.0 * x + 1) / W - 1);
        grid[2 * (y * W + x) + 1] = static_cast<float>((2.0 * y + 1) / H - 1);
      }
    }
    le_test::forEachSimdTarget([&](const char*) {
      std::vector<float> out(im.px.size());
      le::warpDirector(im.px.data(), grid.data(), out.data(), W, H);
      // A tolerance is needed because rounding the grid to float leaves coordinates slightly off
      // whole numbers, so the neighbours get tiny weights.
      for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], im.px[i], 1e-5) << i;
    });
  }
}

TEST(WarpDirectorKernel, ANanCoordinateStaysInsideTheImage) {
  // Nothing is read outside the source; the pixel itself is NaN, its neighbours are not.
  const Image im = randomImage(40, 20, 5);
  std::vector<float> grid = makeGrid(Grid::kSmooth, im.W, im.H, 6);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Puts the NaN into x of pixel (17, 10) and, on the next line, into y of the first pixel in row
  // 3, so each axis is tried alone.
  grid[2 * (10 * 40 + 17)] = nan;
  grid[2 * (3 * 40 + 0) + 1] = nan;
  le_test::forEachSimdTarget([&](const char*) {
    std::vector<float> out(im.px.size());
    le::warpDirector(im.px.data(), grid.data(), out.data(), im.W, im.H);
    EXPECT_TRUE(std::isnan(out[10 * 40 + 17]));
    EXPECT_TRUE(std::isnan(out[3 * 40]));
    // Neighbouring pixels may be computed in the same vector, so a NaN in one lane must not spread
    // to the others.
    EXPECT_FALSE(std::isnan(out[10 * 40 + 16]));
    EXPECT_FALSE(std::isnan(out[10 * 40 + 18]));
  });
}

TEST(WarpBand, ParsesTheBandHeight) {
  // Unset, empty, unreadable, zero and negative text all fall back to 16. Leading digits are
  // enough, so "7rows" gives 7.
  const struct {
    const char* text;
    int64_t band;
  } cases[] = {{nullptr, 16}, {"", 16}, {"0", 16},  {"-3", 16},  {"abc", 16},
               {"1", 1},      {"8", 8}, {"40", 40}, {"7rows", 7}};
  for (const auto& c : cases)
    EXPECT_EQ(le::warpParseBand(c.text), c.band) << (c.text ? c.text : "(unset)");
}

}  // namespace
