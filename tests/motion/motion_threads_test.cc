// Engines on different threads at once give the same frames as one after the other: the
// spectrogram scratch is per thread and nothing else is shared.
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "le/le.hpp"
#include "le/le_motion.h"

namespace {

// Runs three clips through engines one after the other and then on three threads, and requires
// identical keypoints. Each run creates its own engine, pushes 1280 samples at a time, drains what
// is ready after each push and takes the rest after finish. An engine that cannot be created gives
// an empty result, which the size check catches.
std::vector<float> run(const std::vector<float>& audio, int start) {
  le::own::Motion m(le_motion_create(LE_MOTION_FIXTURE_DIR, 1, ""));
  if (!m) return {};
  le_motion_reset(m.get(), start, 1, 1);
  std::vector<float> kp, b(63 * 8), k(63 * 8);
  for (size_t at = 0; at < audio.size(); at += 1280) {
    le_motion_push(m.get(), audio.data() + at,
                   static_cast<int>(std::min<size_t>(1280, audio.size() - at)));
    int got;
    while ((got = le_motion_pull(m.get(), nullptr, b.data(), k.data(), 8)) > 0)
      kp.insert(kp.end(), k.begin(), k.begin() + 63 * got);
  }
  le_motion_finish(m.get());
  int got;
  while ((got = le_motion_pull(m.get(), nullptr, b.data(), k.data(), 8)) > 0)
    kp.insert(kp.end(), k.begin(), k.begin() + 63 * got);
  return kp;
}

TEST(MotionThreads, ConcurrentEnginesMatchSerialRuns) {
  std::vector<std::vector<float>> audio(3);
  for (int e = 0; e < 3; ++e) {
    // Seven seconds, or 175 frames of 640 samples.
    audio[e].resize(16000 * 7);
    for (size_t i = 0; i < audio[e].size(); ++i)
      audio[e][i] = static_cast<float>(0.3 * std::sin(0.02 * (e + 1) * i) *
                                       std::max(0.0, std::sin(i / (2500.0 + 900 * e))));
  }
  std::vector<std::vector<float>> serial(3), parallel(3);
  for (int e = 0; e < 3; ++e) serial[e] = run(audio[e], e);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop variable moves on; each thread writes only its
  // own element, so no lock is needed.
  for (int e = 0; e < 3; ++e) threads.emplace_back([&, e] { parallel[e] = run(audio[e], e); });
  for (auto& t : threads) t.join();
  for (int e = 0; e < 3; ++e) {
    ASSERT_EQ(serial[e].size(), 175u * 63) << e;
    EXPECT_EQ(parallel[e], serial[e]) << e;
  }
}

}  // namespace
