// The generated demo kit as the session tests use it: its directories and its spoken clip.
// LE_DEMO_KIT_DIR is set by each test's build rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wav_util.h"

namespace demo_kit {

inline const std::string kKit = LE_DEMO_KIT_DIR;
inline const std::string kBundle = kKit + "/bundle";
inline const std::string kA2x = kKit + "/a2x";
inline const std::string kMotion = kKit + "/motion";

// speech/speech.wav as 16 kHz 16-bit samples, read once.
inline const std::vector<int16_t>& speech() {
  static const std::vector<int16_t> pcm = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  return pcm;
}

}  // namespace demo_kit
