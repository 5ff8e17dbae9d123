// The keypoint contract shared by the renderer and every audio-to-motion engine.
#pragma once

namespace le {

constexpr int kHostKpRows = 21;                   // keypoints per frame
constexpr int kKpDims = 3;                        // x, y, z
constexpr int kKpFloats = kHostKpRows * kKpDims;  // 63 floats per keypoint row

}  // namespace le
