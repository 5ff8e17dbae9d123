// The thread-local last-error texts of the C interface, and the one handler every entry
// point runs its body in, so no exception crosses the boundary.
#pragma once

#include <string>

#include "base/le_capi.h"

namespace le {

// The core family's text (le_last_error).
capi::ErrorText& coreError();

}  // namespace le
