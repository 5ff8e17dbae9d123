// The teeth pass on a small synthetic bank against references written here from the rules:
// construction refusals, the pooled index and pooled scores (bit for bit, with the half
// rounding points), the teeth weights and their pi fallback, exact scores, the selection walk,
// the BlendHead(16) forward pass against a double-precision reference, the candidate pool with
// hysteresis and lookahead, the blend mask and the write-out bytes, and the edge cases of the
// one-frame delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pass_fixtures.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"

namespace {

using le::tessera::BankData;
using le::tessera::FrameResult;
using le::tessera::GeometryStamp;
using le::tessera::TeethPass;
using pass_test::refHalf;

// Equality on bits is stricter than == on floats: 0.0f and -0.0f differ here, and a NaN equals
// itself when its bits match. memcpy reads the representation without breaking the aliasing rules.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Decodes a 16-bit half by its fields: exponent 0 is subnormal, m * 2^-24, otherwise (1024 + m) *
// 2^(e - 25). For 0x3C00, e = 15 and m = 0, so 1024 * 2^-10 = 1. Exponent 31 gets no special case,
// so 0x7C00 reads as 65536 rather than infinity; pooled colours stay far below that.
float halfValue(uint16_t h) {
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return static_cast<float>((h & 0x8000) ? -v : v);
}

// Runs only the constructor and turns its refusal into text. A bank that is accepted gives an
// empty string; an exception that isn't a runtime_error passes through and fails the calling test.
std::string failureOf(const BankData& b) {
  try {
    TeethPass p(b, pass_test::randomHead(), pass_test::smallConfig());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// ---- Construction ---------------------------------------------------------------------------

TEST(TeethPass, ConstructionRefusesABankThatDisagreesWithTheStamp) {
  // spoil is a plain function pointer, so the lambdas in the table must stay without captures.
  // text is only the start of the expected message.
  struct Case {
    const char* what;
    void (*spoil)(BankData&);
    const char* text;
  };
  // The sizes follow from 16 donors at 16 * 12 * 3 = 576 bytes each, 9216 in all. One byte short
  // gives 9215, and one donor's worth too many gives 9792.
  const Case cases[] = {
      {"one byte short", [](BankData& b) { b.bands.pop_back(); },
       "teeth: reference track is 9215 bytes, the stamp requires 9216 (n * stored_h * "
       "stored_w * 3) — a decoder that delivered a different pixel format would land here"},
      {"one band too many", [](BankData& b) { b.bands.resize(b.bands.size() + 16 * 12 * 3); },
       "teeth: reference track is 9792 bytes, the stamp requires 9216"},
      {"aperture short", [](BankData& b) { b.aperture.pop_back(); },
       "teeth: bank sidecar arrays disagree with n_donors"},
      {"cent odd", [](BankData& b) { b.cent.pop_back(); },
       "teeth: bank sidecar arrays disagree with n_donors"},
      {"stamp incoherent", [](BankData& b) { b.stamp.window_w = 0; },
       "teeth: GeometryStamp incoherent:"},
  };
  for (const Case& c : cases) {
    // Each case spoils a new bank, so only one thing is wrong at a time and the message can be
    // tied to it.
    BankData b = pass_test::smallBank(16);
    c.spoil(b);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message, such as the details after "incoherent:", is free to change.
    EXPECT_EQ(failureOf(b).rfind(c.text, 0), 0u) << c.what << ": " << failureOf(b);
  }
  // The control: the same bank left alone must construct, otherwise the refusals above could come
  // from the fixture itself.
  EXPECT_EQ(failureOf(pass_test::smallBank(16)), "");
}

TEST(TeethPass, DonorOffsetsAndBandMask) {
  const BankData b = pass_test::smallBank(16);
  TeethPass pass(b, pass_test::randomHead(), pass_test::smallConfig());
  const GeometryStamp& s = b.stamp;
  // The mask is in window coordinates, row by row, and both band ranges are half open: band_r1 and
  // band_c1 are the first row and column outside.
  for (int r = 0; r < s.window_h; ++r)
    for (int c = 0; c < s.window_w; ++c)
      EXPECT_EQ(pass.bandMask()[r * s.window_w + c],
                r >= s.band_r0 && r < s.band_r1 && c >= s.band_c0 && c < s.band_c1 ? 1 : 0);
  // Donor windows at shifts inside and beyond the padding against the reference.
  const int shifts[][2] = {{0, 0}, {3, -2}, {-4, 4}, {4, 4}, {-4, -4}};
  // Donors are gathered one at a time (a list of length 1), so a mismatch names the donor and the
  // shift that caused it.
  for (const auto& sh : shifts)
    for (int d = 0; d < b.n_donors; ++d) {
      std::vector<uint8_t> win(s.window_w * s.window_h * 3);
      pass.gatherWindowsU8(&d, 1, sh[0], sh[1], win.data());
      EXPECT_EQ(win, pass_test::refWindow(b, d, sh[0], sh[1])) << d << " " << sh[0] << sh[1];
    }
}

// ---- Retrieval stages ---------------------------------------------------------------------

// Sum of a k x k block, rows then columns, times 1/(k k), as avgPool promises.
float pooledRef(const std::vector<float>& plane, int W, int y, int x) {
  // Float addition depends on order and the callers compare bits, so the accumulator must stay a
  // float and the loops must keep this nesting. The factor 1/16 is a power of two and adds no
  // rounding of its own here.
  float s = 0.0f;
  for (int dy = 0; dy < 4; ++dy)
    for (int dx = 0; dx < 4; ++dx) s += plane[(y * 4 + dy) * W + x * 4 + dx];
  return s * (1.0f / 16.0f);
}

TEST(TeethPass, PooledIndexAndScoresMatchTheRoundingPoints) {
  const BankData b = pass_test::smallBank(24);
  TeethPass pass(b, pass_test::randomHead(), pass_test::smallConfig());
  const GeometryStamp& s = b.stamp;
  // Pooling cells are 4 x 4 pixels, so each donor has PP cells per channel.
  const int wh = s.window_h, ww = s.window_w, ph = wh / 4, pw = ww / 4, PP = ph * pw;
  // The pooled index: the canonical window's halves, pooled, rounded to half.
  std::vector<std::vector<float>> index(b.n_donors);
  for (int d = 0; d < b.n_donors; ++d) {
    const auto win = pass_test::refWindow(b, d, 0, 0);
    for (int c = 0; c < 3; ++c) {
      std::vector<float> plane(wh * ww);
      // The window is interleaved RGB bytes while pooling works on one plane per channel, hence
      // the stride of 3.
      for (int i = 0; i < wh * ww; ++i) plane[i] = pass_test::q255(win[i * 3 + c]);
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          // The only rounding to half is after the whole block has been averaged; rounding the
          // pixels first would give other bits.
          const float v = refHalf(pooledRef(plane, ww, y, x));
          index[d].push_back(v);
          // The index is laid out as donor, channel, row, column, and is stored as raw halves, so
          // each entry is widened before the comparison. Widening is exact and hides no
          // difference.
          ASSERT_EQ(bitsOf(halfValue(pass.pooledIndex()[(d * 3 + c) * PP + y * pw + x])), bitsOf(v))
              << d << " " << c << " " << y << " " << x;
        }
    }
  }
  // The live side: colours and weights pooled from floats, then rounded.
  const auto live = pass_test::liveFrame(s, 6, 1, -1, 99);
  // The shift (1, -1) moves the live window one row down and one column left. The reference below
  // reads the crop at the same offset.
  pass.retrievePrepare(live.crop.data(), live.pi.data(), 1, -1);
  const auto& w = pass.retrieveWork();
  std::vector<float> L, Wp;
  for (int c = 0; c < 3; ++c) {
    std::vector<float> plane(wh * ww);
    for (int r = 0; r < wh; ++r)
      for (int x = 0; x < ww; ++x)
        plane[r * ww + x] =
            live.crop[((s.window_y0 + 1 + r) * s.canvas_w + s.window_x0 - 1 + x) * 3 + c] / 255.0f;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) L.push_back(refHalf(pooledRef(plane, ww, y, x)));
  }
  float wsum = 0.0f;
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x) {
      // The weights come from the pass itself, so this test covers how they are pooled and
      // rounded; the rule that makes them is checked in the next test.
      Wp.push_back(refHalf(pooledRef(w.weights, ww, y, x)));
      wsum += Wp.back();
    }
  // The floor of 0.0001 keeps the division in the score defined when no cell has weight.
  EXPECT_EQ(bitsOf(w.pooledWsum), bitsOf(std::max(0.0001f, wsum)));
  std::vector<float> scores(b.n_donors);
  pass.pooledScores(scores.data());
  for (int d = 0; d < b.n_donors; ++d) {
    std::vector<float> terms(PP);
    // The rounding points per cell: each channel difference goes to half, the three are added as
    // floats, the mean goes to half, and so does its product with the weight. The striped sum is
    // rounded once more before the float division. Moving or dropping one of these changes the
    // last bits, which can change the order of close donors.
    for (int p = 0; p < PP; ++p) {
      float e = 0.0f;
      for (int c = 0; c < 3; ++c) e += std::fabs(refHalf(index[d][c * PP + p] - L[c * PP + p]));
      terms[p] = refHalf(refHalf(e / 3.0f) * Wp[p]);
    }
    EXPECT_EQ(bitsOf(scores[d]), bitsOf(refHalf(pass_test::stripedSum(terms)) / w.pooledWsum))
        << "donor " << d;
  }
}

// Teeth pixels with enough of them; the pi mask alone with fewer than 32; and the decayed
// previous map on the next frame.
TEST(TeethPass, TeethWeightsFallBackToThePiMaskAndDecay) {
  const BankData b = pass_test::smallBank(8);
  const GeometryStamp& s = b.stamp;
  const int wh = s.window_h, ww = s.window_w;
  for (int teethRows : {0, 1, 6}) {
    SCOPED_TRACE(teethRows);
    // The pass keeps the weight map from frame to frame, so each row count needs its own pass to
    // start with no decayed map.
    TeethPass pass(b, pass_test::randomHead(), pass_test::smallConfig());
    const auto live = pass_test::liveFrame(s, teethRows, 0, 0, 5);
    pass.retrievePrepare(live.crop.data(), live.pi.data(), 0, 0);
    std::vector<float> want(wh * ww);
    int teeth = 0;
    // Two sweeps are needed because the choice between teeth pixels and the plain pi mask depends
    // on the total: the first only counts, the second writes the map.
    for (int pass2 = 0; pass2 < 2; ++pass2)
      for (int r = 0; r < wh; ++r)
        for (int c = 0; c < ww; ++c) {
          const size_t at = (s.window_y0 + r) * s.canvas_w + s.window_x0 + c;
          const double R = live.crop[at * 3], G = live.crop[at * 3 + 1], B = live.crop[at * 3 + 2];
          // Above 0.5 means a byte of 128 or more: 127 / 255 is 0.498 and 128 / 255 is 0.502.
          const bool inPi = live.pi[at] / 255.0f > 0.5f;
          // A teeth pixel is inside pi, bright enough and close to neutral. For RGB (120, 110,
          // 100) the luma is 35.88 + 64.57 + 11.4 = 111.85 and green differs from red by 10, so it
          // counts; at (150, 110, 100) the difference of 40 rules it out.
          const bool isTeeth =
              inPi && 0.299 * R + 0.587 * G + 0.114 * B >= 100.0 && std::fabs(G - R) < 25.0;
          if (pass2 == 0)
            teeth += isTeeth;
          else
            want[r * ww + c] = (teeth < 32 ? inPi : isTeeth) ? 1.0f : 0.0f;
        }
    // Guards the fixture: 0 and 1 rows must land in the fallback and 6 rows must not, or one
    // branch would go untested.
    EXPECT_EQ(teeth >= 32, teethRows == 6) << teeth;
    const auto& w = pass.retrieveWork();
    EXPECT_EQ(w.weights, want);
    float sum = 0.0f;
    // r0 and r1 bound the rows that hold any weight, half open. With no weight at all both are
    // expected to be 0, an empty range, and wsum still has its floor of 1.
    int r0 = -1, r1 = 0;
    for (int r = 0; r < wh; ++r)
      for (int c = 0; c < ww; ++c)
        if (want[r * ww + c] != 0.0f) {
          sum += want[r * ww + c];
          if (r0 < 0) r0 = r;
          r1 = r + 1;
        }
    EXPECT_EQ(w.wsum, std::max(1.0f, sum));
    EXPECT_EQ(w.r0, std::max(r0, 0));
    EXPECT_EQ(w.r1, r1);

    // The next frame, with an empty pi inside the window: only the decayed map remains.
    std::vector<uint8_t> noPi(live.pi.size(), 0);
    pass.retrievePrepare(live.crop.data(), noPi.data(), 0, 0);
    // The product is taken in double and then narrowed, and the comparison is exact. As want holds
    // only 0 and 1, each weight is either 0 or the float nearest 0.6.
    for (int i = 0; i < wh * ww; ++i)
      EXPECT_EQ(pass.retrieveWork().weights[i], static_cast<float>(0.6 * want[i])) << i;
  }
}

TEST(TeethPass, ExactScoresMatchTheByteTableAndTheReference) {
  const BankData b = pass_test::smallBank(20);
  TeethPass pass(b, pass_test::randomHead(), pass_test::smallConfig());
  const GeometryStamp& s = b.stamp;
  const int ww = s.window_w;
  // Both frames go through the same pass, so the second map can include decayed weights from the
  // first. The reference reads the weights from the pass and so needs no decay of its own.
  for (int teethRows : {2, 7}) {
    const auto live = pass_test::liveFrame(s, teethRows, -2, 3, 17 + teethRows);
    pass.retrievePrepare(live.crop.data(), live.pi.data(), -2, 3);
    const auto& w = pass.retrieveWork();
    ASSERT_GT(w.r1, w.r0);
    std::vector<int32_t> donors(b.n_donors);
    // The donors are listed backwards so that list position and donor number differ; scores[k]
    // must belong to donors[k], not to donor k.
    for (int d = 0; d < b.n_donors; ++d) donors[d] = b.n_donors - 1 - d;
    std::vector<float> scores(b.n_donors);
    pass.exactScores(donors.data(), b.n_donors, scores.data());
    for (int k = 0; k < b.n_donors; ++k) {
      const int d = donors[k];
      // The donor window is taken at shift 0. The alignment comes from the live side, which is
      // read from the shifted origin w.y0, w.x0.
      const auto win = pass_test::refWindow(b, d, 0, 0);
      std::vector<float> terms;
      // Only rows r0 up to r1 enter the sum, the same range the pass is given below. The rows
      // outside have zero weight, but the terms must still start at r0 for the striped sum to
      // group them alike.
      for (int i = w.r0 * ww; i < w.r1 * ww; ++i) {
        const int r = i / ww, c = i % ww;
        const uint8_t* L = &live.crop[((w.y0 + r) * s.canvas_w + w.x0 + c) * 3];
        terms.push_back(w.weights[i] * pass_test::refExactPixel(L, &win[i * 3]));
      }
      const float term = pass_test::stripedSum(terms);
      EXPECT_EQ(bitsOf(scores[k]), bitsOf(term / w.wsum)) << "donor " << d;
      // The band variant returns the weighted sum before the division by wsum, so it is compared
      // with term and not with the score. Its stride argument is in bytes, three per crop pixel.
      EXPECT_EQ(bitsOf(pass.exactTermFromBand(d, live.crop.data(), w.y0, w.x0, s.canvas_w * 3,
                                              w.weights.data(), w.r0, w.r1)),
                bitsOf(term))
          << "donor " << d;
    }
  }
}

// The walk over the exact order: donors within the aperture tolerance of the best, at most
// `cut` deep, stopping at K, padded with the last kept donor.
TEST(TeethPass, SelectionWalkTable) {
  // aperture is indexed by donor number while exact is indexed by position in shortList; the two
  // agree only when the list happens to be 0, 1, 2 and so on.
  struct Case {
    const char* what;
    std::vector<double> aperture;  // per donor
    std::vector<int32_t> shortList;
    std::vector<float> exact;  // per short-list entry
    int K, cut;
    std::vector<int32_t> want;
  };
  // In the first case donor 2 has the lowest score, 0.1, and aperture 3.0, so the tolerance is 0.3
  // * 3.0 = 0.9. Donors 3, 4, 1 and 0 are too far away, donor 5 at 2.5 fits, and the last two
  // places repeat it. In the last case the best aperture is 0, where a purely relative tolerance
  // would be 0: 1e-7 is still accepted and 2e-6 is not.
  const Case cases[] = {
      {"within tolerance, in exact order",
       {1.0, 1.2, 3.0, 0.9, 1.1, 2.5},
       {0, 1, 2, 3, 4, 5},
       {0.5f, 0.4f, 0.1f, 0.3f, 0.35f, 0.6f},
       4,
       6,
       {2, 5, 5, 5}},
      {"only the best matches: K copies of it",
       {5.0, 1.0, 1.0, 1.0},
       {1, 2, 3, 0},
       {0.3f, 0.2f, 0.4f, 0.1f},
       5,
       4,
       {0, 0, 0, 0, 0}},
      {"stops at K",
       {1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
       {5, 4, 3, 2, 1, 0},
       {0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f},
       3,
       6,
       {0, 1, 2}},
      {"equal scores keep short-list order",
       {2.0, 2.0, 2.0, 2.0},
       {3, 1, 2, 0},
       {0.25f, 0.25f, 0.25f, 0.25f},
       4,
       4,
       {3, 1, 2, 0}},
      {"cut shorter than the short list",
       {1.0, 1.0, 1.0, 1.0, 1.0},
       {0, 1, 2, 3, 4},
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
       4,
       2,
       {0, 1, 1, 1}},
      {"tolerance scales with the best aperture (zero: 1e-6)",
       {0.0, 1e-7, 2e-6, 0.0},
       {0, 1, 2, 3},
       {0.1f, 0.2f, 0.3f, 0.4f},
       4,
       4,
       {0, 1, 3, 3}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.aperture.size());
    // The bank is built with as many donors as the case has apertures, since the constructor
    // refuses a sidecar array of another length.
    BankData b = pass_test::smallBank(n);
    b.aperture = c.aperture;
    auto cfg = pass_test::smallConfig();
    cfg.K = c.K;
    cfg.cut = c.cut;
    cfg.kshort = n;
    cfg.aperture_tol = 0.3;
    TeethPass pass(b, pass_test::randomHead(), cfg);
    std::vector<int32_t> list;
    // Selection is called on its own with given scores, so no frame has to be prepared first.
    pass.retrieveSelect(c.shortList.data(), c.exact.data(), static_cast<int>(c.shortList.size()),
                        &list);
    EXPECT_EQ(list, c.want) << c.what;
  }
}

// ---- The head network ---------------------------------------------------------------------

// 3 x 3 convolution in double precision, zero padding.
std::vector<double> convRef(const std::vector<double>& in, int cin, int H, int W,
                            const std::vector<float>& w, const std::vector<float>& bias, int cout,
                            bool relu) {
  // Planes are stored channel, row, column, and the weights output channel, input channel, kernel
  // row, kernel column.
  std::vector<double> out(static_cast<size_t>(cout) * H * W);
  for (int co = 0; co < cout; ++co)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        double s = bias[co];
        for (int ci = 0; ci < cin; ++ci)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              const int yy = y + ky - 1, xx = x + kx - 1;
              // Leaving out a tap beyond the edge equals multiplying it by zero, which is the zero
              // padding.
              if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
              // The kernel is applied without flipping, as neural network layers do; a
              // mathematical convolution would mirror it.
              s += double(w[((co * cin + ci) * 3 + ky) * 3 + kx]) * in[(ci * H + yy) * W + xx];
            }
        out[(co * H + y) * W + x] = relu ? std::max(s, 0.0) : s;
      }
  return out;
}

// weights holds n + 1 planes, one per candidate and then the one for the live window; blend holds
// three colour planes.
struct HeadRef {
  std::vector<double> weights, blend;
};

// Everything up to the logits runs at half size: each candidate goes through the same three layers
// together with the live window, and the live window alone goes through two layers of its own. The
// n + 1 logit planes are then enlarged to full size, turned into weights by a softmax per pixel,
// and used to mix the colours. Enlarging comes before the softmax; the other order gives different
// weights.
HeadRef headRef(const le::tessera::HeadWeights& hw, const std::vector<float>& cand, int n,
                const std::vector<float>& live, const std::vector<uint8_t>& mask, int wh, int ww) {
  const int h2 = wh / 2, w2 = ww / 2, P = wh * ww;
  // The mean of each 2 x 2 block. The half size is truncated, so an odd last row or column would
  // be left out.
  auto pool2 = [&](const float* src) {
    std::vector<double> o(h2 * w2);
    for (int y = 0; y < h2; ++y)
      for (int x = 0; x < w2; ++x)
        o[y * w2 + x] = (double(src[2 * y * ww + 2 * x]) + src[2 * y * ww + 2 * x + 1] +
                         src[(2 * y + 1) * ww + 2 * x] + src[(2 * y + 1) * ww + 2 * x + 1]) /
                        4.0;
    return o;
  };
  std::vector<double> liveP;
  for (int c = 0; c < 3; ++c) {
    const auto p = pool2(&live[c * P]);
    liveP.insert(liveP.end(), p.begin(), p.end());
  }
  std::vector<std::vector<double>> logits;
  for (int k = 0; k < n; ++k) {
    // The channel order is fixed by the weights: candidate RGB in 0 to 2, live RGB in 3 to 5, and
    // their mean absolute difference in 6.
    std::vector<double> in7;
    for (int c = 0; c < 3; ++c) {
      const auto p = pool2(&cand[(k * 3 + c) * P]);
      in7.insert(in7.end(), p.begin(), p.end());
    }
    in7.insert(in7.end(), liveP.begin(), liveP.end());
    for (int i = 0; i < h2 * w2; ++i) {
      double d = 0;
      for (int c = 0; c < 3; ++c) d += std::fabs(in7[c * h2 * w2 + i] - in7[(3 + c) * h2 * w2 + i]);
      in7.push_back(d / 3.0);
    }
    auto a = convRef(in7, 7, h2, w2, hw.cand0_w, hw.cand0_b, 16, true);
    a = convRef(a, 16, h2, w2, hw.cand2_w, hw.cand2_b, 16, true);
    logits.push_back(convRef(a, 16, h2, w2, hw.cand4_w, hw.cand4_b, 1, false));
  }
  // The live window's logit goes in last, at index n. With no candidates it is the only one, and
  // the softmax gives it weight 1.
  auto sy = convRef(liveP, 3, h2, w2, hw.syn0_w, hw.syn0_b, 16, true);
  logits.push_back(convRef(sy, 16, h2, w2, hw.syn2_w, hw.syn2_b, 1, false));
  // Bilinear doubling with pixel centres at i + 0.5. Output 3 maps to 1.25, so taps 1 and 2 with
  // fraction 0.25. Output 0 would map to -0.25 and is clamped to 0; the last output maps to size -
  // 0.75, where the second tap is held at size - 1.
  auto tap = [](int i, int size, int* i0, int* i1) {
    const double s = std::max((i + 0.5) * 0.5 - 0.5, 0.0);
    *i0 = static_cast<int>(std::floor(s));
    *i1 = std::min(*i0 + 1, size - 1);
    return s - *i0;
  };
  HeadRef r;
  r.weights.assign(static_cast<size_t>(n + 1) * P, 0.0);
  for (int k = 0; k <= n; ++k)
    for (int y = 0; y < wh; ++y)
      for (int x = 0; x < ww; ++x) {
        int y0, y1, x0, x1;
        const double fy = tap(y, h2, &y0, &y1), fx = tap(x, w2, &x0, &x1);
        const auto& m = logits[k];
        const double top = (1 - fx) * m[y0 * w2 + x0] + fx * m[y0 * w2 + x1];
        const double bot = (1 - fx) * m[y1 * w2 + x0] + fx * m[y1 * w2 + x1];
        r.weights[k * P + y * ww + x] = (1 - fy) * top + fy * bot;
      }
  for (int i = 0; i < P; ++i) {
    // Subtracting the largest logit leaves the ratios as they are and keeps each exponential at or
    // below 1, so large logits can't overflow: 1000 and 999 become exp(0) and exp(-1). The sum
    // must be complete before the last loop overwrites the logits in place.
    double mx = -1e300, sum = 0;
    for (int k = 0; k <= n; ++k) mx = std::max(mx, r.weights[k * P + i]);
    for (int k = 0; k <= n; ++k) sum += std::exp(r.weights[k * P + i] - mx);
    for (int k = 0; k <= n; ++k) r.weights[k * P + i] = std::exp(r.weights[k * P + i] - mx) / sum;
  }
  r.blend.assign(3 * P, 0.0);
  const double env = 12.0 / 255.0;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < P; ++i) {
      // Outside the mask the live colour passes through unchanged, although the weights are still
      // computed there.
      if (!mask[i]) {
        r.blend[c * P + i] = live[c * P + i];
        continue;
      }
      double v = r.weights[n * P + i] * live[c * P + i], lo = 1e300, hi = -1e300;
      for (int k = 0; k < n; ++k) {
        const double cv = cand[(k * 3 + c) * P + i];
        v += r.weights[k * P + i] * cv;
        lo = std::min(lo, cv);
        hi = std::max(hi, cv);
      }
      // The mix may leave the candidates' range by at most 12/255 per channel: candidates from 0.4
      // to 0.6 allow about 0.353 to 0.647. Without candidates lo and hi still hold their starting
      // values and the clamp would return -1e300, hence the check on n.
      if (n > 0) v = std::min(std::max(v, lo - env), hi + env);
      r.blend[c * P + i] = v;
    }
  return r;
}

TEST(TeethPass, HeadForwardWithin1e5OfDouble) {
  const BankData b = pass_test::smallBank(8);
  const auto head = pass_test::randomHead(21, 0.3f);
  TeethPass pass(b, head, pass_test::smallConfig());
  const int wh = b.stamp.window_h, ww = b.stamp.window_w, P = wh * ww;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // n = 0 leaves only the live window. The counts share one pass, so going from one size to the
  // next is exercised as well.
  for (int n : {0, 1, 4, 6}) {
    SCOPED_TRACE(n);
    std::vector<float> cand(static_cast<size_t>(n) * 3 * P), live(3 * P);
    for (auto& v : cand) v = u(rng);
    for (auto& v : live) v = u(rng);
    std::vector<uint8_t> mask(P);
    // About 70 percent of the pixels are in the mask, so both the mixed and the passed-through
    // branch are compared.
    for (auto& m : mask) m = u(rng) < 0.7f;
    std::vector<float> weights(static_cast<size_t>(n + 1) * P), blend(3 * P);
    pass.headForward(cand.data(), n, live.data(), mask.data(), weights.data(), blend.data());
    const HeadRef r = headRef(head, cand, n, live, mask, wh, ww);
    for (size_t i = 0; i < weights.size(); ++i) ASSERT_NEAR(weights[i], r.weights[i], 1e-5) << i;
    for (size_t i = 0; i < blend.size(); ++i) ASSERT_NEAR(blend[i], r.blend[i], 1e-5) << i;
  }
}

// Naming repeated candidates only saves work: the weights and the blend keep their bits, for
// every pattern of repeats (none, pairs, all one donor, a repeat named through another repeat),
// and the repeats' own planes are not read (they hold NaN in the run that names them).
TEST(TeethPass, HeadForwardSharesRepeatedCandidatesBitForBit) {
  const BankData b = pass_test::smallBank(8);
  const auto head = pass_test::randomHead(17, 0.3f);
  TeethPass pass(b, head, pass_test::smallConfig());
  const int wh = b.stamp.window_h, ww = b.stamp.window_w, P = wh * ww;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Entry k names an equal candidate, or k itself when its planes are its own. In the fourth
  // pattern 3 names 2 and 2 names 1, while 4 and 5 name 3, so candidates 1 to 5 are all the same.
  const std::vector<std::vector<int32_t>> patterns = {
      {0, 1, 2, 3, 4, 5}, {0, 0, 2, 2, 4, 0}, {0, 0, 0, 0, 0, 0}, {0, 1, 1, 2, 3, 3}, {0}};
  for (size_t t = 0; t < patterns.size(); ++t) {
    const std::vector<int32_t>& sameAs = patterns[t];
    const int n = static_cast<int>(sameAs.size());
    SCOPED_TRACE(testing::Message() << "pattern " << t);
    std::vector<float> cand(static_cast<size_t>(n) * 3 * P), live(3 * P);
    // A repeat copies planes that are already filled, so no entry in a pattern may point forward.
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < 3 * P; ++i)
        cand[static_cast<size_t>(k) * 3 * P + i] =
            sameAs[k] == k ? u(rng) : cand[static_cast<size_t>(sameAs[k]) * 3 * P + i];
    for (auto& v : live) v = u(rng);
    std::vector<uint8_t> mask(P);
    for (auto& m : mask) m = u(rng) < 0.7f;
    std::vector<float> w0(static_cast<size_t>(n + 1) * P), b0(3 * P), w1(w0.size()), b1(3 * P);
    // The first run gets no list and computes each candidate in full; it is the reference for the
    // run that names the repeats.
    pass.headForward(cand.data(), n, live.data(), mask.data(), w0.data(), b0.data());
    std::vector<float> poisoned = cand;
    for (int k = 0; k < n; ++k)
      if (sameAs[k] != k)
        std::fill_n(poisoned.begin() + static_cast<size_t>(k) * 3 * P, 3 * P, NAN);
    pass.headForward(poisoned.data(), n, live.data(), mask.data(), w1.data(), b1.data(),
                     sameAs.data());
    EXPECT_EQ(std::memcmp(w0.data(), w1.data(), w0.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(b0.data(), b1.data(), b0.size() * sizeof(float)), 0);
  }
}

// ---- Push, flush and emission -------------------------------------------------------------

struct Frame {
  pass_test::LiveFrame f;
  // Row shift first, then column shift, the order in which push takes them.
  int shift[2];
};

std::vector<Frame> frames(const GeometryStamp& s) {
  std::vector<Frame> v;
  // Teeth rows, row shift and column shift for each frame. The shift goes both into the synthetic
  // picture and into the call to push, so the two agree.
  const int plan[][3] = {{6, 0, 0}, {4, 1, -1}, {8, -1, 2}, {2, 0, 1}, {7, 2, 0}};
  for (int i = 0; i < 5; ++i)
    v.push_back({pass_test::liveFrame(s, plan[i][0], plan[i][1], plan[i][2], 100 + i),
                 {plan[i][1], plan[i][2]}});
  return v;
}

TEST(TeethPass, OneFrameDelay) {
  const BankData b = pass_test::smallBank(16);
  const auto fs = frames(b.stamp);
  TeethPass pass(b, pass_test::randomHead(), pass_test::smallConfig());
  FrameResult r;
  EXPECT_FALSE(pass.flush(&r)) << "nothing held";
  // The first push can only be held, because a frame's candidate pool also draws on the list of
  // the frame after it. Each later push returns the frame before, and flush returns the last one
  // without lookahead.
  EXPECT_FALSE(pass.push(0, fs[0].f.crop.data(), fs[0].f.pi.data(), fs[0].shift, &r));
  EXPECT_TRUE(pass.push(1, fs[1].f.crop.data(), fs[1].f.pi.data(), fs[1].shift, &r));
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.rgb.size(), size_t(b.stamp.window_w) * b.stamp.window_h * 3);
  EXPECT_TRUE(pass.flush(&r));
  EXPECT_FALSE(r.skipped);
  EXPECT_FALSE(pass.flush(&r));
  // A single push is returned by flush.
  TeethPass one(b, pass_test::randomHead(), pass_test::smallConfig());
  // A null shift leaves the pass to derive it from the pi centroid.
  EXPECT_FALSE(one.push(7, fs[2].f.crop.data(), fs[2].f.pi.data(), nullptr, &r));
  EXPECT_TRUE(one.flush(&r));
  EXPECT_FALSE(r.skipped);
  // With no frame before or after it, the pool is made of the frame's own list alone.
  EXPECT_EQ(r.n_candidates, 6);
}

// A shift of exactly pad is served; pad + 1 (either axis, either sign) is skipped; an empty
// pi is skipped. A skipped frame carries no window and no candidates.
TEST(TeethPass, ShiftRangeAndEmptyPi) {
  const BankData b = pass_test::smallBank(16);
  const int pad = b.stamp.pad;
  struct Case {
    int sy, sx;
    bool givenShift, emptyPi;
    const char* reason;
  };
  const Case cases[] = {{pad, 0, true, false, ""},
                        {0, -pad, true, false, ""},
                        {-pad, pad, true, false, ""},
                        {pad + 1, 0, true, false, "shift-out-of-range"},
                        {0, -pad - 1, true, false, "shift-out-of-range"},
                        {0, 0, false, true, "empty-pi"},
                        {0, 0, false, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sy << "," << c.sx << " " << c.reason);
    TeethPass pass(b, pass_test::randomHead(), pass_test::smallConfig());
    auto f = pass_test::liveFrame(b.stamp, 6, 0, 0, 3);
    if (c.emptyPi) std::fill(f.pi.begin(), f.pi.end(), 127);  // below 128 everywhere
    const int shift[2] = {c.sy, c.sx};
    FrameResult r;
    // The return value isn't needed: a first push only holds the frame, and the verdict on it,
    // skipped or served, comes out of flush.
    pass.push(0, f.crop.data(), f.pi.data(), c.givenShift ? shift : nullptr, &r);
    ASSERT_TRUE(pass.flush(&r));
    EXPECT_EQ(r.skipped, *c.reason != '\0');
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.rgb.empty(), r.skipped);
    if (r.skipped) {
      EXPECT_EQ(r.n_candidates, 0);
    }
  }
}

// The centroid shift: the pi pixels >= 128 over the whole crop, rounded halves to even.
TEST(TeethPass, DerivedShiftFromThePiCentroid) {
  const BankData b = pass_test::smallBank(4);
  TeethPass pass(b, pass_test::randomHead(), pass_test::smallConfig());
  // The crop is square, so N serves as both the row stride and the height.
  const int N = b.stamp.canvas_w;
  struct Case {
    std::vector<std::pair<int, int>> pixels;  // (x, y) set to 200
    int sy, sx;
  };
  // c_canon = (32, 36).
  const Case cases[] = {{{{32, 36}}, 0, 0},
                        {{{30, 36}, {31, 36}}, 0, -2},  // 30.5 - 32 = -1.5 -> -2
                        {{{33, 37}, {34, 38}}, 2, 2},   // (33.5, 37.5): 1.5 -> 2, 1.5 -> 2
                        {{{34, 38}, {35, 39}}, 2, 2},   // 2.5 -> 2
                        {{{36, 40}}, 4, 4}};
  // The half cases tell the rounding rules apart: 2.5 -> 2 excludes rounding halves away from
  // zero, which gives 3, and -1.5 -> -2 excludes rounding halves up, which gives -1.
  for (const Case& c : cases) {
    // The background of 127 is just under the threshold, so it must add nothing; counting it would
    // pull the centroid towards the middle of the crop.
    std::vector<uint8_t> pi(N * N, 127);
    for (const auto& p : c.pixels) pi[p.second * N + p.first] = 200;
    // Starting values that no case expects, so outputs left unwritten show up as failures.
    int sy = -99, sx = -99;
    std::string reason;
    EXPECT_TRUE(pass.deriveShift(pi.data(), nullptr, &sy, &sx, &reason)) << reason;
    EXPECT_EQ(sy, c.sy);
    EXPECT_EQ(sx, c.sx);
  }
}

// Candidate pools over a run: the previous selection first when it belongs to the frame just
// before, then the next frame's first `lookahead`, then the frame's own list; an empty pi
// breaks the chain (its successor starts afresh) and also gives its predecessor no lookahead.
TEST(TeethPass, CandidatePoolWithHysteresisAndLookahead) {
  const BankData b = pass_test::smallBank(32, 11);
  auto fs = frames(b.stamp);
  std::fill(fs[2].f.pi.begin(), fs[2].f.pi.end(), 0);  // frame 2: empty pi
  const auto cfg = pass_test::smallConfig();
  TeethPass pass(b, pass_test::randomHead(), cfg);
  // Adds the first n entries of v, leaving out those found in the given lists. It doesn't look at
  // M itself, so repeats within v stay: a padded list 2, 5, 5, 5 goes in whole, or as just 2 when
  // 5 is excluded.
  auto append = [](std::vector<int32_t>& M, const std::vector<int32_t>& v, size_t n,
                   const std::vector<std::vector<int32_t>>& not_in) {
    for (size_t i = 0; i < std::min(n, v.size()); ++i) {
      bool skip = false;
      for (const auto& o : not_in) skip = skip || std::find(o.begin(), o.end(), v[i]) != o.end();
      if (!skip) M.push_back(v[i]);
    }
  };
  std::vector<int32_t> heldList;
  std::vector<int32_t> prevSel;
  int64_t prevFrame = -2;
  int emitted = 0;
  // Five pushes and then one flush at i = 5, which brings out the last frame.
  for (int i = 0; i <= 5; ++i) {
    FrameResult r;
    bool got;
    // What the emitted frame is built from must be copied before the call, since push replaces the
    // held list and the previous selection.
    const std::vector<int32_t> held = heldList;
    prevSel = pass.previousSelection();
    prevFrame = pass.previousSelectionFrame();
    if (i < 5) {
      // Shifts derived from the pi centroid for all frames (the empty one is skipped).
      got = pass.push(i, fs[i].f.crop.data(), fs[i].f.pi.data(), nullptr, &r);
    } else {
      got = pass.flush(&r);
    }
    // After a push the held list belongs to the new frame, which is the successor of the one just
    // emitted. After flush there is no successor.
    const std::vector<int32_t> next = i < 5 ? pass.heldCandidates() : std::vector<int32_t>{};
    if (i < 5) {
      EXPECT_EQ(next.size(), i == 2 ? 0u : size_t(cfg.K)) << i;
    }
    if (got) {
      const int frame = emitted++;
      SCOPED_TRACE(frame);
      EXPECT_EQ(r.skipped, frame == 2);
      if (!r.skipped) {
        std::vector<int32_t> nxt(next.begin(),
                                 next.begin() + std::min<size_t>(cfg.lookahead, next.size()));
        std::vector<int32_t> M;
        // The previous selection counts only when it comes from the frame directly before. For
        // frame 3 it still dates from frame 1, so the pool begins with the lookahead instead.
        if (prevFrame == frame - 1) {
          M = prevSel;
          append(M, nxt, nxt.size(), {prevSel});
          append(M, held, cfg.K, {nxt, prevSel});
        } else {
          M = nxt;
          append(M, held, cfg.K, {nxt});
        }
        // Cutting to K drops entries from the end, so the frame's own list gives way first and the
        // previous selection last.
        if (M.size() > size_t(cfg.K)) M.resize(cfg.K);
        EXPECT_EQ(pass.lastPool(), M);
        EXPECT_EQ(r.n_candidates, static_cast<int>(M.size()));
        // The selection carried to the next frame is limited to the hysteresis count and, as
        // checked below, is drawn from this pool.
        EXPECT_EQ(pass.previousSelection().size(), std::min<size_t>(M.size(), cfg.hysteresis));
        EXPECT_EQ(pass.previousSelectionFrame(), frame);
        for (int32_t d : pass.previousSelection())
          EXPECT_NE(std::find(M.begin(), M.end(), d), M.end());
        if (frame == 3) {
          EXPECT_NE(prevFrame, frame - 1) << "the empty pi breaks the chain";
        }
        if (frame == 1) {
          EXPECT_TRUE(nxt.empty()) << "no lookahead from a skipped frame";
        }
      } else {
        EXPECT_EQ(r.reason, "empty-pi");
        EXPECT_EQ(pass.previousSelectionFrame(), prevFrame) << "a skipped frame changes nothing";
      }
    }
    heldList = next;
  }
  // A skipped frame is emitted too, so the number of results equals the number of pushes.
  EXPECT_EQ(emitted, 5);
}

// The emitted window against the rules: candidate windows at the frame's shift, the live
// window at the stamp position, the blend mask, the head (the pass's own, on inputs built
// here), and the write-out with halves to even.
TEST(TeethPass, WriteOutBytesAndBlendMask) {
  const BankData b = pass_test::smallBank(24, 5);
  const GeometryStamp& s = b.stamp;
  const int wh = s.window_h, ww = s.window_w, P = wh * ww;
  const auto fs = frames(b.stamp);
  TeethPass pass(b, pass_test::randomHead(8, 0.4f), pass_test::smallConfig());
  FrameResult r;
  pass.push(0, fs[0].f.crop.data(), fs[0].f.pi.data(), fs[0].shift, &r);
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i - 1);
    ASSERT_TRUE(pass.push(i, fs[i].f.crop.data(), fs[i].f.pi.data(), fs[i].shift, &r));
    // push(i) emits frame i - 1, so the crop, pi and shift used below must be that frame's and not
    // those just pushed.
    const auto& held = fs[i - 1];
    // The order of the pool matters as well as its members: plane k of the head's input is M[k].
    const std::vector<int32_t> M = pass.lastPool();
    const int n = static_cast<int>(M.size());
    std::vector<float> cand(static_cast<size_t>(n) * 3 * P), live(3 * P);
    for (int k = 0; k < n; ++k) {
      const auto win = pass_test::refWindow(b, M[k], held.shift[0], held.shift[1]);
      for (int c = 0; c < 3; ++c)
        for (int p = 0; p < P; ++p) cand[(k * 3 + c) * P + p] = win[p * 3 + c] / 255.0f;
    }
    std::vector<float> a(P);
    std::vector<uint8_t> mask(P);
    for (int rr = 0; rr < wh; ++rr)
      for (int c = 0; c < ww; ++c) {
        // The live window stays at its stamp position; only the donor windows move by the shift.
        const size_t at = (s.window_y0 + rr) * s.canvas_w + s.window_x0 + c;
        for (int ch = 0; ch < 3; ++ch)
          live[ch * P + rr * ww + c] = held.f.crop[at * 3 + ch] / 255.0f;
        a[rr * ww + c] = held.f.pi[at] / 255.0f;
        bool m = rr >= s.band_r0 && rr < s.band_r1 && c >= s.band_c0 && c < s.band_c1;
        // Above the band the mask grows only within the band's columns, where pi isn't zero and
        // each candidate has stored pixels. One candidate without data there is enough to keep the
        // live pixel.
        if (!m && rr < s.band_r0 && c >= s.band_c0 && c < s.band_c1 && held.f.pi[at] != 0) {
          m = true;
          for (int k = 0; k < n; ++k) {
            // Stored when the reference window of an all-ones band shows it.
            BankData ones = b;
            std::fill(ones.bands.begin(), ones.bands.end(), 1);
            m = m &&
                pass_test::refWindow(ones, M[k], held.shift[0], held.shift[1])[(rr * ww + c) * 3];
          }
        }
        mask[rr * ww + c] = m;
      }
    std::vector<float> weights(static_cast<size_t>(n + 1) * P), blend(3 * P);
    pass.headForward(cand.data(), n, live.data(), mask.data(), weights.data(), blend.data());
    ASSERT_EQ(r.rgb.size(), size_t(P) * 3);
    int diff = 0;
    for (int p = 0; p < P; ++p)
      for (int ch = 0; ch < 3; ++ch) {
        // pi serves as opacity: at 0 the live colour is kept, at 255 the blend replaces it.
        const float v = (1.0f - a[p]) * live[ch * P + p] + a[p] * blend[ch * P + p];
        // Negative values are caught before the cast, which would be undefined for them, and
        // values above 1 are capped first. nearbyint in the default rounding mode takes halves to
        // even, so 126.5 becomes 126 and 127.5 becomes 128.
        const uint8_t want =
            v < 0.0f ? 0 : static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f));
        // Mismatches are counted so that a wrong window gives one failure instead of one per byte.
        diff += r.rgb[p * 3 + ch] != want;
      }
    EXPECT_EQ(diff, 0);
    double sum = 0;
    float mx = 0;
    int count = 0;
    // The statistics cover the live window's own weight, plane n, over masked pixels only;
    // unmasked pixels also have weights but must not count.
    for (int p = 0; p < P; ++p)
      if (mask[p]) {
        sum += weights[n * P + p];
        mx = std::max(mx, weights[n * P + p]);
        ++count;
      }
    // An empty mask would make the mean below divide by zero.
    ASSERT_GT(count, 0);
    EXPECT_FLOAT_EQ(r.synth_w_mean, static_cast<float>(sum / count));
    EXPECT_EQ(r.synth_w_max, mx);
  }
  // Four frames were pushed but the last is still held, so only three have been counted.
  EXPECT_EQ(pass.synthStats().frames, 3u);
}

}  // namespace
