// The check, made before any identity array is mapped, that a bundle carries a warp prior.
#pragma once

#include "bundle/le_bundle.h"

namespace le {

// Throws when the bundle has neither a raw prior (P.f16), a reduced one (fs_red.f16) nor a
// prior video named by "P_hevc" that exists.
void ensureIdentityMembers(const Manifest& manifest);

}  // namespace le
