// A test host of the utterance session: pushes speech in 20 ms pieces and pulls frames into a
// list, as a real-time host would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "le/le.h"

namespace utt_test {

struct UttHost {
  using Clock = std::chrono::steady_clock;

  le_utt* u;
  std::vector<uint8_t> buf;  // one frame of RGB
  std::vector<le_utt_frame_info> frames;

  UttHost(le_utt* utt, size_t frameBytes) : u(utt), buf(frameBytes) {}

  // True once the motion models are loaded; false when loading fails or takes too long.
  bool waitReady(double seconds = 60) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      const int r = le_utt_ready(u);
      if (r != 0) return r == 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  bool pullOne() {
    le_utt_frame_info info{};
    if (le_utt_pull_frame(u, buf.data(), buf.size(), &info) != 1) return false;
    frames.push_back(info);
    return true;
  }

  // Pulls until `done` says so (checked after each frame) or the time runs out.
  bool pullUntil(const std::function<bool(const le_utt_frame_info&)>& done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (pullOne()) {
        if (done(frames.back())) return true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return false;
  }

  bool pullCount(size_t n, double seconds = 30) {
    const size_t target = frames.size() + n;
    return pullUntil([&](const le_utt_frame_info&) { return frames.size() >= target; }, seconds);
  }

  // Pulls until idle frames resume after speech; returns the speech frames seen, or -1 when
  // that does not happen in time.
  int pullUtterance(double seconds = 60) {
    int speech = 0;
    const bool ended = pullUntil(
        [&](const le_utt_frame_info& f) {
          speech += f.kind == LE_UTT_SPEECH;
          return speech > 0 && f.kind == LE_UTT_IDLE;
        },
        seconds);
    return ended ? speech : -1;
  }

  // Pushes pcm[from, to) in 20 ms pieces; every push must be taken.
  void push(const std::vector<int16_t>& pcm, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, pcm.size());
    for (size_t i = from; i < to; i += 320)
      ASSERT_EQ(
          le_utt_push_audio(u, pcm.data() + i, static_cast<int>(std::min<size_t>(320, to - i))), 1);
  }
};

}  // namespace utt_test
