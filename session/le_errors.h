// The core family's thread-local last-error text. The handler every entry point runs its body
// in, so that no exception crosses the boundary, is in base/le_capi.h.
#pragma once

#include <string>

#include "base/le_capi.h"

namespace le {

// The core family's text (le_last_error).
capi::ErrorText& coreError();

}  // namespace le
