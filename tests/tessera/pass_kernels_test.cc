// The teeth pass's dispatched kernels on every compiled target against references written here:
// byte-to-half planes, the pooled and exact retrieval terms with their half rounding points and
// striped sums (bit for bit), and the 3 x 3 convolution (every target bit-identical, within
// 1e-5 of a double-precision reference), with lengths and widths that leave remainders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pass_fixtures.h"
#include "runtime/le_half.h"
#include "simd_targets.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_simd.h"

namespace {

using pass_test::refHalf;
using pass_test::stripedSum;

// Comparing bit patterns is stricter than comparing floats: it tells -0 from +0 and lets a NaN
// equal an identical NaN, which == does not.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The float value of a half bit pattern, decoded here.
float halfToFloatRef(uint16_t h) {
  // Splits the pattern into five exponent bits and ten mantissa bits. Exponent 0 means zero or a
  // subnormal, worth m * 2^-24; 31 means infinity or NaN; anything else has an implicit leading
  // 1024. For example 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1. Each finite half fits
  // a float exactly, so the final cast does not round.
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  double v;
  if (e == 0)
    v = std::ldexp(m, -24);
  else if (e == 31)
    v = m ? NAN : INFINITY;
  else
    v = std::ldexp(1024 + m, e - 25);
  return static_cast<float>((h & 0x8000) ? -v : v);
}

// Uses the library's converter, but only to make inputs. The kernel and the reference then read
// the same stored bits, so the rounding done here cannot make them disagree.
uint16_t halfBitsOf(float x) { return le::f32ToF16(x); }

TEST(TesseraKernels, Rgb8ToPlanarF16EveryTarget) {
  for (size_t n : {0, 1, 5, 15, 16, 17, 33, 100, 256}) {
    std::vector<uint8_t> rgb(3 * n);
    // The step 37 is odd, so the sequence runs through all 256 byte values before repeating; the
    // lengths 100 and 256 therefore convert every possible byte.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i * 37 + n) % 256);
    // A stride longer than n puts three spare elements after each plane, so a kernel that placed
    // planes n apart instead of stride apart would fail.
    const size_t stride = n + 3;
    const int ran = le_test::forEachSimdTarget([&](const char*) {
      // The fill 0xBEEF decodes to a negative half, which no byte / 255 can produce, so an element
      // the kernel skipped fails the comparison below.
      std::vector<uint16_t> out(3 * stride, 0xBEEF);
      le::simd::rgb8ToPlanarF16(rgb.data(), out.data(), stride, n);
      for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(halfToFloatRef(out[c * stride + i]), refHalf(rgb[3 * i + c] / 255.0f))
              << "n " << n << " i " << i << " c " << c;
      for (size_t i = n; i < stride; ++i) EXPECT_EQ(out[i], 0xBEEF) << "wrote past n";
    });
    // Without this check the test would pass even if no target had run, because all the other
    // assertions sit inside the callback.
    EXPECT_GE(ran, 1);
  }
}

// Random halves in [0, 1] (colours) and weights.
std::vector<uint16_t> randomHalves(size_t n, std::mt19937& rng, float lo = 0.0f, float hi = 1.0f) {
  // The generator comes in by reference and advances with each call, so successive planes differ.
  // Reordering the calls changes the data of every later case.
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = halfBitsOf(u(rng));
  return v;
}

float refPixelDiff(const std::vector<uint16_t>& D, const std::vector<uint16_t>& L, size_t P,
                   size_t i) {
  // Rounds to half at two points: after each channel's subtraction and after the division by 3;
  // the sum between them stays in float. With differences 1, 0.5 and 0.25 the sum is 1.75, a third
  // of it is 0.58333, and the nearest half is 1195/2048 = 0.58350. Moving either rounding would
  // change the bits that the retrieval test compares.
  float s = 0.0f;
  for (size_t c = 0; c < 3; ++c)
    s += std::fabs(refHalf(halfToFloatRef(D[c * P + i]) - halfToFloatRef(L[c * P + i])));
  return refHalf(s / 3.0f);
}

TEST(TesseraKernels, RetrieveTermsEveryTargetMatchTheRoundingPoints) {
  std::mt19937 rng(11);
  for (size_t P : {1, 7, 16, 31, 48, 192, 203}) {
    const auto D = randomHalves(3 * P, rng), L = randomHalves(3 * P, rng);
    const auto wPooled = randomHalves(P, rng, 0.0f, 1.0f);
    std::vector<float> wExact(P);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // About three weights in ten are exactly zero. The second draw happens only for the others, so
    // the number of values taken from the generator varies.
    for (auto& w : wExact) w = u(rng) < 0.3f ? 0.0f : u(rng);
    // The references: striped sums of the per-element quantities.
    std::vector<float> pooledTerms(P), exactTerms(P);
    for (size_t p = 0; p < P; ++p) {
      // The pooled term has half weights and rounds the weighted product to half once more, while
      // the exact term has float weights and keeps its product in float. The two references are
      // therefore not interchangeable, even for equal weights.
      pooledTerms[p] = refHalf(refPixelDiff(D, L, P, p) * halfToFloatRef(wPooled[p]));
      exactTerms[p] = wExact[p] * refPixelDiff(D, L, P, p);
    }
    const float pooledRef = stripedSum(pooledTerms);
    const float exactRef = stripedSum(exactTerms);
    // For P = 203 this gives [67, 163), which neither starts nor ends on a multiple of 16. For P =
    // 1 it gives [0, 1), so the range is never empty.
    const size_t start = P / 3, end = P - P / 5;
    // Copying the range into its own vector restarts the striping at its first element. With P =
    // 203, term 67 goes to stripe 0 and not to stripe 67 % 16 = 3. A kernel that took the stripe
    // from the absolute index would add in another order and could differ in the last bits.
    const float rangeRef =
        stripedSum(std::vector<float>(exactTerms.begin() + start, exactTerms.begin() + end));
    le_test::forEachSimdTarget([&](const char*) {
      EXPECT_EQ(bitsOf(le::simd::retrieveTermPooled(D.data(), L.data(), wPooled.data(), P)),
                bitsOf(pooledRef))
          << "P " << P;
      EXPECT_EQ(bitsOf(le::simd::retrieveTermExact(D.data(), L.data(), wExact.data(), P)),
                bitsOf(exactRef))
          << "P " << P;
      EXPECT_EQ(bitsOf(le::simd::retrieveTermExactRange(D.data(), L.data(), wExact.data(), P, start,
                                                        end)),
                bitsOf(rangeRef))
          << "P " << P << " [" << start << ", " << end << ")";
    });
  }
}

// The byte difference table is the same quantity on halves of byte values.
TEST(TesseraKernels, DifferenceTableMatchesHalfDifferences) {
  // The table is indexed as a * 256 + b. It is symmetric in a and b, since rounding ties to even
  // treats both signs alike and the absolute value drops the sign.
  const float* T = le::tessera::dTable();
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      ASSERT_EQ(bitsOf(T[a * 256 + b]),
                bitsOf(std::fabs(refHalf(pass_test::q255(static_cast<uint8_t>(b)) -
                                         pass_test::q255(static_cast<uint8_t>(a))))))
          << a << "," << b;
}

// ---- Convolution ----------------------------------------------------------------------------

struct ConvCase {
  // H and W are the interior size; the planes in memory add a border of one element on each side,
  // making rows of W + 2.
  int n, cin, cout, H, W;
  bool relu;
};

// Padded planes of random values (zero borders).
std::vector<float> paddedInput(const ConvCase& c, std::mt19937& rng) {
  const size_t PS = le::simd::convPlaneStride(c.H, c.W);
  std::vector<float> v(static_cast<size_t>(c.n) * c.cin * PS, 0.0f);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Image and channel are flattened into one plane index, image * cin + channel. Interior pixel
  // (y, x) lies at row y + 1, column x + 1, and the border keeps the zeros of the initial fill.
  for (int p = 0; p < c.n * c.cin; ++p)
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) v[p * PS + (y + 1) * (c.W + 2) + x + 1] = u(rng);
  return v;
}

double refConv(const ConvCase& c, const std::vector<float>& in, const std::vector<float>& w,
               const std::vector<float>& b, int img, int co, int y, int x) {
  const size_t PS = le::simd::convPlaneStride(c.H, c.W);
  double s = b[co];
  for (int ci = 0; ci < c.cin; ++ci)
    for (int ky = 0; ky < 3; ++ky)
      for (int kx = 0; kx < 3; ++kx) {
        const int yy = y + ky - 1, xx = x + kx - 1;
        // Taps outside the interior are skipped because the border holds zeros there, so they
        // would add nothing to the double sum. Here y and x are interior coordinates, without the
        // border.
        if (yy < 0 || yy >= c.H || xx < 0 || xx >= c.W) continue;
        // Weights are laid out as output channel, input channel, kernel row, kernel column. With
        // cin = 3, the tap co = 1, ci = 2, ky = 1, kx = 0 is at ((1 * 3 + 2) * 3 + 1) * 3 = 48.
        s += static_cast<double>(w[((co * c.cin + ci) * 3 + ky) * 3 + kx]) *
             in[(static_cast<size_t>(img) * c.cin + ci) * PS + (yy + 1) * (c.W + 2) + xx + 1];
      }
  return c.relu ? std::max(s, 0.0) : s;
}

TEST(TesseraKernels, Conv3x3EveryTargetIdenticalAndCloseToDouble) {
  const ConvCase cases[] = {{1, 1, 1, 1, 1, false},   {2, 3, 5, 3, 5, true},
                            {3, 7, 16, 4, 17, true},  {2, 16, 16, 6, 32, true},
                            {2, 16, 1, 5, 33, false}, {1, 3, 16, 24, 32, true},
                            {1, 2, 3, 7, 2, false}};
  std::mt19937 rng(5);
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " cin " << c.cin << " cout " << c.cout << " "
                                    << c.H << "x" << c.W);
    const size_t PS = le::simd::convPlaneStride(c.H, c.W);
    const auto in = paddedInput(c, rng);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> w(static_cast<size_t>(c.cout) * c.cin * 9), b(c.cout);
    for (auto& x : w) x = g(rng);
    for (auto& x : b) x = g(rng);
    // Lives outside the callback so that the first target's output survives to be compared with
    // each later one; declaring it per case keeps shapes from mixing.
    std::vector<float> first;
    le_test::forEachSimdTarget([&](const char*) {
      std::vector<float> out(static_cast<size_t>(c.n) * c.cout * PS, 0.0f);
      // The module function (over the pool) and one uneven range by hand must agree.
      le::tessera::conv3x3(in.data(), c.n, c.cin, c.H, c.W, w.data(), b.data(), c.cout, out.data(),
                           c.relu);
      std::vector<float> byRange(out.size(), 0.0f);
      // Ranges count output planes, numbered image * cout + channel. For two images of five
      // channels the cut is at 3, inside the first image; for a single plane it is 0, so the first
      // range is empty.
      const size_t total = static_cast<size_t>(c.n) * c.cout, cut = total / 3;
      le::simd::conv3x3Range(in.data(), c.cin, c.H, c.W, w.data(), b.data(), c.cout, c.relu,
                             byRange.data(), 0, cut);
      le::simd::conv3x3Range(in.data(), c.cin, c.H, c.W, w.data(), b.data(), c.cout, c.relu,
                             byRange.data(), cut, total);
      EXPECT_EQ(std::memcmp(out.data(), byRange.data(), out.size() * sizeof(float)), 0);
      for (int img = 0; img < c.n; ++img)
        for (int co = 0; co < c.cout; ++co)
          for (int y = 0; y < c.H + 2; ++y)
            for (int x = 0; x < c.W + 2; ++x) {
              const float v =
                  out[(static_cast<size_t>(img) * c.cout + co) * PS + y * (c.W + 2) + x];
              if (y == 0 || x == 0 || y == c.H + 1 || x == c.W + 1) {
                ASSERT_EQ(v, 0.0f) << "border written at " << y << "," << x;
                continue;
              }
              ASSERT_NEAR(v, refConv(c, in, w, b, img, co, y - 1, x - 1), 1e-5)
                  << img << " " << co << " " << y << " " << x;
            }
      if (first.empty())
        first = out;
      else
        EXPECT_EQ(std::memcmp(first.data(), out.data(), out.size() * sizeof(float)), 0)
            << "differs from the first target";
    });
  }
}

// The documented order, one lane at a time: the bias, then every tap (those on the zero border
// too) fused into the sum in (input channel, row, column) order; max(0, .) as the kernels take it.
float fusedConv(const ConvCase& c, const std::vector<float>& in, const std::vector<float>& w,
                const std::vector<float>& b, int img, int co, int y, int x) {
  const size_t PS = le::simd::convPlaneStride(c.H, c.W);
  float s = b[co];
  for (int ci = 0; ci < c.cin; ++ci)
    for (int ky = 0; ky < 3; ++ky)
      for (int kx = 0; kx < 3; ++kx) {
        // Border taps take part with value 0 instead of being skipped. They leave a nonzero sum as
        // it is, but adding +0 turns a sum of -0 into +0, which a bitwise comparison notices.
        const int yy = y + ky - 1, xx = x + kx - 1;
        const bool inside = yy >= 0 && yy < c.H && xx >= 0 && xx < c.W;
        const float v =
            inside
                ? in[(static_cast<size_t>(img) * c.cin + ci) * PS + (yy + 1) * (c.W + 2) + xx + 1]
                : 0.0f;
        // Each fused step rounds once, so both the tap order and the fusing decide the last bits.
        // A separate multiply and add would stay close but not identical.
        s = std::fma(w[((co * c.cin + ci) * 3 + ky) * 3 + kx], v, s);
      }
  return c.relu ? (s > 0.0f ? s : 0.0f) : s;
}

// Bit for bit the fused order on every target, over the head's shapes (the kit window and one
// twice its size), output channel counts that leave every group remainder, planes narrower and
// shorter than a vector, and ranges that start and end inside an image. Output buffers start
// out as a sentinel: the interior and the left and right border columns are written, the top and
// bottom rows and the slack after each plane are not.
TEST(TesseraKernels, Conv3x3EveryTargetFollowsTheFusedOrder) {
  const ConvCase cases[] = {{2, 7, 16, 32, 24, true},  {1, 16, 16, 32, 24, true},
                            {3, 16, 1, 32, 24, false}, {1, 3, 16, 64, 48, true},
                            {1, 16, 1, 64, 48, false}, {2, 5, 7, 9, 13, true},
                            {2, 4, 3, 2, 3, false},    {1, 2, 5, 1, 1, true},
                            {1, 3, 15, 17, 8, true},   {4, 2, 6, 3, 40, false}};
  constexpr float kSentinel = 7.5f;
  std::mt19937 rng(23);
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " cin " << c.cin << " cout " << c.cout << " "
                                    << c.H << "x" << c.W);
    const size_t PS = le::simd::convPlaneStride(c.H, c.W), S = c.W + 2;
    const auto in = paddedInput(c, rng);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> w(static_cast<size_t>(c.cout) * c.cin * 9), b(c.cout);
    for (auto& x : w) x = g(rng);
    for (auto& x : b) x = g(rng);
    const size_t total = static_cast<size_t>(c.n) * c.cout;
    const int ran = le_test::forEachSimdTarget([&](const char*) {
      // Three uneven ranges by hand, and the module function over the pool.
      std::vector<float> byRange(total * PS, kSentinel), pooled(total * PS, kSentinel);
      // With 14 planes the cuts are 0, 4, 11 and 14, so the middle range starts in the first image
      // and ends in the second. With one plane, the first and last ranges are empty.
      const size_t cuts[] = {0, total / 3, total - total / 4, total};
      for (int r = 0; r < 3; ++r)
        le::simd::conv3x3Range(in.data(), c.cin, c.H, c.W, w.data(), b.data(), c.cout, c.relu,
                               byRange.data(), cuts[r], cuts[r + 1]);
      le::tessera::conv3x3(in.data(), c.n, c.cin, c.H, c.W, w.data(), b.data(), c.cout,
                           pooled.data(), c.relu);
      ASSERT_EQ(std::memcmp(byRange.data(), pooled.data(), byRange.size() * sizeof(float)), 0);
      for (size_t j = 0; j < total; ++j) {
        const float* plane = byRange.data() + j * PS;
        const int img = static_cast<int>(j / c.cout), co = static_cast<int>(j % c.cout);
        // Walks the whole stride, including the slack. There y is at least H + 2, so the expected
        // value stays the sentinel, just as for the top and bottom rows.
        for (size_t i = 0; i < PS; ++i) {
          const size_t y = i / S, x = i % S;
          float want = kSentinel;
          if (y >= 1 && y <= static_cast<size_t>(c.H))
            want = x == 0 || x == S - 1 ? 0.0f
                                        : fusedConv(c, in, w, b, img, co, static_cast<int>(y) - 1,
                                                    static_cast<int>(x) - 1);
          ASSERT_EQ(bitsOf(plane[i]), bitsOf(want)) << "plane " << j << " at " << y << "," << x;
        }
      }
    });
    EXPECT_GE(ran, 1);
  }
}

// ---- Softmax and blend ---------------------------------------------------------------------

// e^x for x <= 0 as the kernel documents it: 2^n times the degree-7 polynomial, each product and
// sum rounded on its own.
float expRef(float x) {
  if (std::isnan(x)) return x;
  // At x = -87 the exponent n below is -126, that of the smallest normal float. Stopping here
  // keeps results normal, so the final scaling by 2^n does not round.
  if (x < -87.0f) return 0.0f;
  // Writes x as n * ln 2 + r with n the nearest integer, so r stays small. For x = -1, n = -1 and
  // r = -0.30685; the polynomial gives about 0.73576, and half of that is 0.36788.
  const float n = std::floor(x * 1.44269504f + 0.5f);
  // ln 2 is split in two. The larger part has few enough significant bits that its product with n
  // is exact, and the smaller part then restores the lost digits. The order of the two
  // subtractions matters for the bits.
  const float r = (x - n * 0.693145752f) - n * 1.42860677e-6f;
  float p = 1.0f / 5040.0f;
  for (float c : {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f}) {
    const float pr = p * r;
    p = pr + c;
  }
  return p * std::ldexp(1.0f, static_cast<int>(n));
}

// Every target bit for bit against the per-pixel formula in plain floats: windows whose width
// leaves a remainder of every vector width, no candidates, logits far enough apart that some
// weights underflow to 0, and masked and unmasked pixels; split into row ranges.
TEST(TesseraKernels, HeadBlendRowsEveryTargetMatchesThePixelFormula) {
  struct Case {
    int wh, ww, n;
  };
  const Case cases[] = {{64, 48, 5}, {6, 13, 3}, {4, 2, 0}, {10, 35, 1}, {2, 17, 7}};
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wh << "x" << c.ww << " n " << c.n);
    const int h2 = c.wh / 2, P = c.wh * c.ww, maps = c.n + 1;
    std::vector<float> rowsUp(static_cast<size_t>(maps) * h2 * c.ww);
    // Where both source rows hold -150, the logit lies more than 87 below any ordinary one in [-8,
    // 8), so its weight becomes exactly 0.
    for (auto& v : rowsUp) v = u(rng) < 0.05f ? -150.0f : (u(rng) - 0.5f) * 16.0f;
    std::vector<int32_t> i0(c.wh), i1(c.wh);
    std::vector<float> f(c.wh);
    for (int r = 0; r < c.wh; ++r) {
      // Doubles the rows with pixel centres aligned: row r reads source position r / 2 - 0.25. Row
      // 3 gives 1.25, so i0 = 1 and f = 0.25; row 4 gives 1.75, so i0 = 1 and f = 0.75. Row 0
      // would fall at -0.25 and is clamped to source row 0, and on the last row i1 is clamped to
      // equal i0.
      i0[r] = std::max(0, (r - 1) / 2);
      i1[r] = std::min(i0[r] + 1, h2 - 1);
      f[r] = r == 0 ? 0.0f : (r % 2 ? 0.25f : 0.75f);
    }
    std::vector<float> cand(static_cast<size_t>(c.n) * 3 * P), live(3 * P);
    for (auto& v : cand) v = u(rng);
    for (auto& v : live) v = u(rng);
    std::vector<uint8_t> mask(P);
    for (auto& m : mask) m = u(rng) < 0.8f ? 1 : 0;
    const float env = 12.0f / 255.0f;
    // The reference.
    std::vector<float> wRef(static_cast<size_t>(maps) * P), bRef(3 * P);
    for (int r = 0; r < c.wh; ++r)
      for (int x = 0; x < c.ww; ++x) {
        const int i = r * c.ww + x;
        // Sixteen slots bound a case to 15 candidates plus the live map.
        float logit[16], mx = 0.0f, sum = 0.0f;
        for (int k = 0; k < maps; ++k) {
          const float* m = rowsUp.data() + static_cast<size_t>(k) * h2 * c.ww;
          const float a = (1.0f - f[r]) * m[i0[r] * c.ww + x];
          const float z = f[r] * m[i1[r] * c.ww + x];
          logit[k] = a + z;
          // Seeding from the first logit matters, since a maximum started at 0 would be wrong
          // where all logits are negative.
          mx = k == 0 ? logit[k] : std::max(mx, logit[k]);
        }
        for (int k = 0; k < maps; ++k) {
          // Subtracting the maximum keeps the argument at or below 0, as expRef requires. The
          // largest logit maps to exactly 1, so the sum is at least 1 and the division below
          // cannot be by zero.
          logit[k] = expRef(logit[k] - mx);
          sum += logit[k];
        }
        for (int k = 0; k < maps; ++k) wRef[static_cast<size_t>(k) * P + i] = logit[k] / sum;
        for (int ch = 0; ch < 3; ++ch) {
          float acc = 0.0f, lo = INFINITY, hi = -INFINITY;
          for (int k = 0; k < c.n; ++k) {
            const float cv = cand[(static_cast<size_t>(k) * 3 + ch) * P + i];
            const float prod = wRef[static_cast<size_t>(k) * P + i] * cv;
            acc += prod;
            lo = std::min(lo, cv);
            hi = std::max(hi, cv);
          }
          const float lv = live[ch * P + i];
          const float prod = wRef[static_cast<size_t>(c.n) * P + i] * lv;
          float v = acc + prod;
          // Holds the blend within the candidates' own range, widened by the envelope: candidates
          // 0.4 and 0.6 allow about 0.353 to 0.647, however strongly the live pixel pulls. Without
          // candidates lo and hi are still infinite and the clamp would return -infinity, so it is
          // skipped.
          if (c.n > 0) v = std::min(std::max(v, lo - env), hi + env);
          // Only the blend depends on the mask; the weights are expected at unmasked pixels too.
          bRef[ch * P + i] = mask[i] ? v : lv;
        }
      }
    const int ran = le_test::forEachSimdTarget([&](const char*) {
      std::vector<float> weights(wRef.size(), -1.0f), blend(bRef.size(), -1.0f);
      le::simd::HeadBlendRows a;
      a.rowsUp = rowsUp.data();
      a.h2 = h2;
      a.rowI0 = i0.data();
      a.rowI1 = i1.data();
      a.rowF = f.data();
      a.wh = c.wh;
      a.ww = c.ww;
      a.n = c.n;
      a.cand = cand.data();
      a.live = live.data();
      a.mask = mask.data();
      a.envelope = env;
      a.weights = weights.data();
      a.blend = blend.data();
      // The two calls share one argument block and use absolute row numbers. For a window of two
      // rows the first range is empty.
      le::simd::headBlendRows(a, 0, c.wh / 3);
      le::simd::headBlendRows(a, c.wh / 3, c.wh);
      for (size_t i = 0; i < weights.size(); ++i)
        ASSERT_EQ(bitsOf(weights[i]), bitsOf(wRef[i])) << "weight " << i;
      for (size_t i = 0; i < blend.size(); ++i)
        ASSERT_EQ(bitsOf(blend[i]), bitsOf(bRef[i])) << "blend " << i;
    });
    EXPECT_GE(ran, 1);
  }
}

TEST(TesseraKernels, AvgPoolDropsPartialBlocks) {
  // Both sizes leave a remainder: 7 x 9 pools to 3 x 4, and the last row and column of each
  // channel must not contribute.
  const int C = 2, H = 7, W = 9, k = 2;
  std::vector<float> in(C * H * W);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 13) * 0.37f;
  std::vector<float> out(C * (H / k) * (W / k), -1.0f);
  le::tessera::avgPool(in.data(), C, H, W, k, out.data());
  for (int c = 0; c < C; ++c)
    for (int y = 0; y < H / k; ++y)
      for (int x = 0; x < W / k; ++x) {
        float s = 0.0f;
        // Channels are stepped by the full H, not by the pooled rows times k, so the dropped row
        // is still skipped over on the way to the next channel.
        for (int dy = 0; dy < k; ++dy)
          for (int dx = 0; dx < k; ++dx) s += in[(c * H + y * k + dy) * W + x * k + dx];
        EXPECT_EQ(out[(c * (H / k) + y) * (W / k) + x], s * 0.25f);
      }
}

TEST(TesseraKernels, StableArgsortKeepsIndexOrderAndPutsNaNLast) {
  // A plain less-than gives no consistent order once NaN is present, so NaN needs a rule of its
  // own. -0 and +0 compare equal and must keep their index order, 4 before 5, as must the repeated
  // 1s, 2s and NaNs.
  const float v[] = {2.0f, NAN, 1.0f, 2.0f, -0.0f, 0.0f, 1.0f, NAN};
  int32_t order[8];
  le::tessera::stableArgsort(v, 8, order);
  const int32_t want[] = {4, 5, 2, 6, 0, 3, 1, 7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(order[i], want[i]) << i;
}

}  // namespace
