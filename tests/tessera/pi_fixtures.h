// Shared by the compose-geometry tests: keypoint frames with parted or closed lips, the
// descriptor's manifest text, and the kit's own frames.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tessera/le_tessera_pi.h"
#include "test_util.h"

namespace pi_test {

const int kLipIdx[6] = {6, 12, 14, 17, 19, 20};

// A keypoint frame whose lips are centred on (cx, cy), span +-halfWidth across and +-halfGap
// up and down at the centre (the side points open 0.8 as far). Other rows sit far away.
inline std::vector<float> lipsKp(float cx, float cy, float halfGap, float halfWidth = 0.1f) {
  std::vector<float> kp(63, 0.0f);
  for (int r = 0; r < 21; ++r) {
    kp[3 * r] = -0.9f + 0.05f * r;
    kp[3 * r + 1] = -0.9f;
  }
  auto set = [&](int r, float x, float y) {
    kp[3 * r] = x;
    kp[3 * r + 1] = y;
  };
  set(6, cx, cy - halfGap);
  set(17, cx - halfWidth, cy - 0.8f * halfGap);
  set(19, cx + halfWidth, cy - 0.8f * halfGap);
  set(12, cx, cy + halfGap);
  set(14, cx - halfWidth, cy + 0.8f * halfGap);
  set(20, cx + halfWidth, cy + 0.8f * halfGap);
  return kp;
}

// The manifest's unified block for canvas n.
inline std::string unifiedJson(int n, const std::string& cornerRecovery = "\"lip_landmark_half\"",
                               const std::string& geom = "[0.05, 0.08, 0.015]",
                               const std::string& gateScale = "1.0") {
  return "{\"unified\": {\"crop\": {\"canvas\": " + std::to_string(n) +
         "}, \"pi\": {\"mode\": \"prop\", \"corner_recovery\": " + cornerRecovery +
         ", \"prop_gate_scale\": " + gateScale +
         ", \"lip_idx\": [6, 12, 14, 17, 19, 20], \"lip_geom_params\": " + geom + "}}}";
}

inline le::tessera::UnifiedPi descriptor(
    int n, const std::string& cornerRecovery = "\"lip_landmark_half\"",
    const std::string& geom = "[0.05, 0.08, 0.015]", const std::string& gateScale = "1.0") {
  return le::tessera::UnifiedPi::fromManifestJson(unifiedJson(n, cornerRecovery, geom, gateScale),
                                                  n);
}

// The kit bundle's keypoint frames (NT x 63) and manifest.
inline std::string kitBundle() { return std::string(LE_DEMO_KIT_DIR) + "/bundle"; }

inline std::vector<float> kitFrames() {
  const std::string raw = le_test::readFile(kitBundle() + "/xs_target.bin");
  std::vector<float> xs(raw.size() / 4);
  std::memcpy(xs.data(), raw.data(), xs.size() * 4);
  return xs;
}

}  // namespace pi_test
