// The core family of the C interface: its last-error text, the version, and the bundle queries
// that need no context.
#include "le/le.h"

#include <string>

#include "base/le_kp.h"
#include "bundle/le_imx.h"
#include "session/le_errors.h"

// The second macro level makes the preprocessor expand the argument before # turns it into text.
// With LE_STR_ alone, the result would be the text LE_VERSION_MAJOR instead of its value. Adjacent
// literals then join, so 1, 2 and 3 give "1.2.3".
#define LE_STR_(x) #x
#define LE_STR(x) LE_STR_(x)
#define LE_VERSION_STRING \
  LE_STR(LE_VERSION_MAJOR) "." LE_STR(LE_VERSION_MINOR) "." LE_STR(LE_VERSION_PATCH)

namespace le {

// One text per thread: a failure must be read with le_last_error on the thread that made the
// failing call, and calls on other threads cannot overwrite it.
capi::ErrorText& coreError() {
  thread_local capi::ErrorText g_err;
  return g_err;
}

}  // namespace le

using le::capi::copyOut;
using le::capi::guarded;

extern "C" {

LE_API const char* le_version(void) { return LE_VERSION_STRING; }

LE_API const char* le_last_error(void) { return le::coreError().c_str(); }

LE_API int le_host_kp_rows(void) { return le::kHostKpRows; }

// Returns 1 when the resolved path can be opened, 0 when it resolves but cannot be opened, and -1
// on failure. In the 0 case out still holds the path.
LE_API int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap) {
  // A success leaves the text alone; every failure says why.
  if (!bundle || !member || !out || cap == 0) {
    le::coreError() = "le_bundle_resolve_member: NULL bundle/member/out or zero cap";
    return -1;
  }
  return guarded(le::coreError(), "le_bundle_resolve_member", -1, [&] {
    std::string path;
    try {
      path = le::resolveMember(le::resolveBundlePath(bundle), member);
    } catch (...) {
      out[0] = 0;
      throw;
    }
    if (!copyOut(path, out, cap)) {
      // The size reported counts the terminating NUL: a path of 20 characters needs a cap of 21.
      le::coreError() = "le_bundle_resolve_member: buffer too small (" +
                        std::to_string(path.size() + 1) + " bytes needed, cap " +
                        std::to_string(cap) + ")";
      return -1;
    }
    return le::path::canOpen(path) ? 1 : 0;
  });
}

LE_API int le_bundle_resolve_handle(const char* bundle, char* out, size_t cap) {
  le::coreError().clear();
  if (!out || cap == 0 || !bundle) {
    le::coreError() = "le_bundle_resolve_handle: NULL bundle/out or zero cap";
    return -1;
  }
  return guarded(le::coreError(), "le_bundle_resolve_handle", -1, [&] {
    std::string dir;
    try {
      dir = le::resolveBundlePath(bundle);
    } catch (...) {
      // Empties the caller's buffer before the error travels on to guarded, so no stale path is
      // left to be taken for a result.
      out[0] = 0;
      throw;
    }
    if (!copyOut(dir, out, cap)) {
      le::coreError() = "le_bundle_resolve_handle: buffer too small";
      return -1;
    }
    return 1;
  });
}

}  // extern "C"
