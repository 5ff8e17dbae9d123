// The bundle's warp prior: where it is, found by the one set of rules every loader uses, the
// check made before any identity array is mapped that a bundle carries one, and the one
// refusal every layer gives when the prior it needs is missing.
#pragma once

#include <string>

#include "bundle/le_bundle.h"

namespace le {

// The warp-prior members of a bundle. Paths are resolved (le::resolveMember); whether each is
// present is for the reader to test.
struct WarpPrior {
  std::string rawName;      // the manifest's "P_rgb", or "P.f16" when it names none
  std::string raw;          // "P.f16", the raw prior the identity maps
  std::string reduced;      // "fs_red.f16"
  std::string videoName;    // the manifest's "P_hevc", or "P_hevc.mov" when it names none
  std::string video;        // videoName resolved
  bool videoNamed = false;  // the manifest names a "P_hevc" member
};

// Reads the bundle's manifest text for the member names (an unreadable one names none).
WarpPrior findWarpPrior(const Manifest& manifest);

// Who needed the prior that is missing; each refusal says what that reader would have done.
enum class PriorNeed {
  kIdentity,       // a context: neither the raw nor the reduced prior, nor a video to play
  kPlayback,       // the prior video's cursor: the video is not there
  kStandardGraph,  // a renderer graph that takes the RGB prior ("P_rgb") of an identity without one
};

// Throws the refusal for `need` (the members are named in the identity and playback
// refusals; a renderer graph's refusal names none).
[[noreturn]] void refuseMissingWarpPrior(PriorNeed need, const WarpPrior& prior = WarpPrior());

// Throws when the bundle has neither a raw prior (P.f16), a reduced one (fs_red.f16) nor a
// prior video named by "P_hevc" that exists, or when it names a raw prior the identity would
// not map.
void ensureIdentityMembers(const Manifest& manifest);

}  // namespace le
