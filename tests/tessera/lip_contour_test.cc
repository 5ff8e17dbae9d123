// The lip contour: polygon and box, the scanline fill, the chamfer feather, the delivered mask;
// then the pi and delivered masks against an independent NumPy rendering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pi_fixtures.h"
#include "tests/tessera/lip_contour.h"

namespace {

using le::tessera::Box;
using le::tessera::LipContour;
using le::tessera::UnifiedPi;
using le_test::throwText;
using namespace pi_test;

// A lip-shaped lens of 16 vertices, in units of the lip half-extents.
std::vector<double> lensTemplate() {
  // The 16 vertices step by 22.5 degrees: k = 0 is (1.9, 0), k = 4 is (0, 1.2) and k = 12 is (0,
  // -1.35). Canvas y grows downwards, so the taller negative half is the upper one.
  std::vector<double> t;
  for (int k = 0; k < 16; ++k) {
    const double a = 2 * M_PI * k / 16;
    t.push_back(1.9 * std::cos(a));
    t.push_back((std::sin(a) < 0 ? 1.35 : 1.2) * std::sin(a));
  }
  return t;
}

// The expected feather curve, written apart from the class. The clamp makes a distance beyond the
// feather exactly 0, and an inside pixel exactly 1. For 0.955 px with a feather of 3, t is about
// 0.682 and the result about 0.761.
float smooth(float t) {
  t = std::min(std::max(t, 0.0f), 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

TEST(LipContour, ConstructorRefusals) {
  const std::vector<double> t = lensTemplate();
  // A frame has 21 keypoint rows, so 21 is the first index past the end; 6 ahead of it is valid,
  // so the refusal has to name the second entry.
  const int idx[2] = {6, 12}, bad[2] = {6, 21};
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"canvas 0", [&] { LipContour(0, 4, t.data(), 16, idx, 2); },
       "teeth: lip contour canvas 0 is not a positive size"},
      {"feather 0", [&] { LipContour(64, 0, t.data(), 16, idx, 2); },
       "teeth: lip contour feather must be a positive number of pixels"},
      {"feather NaN", [&] { LipContour(64, std::nanf(""), t.data(), 16, idx, 2); },
       "teeth: lip contour feather must be a positive number of pixels"},
      {"no vertex", [&] { LipContour(64, 4, t.data(), 0, idx, 2); },
       "teeth: lip contour template has no vertex"},
      {"no lip index", [&] { LipContour(64, 4, t.data(), 16, idx, 0); },
       "teeth: lip contour has no lip index"},
      {"index beyond the frame", [&] { LipContour(64, 4, t.data(), 16, bad, 2); },
       "teeth: lip contour lip index 21 is not a keypoint row (0..20)"},
  };
  // throwText gives a fixed "(no exception)" text when nothing is thrown, so a constructor that
  // accepts a bad argument fails here as a text mismatch.
  for (const Case& c : cases) EXPECT_EQ(throwText(c.make), c.text) << c.what;
}

TEST(LipContour, PolygonAndBox) {
  const double square[8] = {-1, -1, 1, -1, 1, 1, -1, 1};
  // With corners at plus and minus one half-extent, the polygon is just the bounding rectangle of
  // the lip points, which makes the vertices easy to work out by hand.
  LipContour lc(64, 3.0f, square, 4, kLipIdx, 6);
  // Upper lip points at y = 0.125, lower at 0.375, across -0.25 .. 0.25.
  std::vector<float> kp = lipsKp(0.0f, 0.25f, 0.125f, 0.25f);
  // Each keypoint row is three floats with y second, hence 3 * r + 1. Rows 17 and 19 set the top
  // of the lip extent, 14 and 20 the bottom.
  for (int r : {17, 19}) kp[3 * r + 1] = 0.125f;
  for (int r : {14, 20}) kp[3 * r + 1] = 0.375f;
  double v[8];
  lc.polygon(kp.data(), v);
  // Lip points in pixels: x = (x + 1) * 32, y = (y + 1) * 32; centre (32, 40), half-extents
  // (8, 4).
  EXPECT_DOUBLE_EQ(v[0], 24.0);
  EXPECT_DOUBLE_EQ(v[1], 36.0);
  EXPECT_DOUBLE_EQ(v[4], 40.0);
  EXPECT_DOUBLE_EQ(v[5], 44.0);
  // The margin is 3 + 2 = 5 px. x1 and y1 are exclusive, hence the extra 1: y runs from floor(36 -
  // 5) = 31 to ceil(44 + 5) + 1 = 50.
  const Box b = lc.box(v);
  EXPECT_EQ(b.x0, 19);  // floor(24 - 5)
  EXPECT_EQ(b.y0, 31);
  EXPECT_EQ(b.x1, 46);  // ceil(40 + 5) + 1
  EXPECT_EQ(b.y1, 50);
  const double edge[8] = {-5, -5, 62, -5, 62, 70, -5, 70};
  const Box c = lc.box(edge);  // clamped to the canvas
  EXPECT_EQ(c.x0, 0);
  EXPECT_EQ(c.y0, 0);
  EXPECT_EQ(c.x1, 64);
  EXPECT_EQ(c.y1, 64);
  // Even after the 5 px margin the polygon starts at 95, past the 64 px canvas, so clamping leaves
  // no area and the box must report itself empty.
  const double away[8] = {100, 100, 120, 100, 120, 120, 100, 120};
  EXPECT_TRUE(lc.box(away).empty());
}

TEST(LipContour, ScanlineFillOfASquareAndATriangle) {
  const double square[8] = {-1, -1, 1, -1, 1, 1, -1, 1};
  LipContour lc(64, 2.0f, square, 4, kLipIdx, 6);
  const double v[8] = {10, 12, 17, 12, 17, 20, 10, 20};
  const Box b{5, 6, 25, 26};
  // The mask is box-sized, so its pixel (0, 0) is canvas pixel (5, 6). The fill value 7 is neither
  // 0 nor 255, so a byte that fillScanline leaves unwritten shows up.
  std::vector<uint8_t> in(20 * 20, 7);
  lc.fillScanline(v, b, in.data());
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      // Both ends count as inside because edge pixels belong to the polygon: 8 columns (10 to 17)
      // by 9 rows (12 to 20).
      const bool inside = x + 5 >= 10 && x + 5 <= 17 && y + 6 >= 12 && y + 6 <= 20;
      ASSERT_EQ(in[y * 20 + x], inside ? 255 : 0) << x << "," << y;
    }
  // A right triangle (0,0) (8,0) (0,8): row r is filled from 0 to 8 - r, the hypotenuse
  // included by its outline.
  const double tri[6] = {0, 0, 8, 0, 0, 8};
  // fillScanline takes its vertices from the caller, so the template's shape has no effect here;
  // only the vertex count of 3 matters, as it says how many pairs of tri are read.
  LipContour lt(64, 2.0f, square, 3, kLipIdx, 6);
  std::vector<uint8_t> t(12 * 12);
  lt.fillScanline(tri, Box{0, 0, 12, 12}, t.data());
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      ASSERT_EQ(t[y * 12 + x], (y <= 8 && x <= 8 - y) ? 255 : 0) << x << "," << y;
}

TEST(LipContour, ChamferFeather) {
  // A one-vertex template: the polygon is the lip centre, one inside pixel.
  const double point[2] = {0, 0};
  const int idx[1] = {6};
  LipContour lc(32, 3.0f, point, 1, idx, 1);
  std::vector<float> kp(63, 0.0f);
  // The inverse of the keypoint-to-pixel mapping x = (k + 1) * 16 on a 32 px canvas: pixel 16 is
  // keypoint 0 and pixel 10 is -0.375.
  kp[3 * 6] = (2 * 16.0f) / 32 - 1;  // pixel (16, 10)
  kp[3 * 6 + 1] = (2 * 10.0f) / 32 - 1;
  // -1 is outside the contour's range, so the zero expected at (0, 0) proves that the whole-canvas
  // call clears pixels the box does not reach.
  std::vector<float> out(32 * 32, -1.0f);
  lc.contourF32Canvas(kp.data(), out.data());
  auto at = [&](int x, int y) { return out[y * 32 + x]; };
  EXPECT_EQ(at(16, 10), 1.0f);
  // The chamfer distance adds up steps of 0.955 to a side neighbour and 1.3693 to a diagonal one;
  // the value is then smooth(1 - distance / feather). Pixel (18, 11) takes one of each, 2.3243 px.
  EXPECT_FLOAT_EQ(at(17, 10), smooth(1.0f - 0.955f / 3.0f));
  EXPECT_FLOAT_EQ(at(16, 9), smooth(1.0f - 0.955f / 3.0f));
  EXPECT_FLOAT_EQ(at(17, 11), smooth(1.0f - 1.3693f / 3.0f));
  EXPECT_FLOAT_EQ(at(14, 10), smooth(1.0f - (0.955f + 0.955f) / 3.0f));
  EXPECT_FLOAT_EQ(at(18, 11), smooth(1.0f - (0.955f + 1.3693f) / 3.0f));
  EXPECT_EQ(at(20, 10), 0.0f);  // 3.82 px: beyond the feather
  EXPECT_EQ(at(0, 0), 0.0f);    // outside the box: cleared
}

TEST(LipContour, DeliveredIsThePiCutToTheContour) {
  const int n = 128;
  const std::vector<double> t = lensTemplate();
  LipContour lc(n, 4.0f, t.data(), 16, kLipIdx, 6);
  const UnifiedPi pi = descriptor(n);
  const std::vector<float> kp = lipsKp(0.0f, 0.3f, 0.05f);
  std::vector<uint8_t> got(n * n), want(n * n), full(n * n);
  lc.deliveredU8(kp.data(), pi, got.data());
  std::vector<float> contour(n * n);
  lc.contourF32Canvas(kp.data(), contour.data());
  std::vector<double> v(32);
  lc.polygon(kp.data(), v.data());
  // Rebuilds the delivered mask from the public steps: contour, polygon, box, then the shrunken
  // pi. deliveredU8 must match this byte for byte, so a change to either path has to keep the
  // other in step.
  pi.piU8ShrunkBy(kp.data(), contour.data(), lc.box(v.data()), want.data());
  EXPECT_EQ(got, want);
  pi.piU8(kp.data(), full.data());
  int kept = 0;
  for (int i = 0; i < n * n; ++i) {
    ASSERT_LE(got[i], full[i]);
    kept += got[i] > 0;
  }
  // Two all-zero masks would also be equal and within bounds, so this makes sure that the
  // comparison covered a real mask.
  EXPECT_GT(kept, 100);
  // Lips off the canvas: an empty box, an all-zero mask.
  const std::vector<float> away = lipsKp(4.0f, 4.0f, 0.05f);
  // got still holds the previous frame's mask, so this also checks that deliveredU8 clears the
  // whole canvas when the box is empty.
  lc.deliveredU8(away.data(), pi, got.data());
  for (uint8_t b : got) ASSERT_EQ(b, 0);
  EXPECT_EQ(throwText([&] { lc.deliveredU8(kp.data(), descriptor(64), got.data()); }),
            "teeth: lip contour canvas 128 != pi canvas 64");
}

// ---- Against the NumPy reference ------------------------------------------------------

std::vector<uint8_t> readBytes(const std::string& path) {
  const std::string s = le_test::readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(MasksAgainstNumPy, PiAndDelivered) {
  struct Setup {
    int n;
    bool corner;
    float feather;
  };
  // The two setups differ in canvas size, corner recovery and feather, so both corner modes are
  // compared with the reference.
  for (const Setup& s : {Setup{256, true, 4.0f}, Setup{192, false, 2.5f}}) {
    le_test::TempDir dir;
    const std::vector<double> t = lensTemplate();
    // Closed, half open, wide open, off centre, and the kit's own first frame.
    std::vector<std::vector<float>> frames = {
        lipsKp(0.0f, 0.42f, 0.015f), lipsKp(0.02f, 0.4f, 0.025f),
        lipsKp(-0.05f, 0.45f, 0.07f, 0.12f), lipsKp(0.6f, -0.7f, 0.04f)};
    const std::vector<float> kit = kitFrames();
    frames.emplace_back(kit.begin(), kit.begin() + 63);
    std::string kp;
    // The floats go out as raw bytes, 252 per frame, so the reference works on exactly the same
    // bits with no rounding through text.
    for (const auto& f : frames) kp.append(reinterpret_cast<const char*>(f.data()), 63 * 4);
    le_test::writeFile(dir / "kp.f32", kp);
    // std::to_string keeps six decimals, so the text holds slightly different values from t. That
    // is why the numbers are read back below rather than passing t to LipContour.
    std::string tmpl = "[";
    for (int k = 0; k < 16; ++k)
      tmpl +=
          (k ? ", [" : "[") + std::to_string(t[2 * k]) + ", " + std::to_string(t[2 * k + 1]) + "]";
    tmpl += "]";
    // The template as the reference reads it, so both sides use the same doubles.
    std::vector<double> t6;
    {
      char* end = nullptr;
      const char* p = tmpl.c_str();
      while (*p) {
        // A number starts at a digit or a minus sign; strtod reads it whole and p jumps to its
        // end. Brackets, commas and spaces are stepped over one at a time.
        if ((*p >= '0' && *p <= '9') || *p == '-') {
          t6.push_back(std::strtod(p, &end));
          p = end;
        } else {
          ++p;
        }
      }
    }
    ASSERT_EQ(t6.size(), 32u);
    const std::string params = "{\"canvas\": " + std::to_string(s.n) +
                               ", \"pad_x\": 0.05, \"pad_y\": 0.08, \"down\": 0.015, "
                               "\"corner_recovery\": " +
                               (s.corner ? "true" : "false") +
                               ", \"gate_scale\": 1.0, "
                               "\"lip_idx\": [6, 12, 14, 17, 19, 20], \"feather\": " +
                               std::to_string(s.feather) + ", \"template\": " + tmpl + "}";
    le_test::writeFile(dir / "params.json", params);
    const std::string cmd = std::string(LE_PYTHON3) + " " + LE_TEST_SOURCE_DIR +
                            "/tests/tessera/pi_reference.py " + dir.path();
    // A failed script stops the test here. Each setup has its own scratch directory, so results of
    // the earlier setup cannot be read in place of missing ones.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<uint8_t> refPi = readBytes(dir / "pi.u8"),
                               refDel = readBytes(dir / "delivered.u8");
    const size_t plane = size_t(s.n) * s.n;
    // The planes lie one after another, frame f starting at f * plane, so the sizes must be right
    // before the loops index into them.
    ASSERT_EQ(refPi.size(), frames.size() * plane);
    ASSERT_EQ(refDel.size(), frames.size() * plane);

    const UnifiedPi pi = descriptor(s.n, s.corner ? "true" : "false");
    LipContour lc(s.n, s.feather, t6.data(), 16, kLipIdx, 6);
    std::vector<uint8_t> full(plane), boxed(plane), del(plane);
    for (size_t f = 0; f < frames.size(); ++f) {
      pi.piU8(frames[f].data(), full.data());
      pi.piU8Boxed(frames[f].data(), boxed.data());
      lc.deliveredU8(frames[f].data(), pi, del.data());
      const Box b = pi.supportBox(frames[f].data());
      int nonzero = 0, feathered = 0;
      for (int y = 0; y < s.n; ++y)
        for (int x = 0; x < s.n; ++x) {
          const size_t i = size_t(y) * s.n + x;
          // The pi must match exactly, while the delivered mask below may differ by one grey
          // level, which leaves room for rounding in the feather arithmetic.
          ASSERT_EQ(full[i], refPi[f * plane + i]) << "pi frame " << f << " at " << x << "," << y;
          // The boxed variant is held to the full mask only inside the support box; nothing is
          // asserted about what it leaves elsewhere.
          if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) {
            ASSERT_EQ(boxed[i], full[i]);
          }
          ASSERT_LE(std::abs(int(del[i]) - int(refDel[f * plane + i])), 1)
              << "delivered frame " << f << " at " << x << "," << y;
          nonzero += full[i] > 0;
          // Counts pixels that the contour lowered without removing, which are the ones that show
          // the feather at work.
          feathered += del[i] > 0 && del[i] < full[i];
        }
      // Frame 3 is the off-centre one and is exempt from the minimum size; the other frames must
      // give a mask of real size, or the equality would prove little.
      if (f != 3) {
        EXPECT_GT(nonzero, 200) << f;
      }
      if (f == 2) {
        EXPECT_GT(feathered, 20) << "the feather cuts into the wide-open pi";
      }
    }
  }
}

}  // namespace
