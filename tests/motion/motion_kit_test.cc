// The motion engine on the demo kit: the lips open while the speaker talks and close in the
// pauses.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le/le.hpp"
#include "le/le_motion.h"
#include "wav_util.h"

namespace {

// Streams a speech recording through the motion engine and compares two keypoint sets per frame,
// the target and the driven one. Pushes alternate with pulls, then a finish and a last drain
// collect the remaining frames. Audio level per frame then sorts the lip movement into silent and
// loud groups, which must fall on opposite sides of fixed limits.
constexpr int kLip[] = {6, 12, 14, 17, 19, 20};

TEST(MotionKit, LipsOpenDuringSpeechAndCloseInSilence) {
  const std::string kit = LE_DEMO_KIT_DIR;
  const auto audio = le_test::readWav16k(kit + "/speech/pauses.wav");
  ASSERT_GT(audio.size(), 16000u * 5);
  le::own::Motion m(le_motion_create((kit + "/motion").c_str(), 2, ""));
  ASSERT_TRUE(m) << le_motion_last_error();
  le_motion_reset(m.get(), 0, 1, 1);
  // Stream it in 100 ms pushes, pulling as frames become ready, then drain.
  std::vector<float> base, kp;
  // Room for 16 frames of 21 keypoints with 3 floats each, matching the limit of 16 passed to each
  // pull.
  std::vector<float> b(63 * 16), k(63 * 16);
  auto drain = [&] {
    int got;
    while ((got = le_motion_pull(m.get(), nullptr, b.data(), k.data(), 16)) > 0) {
      base.insert(base.end(), b.begin(), b.begin() + 63 * got);
      kp.insert(kp.end(), k.begin(), k.begin() + 63 * got);
    }
  };
  // 1600 samples span 2.5 frames of 640, so pushes do not line up with frame boundaries; the last
  // push may be shorter.
  for (size_t at = 0; at < audio.size(); at += 1600) {
    const int n = static_cast<int>(std::min<size_t>(1600, audio.size() - at));
    ASSERT_EQ(le_motion_push(m.get(), audio.data() + at, n), 1);
    drain();
  }
  le_motion_finish(m.get());
  drain();
  const int frames = le_motion_total(m.get());
  ASSERT_EQ(static_cast<int>(kp.size() / 63), frames);

  // Per frame: the audio level, and how far the lip keypoints moved from the target.
  std::vector<double> rms(frames, 0.0), opening(frames, 0.0);
  for (int f = 0; f < frames; ++f) {
    // At 16 kHz, 640 samples make a 40 ms frame: frame 2 covers samples 1280 to 1919.
    for (size_t i = f * 640; i < std::min(audio.size(), size_t(f + 1) * 640); ++i)
      rms[f] += audio[i] * audio[i];
    rms[f] = std::sqrt(rms[f] / 640);
    for (int kpi : kLip)
      for (int j = 0; j < 3; ++j) {
        const double d = kp[f * 63 + 3 * kpi + j] - base[f * 63 + 3 * kpi + j];
        opening[f] += d * d;
      }
    opening[f] = std::sqrt(opening[f]);
    // The other keypoints never move.
    for (int j = 0; j < 63; ++j) {
      bool lip = false;
      // j / 3 turns a float index into its keypoint: 18, 19 and 20 all belong to keypoint 6.
      for (int kpi : kLip) lip |= j / 3 == kpi;
      if (!lip) {
        ASSERT_NEAR(kp[f * 63 + j], base[f * 63 + j], 1e-6) << f;
      }
    }
  }
  double silentMax = 0.0;
  std::vector<double> loud;
  int silentFrames = 0;
  for (int f = 0; f < frames; ++f) {
    bool quiet = true;
    // A frame counts as quiet only if it and up to four neighbours on each side are exactly zero,
    // which keeps frames bordering speech out.
    for (int g = std::max(0, f - 4); g <= std::min(frames - 1, f + 4); ++g) quiet &= rms[g] == 0.0;
    if (quiet) {
      silentMax = std::max(silentMax, opening[f]);
      ++silentFrames;
    }
    if (rms[f] > 0.05) loud.push_back(opening[f]);
  }
  // Without enough silent frames, silentMax could stay at its initial 0 and pass unearned.
  ASSERT_GT(silentFrames, 60);
  ASSERT_GT(loud.size(), 50u);
  std::sort(loud.begin(), loud.end());
  const double loudMedian = loud[loud.size() / 2];
  const double loudLow = loud[loud.size() / 10];
  RecordProperty("silent_max", std::to_string(silentMax));
  RecordProperty("speech_median", std::to_string(loudMedian));
  EXPECT_LT(silentMax, 1e-5);
  EXPECT_GT(loudMedian, 1e-3);
  EXPECT_GT(loudLow, 1e-2);
  std::printf("lip opening: silent max %.3g, speech median %.3g, speech 10th percentile %.3g\n",
              silentMax, loudMedian, loudLow);
}

}  // namespace
