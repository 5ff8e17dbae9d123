// The target keypoints of a bundle or motion directory ("xs_target.bin"): one row of 63 floats
// (21 keypoints x 3) per driver frame, the driver's own pose that speech offsets are added to.
// The one reader the audio engines and the sessions share.
#pragma once

#include <string>
#include <vector>

namespace le {

// Reads "xs_target.bin" of `dir` (resolved with le::resolveMember). rows > 0: exactly that
// many rows; rows == 0: any positive whole number of rows. Returns rows x 63 floats. Throws
// "cannot open " + path, "short read " + path, or path + ": " + N + " floats, expected " + M
// (rows > 0) / path + ": " + N + " floats, not a whole number of 63-float rows" (rows == 0).
std::vector<float> readTargetKeypoints(const std::string& dir, int rows);

}  // namespace le
