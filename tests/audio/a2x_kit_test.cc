// The A2X engine on the demo kit: the lips open during speech and close in silence, and the
// kit's clip gives the same frames however its pushes are sliced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "a2x_test_util.h"
#include "le/le.hpp"
#include "test_util.h"
#include "wav_util.h"

namespace {

using a2x_test::Stream;

std::string kit(const std::string& rel) { return std::string(LE_DEMO_KIT_DIR) + "/" + rel; }

// Runs during static initialisation, before any test body creates an engine. It replaces an
// existing W2V_ONNX and clears the other variables, so settings from the caller's shell don't
// reach these tests.
const bool kEnvReady = [] {
  setenv("W2V_ONNX", kit("a2x/w2v.onnx").c_str(), 1);
  for (const char* v : {"LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "LE_A2X_W2V_RIGHT",
                        "LE_A2X_CUDA", "LE_A2X_SILENCE_PRIME"})
    unsetenv(v);
  return true;
}();

using Engine = le::own::A2x;

// The short-window engine comes from the C entry point, the legacy one from le::a2x::create with
// false. A failed creation is recorded but doesn't stop the test, so callers must check the
// returned handle before using it.
Engine makeEngine(bool shortWindow) {
  Engine e(shortWindow ? le_a2x_create(kit("a2x").c_str(), 0)
                       : le::a2x::create(kit("a2x").c_str(), 0, false));
  if (!e) ADD_FAILURE() << le_a2x_last_error();
  if (e) {
    // Without this check both passes of a test's loop could run the same mode unnoticed.
    EXPECT_EQ(e->engine->config().shortWindow, shortWindow);
  }
  return e;
}

// The integers of the JSON array under `key` in kit.json.
std::vector<int> kitRows(const std::string& key) {
  const std::string text = le_test::readFile(kit("kit.json"));
  size_t p = text.find("\"" + key + "\"");
  EXPECT_NE(p, std::string::npos) << key;
  p = text.find('[', p);
  const size_t end = text.find(']', p);
  std::vector<int> rows;
  for (size_t i = p + 1; i < end;) {
    char* next = nullptr;
    // strtol leaves next at the first character after the number. For "[3, 17]" it stops at the
    // comma, the inner loop skips ", ", and the next pass reads 17 and stops at the bracket.
    rows.push_back(int(std::strtol(text.c_str() + i, &next, 10)));
    i = size_t(next - text.c_str());
    while (i < end && (text[i] == ',' || text[i] == ' ' || text[i] == '\n')) ++i;
  }
  return rows;
}

// Pearson correlation; b needs at least as many entries as a. An exactly constant series gives
// 0/0, a NaN, which fails the caller's EXPECT_GT.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= double(a.size());
  mb /= double(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

TEST(A2xKit, LipsOpenInSpeechAndCloseInSilence) {
  ASSERT_TRUE(kEnvReady);
  const std::vector<float> clip = le_test::readWav16k(kit("speech/pauses.wav"));
  const std::vector<int> upper = kitRows("lip_upper"), lower = kitRows("lip_lower");
  ASSERT_FALSE(upper.empty());
  ASSERT_FALSE(lower.empty());
  // Rounds up, so a partial last frame counts: 640 samples give 1 frame, 641 give 2.
  const int frames = int((clip.size() + 639) / 640);
  // Loudness envelope: RMS per frame, and whether a frame lies well inside a pause (no sound
  // within 6 frames either side, beyond the look-ahead and the decoder's memory).
  std::vector<double> rms(static_cast<size_t>(frames), 0.0);
  for (int k = 0; k < frames; ++k) {
    double s = 0;
    for (size_t i = size_t(k) * 640; i < std::min(clip.size(), size_t(k + 1) * 640); ++i)
      s += double(clip[i]) * clip[i];
    // Divides by 640 even when the last frame is shorter, as if it were padded with zeros.
    rms[size_t(k)] = std::sqrt(s / 640.0);
  }
  const double loudMax = *std::max_element(rms.begin(), rms.end());
  for (bool shortWindow : {true, false}) {
    SCOPED_TRACE(shortWindow ? "short window" : "legacy");
    Engine e = makeEngine(shortWindow);
    ASSERT_TRUE(e);
    const Stream s = a2x_test::streamClip(e.get(), clip, 640, 8);
    ASSERT_EQ(s.frames(), frames);
    std::vector<double> opening(static_cast<size_t>(frames));
    for (int k = 0; k < frames; ++k) {
      double lo = 0, up = 0;
      // Each frame holds 63 floats, three per row, and the + 1 picks a row's second coordinate:
      // frame 2, row 5 is index 126 + 15 + 1 = 142. Subtracting base leaves the movement alone.
      for (int r : lower)
        lo += s.kp[size_t(k) * 63 + 3 * r + 1] - s.base[size_t(k) * 63 + 3 * r + 1];
      for (int r : upper)
        up += s.kp[size_t(k) * 63 + 3 * r + 1] - s.base[size_t(k) * 63 + 3 * r + 1];
      // A shift shared by both lips cancels here; only a change in the gap between them remains.
      opening[size_t(k)] = lo / double(lower.size()) - up / double(upper.size());
    }
    double speechOpen = 0, silentOpen = 0;
    int speechN = 0, silentN = 0;
    for (int k = 0; k < frames; ++k) {
      bool quiet = true;
      for (int j = std::max(0, k - 6); j <= std::min(frames - 1, k + 6); ++j)
        quiet = quiet && rms[size_t(j)] < 1e-3 * loudMax;
      // Frames that are neither quiet nor above 0.2 of the peak, such as pause edges, count in
      // neither figure, but still enter the correlation.
      if (quiet) {
        // Silence is judged by its worst frame in either direction, speech by its signed mean.
        silentOpen = std::max(silentOpen, std::fabs(opening[size_t(k)]));
        ++silentN;
      } else if (rms[size_t(k)] > 0.2 * loudMax) {
        speechOpen += opening[size_t(k)];
        ++speechN;
      }
    }
    // Enough frames of both kinds are needed: with no quiet frame silentOpen would stay 0 and
    // prove nothing, and speechN is a divisor below.
    ASSERT_GT(silentN, 50);
    ASSERT_GT(speechN, 50);
    speechOpen /= speechN;
    const double r = correlation(opening, rms);
    std::printf(
        "%s: mean opening in speech %.4f, largest in silence %.6f, correlation with "
        "loudness %.3f\n",
        shortWindow ? "short window" : "legacy", speechOpen, silentOpen, r);
    EXPECT_GT(speechOpen, 0.01);
    EXPECT_LT(silentOpen, 0.05 * speechOpen);
    EXPECT_GT(r, 0.6);
  }
}

// Walks a's length, so b must not be shorter; the caller asserts equal frame counts first.
float largestDifference(const Stream& a, const Stream& b) {
  float d = 0.0f;
  for (size_t i = 0; i < a.kp.size(); ++i) d = std::max(d, std::fabs(a.kp[i] - b.kp[i]));
  return d;
}

TEST(A2xKit, PushSizeInvarianceOnTheKitModels) {
  const std::vector<float> clip = le_test::readWav16k(kit("speech/speech.wav"));
  const int frames = int((clip.size() + 639) / 640);
  for (bool shortWindow : {true, false}) {
    SCOPED_TRACE(shortWindow ? "short window" : "legacy");
    Engine e = makeEngine(shortWindow);
    ASSERT_TRUE(e);
    const Stream ref = a2x_test::streamClip(e.get(), clip, 640, 4);
    ASSERT_EQ(ref.frames(), frames);
    // 5120 is exactly 8 frames of 640 samples. The other sizes aren't multiples of 640, so their
    // push boundaries fall inside frames.
    for (size_t piece : {size_t(1), size_t(5119), size_t(5120), size_t(100000)}) {
      // The engine is reused for every piece size, so it is reset before each run to start the
      // clip afresh.
      le_a2x_reset(e.get(), 0, 1, 1);
      const Stream s = a2x_test::streamClip(e.get(), clip, piece, 4);
      ASSERT_EQ(s.frames(), frames) << piece;
      EXPECT_EQ(s.src, ref.src) << piece;
      const float moved = largestDifference(s, ref);
      std::printf("%s, pieces of %zu: largest keypoint difference vs 640-sample pushes %.6g\n",
                  shortWindow ? "short window" : "legacy", piece, moved);
      RecordProperty(
          std::string(shortWindow ? "window" : "legacy") + "_move_" + std::to_string(piece),
          std::to_string(moved));
      // Only the short window must match bit for bit. In legacy mode the difference is printed and
      // recorded without a limit, while frame count and src must still agree.
      if (shortWindow) {
        EXPECT_EQ(0, std::memcmp(s.kp.data(), ref.kp.data(), s.kp.size() * sizeof(float))) << piece;
      }
    }
  }
}

}  // namespace
