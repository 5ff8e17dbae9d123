// Compose geometry: the stamp's coherence rules, the descriptor's refusals, the pi masks (closed
// lips, corner recovery, boxed against full), centroids and the half-pixel shift, and the
// corpus identification with its limit and margin.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "pi_fixtures.h"
#include "tessera/le_bundle_tessera.h"
#include "tessera/le_tessera_pi.h"

namespace {

using le::tessera::Box;
using le::tessera::GeometryStamp;
using le::tessera::UnifiedPi;
using le_test::throwText;
using namespace pi_test;

// ---- Geometry stamp ----------------------------------------------------------------------

const int32_t kGood[12] = {256, 256, 96, 157, 64, 48, 8, 8, 40, 8, 56, 4};

// Returns the text that validate throws, or "(no exception)" when the stamp is coherent. Accepted
// and refused stamps can therefore be checked with the same string comparison.
std::string validateText(const int32_t* v) {
  return throwText([&] { GeometryStamp::fromInts(v).validate(); });
}

TEST(GeometryStamp, RoundTripAndCoherentStamp) {
  const GeometryStamp s = GeometryStamp::fromInts(kGood);
  // These two named fields pin the layout: index 3 is window_y0 and index 11 is shift_margin. The
  // round trip below can't do that alone, because it would still pass if fromInts and toInts
  // swapped the same two entries.
  EXPECT_EQ(s.window_y0, 157);
  EXPECT_EQ(s.shift_margin, 4);
  int32_t back[12];
  s.toInts(back);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(back[i], kGood[i]);
  EXPECT_EQ(validateText(kGood), "(no exception)");
}

// Each row changes one entry of the good stamp and expects the complete text, so an additional
// rule firing, or the rules firing in another order, fails the case. The limits are hit by one: a
// window of 48 rows starting at 209 ends at 257 on a canvas of 256, and a margin of 17 takes the
// stored rows from 8 up to -9, past the 8 rows of padding. INT32_MAX plus the width would wrap
// negative in 32 bits and slip under an upper bound.
TEST(GeometryStamp, EachRuleInOrder) {
  struct Case {
    const char* what;
    int index;
    int32_t value;
    const char* text;
  };
  const std::string head = "teeth: GeometryStamp incoherent:";
  const std::vector<Case> cases = {
      {"window height 0", 5, 0,
       " window dims must be positive; band rows escape window; stored band rows escape patch;"},
      {"window left of the canvas", 2, -1, " window x-range escapes canvas;"},
      {"window below the canvas", 3, 209, " window y-range escapes canvas;"},
      {"band rows empty", 8, 8, " band rows escape window;"},
      {"band cols beyond the window", 10, 65, " band cols escape window;"},
      {"no padding", 6, 0, " pad/shift_margin must be positive;"},
      {"negative margin", 11, -1, " pad/shift_margin must be positive;"},
      {"margin beyond the rows' padding", 11, 17,
       " stored band rows escape patch; stored band cols escape patch;"},
      {"huge window origin does not overflow", 2, INT32_MAX, " window x-range escapes canvas;"},
  };
  for (const Case& c : cases) {
    int32_t v[12];
    // A fresh copy for each case keeps one row's broken entry from leaking into the next.
    std::copy(kGood, kGood + 12, v);
    v[c.index] = c.value;
    EXPECT_EQ(validateText(v), head + c.text) << c.what;
  }
  // window_w = 0 and band_r1 > window_h: both texts in rule order (and the rules that follow
  // from a zero width).
  int32_t v[12];
  std::copy(kGood, kGood + 12, v);
  v[4] = 0;
  v[8] = 49;
  // With width 0 the columns 8..56 no longer fit the window, and 56 + 4 = 60 passes the 0 + 8
  // columns that the padding allows. The stored rows stay quiet: 49 + 4 = 53 is still within 48 +
  // 8 = 56, although row 49 itself is outside the window.
  EXPECT_EQ(validateText(v), head +
                                 " window dims must be positive; band rows escape window; band "
                                 "cols escape window; stored band cols escape patch;");
  // The bottom of the stored rows alone.
  v[4] = 64;
  v[8] = 48;
  // The top is 8 - 9 = -1, inside the 8 rows of padding, while the bottom is 48 + 9 = 57, one past
  // 56. The columns reach 56 + 9 = 65 of 72, so the row rule speaks alone.
  v[11] = 9;
  EXPECT_EQ(validateText(v), head + " stored band rows escape patch;");
}

// ---- Descriptor --------------------------------------------------------------------------

TEST(UnifiedPiParse, ReadsTheBlock) {
  const UnifiedPi pi = descriptor(256, "true", "[0.1, 0.2, 0.03]", "1.5");
  EXPECT_EQ(pi.canvas, 256);
  EXPECT_EQ(pi.mode, "prop");
  EXPECT_TRUE(pi.corner_recovery);
  EXPECT_FLOAT_EQ(pi.prop_gate_scale, 1.5f);
  EXPECT_EQ(pi.lip_idx, (std::vector<int32_t>{6, 12, 14, 17, 19, 20}));
  EXPECT_FLOAT_EQ(pi.pad_x, 0.1f);
  EXPECT_FLOAT_EQ(pi.pad_y, 0.2f);
  EXPECT_FLOAT_EQ(pi.down, 0.03f);
  ASSERT_EQ(pi.xcoord.size(), 256u);
  // The end points are compared exactly, not within a tolerance: the first and last pixel centres
  // have to land on -1 and 1 without rounding drift.
  EXPECT_EQ(pi.xcoord.front(), -1.0f);
  EXPECT_EQ(pi.xcoord.back(), 1.0f);
  EXPECT_EQ(pi.ycoord, pi.xcoord);
  EXPECT_FALSE(descriptor(64, "false").corner_recovery);
  // A canvas of one pixel is the edge case of the coordinate table. A step of 2 / (n - 1) would
  // divide by zero here, so the single entry has to be the start value -1.
  const UnifiedPi one = UnifiedPi::fromManifestJson(
      R"({"unified": {"pi": {"mode": "prop", "prop_gate_scale": 1, "lip_idx": [6],
          "lip_geom_params": [0, 0, 0]}}})",
      1);
  EXPECT_FALSE(one.corner_recovery);  // absent
  EXPECT_EQ(one.xcoord, std::vector<float>{-1.0f});
  EXPECT_EQ(one.ycoord, std::vector<float>{-1.0f});
}

TEST(UnifiedPiParse, Refusals) {
  // Wraps a pi body in its two enclosing objects; the three closing braces end pi, unified and the
  // root.
  auto pi = [](const std::string& body) { return R"({"unified": {"pi": {)" + body + "}}}"; };
  // A complete and valid pi body. Cases that append a corner_recovery member to it can fail for
  // that member alone.
  const std::string base = R"("mode": "prop", "prop_gate_scale": 1, "lip_idx": [6, 12],
                              "lip_geom_params": [0.05, 0.08, 0.015])";
  struct Case {
    const char* what;
    std::string manifest;
    int canvas;
    std::string text;
  };
  // Many bodies stop right after the member under test, which also fixes the order of the checks.
  // The 'ellipse' body has no prop_gate_scale or lip_idx, yet the mode is what gets refused, so
  // the mode must be judged before the later keys are looked up. A reordered parser would report
  // another text.
  const std::vector<Case> cases = {
      {"no unified block", R"({"tessera": {}})", 256,
       "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and "
       "cannot state the pi geometry it was baked with; refusing to guess one"},
      {"not JSON", "{\"unified\": ", 256, "teeth: JSON truncated"},
      {"no pi", R"({"unified": {}})", 256, "teeth: member JSON lacks key 'pi'"},
      {"no mode", pi(R"("lip_idx": [6])"), 256, "teeth: member JSON lacks key 'mode'"},
      {"mode not a string", pi(R"("mode": 3)"), 256, "teeth-pi: unified.pi.mode is not a string"},
      {"another mode", pi(R"("mode": "ellipse")"), 256,
       "teeth-pi: unified.pi.mode 'ellipse' is a compose-mask geometry this port cannot name — "
       "fail loud, never adapt (the stamped-geometry rule)"},
      {"unknown corner recovery", pi(base + R"(, "corner_recovery": "full")"), 256,
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot "
       "name must never be guessed"},
      {"corner recovery a number", pi(base + R"(, "corner_recovery": 1)"), 256,
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot "
       "name must never be guessed"},
      {"no gate scale", pi(R"("mode": "prop", "lip_idx": [6])"), 256,
       "teeth: member JSON lacks key 'prop_gate_scale'"},
      {"no lip_idx", pi(R"("mode": "prop", "prop_gate_scale": 1)"), 256,
       "teeth: member JSON lacks key 'lip_idx'"},
      {"empty lip_idx", pi(R"("mode": "prop", "prop_gate_scale": 1, "lip_idx": [])"), 256,
       "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {"lip_idx an object", pi(R"("mode": "prop", "prop_gate_scale": 1, "lip_idx": {})"), 256,
       "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {"lip_idx beyond the frame",
       pi(R"("mode": "prop", "prop_gate_scale": 1, "lip_idx": [6, 21])"), 256,
       "teeth-pi: unified.pi.lip_idx[1]=21 is not a keypoint row (0..20)"},
      {"lip_idx negative", pi(R"("mode": "prop", "prop_gate_scale": 1, "lip_idx": [-1])"), 256,
       "teeth-pi: unified.pi.lip_idx[0]=-1 is not a keypoint row (0..20)"},
      {"no geometry", pi(R"("mode": "prop", "prop_gate_scale": 1, "lip_idx": [6])"), 256,
       "teeth: member JSON lacks key 'lip_geom_params'"},
      {"two geometry values",
       pi(R"("mode": "prop", "prop_gate_scale": 1, "lip_idx": [6], "lip_geom_params": [1, 2])"),
       256, "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]"},
      {"canvas disagrees", unifiedJson(512), 256,
       "teeth-pi: engine renders at canvas 256 but unified.crop.canvas is 512"},
      {"no positive canvas", unifiedJson(256), 0, "teeth-pi: canvas 0 is not a positive size"},
  };
  // In the last row canvas 0 also disagrees with the manifest's 256, yet the expected text is
  // about the size, so the positive-size check has to come before the comparison with
  // unified.crop.canvas.
  for (const Case& c : cases)
    EXPECT_EQ(throwText([&] { UnifiedPi::fromManifestJson(c.manifest, c.canvas); }), c.text)
        << c.what;
  // A crop block without a canvas is not checked.
  EXPECT_NO_THROW(UnifiedPi::fromManifestJson(
      R"({"unified": {"crop": {"side": 3}, "pi": {)" + base + "}}}", 256));
}

// ---- Masks -------------------------------------------------------------------------------

std::vector<uint8_t> pi8(const UnifiedPi& pi, const std::vector<float>& kp, bool boxed) {
  // The 77 fill stands for stale memory. Both mask calls must write the complete canvas, zeros
  // included, and a pixel they leave out shows up as 77 in the comparisons.
  std::vector<uint8_t> m(size_t(pi.canvas) * pi.canvas, 77);
  if (boxed)
    pi.piU8Boxed(kp.data(), m.data());
  else
    pi.piU8(kp.data(), m.data());
  return m;
}

TEST(UnifiedPiMasks, ClosedLipsCloseTheGate) {
  const UnifiedPi pi = descriptor(128);
  // Centred on 0 so that the half-height is exactly the gap (0.02 included).
  for (float halfGap : {0.0f, 0.01f, 0.02f}) {
    const std::vector<float> kp = lipsKp(0.0f, 0.0f, halfGap);
    float g = -1;
    pi.gateParams(kp.data(), &g);
    // The upper end of the closed range belongs to it: a half-height of exactly 0.02 must still
    // give 0, not a tiny positive gate.
    EXPECT_EQ(g, 0.0f) << halfGap;
    // Starting from -1 makes a pixel that propTeethGate doesn't write fail the check for 0.
    std::vector<float> gate(128 * 128, -1.0f), lip(128 * 128);
    pi.propTeethGate(kp.data(), gate.data());
    for (float v : gate) ASSERT_EQ(v, 0.0f);
    pi.lipMask(kp.data(), lip.data());
    const std::vector<uint8_t> m = pi8(pi, kp, false);
    // With the gate at 0 on the whole canvas, pi has to reduce to the quantised lip mask, byte for
    // byte. The gate may neither add to the mask nor take from it when the mouth is closed.
    for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(m[i], le::tessera::quantizeU8(lip[i])) << i;
  }
  // Open lips: the gate opens fully from a half-height of 0.03.
  float g = 0;
  pi.gateParams(lipsKp(0.0f, 0.0f, 0.03f).data(), &g);
  EXPECT_FLOAT_EQ(g, 1.0f);
  // 0.025 lies between the closed end at 0.02 and the open end at 0.03, so the gate must be
  // strictly between 0 and 1 there. A hard step at either end would fail.
  pi.gateParams(lipsKp(0.0f, 0.0f, 0.025f).data(), &g);
  EXPECT_GT(g, 0.0f);
  EXPECT_LT(g, 1.0f);
}

TEST(UnifiedPiMasks, CornerRecoverySpellingsAgree) {
  // Lip points at the corners of their box and no padding: the plain ellipse leaves the corners
  // outside, the recovered one grows to take them in.
  const std::string geom = "[0.0, 0.0, 0.0]";
  // The boolean true and the string "lip_landmark_half" have to select the same recovery, so their
  // masks are compared byte for byte. The third descriptor is the control with recovery off.
  const UnifiedPi a = descriptor(96, "true", geom),
                  b = descriptor(96, "\"lip_landmark_half\"", geom),
                  off = descriptor(96, "false", geom);
  std::vector<float> kp = lipsKp(0.0f, 0.0f, 0.2f, 0.2f);
  // The four loops put rows 17, 19, 14 and 20 on the corners (-0.2, -0.2), (0.2, -0.2), (-0.2,
  // 0.2) and (0.2, 0.2). Keypoints are stored three floats to a row, with x at 3r and y at 3r + 1.
  for (int r : {17, 14}) kp[3 * r] = -0.2f;
  for (int r : {19, 20}) kp[3 * r] = 0.2f;
  for (int r : {17, 19}) kp[3 * r + 1] = -0.2f;
  for (int r : {14, 20}) kp[3 * r + 1] = 0.2f;
  EXPECT_EQ(pi8(a, kp, false), pi8(b, kp, false));
  EXPECT_NE(pi8(a, kp, false), pi8(off, kp, false));
  const UnifiedPi::EllParams grown = a.lipParams(kp.data()), plain = off.lipParams(kp.data());
  // An ellipse whose half-axes equal those of the box has the value 1 + 1 = 2 at a corner, so
  // reaching the corner takes a growth of sqrt(2), about 1.414. The bound 1.4 sits just below
  // that.
  EXPECT_GT(grown.ax, plain.ax * 1.4f);
  // Both axes grow by the same factor, so recovery enlarges the ellipse but keeps its proportions.
  EXPECT_FLOAT_EQ(grown.ax / plain.ax, grown.ay / plain.ay);
  // The recovered mask covers every lip point.
  const std::vector<uint8_t> m = pi8(a, kp, false);
  for (int r : kLipIdx) {
    // Maps a coordinate in -1..1 to the nearest of the 96 pixels, where -1 is pixel 0 and 1 is
    // pixel 95. For example -0.2 gives 0.8 * 95 / 2 = 38 and 0.2 gives 57.
    const int x = static_cast<int>(std::lround((kp[3 * r] + 1) * 95 / 2));
    const int y = static_cast<int>(std::lround((kp[3 * r + 1] + 1) * 95 / 2));
    EXPECT_GT(m[y * 96 + x], 0) << r;
  }
}

TEST(UnifiedPiMasks, BoxedEqualsFullAndIsZeroOutside) {
  // Canvas 255 has a pixel exactly at coordinate 0 while the even sizes have none, so rounding of
  // the box edges is tried on both kinds. The keypoints include a barely open mouth and one at
  // (0.9, 0.95), close enough to the corner for its mask to meet the canvas edge.
  for (int n : {64, 255, 256}) {
    for (const std::string& cr : {std::string("true"), std::string("false")}) {
      const UnifiedPi pi = descriptor(n, cr, "[0.05, 0.08, 0.015]", "1.3");
      for (const std::vector<float>& kp :
           {lipsKp(0.0f, 0.42f, 0.05f), lipsKp(-0.3f, 0.1f, 0.01f), lipsKp(0.9f, 0.95f, 0.08f),
            lipsKp(0.2f, -0.5f, 0.035f, 0.25f)}) {
        const std::vector<uint8_t> full = pi8(pi, kp, false), boxed = pi8(pi, kp, true);
        const Box b = pi.supportBox(kp.data());
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            // The box is half-open: x1 and y1 are the first column and row outside it.
            const bool inside = x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1;
            ASSERT_EQ(boxed[y * n + x], inside ? full[y * n + x] : 0) << n << " " << x << "," << y;
            if (!inside) {
              // This is what makes the boxed path a pure shortcut: supportBox has to contain each
              // nonzero pixel of the full mask. A box one pixel too tight would cut off the soft
              // edge, and comparing just the inside would miss it.
              ASSERT_EQ(full[y * n + x], 0) << n << " " << x << "," << y;
            }
          }
      }
    }
  }
}

TEST(UnifiedPiMasks, ShrunkByCutsTheMask) {
  const int n = 128;
  const UnifiedPi pi = descriptor(n);
  const std::vector<float> kp = lipsKp(0.0f, 0.3f, 0.05f);
  const std::vector<uint8_t> full = pi8(pi, kp, false);
  std::vector<float> ones(n * n, 1.0f), half(n * n, 0.5f), zero(n * n, 0.0f);
  std::vector<uint8_t> out(n * n);
  // The box reaches 5 pixels past each side of the canvas. piU8ShrunkBy has to clamp it, otherwise
  // it would read and write outside the buffers.
  const Box all{-5, -5, n + 5, n + 5};
  pi.piU8ShrunkBy(kp.data(), ones.data(), all, out.data());
  EXPECT_EQ(out, full);
  pi.piU8ShrunkBy(kp.data(), half.data(), all, out.data());
  // The map caps the mask, it doesn't multiply it. A map value of 0.5 becomes byte 128, so a mask
  // byte of 255 drops to 128 while one of 100 stays 100; a product would turn the 100 into 50.
  for (int i = 0; i < n * n; ++i) ASSERT_EQ(out[i], std::min<int>(full[i], 128)) << i;
  pi.piU8ShrunkBy(kp.data(), zero.data(), all, out.data());
  for (uint8_t v : out) ASSERT_EQ(v, 0);
  // Only the given box is written.
  const Box left{0, 0, n / 2, n};
  // This call depends on the previous one having left out at zero. The zeros expected in the right
  // half are those old values, so a write beyond the box would show as a nonzero byte.
  pi.piU8ShrunkBy(kp.data(), ones.data(), left, out.data());
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) ASSERT_EQ(out[y * n + x], x < n / 2 ? full[y * n + x] : 0);
}

TEST(UnifiedPiMasks, CoordinateTablesAndEllipseMaskArguments) {
  const UnifiedPi pi = descriptor(5, "false");
  EXPECT_EQ(pi.xcoord, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}));
  // ellMask's padding, minimum and scale arguments as the lip mask uses them.
  const UnifiedPi big = descriptor(64, "false");
  const std::vector<float> kp = lipsKp(0.1f, 0.2f, 0.04f);
  std::vector<float> a(64 * 64), b(64 * 64);
  big.lipMask(kp.data(), a.data());
  // Spells out the lip mask as an ellMask call: the descriptor's paddings, a minimum of 0.1 on
  // both axes, scale 1 and the downward offset. The results must agree bit for bit, and the call
  // with scale 2 below proves that the scale argument has an effect.
  big.ellMask(kp.data(), big.pad_x, big.pad_y, 0.1f, 0.1f, 1.0f, big.down, b.data());
  EXPECT_EQ(a, b);
  big.ellMask(kp.data(), big.pad_x, big.pad_y, 0.1f, 0.1f, 2.0f, big.down, b.data());
  EXPECT_NE(a, b);
}

// ---- Centroids and shift -----------------------------------------------------------------

TEST(UnifiedPiCentroid, ThresholdAndBox) {
  const UnifiedPi pi = descriptor(8, "false");
  std::vector<uint8_t> m(64, 0);
  double cx = -1, cy = -1;
  // An empty mask has no centroid: the call returns false and leaves the output alone, so cx keeps
  // its -1.
  EXPECT_FALSE(pi.piU8Centroid(m.data(), &cx, &cy));
  EXPECT_EQ(cx, -1);
  m[1 * 8 + 2] = 128;
  m[5 * 8 + 6] = 255;
  m[7 * 8 + 7] = 127;  // below the threshold
  ASSERT_TRUE(pi.piU8Centroid(m.data(), &cx, &cy));
  // The centroid is a plain mean of the pixel positions, (2 + 6) / 2 = 4 and (1 + 5) / 2 = 3.
  // Weighting by the bytes 128 and 255 would pull x to about 4.66, and counting the 127 pixel
  // would move both values.
  EXPECT_EQ(cx, 4.0);
  EXPECT_EQ(cy, 3.0);
  ASSERT_TRUE(pi.piU8Centroid(m.data(), Box{-3, -3, 4, 4}, &cx, &cy));  // clamped to the canvas
  EXPECT_EQ(cx, 2.0);
  EXPECT_EQ(cy, 1.0);
  // Clamped, this box spans columns 6..7 and rows 0..3. The bright pixel at column 6 is in row 5,
  // so nothing is found and the result is false.
  EXPECT_FALSE(pi.piU8Centroid(m.data(), Box{6, 0, 20, 4}, &cx, &cy));
}

TEST(UnifiedPiCentroid, ShiftRoundsHalvesToEven) {
  const int n = 256;
  const UnifiedPi pi = descriptor(n);
  const std::vector<float> kp = lipsKp(0.1f, 0.4f, 0.05f);
  std::vector<uint8_t> m(n * n), full = pi8(pi, kp, false);
  double cx, cy;
  ASSERT_TRUE(pi.piU8Centroid(full.data(), &cx, &cy));
  // The extra 4 covers the largest offset used below, 3.5, so that cx minus the offset also stays
  // at 128 or above.
  ASSERT_GE(cx, 128.0 + 4);  // both in [128, 256): the subtractions below are exact
  ASSERT_GE(cy, 128.0 + 4);
  struct Case {
    double offX, offY;
    int dx, dy;
  };
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and 0.5 gives 0, where rounding away
  // from zero would give 3, 4 and 1. The offsets 2.4999 and 2.5001 lie on either side of a tie and
  // must round normally, to 2 and 3.
  for (const Case& c : {Case{2.5, 3.5, 2, 4}, Case{-2.5, -3.5, -2, -4}, Case{0.5, -0.5, 0, 0},
                        Case{1.5, 2.4999, 2, 2}, Case{-1.5, 2.5001, -2, 3}}) {
    const double canon[2] = {cx - c.offX, cy - c.offY};
    // True for multiples of one half. For those the subtraction must reproduce the offset exactly,
    // since an error in the last bit would turn the tie into an ordinary rounding and the case
    // would prove nothing.
    if (c.offX == std::round(2 * c.offX) / 2) {
      ASSERT_EQ(cx - canon[0], c.offX);
    }
    if (c.offY == std::round(2 * c.offY) / 2) {
      ASSERT_EQ(cy - canon[1], c.offY);
    }
    int dy = 99, dx = 99;
    // The orders differ: canon is (x, y), but the outputs are dy first and then dx. The cases use
    // unequal shifts such as (2, 4) so that a swap is noticed.
    ASSERT_TRUE(pi.piU8AndShift(kp.data(), canon, m.data(), &dy, &dx));
    EXPECT_EQ(dx, c.dx) << c.offX;
    EXPECT_EQ(dy, c.dy) << c.offY;
    EXPECT_EQ(m, full);
  }
  // No pixel at 128 or above: false, dy and dx untouched.
  const std::vector<float> away = lipsKp(5.0f, 5.0f, 0.05f);
  // Two different start values, so that the checks below would also notice the outputs being
  // exchanged.
  int dy = 99, dx = 98;
  const double canon[2] = {0, 0};
  EXPECT_FALSE(pi.piU8AndShift(away.data(), canon, m.data(), &dy, &dx));
  EXPECT_EQ(dy, 99);
  EXPECT_EQ(dx, 98);
  EXPECT_EQ(le::tessera::roundHalfEven(-0.5), 0);
  // Converting a double outside the range of int, or a NaN, is undefined behaviour in C++.
  // roundHalfEven therefore has to saturate large values and map NaN to 0 before it converts.
  EXPECT_EQ(le::tessera::roundHalfEven(1e300), INT32_MAX);
  EXPECT_EQ(le::tessera::roundHalfEven(std::nan("")), 0);
}

TEST(UnifiedPiCentroid, QuantisationRoundsHalvesToEven) {
  // Input outside 0..1 is clamped before scaling, and NaN has to be caught separately because it
  // compares false with both bounds.
  EXPECT_EQ(le::tessera::quantizeU8(-0.1f), 0);
  EXPECT_EQ(le::tessera::quantizeU8(std::nanf("")), 0);
  EXPECT_EQ(le::tessera::quantizeU8(2.0f), 255);
  EXPECT_EQ(le::tessera::quantizeU8(0.5f), 128);  // 127.5 -> 128
  EXPECT_EQ(le::tessera::quantizeU8(1.0f / 255.f), 1);
}

TEST(UnifiedPiCentroid, CanonicalCentroid) {
  const UnifiedPi pi = descriptor(128);
  std::vector<float> frames;
  // Builds one flat array of frames, 63 floats each (21 keypoint rows of 3). This is the layout
  // that canonicalCentroid walks through, and the reason frames.data() + 63 is the second frame
  // below.
  for (float x : {-0.1f, 0.1f}) {
    const std::vector<float> kp = lipsKp(x, 0.2f, 0.05f);
    frames.insert(frames.end(), kp.begin(), kp.end());
  }
  const std::vector<float> away = lipsKp(9.0f, 9.0f, 0.05f);
  frames.insert(frames.end(), away.begin(), away.end());  // no centroid: not averaged in
  double cx = 0, cy = 0, ax, ay, bx, by;
  pi.canonicalCentroid(frames.data(), 3, &cx, &cy);
  std::vector<uint8_t> m(128 * 128);
  pi.piU8(frames.data(), m.data());
  pi.piU8Centroid(m.data(), &ax, &ay);
  pi.piU8(frames.data() + 63, m.data());
  pi.piU8Centroid(m.data(), &bx, &by);
  // The sum is divided by the 2 frames that have a centroid, not by the 3 passed in; dividing by 3
  // would pull the result towards the origin.
  EXPECT_DOUBLE_EQ(cx, (ax + bx) / 2);
  EXPECT_DOUBLE_EQ(cy, (ay + by) / 2);
  const std::string empty =
      "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this "
      "bundle's frame is identified by";
  EXPECT_EQ(throwText([&] { pi.canonicalCentroid(away.data(), 1, &cx, &cy); }), empty);
  // Zero frames end in the same refusal as frames that are all empty, since neither leaves
  // anything to divide the sum by.
  EXPECT_EQ(throwText([&] { pi.canonicalCentroid(frames.data(), 0, &cx, &cy); }), empty);
}

// ---- Corpus identification ---------------------------------------------------------------

TEST(Corpus, LimitAndMargin) {
  const double canon[2] = {100.0, 150.0};
  struct Case {
    double d[3];
    int want;  // row, or -1 no match, -2 ambiguous
  };
  // The best distance may be at most 8 px, the limit included, and must lead the second best by at
  // least 3 px. So {1, 4, 9} passes with a lead of exactly 3, {1, 3.9, 9} is ambiguous at 2.9, 8.0
  // is accepted and 8.01 is not. The winner can be in any column, so the result must be the table
  // row and not the rank after sorting.
  const std::vector<Case> cases = {
      {{1.0, 4.0, 9.0}, 0},   {{1.0, 3.9, 9.0}, -2},    {{9.0, 5.0, 2.0}, 2},
      {{8.0, 11.0, 12.0}, 0}, {{8.01, 12.0, 13.0}, -1}, {{7.0, 7.0, 20.0}, -2},
      {{3.25, 0.25, 3.5}, 1}, {{5.0, 2.1, 5.0}, -2},
  };
  for (const Case& c : cases) {
    const std::string text = throwText([&] { le::tessera::identifyCorpusRow(c.d, canon); });
    if (c.want >= 0) {
      EXPECT_EQ(le::tessera::identifyCorpusRow(c.d, canon), c.want);
    } else if (c.want == -1) {
      // rfind with position 0 can match at the start of the text alone, which makes this a prefix
      // test; the distances that follow differ from case to case.
      EXPECT_EQ(text.rfind("teeth-pi: no corpus pi geometry matches", 0), 0u) << text;
    } else {
      EXPECT_EQ(text.rfind("teeth-pi: corpus pi geometry is AMBIGUOUS", 0), 0u) << text;
    }
  }
  // The message lists the rows from nearest to farthest, so v2 at 8.25 comes before v1 at 9.50
  // although it is second in the table.
  const double noMatch[3] = {9.5, 8.25, 20.0};
  EXPECT_EQ(throwText([&] { le::tessera::identifyCorpusRow(noMatch, canon); }),
            "teeth-pi: no corpus pi geometry matches this bank's c_canon (100.00,150.00) within "
            "8.00px — v2=8.25px v1=9.50px v3=20.00px — the bank's pi frame is unknown and donors "
            "will NOT be placed against a frame nobody can name");
  const double tie[3] = {4.0, 4.0, 4.0};  // equal distances keep table order
  EXPECT_EQ(throwText([&] { le::tessera::identifyCorpusRow(tie, canon); }),
            "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) — v1=4.00px "
            "v2=4.00px v3=4.00px — refusing to guess the bank frame");
  // A plain less-than on NaN breaks the strict weak ordering that std::sort requires, so the
  // comparison has to treat NaN explicitly. Here row 1 leads the next finite distance by 5 - 1 = 4
  // px and wins.
  const double nan[3] = {std::nan(""), 1.0, 5.0};  // a NaN never wins, and sorts last
  EXPECT_EQ(le::tessera::identifyCorpusRow(nan, canon), 1);
}

TEST(Corpus, KitFramesIdentifyTheirGeometry) {
  const std::vector<float> xs = kitFrames();
  const int nt = static_cast<int>(xs.size() / 63);
  ASSERT_GT(nt, 0);
  const le::TesseraAttachInputs in = le::loadTesseraMembers(kitBundle());
  const int n = in.stamp[0];
  std::string name = "?";
  const UnifiedPi got = UnifiedPi::corpusFromManifestJson(in.manifest_json, n, xs.data(), nt,
                                                          in.c_canon.data(), &name);
  EXPECT_EQ(name, "v1");
  EXPECT_FLOAT_EQ(got.down, 0.015f);
  // The name output is optional, and a null pointer must be accepted.
  EXPECT_NO_THROW(UnifiedPi::corpusFromManifestJson(in.manifest_json, n, xs.data(), nt,
                                                    in.c_canon.data(), nullptr));

  // The rows' own centroids; moving c_canon exactly 8 px from v1's (away from v2 and v3)
  // is accepted, 8.01 px is not.
  UnifiedPi v1 = got;
  double cx, cy;
  v1.canonicalCentroid(xs.data(), nt, &cx, &cy);
  // Ties the bundle together: the centroid recomputed from its frames under the identified
  // geometry has to reproduce the stored c_canon.
  EXPECT_NEAR(cx, in.c_canon[0], 1e-5);
  EXPECT_NEAR(cy, in.c_canon[1], 1e-5);
  ASSERT_GE(cy - 8.01, 128.0);  // same binade: cy - d is exact
  const double at8[2] = {cx, cy - 8.0};
  ASSERT_EQ(cy - at8[1], 8.0);
  EXPECT_NO_THROW(
      UnifiedPi::corpusFromManifestJson(in.manifest_json, n, xs.data(), nt, at8, &name));
  EXPECT_EQ(name, "v1");
  const double past[2] = {cx, cy - 8.01};
  EXPECT_EQ(throwText([&] {
              UnifiedPi::corpusFromManifestJson(in.manifest_json, n, xs.data(), nt, past, &name);
            }).rfind("teeth-pi: no corpus pi geometry matches this bank's c_canon", 0),
            0u);
  // Midway between v2 and v3, which share their downward offset: ambiguous.
  UnifiedPi v2 = got, v3 = got;
  // Both start as copies of the identified geometry and change pad_x and down alone, so their
  // centroids can be computed here with the same canonicalCentroid call that v1 used.
  v2.pad_x = 0.10f, v2.down = 0.074f;
  v3.pad_x = 0.14f, v3.down = 0.074f;
  double x2, y2, x3, y3;
  v2.canonicalCentroid(xs.data(), nt, &x2, &y2);
  v3.canonicalCentroid(xs.data(), nt, &x3, &y3);
  // The midpoint is equally far from both centroids, so the lead of the best row is about 0, well
  // below the required 3 px.
  const double mid[2] = {(x2 + x3) / 2, (y2 + y3) / 2};
  EXPECT_EQ(throwText([&] {
              UnifiedPi::corpusFromManifestJson(in.manifest_json, n, xs.data(), nt, mid, &name);
            }).rfind("teeth-pi: corpus pi geometry is AMBIGUOUS", 0),
            0u);

  const std::string none =
      "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was "
      "supplied — refusing to fall back to the stamped geometry, which is the GRAPH's compose "
      "field";
  EXPECT_EQ(throwText([&] {
              UnifiedPi::corpusFromManifestJson(in.manifest_json, n, nullptr, nt, in.c_canon.data(),
                                                &name);
            }),
            none);
  // A valid pointer with a count of 0 must give the same refusal as a null pointer, before any
  // centroid is attempted.
  EXPECT_EQ(throwText([&] {
              UnifiedPi::corpusFromManifestJson(in.manifest_json, n, xs.data(), 0,
                                                in.c_canon.data(), &name);
            }),
            none);
}

}  // namespace
