// The compositor against a plain, slow rendition of its algorithm written here: the same
// 1/1024-pixel coordinates and 32 phases, but every weight computed in double precision on the
// spot, the unsharp blur done as a direct 2-D sum, and no table or code taken from the library.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paste/le_paste.h"
#include "simd_targets.h"
#include "test_util.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- Reference ---------------------------------------------------------------------------

struct RefSetup {
  int side;
  // One weight byte per crop pixel, row by row, so its length must be side × side.
  std::vector<uint8_t> mask;
  // Sharpened value = pixel × (1 + amount) − blur × amount, so an amount of 0 leaves the crop as
  // it is. sigma is the blur's width in crop pixels and is divided by, so it must not be 0.
  double amount, sigma;
  int ksize;
  int mode;  // 0 Lanczos-8, 1 bicubic, 2 bilinear
};

// Mirrors an index about the edge pixels without repeating them: for n = 5, −1 becomes 1 and 5
// becomes 3. It loops because a kernel wider than the crop can bounce off both ends: for n = 2, −3
// goes to 3, then −1, then 1.
int reflect101(int i, int n) {
  // With a single pixel the loop below would swing between −1 and 1 for ever.
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
  return i;
}

// Crop planes × scale, sharpened and clamped to [0, 255].
std::vector<double> refSharpen(const RefSetup& s, const std::vector<float>& crop, double scale) {
  const int n = s.side, h = s.ksize / 2;
  std::vector<double> g(s.ksize);
  double total = 0;
  for (int i = 0; i < s.ksize; ++i) {
    const double d = i - h;
    g[i] = std::exp(-d * d / (2 * s.sigma * s.sigma));
    total += g[i];
  }
  // Weights that sum to 1 keep flat areas flat: there blur equals the pixel, and p × (1 + amount)
  // − p × amount gives p back.
  for (double& w : g) w /= total;
  std::vector<double> out(3 * n * n);
  for (int c = 0; c < 3; ++c) {
    auto px = [&](int y, int x) {
      return scale * crop[c * n * n + reflect101(y, n) * n + reflect101(x, n)];
    };
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        double blur = 0;
        for (int ky = 0; ky < s.ksize; ++ky) {
          // The 2-D Gaussian is the product of two 1-D ones, so g serves both axes. Mirroring
          // happens per tap inside px, so no padded copy of the plane is needed.
          for (int kx = 0; kx < s.ksize; ++kx) blur += g[ky] * g[kx] * px(y + ky - h, x + kx - h);
        }
        // The same as pixel + amount × (pixel − blur): with pixel 200, blur 180 and amount 0.5 it
        // is 300 − 90 = 210.
        const double v = px(y, x) * (1 + s.amount) - blur * s.amount;
        // The clamp comes before resampling, so the Lanczos taps read limited values. Clamping
        // only the final pixel would give different results next to strong edges.
        out[c * n * n + y * n + x] = std::min(255.0, std::max(0.0, v));
      }
    }
  }
  return out;
}

// Weights of the taps for a sample point at fraction t past the base pixel.
std::vector<double> refWeights(int mode, double t) {
  if (mode == 0) {
    std::vector<double> w(8, 0.0);
    // At t = 0 tap 3 lies exactly on the sample point and the formula below would divide 0 by 0.
    // The answer there is the base pixel alone.
    if (t == 0) {
      w[3] = 1;
      return w;
    }
    double total = 0;
    for (int k = 0; k < 8; ++k) {
      // For t = 0.5 the distances run from 3.5 down to −3.5, so the eight taps stay within the
      // window's reach of 4.
      const double x = t + 3 - k;  // distance of tap base-3+k from the sample point
      const double lanczos = std::sin(kPi * x) / (kPi * x) * std::sin(kPi * x / 4) / (kPi * x / 4);
      w[k] = lanczos;
      total += lanczos;
    }
    // Lanczos weights cut off at eight taps do not sum to exactly 1; without this division a flat
    // area would ripple with the phase.
    for (double& v : w) v /= total;
    return w;
  }
  if (mode == 1) {
    // These weights sum to 1 without a division: at t = 0.5 the outer taps get −0.09375 each and
    // the inner ones 0.59375 each.
    auto keys = [](double x) {  // Keys cubic, a = -0.75
      const double a = -0.75;
      x = std::fabs(x);
      if (x <= 1) return (a + 2) * x * x * x - (a + 3) * x * x + 1;
      if (x < 2) return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
      return 0.0;
    };
    // Distances to the taps at base − 1, base, base + 1 and base + 2, which is why refComposite
    // starts one pixel before the base in this mode.
    return {keys(t + 1), keys(t), keys(1 - t), keys(2 - t)};
  }
  return {1 - t, t};
}

// M maps crop to frame, but the work goes the other way: each frame pixel in the footprint is
// taken back into the crop, the mask there gives its opacity, and the resampled colour is blended
// over what the frame already holds. The frame is changed in place, so callers pass a copy of the
// same start frame the compositor got.
void refComposite(const RefSetup& s, const std::vector<float>& crop, double scale, const float* M,
                  std::vector<uint8_t>& frame, int W, int H) {
  const double m0 = M[0], m1 = M[1], m2 = M[2], m3 = M[3], m4 = M[4], m5 = M[5];
  const double det = m0 * m4 - m1 * m3;
  // Only an exactly zero determinant stops here; a tiny one goes on and yields a huge inverse.
  if (det == 0) return;
  const int n = s.side;
  // Footprint: the crop with a 4-pixel margin, corners mapped in single precision as the
  // compositor does.
  double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
  // Pixel centres run from 0 to n − 1, so −4 and n + 3 are four pixels beyond them: −4 to 51 for a
  // crop of 48.
  for (float u : {-4.0f, n + 3.0f}) {
    for (float v : {-4.0f, n + 3.0f}) {
      const float x = M[0] * u + M[1] * v + M[2];
      const float y = M[3] * u + M[4] * v + M[5];
      minX = std::min<double>(minX, x);
      maxX = std::max<double>(maxX, x);
      minY = std::min<double>(minY, y);
      maxY = std::max<double>(maxY, y);
    }
  }
  // Clamping to the frame makes the range empty when the footprint lies wholly outside (x0 > x1 or
  // y0 > y1), and the loops below then do nothing.
  const int x0 = std::max(0, static_cast<int>(std::floor(minX)));
  const int x1 = std::min(W - 1, static_cast<int>(std::ceil(maxX)));
  const int y0 = std::max(0, static_cast<int>(std::floor(minY)));
  const int y1 = std::min(H - 1, static_cast<int>(std::ceil(maxY)));
  const std::vector<double> planes = refSharpen(s, crop, scale);

  // Inverse of the affine map, sampled on the 1/1024 grid and rounded to the nearest 1/32.
  const double A = m4 / det, B = -m1 / det, C = (m1 * m5 - m4 * m2) / det;
  // Together with the line above: u = A·x + B·y + C and v = D·x + E·y + F, with the shift m2, m5
  // already folded into C and F.
  const double D = -m3 / det, E = m0 / det, F = (m3 * m2 - m0 * m5) / det;
  const int taps = s.mode == 0 ? 8 : s.mode == 1 ? 4 : 2;
  // How many taps precede the base pixel; it must agree with the tap order refWeights returns for
  // the mode.
  const int lead = s.mode == 0 ? 3 : s.mode == 1 ? 1 : 0;
  // Outside the crop the mask counts as 0, so even a mask of 255 everywhere fades out over the
  // last fraction of a pixel.
  auto maskAt = [&](int x, int y) -> double {
    return x < 0 || y < 0 || x >= n || y >= n ? 0.0 : s.mask[y * n + x];
  };
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // The column part and the row part are rounded separately and then added; rounding the whole
      // sum once could differ by a unit and pick another phase. The 16 is half a phase step, which
      // turns the cut to 1/32 into rounding: u = 10.49 gives 10742 + 16 = 10758, so base 10, rest
      // 518, phase 16, fraction 0.5.
      const long U = std::lrint(x * A * 1024) + std::lrint((B * y + C) * 1024) + 16;
      const long V = std::lrint(x * D * 1024) + std::lrint((E * y + F) * 1024) + 16;
      // Floor, not integer division, which rounds towards zero: U = −100 must give base −1 with
      // rest 924, not base 0 with a negative rest.
      const long ui = static_cast<long>(std::floor(U / 1024.0));
      const long vi = static_cast<long>(std::floor(V / 1024.0));
      // Base −1 still counts, since its right or lower neighbour is pixel 0. At −2 or at n all the
      // mask samples are outside and the opacity would be 0 anyway.
      if (ui < -1 || vi < -1 || ui >= n || vi >= n) continue;
      // The division by 32 is in integers and drops the rest, leaving a phase of 0 to 31; only the
      // second division is in floating point.
      const double tu = ((U - ui * 1024) / 32) / 32.0;  // phase / 32
      const double tv = ((V - vi * 1024) / 32) / 32.0;
      // The mask is sampled bilinearly in every mode; only the colour's kernel changes.
      const double mv = (1 - tv) * ((1 - tu) * maskAt(ui, vi) + tu * maskAt(ui + 1, vi)) +
                        tv * ((1 - tu) * maskAt(ui, vi + 1) + tu * maskAt(ui + 1, vi + 1));
      // Opacity is rounded to a whole level first, so a weight below 0.5 becomes 0 and the pixel
      // stays untouched rather than being blended faintly.
      const int m = static_cast<int>(std::floor(mv + 0.5));
      if (m <= 0) continue;
      const double alpha = m / 255.0;
      const std::vector<double> wu = refWeights(s.mode, tu), wv = refWeights(s.mode, tv);
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int ky = 0; ky < taps; ++ky) {
          for (int kx = 0; kx < taps; ++kx) {
            const long cy = vi - lead + ky, cx = ui - lead + kx;
            // Taps outside the crop add nothing and the others are not scaled up to make good, as
            // if the crop were surrounded by black.
            if (cx < 0 || cy < 0 || cx >= n || cy >= n) continue;
            sum += wv[ky] * wu[kx] * planes[c * n * n + cy * n + cx];
          }
        }
        uint8_t& b = frame[(static_cast<size_t>(y) * W + x) * 3 + c];
        const double out = b * (1 - alpha) + alpha * sum;
        // Overshoot is limited and the fraction dropped, not rounded: 199.9 becomes 199. Two
        // results a hair apart on either side of 200 therefore differ by a whole level, hence the
        // tolerance of 1 in the comparisons.
        b = out < 0 ? 0 : out > 255 ? 255 : static_cast<uint8_t>(out);
      }
    }
  }
}

// ---- Fixtures ----------------------------------------------------------------------------

uint32_t nextRand(uint32_t& state) {
  // Unsigned overflow wraps by definition, so the sequence is the same on every platform. The
  // lowest bits of such a generator repeat after very few steps, so the low eight are dropped.
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Smooth shapes with some noise, values in [0, 1].
std::vector<float> makeCrop(int side, uint32_t seed) {
  std::vector<float> crop(3 * side * side);
  uint32_t st = seed;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const double base = 0.5 + 0.4 * std::sin(0.21 * x + 0.7 * c) * std::cos(0.17 * y);
        const double noise = (nextRand(st) % 1000) / 1000.0 * 0.2 - 0.1;
        // The base spans 0.1 to 0.9 and the noise about ±0.1, so the clamp matters only at the
        // extremes.
        crop[c * side * side + y * side + x] =
            static_cast<float>(std::min(1.0, std::max(0.0, base + noise)));
      }
    }
  }
  return crop;
}

// A soft disc: 255 in the middle, fading to 0 at the edge.
std::vector<uint8_t> makeMask(int side) {
  std::vector<uint8_t> mask(side * side);
  const double r = side / 2.0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Distance from the pixel's centre to the crop's centre, in units of the radius; it exceeds
      // 1 in the corners.
      const double d = std::hypot(x + 0.5 - r, y + 0.5 - r) / r;
      // Full weight out to two thirds of the radius, then a straight fall to 0 at the rim: d = 0.9
      // gives 76. Negative corner values are cut to 0 before the cast, which would otherwise be
      // undefined.
      mask[y * side + x] =
          static_cast<uint8_t>(std::min(255.0, std::max(0.0, (1.0 - d) * 3 * 255)));
    }
  }
  return mask;
}

// A noisy background makes a stray write show up, which a flat colour could hide. Equal seeds give
// equal frames.
std::vector<uint8_t> makeFrame(int W, int H, uint32_t seed) {
  std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 3);
  uint32_t st = seed;
  for (auto& b : frame) b = static_cast<uint8_t>(nextRand(st));
  return frame;
}

// x = s·(cos·u − sin·v) + tx, y = s·(sin·u + cos·v) + ty.
std::vector<float> similarity(double scale, double degrees, double tx, double ty) {
  const double a = degrees * kPi / 180;
  // A negative scale flips the sign of all four matrix entries. That adds a half turn and is no
  // reflection: the determinant stays scale² and positive.
  return {static_cast<float>(scale * std::cos(a)),
          static_cast<float>(-scale * std::sin(a)),
          static_cast<float>(tx),
          static_cast<float>(scale * std::sin(a)),
          static_cast<float>(scale * std::cos(a)),
          static_cast<float>(ty)};
}

// Both frames must have the same size, as only the first one's length is checked. Bytes widen to
// int before the subtraction, so the difference may be negative and cannot wrap.
int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

constexpr int kW = 200, kH = 150;

// ---- Tests -------------------------------------------------------------------------------

TEST(Paste, IdentityTransformCopiesTheCropExactly) {
  // With side 5 the eight taps never fit inside the crop, while 48 leaves room for pixels whose
  // taps all do.
  for (const int side : {5, 48}) {
    SCOPED_TRACE(side);
    const std::vector<float> crop = makeCrop(side, 7);
    // Amount 0 turns sharpening off and mask 255 means full opacity, so with whole-pixel positions
    // each output byte is a single crop value.
    le::Paste paste(std::vector<uint8_t>(side * side, 255), side, {0.0f, 1.5f, 5});
    const float M[6] = {1, 0, 0, 0, 1, 0};
    std::vector<uint8_t> frame = makeFrame(kW, kH, 3), before = frame, ref = frame;
    paste.composite(crop.data(), 255.0f, M, frame.data(), kW, kH);
    refComposite({side, std::vector<uint8_t>(side * side, 255), 0.0, 1.5, 5, 0}, crop, 255.0, M,
                 ref, kW, kH);
    EXPECT_EQ(frame, ref);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        for (int c = 0; c < 3; ++c) {
          const size_t i = (static_cast<size_t>(y) * kW + x) * 3 + c;
          // Inside the crop's square the value is scaled in single precision and cut to an
          // integer; everywhere else the old byte must survive.
          const int want = x < side && y < side
                               ? static_cast<int>(255.0f * crop[c * side * side + y * side + x])
                               : before[i];
          ASSERT_EQ(frame[i], want) << x << "," << y << "," << c;
        }
      }
    }
  }
}

struct Case {
  const char* name;
  int side;
  // Passed to similarity() in this order; tx and ty are where crop pixel (0, 0) lands in the
  // frame.
  double scale, degrees, tx, ty;
  float amount;
  int ksize;
};

// Each row aims at a different path. For instance the shift by 20.5 and 30.25 keeps every pixel at
// the same phases, 16 across and 24 down, while the turned rows run through many phases.
const Case kCases[] = {
    {"rotated_scaled_up", 48, 1.7, 23.0, 90.0, 10.0, 0.6f, 5},
    {"scaled_down", 48, 0.55, -8.0, 40.0, 30.0, 1.2f, 7},
    {"shifted_half_pixel", 33, 1.0, 0.0, 20.5, 30.25, 0.5f, 3},
    {"partly_outside", 48, 1.3, 40.0, -20.0, 110.0, 0.8f, 5},
    {"tiny_crop_border_path", 5, 3.1, 12.0, 50.0, 40.0, 0.3f, 3},
    {"mirrored", 40, -1.1, 15.0, 150.0, 60.0, 0.7f, 5},
};

TEST(Paste, MatchesPlainReferenceWithinOneLevel) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::vector<float> crop = makeCrop(k.side, 11);
    const std::vector<uint8_t> mask = makeMask(k.side);
    le::Paste paste(mask, k.side, {k.amount, 1.3f, k.ksize});
    const std::vector<float> M = similarity(k.scale, k.degrees, k.tx, k.ty);
    std::vector<uint8_t> frame = makeFrame(kW, kH, 5), ref = frame, before = frame;
    paste.composite(crop.data(), 255.0f, M.data(), frame.data(), kW, kH);
    refComposite({k.side, mask, k.amount, 1.3, k.ksize, 0}, crop, 255.0, M.data(), ref, kW, kH);
    EXPECT_LE(maxDiff(frame, ref), 1);
    EXPECT_GT(maxDiff(frame, before), 20);  // the crop did land
  }
}

// The first target's frame becomes the yardstick for the others, so this test finds disagreement
// between targets, not an error they share; the reference test covers that.
TEST(Paste, EveryTargetWritesTheSameBytes) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::vector<float> crop = makeCrop(k.side, 13);
    le::Paste paste(makeMask(k.side), k.side, {k.amount, 1.3f, k.ksize});
    const std::vector<float> M = similarity(k.scale, k.degrees, k.tx, k.ty);
    const std::vector<uint8_t> start = makeFrame(kW, kH, 9);
    std::vector<uint8_t> first;
    const int ran = le_test::forEachSimdTarget([&](const char*) {
      // Each target needs a fresh copy, because composite blends into the frame and a second pass
      // would start from the first one's result.
      std::vector<uint8_t> frame = start;
      paste.composite(crop.data(), 255.0f, M.data(), frame.data(), kW, kH);
      if (first.empty()) {
        first = frame;
      } else {
        EXPECT_EQ(frame, first);
      }
    });
    // Had no target run, the comparisons above would pass without comparing anything.
    EXPECT_GE(ran, 1);
  }
}

// Rounding differences between targets show in a few bytes per million at most, so one large
// scene (about 560 × 560 pixels, every one through the interior vector path or the border path).
TEST(Paste, EveryTargetWritesTheSameBytesOnALargeScene) {
  const int side = 256, W = 640, H = 620;
  std::vector<float> crop(3 * side * side);
  for (size_t i = 0; i < crop.size(); ++i) crop[i] = 0.5f + 0.45f * std::sin(i * 0.37f);
  le::Paste paste(std::vector<uint8_t>(side * side, 255), side, {0.5f, 1.0f, 5});
  // The crop's pixels span x from 60 − 0.3 × 255 = −16.5 to 544.5 and y from 40 to 601, so only
  // one corner passes the left edge and the rest fits the 640 × 620 frame.
  const float M[6] = {1.9f, -0.3f, 60, 0.3f, 1.9f, 40};
  std::vector<uint8_t> first;
  const int ran = le_test::forEachSimdTarget([&](const char*) {
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 3, 77);
    paste.composite(crop.data(), 255.0f, M, frame.data(), W, H);
    if (first.empty()) {
      first = frame;
    } else {
      EXPECT_EQ(maxDiff(frame, first), 0);
    }
  });
  EXPECT_GE(ran, 1);
}

TEST(Paste, FastModesMatchPlainReference) {
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    // Set before the Paste is built and kept until the end of this pass, so construction and
    // compositing both run under it.
    le_test::ScopedEnv env("LE_PASTE_FAST", std::to_string(mode).c_str());
    for (const Case& k : kCases) {
      SCOPED_TRACE(k.name);
      const std::vector<float> crop = makeCrop(k.side, 17);
      const std::vector<uint8_t> mask = makeMask(k.side);
      le::Paste paste(mask, k.side, {k.amount, 1.3f, k.ksize});
      // Stops at once if the setting was not taken up; otherwise the frame would be compared with
      // the wrong kernel. The mode numbers are the same as RefSetup's.
      ASSERT_EQ(paste.fastMode(), mode);
      const std::vector<float> M = similarity(k.scale, k.degrees, k.tx, k.ty);
      std::vector<uint8_t> frame = makeFrame(kW, kH, 5), ref = frame;
      paste.composite(crop.data(), 255.0f, M.data(), frame.data(), kW, kH);
      refComposite({k.side, mask, k.amount, 1.3, k.ksize, mode}, crop, 255.0, M.data(), ref, kW,
                   kH);
      EXPECT_LE(maxDiff(frame, ref), 1);
    }
  }
}

// The cases reach "nothing" by different routes: determinant exactly 0 (1 × 4 − 2 × 2 in the
// rank-one case), a footprint off the frame, a NaN shift, and a mask without weight. The nearly
// singular one has a determinant near 1e-18, which a test for exactly 0 does not catch.
TEST(Paste, TransformsThatDrawNothingLeaveTheFrameUnchanged) {
  const int side = 32;
  const std::vector<float> crop = makeCrop(side, 1);
  const struct {
    const char* name;
    std::vector<float> M;
    std::vector<uint8_t> mask;
  } cases[] = {
      {"singular_all_zero", {0, 0, 0, 0, 0, 0}, makeMask(side)},
      {"singular_rank_one", {1, 2, 10, 2, 4, 10}, makeMask(side)},
      {"left_of_frame", similarity(1.0, 0, -60.0, 20.0), makeMask(side)},
      {"below_frame", similarity(1.0, 30, 50.0, kH + 10.0), makeMask(side)},
      {"not_finite", {1, 0, NAN, 0, 1, 0}, makeMask(side)},
      {"nearly_singular", {1e-9f, 0, 50, 0, 1e-9f, 50}, makeMask(side)},
      {"zero_mask", similarity(1.2, 10, 40.0, 30.0), std::vector<uint8_t>(side * side, 0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    le::Paste paste(k.mask, side, {0.5f, 1.0f, 3});
    std::vector<uint8_t> frame = makeFrame(kW, kH, 21), before = frame;
    paste.composite(crop.data(), 255.0f, k.M.data(), frame.data(), kW, kH);
    EXPECT_EQ(frame, before);
  }
}

TEST(Paste, PartlyOutsideWritesOnlyTheVisiblePart) {
  const int side = 40;
  const std::vector<float> crop = makeCrop(side, 2);
  // No sharpening and full opacity, so the visible part can be compared exactly with the crop.
  le::Paste paste(std::vector<uint8_t>(side * side, 255), side, {0.0f, 1.0f, 3});
  // Crop pixel (u, v) lands on (u + kW - 15, v - 25): columns kW-15 … kW-1, rows 0 … 14.
  const float M[6] = {1, 0, kW - 15.0f, 0, 1, -25.0f};
  std::vector<uint8_t> frame = makeFrame(kW, kH, 4), before = frame;
  paste.composite(crop.data(), 255.0f, M, frame.data(), kW, kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const size_t i = (static_cast<size_t>(y) * kW + x) * 3;
      if (x >= kW - 15 && y < 15) {
        const int u = x - (kW - 15), v = y + 25;
        // Only the second channel is compared: byte i + 1 in the frame, and the plane that starts
        // at side × side in the crop.
        ASSERT_EQ(frame[i + 1], static_cast<int>(255.0f * crop[side * side + v * side + u]));
      } else {
        ASSERT_EQ(frame[i + 1], before[i + 1]) << x << "," << y;
      }
    }
  }
}

TEST(Paste, ClampsSharpenedValuesBeforeAndAfterResampling) {
  const int side = 24;
  // Left half far above 1.0, right half 0: the sharpened plane would exceed 255 and dip below
  // 0, and Lanczos ringing over the edge overshoots again after resampling.
  std::vector<float> crop(3 * side * side);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x)
        crop[c * side * side + y * side + x] = x < side / 2 ? 1.4f : 0.0f;
    }
  }
  le::Paste paste(std::vector<uint8_t>(side * side, 255), side, {2.0f, 1.0f, 5});
  // Half-pixel shifts give phase 16 on both axes, so all eight taps carry weight and the step in
  // the crop rings.
  const float shifted[6] = {1, 0, 10.5f, 0, 1, 10.5f};
  std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 3, 100), ref = frame;
  paste.composite(crop.data(), 255.0f, shifted, frame.data(), kW, kH);
  for (int x = 0; x < side; ++x) EXPECT_LE(paste.plane(0)[5 * side + x], 255.0f);
  // Row 5, column 0 is in the bright flat part, where sharpening changes nothing: 1.4 × 255 = 357
  // is cut to 255.
  EXPECT_EQ(paste.plane(0)[5 * side], 255.0f);
  EXPECT_EQ(paste.plane(0)[5 * side + side - 1], 0.0f);
  refComposite({side, std::vector<uint8_t>(side * side, 255), 2.0, 1.0, 5, 0}, crop, 255.0, shifted,
               ref, kW, kH);
  EXPECT_LE(maxDiff(frame, ref), 1);
  // Frame pixel (15, 20) samples the crop at (4.5, 9.5). Its taps cover columns 1 to 8, all left
  // of the step at column 12, so the result is a plain 255.
  const size_t inside = (static_cast<size_t>(20) * kW + 15) * 3;
  EXPECT_EQ(frame[inside], 255);
}

TEST(Paste, UnsharpMatchesDirectBlur) {
  const int side = 20;
  const std::vector<float> crop = makeCrop(side, 8);
  const std::vector<uint8_t> mask(side * side, 255);
  le::Paste paste(mask, side, {0.9f, 2.0f, 7});
  // Runs the filling and the sharpening as separate steps, without a composite; the planes must be
  // filled before they are copied below.
  paste.fillPlanes(crop.data(), 255.0f);
  for (int c = 0; c < 3; ++c) {
    // A copy, so the sharpening works on pl and leaves the compositor's own plane alone.
    std::vector<float> pl = paste.plane(c);
    paste.unsharpPlane(pl);
    const std::vector<double> ref = refSharpen({side, mask, 0.9, 2.0, 7, 0}, crop, 255.0);
    // The tolerance is on the 0 to 255 scale and covers single against double precision.
    for (int i = 0; i < side * side; ++i) ASSERT_NEAR(pl[i], ref[c * side * side + i], 2e-3) << i;
  }
}

TEST(Paste, ConstructionRefusals) {
  const struct {
    size_t maskBytes;
    int ksize;
    const char* message;
  } cases[] = {
      {16 * 16 - 1, 4, "paste: mask size"},  // the mask is checked before the kernel size
      {16 * 16 + 1, 5, "paste: mask size"},
      {16 * 16, 4, "paste: ksize must be odd"},
      {16 * 16, 0, "paste: ksize must be odd"},
  };
  for (const auto& k : cases) {
    try {
      le::Paste paste(std::vector<uint8_t>(k.maskBytes, 255), 16, {1.0f, 1.0f, k.ksize});
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "accepted " << k.maskBytes << " bytes, ksize " << k.ksize;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
}

TEST(Paste, RefusesCropsOverTheSharpeningLimit) {
  const int side = 1025;
  // Built outside the try block: construction must accept this size, and the refusal must come
  // from composite.
  le::Paste paste(std::vector<uint8_t>(side * side, 255), side, {0.5f, 1.0f, 3});
  std::vector<float> crop(3 * side * side, 0.5f);
  std::vector<uint8_t> frame(64 * 64 * 3, 0);
  const float M[6] = {1, 0, 0, 0, 1, 0};
  try {
    paste.composite(crop.data(), 255.0f, M, frame.data(), 64, 64);
    ADD_FAILURE() << "composited a 1025 crop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "paste: side > 1024");
  }
}

TEST(Paste, EnvironmentSettings) {
  const struct {
    const char* fast;
    const char* ksize;
    int wantMode;
    int wantKsize;
  } cases[] = {
      {nullptr, nullptr, 0, 13}, {"1", nullptr, 1, 13}, {"2", "9", 2, 9},   {"3", "15", 0, 13},
      {"-1", "8", 0, 13},        {"x", "1", 0, 13},     {"0", "13", 0, 13}, {"", "3", 0, 3},
  };
  // Unusable settings are not errors. A fast mode other than 1 or 2 gives 0, and the sizes "15",
  // "8" and "1" leave the constructor's 13 in force, while "9" and "3" replace it.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.fast ? k.fast : "unset") + "/" + (k.ksize ? k.ksize : "unset"));
    le_test::ScopedEnv fast("LE_PASTE_FAST", k.fast);
    le_test::ScopedEnv ksize("LE_PASTE_KSIZE", k.ksize);
    le::Paste paste(std::vector<uint8_t>(8 * 8, 255), 8, {1.0f, 2.0f, 13});
    EXPECT_EQ(paste.fastMode(), k.wantMode);
    EXPECT_EQ(paste.ksize(), k.wantKsize);
    // Half a kernel of padding on each side: for size 9 that is 8 + 8 = 16.
    EXPECT_EQ(paste.padded(), 8 + k.wantKsize - 1);
    EXPECT_EQ(paste.gauss().size(), static_cast<size_t>(k.wantKsize));
  }
}

}  // namespace
