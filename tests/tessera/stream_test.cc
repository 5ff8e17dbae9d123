// The stream borrow on the synthetic bank: construction refusals, the float-to-byte crop
// conversion (halves to even), RGBA pushes, the frame counter and the pass it drives, both
// write-backs (the delta rule, skipped results, a window of the wrong size) and the fixed
// answers; and the batch C entry points with the -10000 rule and their error buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/le_tessera.h"
#include "pass_fixtures.h"
#include "pi_fixtures.h"
#include "pt_builder.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"
#include "tessera/le_tessera_stream.h"

namespace {

using le::tessera::BankData;
using le::tessera::FrameResult;
using le::tessera::GeometryStamp;
using le::tessera::StreamBorrow;
using le::tessera::TeethPass;
using le::tessera::UnifiedPi;

// Lips centred on the bank's canonical mouth (canvas 64, c_canon (32, 36)), opening `gap`.
std::vector<float> mouthKp(float gap, float dx = 0.0f) {
  // With pixel i at -1 + 2i / 63, x = 0 falls on column 31.5 and y = 0.125 on row 1.125 * 31.5 =
  // 35.4, close to the canonical point. A dx of 0.01 moves the mouth by about 0.3 pixels.
  return pi_test::lipsKp(0.0f + dx, 0.125f, gap, 0.2f);
}

// Three planes of N x N floats: a face with a mouth drawn from the synthetic band painter.
std::vector<float> planesOf(const pass_test::LiveFrame& f, int N) {
  // Turns interleaved bytes into planes, channel c starting at c * N * N. The additional 0.0011 *
  // c amounts to 0, 0.28 and 0.56 of a byte step, so the floats carry detail between bytes, and
  // channel 2 can round to a different byte than the one it came from.
  std::vector<float> p(3 * N * N);
  for (int i = 0; i < N * N; ++i)
    for (int c = 0; c < 3; ++c) p[c * N * N + i] = f.crop[i * 3 + c] / 255.0f + 0.0011f * c;
  return p;
}

// Returns the refusal text, or an empty string when construction succeeds. Exceptions of another
// type aren't caught and fail the test.
std::string failureOf(const BankData& b, const UnifiedPi& pi) {
  try {
    StreamBorrow s(b, pass_test::randomHead(), pass_test::smallConfig(), pi);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(StreamBorrow, ConstructionRefusals) {
  const BankData b = pass_test::smallBank(8);
  EXPECT_EQ(failureOf(b, pi_test::descriptor(64)), "");
  EXPECT_EQ(failureOf(b, pi_test::descriptor(128)),
            "teeth stream: manifest pi canvas 128 != bank compose canvas 64 — refusing to "
            "compose a mouth on a canvas the stamp does not name");
  BankData wide = b;
  // The descriptor's 64 still equals the canvas height, but the expected text is the one about the
  // shape, so squareness has to be checked before the two canvases are compared.
  wide.stamp.canvas_w = 80;
  EXPECT_EQ(failureOf(wide, pi_test::descriptor(64)),
            "teeth stream: non-square compose canvas 80x64 — le_core renders a square crop");
}

TEST(StreamBorrow, FixedAnswers) {
  StreamBorrow s(pass_test::smallBank(8), pass_test::randomHead(), pass_test::smallConfig(),
                 pi_test::descriptor(64));
  double share = 42.0;
  // The answer is false and the output must stay untouched, which the 42 checks.
  EXPECT_FALSE(s.hostSplit(&share));
  EXPECT_EQ(share, 42.0);
  EXPECT_STREQ(s.backend(), "cpu");
  EXPECT_EQ(s.canvas(), 64);
}

// A float whose product with 255 is exactly k + 0.5 in single precision.
float halfStep(int k) {
  // The division rounds, so multiplying back by 255 may miss the tie by a few units in the last
  // place. The loop then steps to the neighbouring float, up or down, until the product is exact,
  // and gives up after 64 steps; the check below reports that.
  float v = (static_cast<float>(k) + 0.5f) / 255.0f;
  for (int i = 0; i < 64 && v * 255.0f != static_cast<float>(k) + 0.5f; ++i)
    v = std::nextafter(v, v * 255.0f < static_cast<float>(k) + 0.5f ? 1.0f : 0.0f);
  EXPECT_EQ(v * 255.0f, static_cast<float>(k) + 0.5f) << k;
  return v;
}

TEST(StreamBorrow, CropConversionRoundsHalvesToEven) {
  const int N = 64;
  StreamBorrow s(pass_test::smallBank(8), pass_test::randomHead(), pass_test::smallConfig(),
                 pi_test::descriptor(N));
  struct Case {
    float v;
    uint8_t want;
  };
  // The ties 1.5 and 2.5 both become 2, which neither truncation (1 and 2) nor rounding half up (2
  // and 3) would give. NaN and values below 0 become 0, and values above 1, infinity included,
  // become 255.
  const Case cases[] = {{-0.5f, 0},
                        {0.0f, 0},
                        {NAN, 0},
                        {halfStep(0), 0},
                        {halfStep(1), 2},
                        {halfStep(2), 2},
                        {halfStep(127), 128},
                        {halfStep(254), 254},
                        {1.0f, 255},
                        {7.0f, 255},
                        {0.2f, 51},
                        {INFINITY, 255}};
  const int nc = static_cast<int>(sizeof cases / sizeof cases[0]);
  std::vector<float> planes(3 * N * N, 0.0f);
  // Each value gets a pixel of its own for each channel, and the other two channels stay 0 there.
  // If planes were mixed up during the conversion, the read below would find 0 instead of the
  // expected byte.
  for (int i = 0; i < nc; ++i)
    for (int c = 0; c < 3; ++c) planes[c * N * N + 1000 + i * 3 + c] = cases[i].v;
  const auto kp = mouthKp(0.04f);
  FrameResult r;
  s.push(planes.data(), kp.data(), &r);
  for (int i = 0; i < nc; ++i)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(s.cropBuffer()[(1000 + i * 3 + c) * 3 + c], cases[i].want)
          << "case " << i << " channel " << c;
  EXPECT_EQ(s.frameCounter(), 1);
}

// The stream gives the pass the crop, the pi mask and the centroid shift of the keypoints; an
// RGBA push of the same bytes gives the same frames.
TEST(StreamBorrow, DrivesThePassWithThePiAndShiftOfTheKeypoints) {
  const int N = 64;
  const BankData b = pass_test::smallBank(16);
  const UnifiedPi pi = pi_test::descriptor(N);
  // Three independent runs over the same bank, head and settings: one fed floats, one fed RGBA,
  // and a bare pass that gets its mask and shift computed by hand. Each keeps its own frame state,
  // so they must be stepped in parallel.
  StreamBorrow floats(b, pass_test::randomHead(), pass_test::smallConfig(), pi);
  StreamBorrow rgba(b, pass_test::randomHead(), pass_test::smallConfig(), pi);
  TeethPass direct(b, pass_test::randomHead(), pass_test::smallConfig());
  const float gaps[] = {0.03f, 0.06f, 0.0f, 0.05f};
  int served = 0;
  // Results come one call late: the push of frame i hands back frame i - 1, so the first push
  // yields nothing and a flush after the fourth push delivers the last frame. That is why the loop
  // takes five steps for four frames.
  for (int i = 0; i <= 4; ++i) {
    SCOPED_TRACE(i);
    FrameResult a, c, d;
    bool ga, gc, gd;
    if (i < 4) {
      const auto live = pass_test::liveFrame(b.stamp, 6, 0, 0, 40 + i);
      const auto planes = planesOf(live, N);
      const auto kp = mouthKp(gaps[i], 0.01f * i);
      ga = floats.push(planes.data(), kp.data(), &a);
      std::vector<uint8_t> bytes(N * N * 4, 9);
      // The RGBA bytes are taken from the converted crop, not from the live frame, because
      // planesOf adds sub-byte offsets that can change the rounding. The alpha stays at 9 and must
      // have no influence.
      for (int p = 0; p < N * N; ++p) std::copy_n(floats.cropBuffer() + p * 3, 3, &bytes[p * 4]);
      gc = rgba.pushRgba(bytes.data(), kp.data(), &c);
      EXPECT_EQ(std::memcmp(rgba.cropBuffer(), floats.cropBuffer(), N * N * 3), 0);
      EXPECT_EQ(std::memcmp(rgba.piBuffer(), floats.piBuffer(), N * N), 0);
      std::vector<uint8_t> piMask(N * N);
      int dy = 0, dx = 0;
      const bool centred = pi.piU8AndShift(kp.data(), b.c_canon.data(), piMask.data(), &dy, &dx);
      EXPECT_EQ(std::memcmp(piMask.data(), floats.piBuffer(), N * N), 0);
      // The pass takes its shift as (dy, dx). When the mask has no centroid, a null pointer is
      // passed instead, which leaves the shift for the pass to derive.
      const int shift[2] = {dy, dx};
      std::vector<uint8_t> crop(floats.cropBuffer(), floats.cropBuffer() + N * N * 3);
      gd = direct.push(i, crop.data(), piMask.data(), centred ? shift : nullptr, &d);
    } else {
      ga = floats.flush(&a);
      gc = rgba.flush(&c);
      gd = direct.flush(&d);
    }
    EXPECT_EQ(ga, i > 0);
    EXPECT_EQ(gc, ga);
    EXPECT_EQ(gd, ga);
    if (!ga) continue;
    EXPECT_EQ(a.skipped, d.skipped);
    EXPECT_EQ(a.reason, d.reason);
    EXPECT_EQ(a.rgb, d.rgb);
    EXPECT_EQ(c.rgb, d.rgb);
    served += !a.skipped;
  }
  // Guards the comparisons above: if most frames were skipped, equal results would say little
  // about the shift and the mask.
  EXPECT_GE(served, 3) << "the keypoints should put most mouths within the padding";
  // Four pushes and one flush leave the counter at 4, so a flush doesn't count as a frame.
  EXPECT_EQ(floats.frameCounter(), 4);
}

// ---- Write-backs --------------------------------------------------------------------------

FrameResult windowOf(const GeometryStamp& st, uint32_t seed) {
  FrameResult r;
  r.rgb.resize(size_t(st.window_w) * st.window_h * 3);
  std::mt19937 rng(seed);
  for (auto& v : r.rgb) v = static_cast<uint8_t>(rng());
  return r;
}

TEST(StreamBorrow, WriteWindowDeltaKeepsTheSubByteDetail) {
  const GeometryStamp st = pass_test::smallStamp();
  const int n = 64, plane = n * n;
  std::mt19937 rng(2);
  // The range goes slightly past 0..1 on both sides, so the write-back also meets values that the
  // byte conversion clamps.
  std::uniform_real_distribution<float> u(-0.05f, 1.05f);
  std::vector<float> rgb(3 * plane);
  for (auto& v : rgb) v = u(rng);
  const FrameResult r = windowOf(st, 3);
  std::vector<float> out = rgb;
  StreamBorrow::writeWindowDelta(out.data(), n, r, st);
  const float k = 0.003921569f;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const int i = c * plane + y * n + x;
        const int wy = y - st.window_y0, wx = x - st.window_x0;
        if (wy < 0 || wx < 0 || wy >= st.window_h || wx >= st.window_w) {
          // Pixels outside the window must stay bit-identical, and that includes values below 0 or
          // above 1: the clamp belongs to the window alone.
          ASSERT_EQ(out[i], rgb[i]) << "outside the window";
          continue;
        }
        const float v = rgb[i];
        const float q = le::tessera::quantizeU8(v);
        const float w = r.rgb[(wy * st.window_w + wx) * 3 + c];
        // Adds the change between the new and the old byte to the original float. For v = 0.5 the
        // old byte is 128; a new byte of 100 gives 0.39216 - 0.50196 + 0.5 = 0.39020, which keeps
        // the 0.00196 that v lay below its byte. The order of the operations matters, because the
        // comparison is exact in single precision.
        ASSERT_EQ(out[i], std::clamp(w * k - q * k + v, 0.0f, 1.0f)) << c << " " << y << " " << x;
      }
  // A skipped result changes nothing; a window of the wrong size is refused.
  FrameResult skipped;
  skipped.skipped = true;
  out = rgb;
  StreamBorrow::writeWindowDelta(out.data(), n, skipped, st);
  EXPECT_EQ(out, rgb);
  FrameResult bad = r;
  // The window is 16 x 12 with 3 channels, 576 bytes; removing one gives the 575 in the message.
  bad.rgb.pop_back();
  try {
    StreamBorrow::writeWindowDelta(out.data(), n, bad, st);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "teeth stream: window 575 bytes does not match the stamp window 16x12 — "
                 "refusing to write back");
  }
}

TEST(StreamBorrow, WriteWindowDeltaRgbaMakesTheImageOpaque) {
  const GeometryStamp st = pass_test::smallStamp();
  const int n = 64;
  std::vector<uint8_t> img(n * n * 4);
  std::mt19937 rng(8);
  for (auto& v : img) v = static_cast<uint8_t>(rng());
  // Skipped: only the alpha changes.
  FrameResult skipped;
  skipped.skipped = true;
  skipped.reason = "empty-pi";
  std::vector<uint8_t> out = img;
  // A skipped result carries no window bytes, so it has to be recognised before the size check;
  // the RGB bytes stay and the alpha still becomes 255.
  StreamBorrow::writeWindowDeltaRgba(out.data(), n, skipped, st);
  for (int i = 0; i < n * n; ++i) {
    ASSERT_EQ(out[i * 4 + 3], 255);
    ASSERT_EQ(std::memcmp(&out[i * 4], &img[i * 4], 3), 0);
  }
  // Served: the window takes the window's bytes (the delta on bytes lands on them, within the
  // single-precision 1/255), the rest only the alpha.
  const FrameResult r = windowOf(st, 4);
  out = img;
  StreamBorrow::writeWindowDeltaRgba(out.data(), n, r, st);
  const float k = 0.003921569f;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int i = y * n + x, wy = y - st.window_y0, wx = x - st.window_x0;
      ASSERT_EQ(out[i * 4 + 3], 255);
      const bool inside = wy >= 0 && wx >= 0 && wy < st.window_h && wx < st.window_w;
      for (int c = 0; c < 3; ++c) {
        if (!inside) {
          ASSERT_EQ(out[i * 4 + c], img[i * 4 + c]);
          continue;
        }
        const float q = img[i * 4 + c];
        // Here the original value is itself a byte times 1/255, so the old byte cancels out apart
        // from float rounding. That rounding is far below half a byte step, and quantising has to
        // return the window's byte exactly, as the second check demands.
        const float w = r.rgb[(wy * st.window_w + wx) * 3 + c] * k - q * k + q * k;
        ASSERT_EQ(out[i * 4 + c], le::tessera::quantizeU8(w));
        ASSERT_EQ(out[i * 4 + c], r.rgb[(wy * st.window_w + wx) * 3 + c]);
      }
    }
}

// ---- The batch C entry points -------------------------------------------------------------

const char* kHeadJson =
    "{\"format\": \"tessera_head.v1\", \"arch\": \"BlendHead(16)\", \"params\": 4082, "
    "\"retrieval\": {\"kshort\": 12, \"aperture_tol\": 0.5, \"cut\": 8, \"K\": 6}, "
    "\"temporal\": {\"hysteresis\": 3, \"lookahead\": 2}, "
    "\"decode\": {\"envelope_clamp_255\": 12}}";

// Holds the inputs of one batch call as the flat arrays that the C functions take. The bank must
// stay declared first: members are initialised in declaration order, and donors reads
// bank.n_donors.
struct Batch {
  BankData bank = pass_test::smallBank(16);
  std::vector<uint8_t> pt = pt_test::bytes(pt_test::buildHeadPt(pt_test::headParams()));
  std::vector<uint8_t> crops, pis;
  std::vector<int32_t> shifts;
  int32_t stamp[12];
  int n = 5;
  int32_t donors = bank.n_donors;  // the count passed in
  Batch() {
    bank.stamp.toInts(stamp);
    for (int i = 0; i < n; ++i) {
      // Gives frames 0 to 4 the shifts (-1, 1), (0, 0), (1, 1), (-1, 0) and (0, 1). They are
      // stored as dy, dx pairs, so frame i starts at shifts[2 * i].
      const int sy = i % 3 - 1, sx = 1 - i % 2;
      auto f = pass_test::liveFrame(bank.stamp, 3 + i, sy, sx, 60 + i);
      if (i == 3) std::fill(f.pi.begin(), f.pi.end(), 0);  // empty pi, no shift: skipped
      crops.insert(crops.end(), f.crop.begin(), f.crop.end());
      pis.insert(pis.end(), f.pi.begin(), f.pi.end());
      shifts.push_back(sy);
      shifts.push_back(sx);
    }
  }
  // A null sh selects le_tessera_run, anything else le_tessera_run_shift. The 77 and -1 fills make
  // outputs that the call didn't write recognisable, and err is empty after a call that reports
  // nothing.
  int32_t run(const int32_t* sh, std::vector<uint8_t>* windows, std::vector<int32_t>* skipped,
              std::string* err, const char* json = kHeadJson) {
    const GeometryStamp& s = bank.stamp;
    windows->assign(size_t(n) * s.window_w * s.window_h * 3, 77);
    skipped->assign(n, -1);
    char buf[512] = "";
    const int32_t rc =
        sh ? le_tessera_run_shift(bank.bands.data(), donors, bank.cent.data(), bank.c_canon.data(),
                                  bank.aperture.data(), stamp, pt.data(),
                                  static_cast<int32_t>(pt.size()), json, crops.data(), pis.data(),
                                  sh, n, windows->data(), skipped->data(), buf, sizeof buf)
           : le_tessera_run(bank.bands.data(), donors, bank.cent.data(), bank.c_canon.data(),
                            bank.aperture.data(), stamp, pt.data(), static_cast<int32_t>(pt.size()),
                            json, crops.data(), pis.data(), n, windows->data(), skipped->data(),
                            buf, sizeof buf);
    *err = buf;
    return rc;
  }
};

TEST(TesseraRun, MatchesThePassAndHonoursTheNoShiftMark) {
  Batch b;
  // Reference: the pass driven directly; frame 1 without a shift (the -10000 mark).
  const auto head = le::tessera::loadHeadPt(b.pt);
  const auto cfg = le::tessera::ServeConfig::fromHeadMemberJson(kHeadJson);
  const GeometryStamp& s = b.bank.stamp;
  const size_t crop = size_t(s.canvas_w) * s.canvas_h, win = size_t(s.window_w) * s.window_h * 3;
  // The pass driven directly; `given(i)` says whether frame i gets its shift.
  auto reference = [&](auto given) {
    TeethPass pass(b.bank, head, cfg);
    std::vector<uint8_t> windows(b.n * win, 77);
    std::vector<int32_t> skipped;
    FrameResult r;
    for (int i = 0; i <= b.n; ++i) {
      // The flush step has no frame of its own, so the index is tested before the shift array is
      // touched.
      const int* sh = i < b.n && given(i) ? &b.shifts[2 * i] : nullptr;
      const bool got =
          i < b.n ? pass.push(i, &b.crops[i * crop * 3], &b.pis[i * crop], sh, &r) : pass.flush(&r);
      if (!got) continue;
      // Results arrive one call late but in order, so the number of results so far, and not i, is
      // the index of the frame being stored. A skipped frame leaves its 77 bytes but still has to
      // be counted.
      if (!r.skipped) std::copy(r.rgb.begin(), r.rgb.end(), windows.begin() + skipped.size() * win);
      skipped.push_back(r.skipped);
    }
    return std::make_pair(windows, skipped);
  };
  std::vector<uint8_t> w;
  std::vector<int32_t> sk;
  std::string err;
  std::vector<int32_t> marked = b.shifts;
  // Each frame has two entries, so index 2 is the dy of frame 1 and index 6 the dy of frame 3. The
  // mark is read from dy.
  marked[2] = -10000;  // frame 1: no shift
  marked[3] = 99;      // ignored with the mark
  marked[6] = -10000;  // frame 3: no shift, and an empty pi
  ASSERT_EQ(b.run(marked.data(), &w, &sk, &err), 0) << err;
  const auto ref = reference([](int i) { return i != 1 && i != 3; });
  EXPECT_EQ(sk, ref.second);
  EXPECT_EQ(sk, (std::vector<int32_t>{0, 0, 0, 1, 0}));
  EXPECT_EQ(w, ref.first);
  // A skipped frame's window is left as it was.
  EXPECT_TRUE(
      std::all_of(w.begin() + 3 * win, w.begin() + 4 * win, [](uint8_t v) { return v == 77; }));

  // le_tessera_run derives every shift: the same as every frame marked.
  std::vector<int32_t> all(2 * b.n, -10000);
  std::vector<uint8_t> w2, w3;
  std::vector<int32_t> sk2, sk3;
  ASSERT_EQ(b.run(all.data(), &w2, &sk2, &err), 0) << err;
  ASSERT_EQ(b.run(nullptr, &w3, &sk3, &err), 0) << err;
  EXPECT_EQ(w2, w3);
  EXPECT_EQ(sk2, sk3);
  const auto derived = reference([](int) { return false; });
  EXPECT_EQ(sk3, derived.second);
  EXPECT_EQ(w3, derived.first);
  // Without this check the test would still pass if both entry points ignored the shifts they are
  // given.
  EXPECT_NE(w3, w) << "the given shifts should matter";
}

TEST(TesseraRun, FailuresFillTheErrorBuffer) {
  Batch b;
  std::vector<uint8_t> w;
  std::vector<int32_t> sk;
  std::string err;
  EXPECT_EQ(b.run(nullptr, &w, &sk, &err, nullptr), 1);
  EXPECT_EQ(err, "le_tessera_run: null head_json");
  EXPECT_EQ(b.run(nullptr, &w, &sk, &err, "{}"), 1);
  EXPECT_FALSE(err.empty());
  // Donor counts outside 1..1024 are refused before the bank (16 bands here) is read.
  for (const int32_t donors : {0, -3, 1025, 5000}) {
    Batch c;
    c.donors = donors;
    // Both limits are inclusive: 1 and 1024 are accepted counts, while 0 and 1025 are the nearest
    // refused ones. The prefix in front names the entry point that was called.
    const std::string want = std::string("n_donors=") + std::to_string(donors) +
                             (donors < 1 ? " (at least 1)" : " (at most 1024)");
    EXPECT_EQ(c.run(nullptr, &w, &sk, &err), 1);
    EXPECT_EQ(err, "le_tessera_run: " + want);
    EXPECT_EQ(c.run(c.shifts.data(), &w, &sk, &err), 1);
    EXPECT_EQ(err, "le_tessera_run_shift: " + want);
  }
  // A zero width in the stamp must surface as the validation text of GeometryStamp, passed on
  // through the C interface as return code 1 and not as an exception.
  b.stamp[4] = 0;  // window_w
  EXPECT_EQ(b.run(b.shifts.data(), &w, &sk, &err), 1);
  EXPECT_EQ(err.rfind("teeth: GeometryStamp incoherent:", 0), 0u) << err;
  // A truncated buffer is still terminated; none at all is allowed.
  char small[8];
  // Filled with 'x' so that a missing terminator can't pass unnoticed. Seven characters of the
  // message fit into 8 bytes, and the last byte holds the terminator.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(le_tessera_run(nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                           nullptr, nullptr, 0, nullptr, nullptr, small, sizeof small),
            1);
  EXPECT_EQ(std::strlen(small), 7u);
  EXPECT_EQ(le_tessera_run(nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                           nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0),
            1);
  // No frames: nothing to do, success.
  Batch z;
  // With no frames the output vectors are empty and their pointers may be null, which must not be
  // taken for an error.
  z.n = 0;
  EXPECT_EQ(z.run(nullptr, &w, &sk, &err), 0) << err;
}

}  // namespace
