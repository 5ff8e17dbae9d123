/* le_core: render a speaking avatar on the CPU in real time.
 *
 * Conventions of every family in this interface:
 *  1. Handles are opaque and owned by the library. Each is released by its family's destroy
 *     or close function, which accepts NULL and then does nothing.
 *  2. Failures are reported by return value: NULL for pointers, 0 for status functions
 *     (1 is success) unless a function says otherwise. The reason is a thread-local text
 *     read with the family's *_last_error function; it begins with the failing function's
 *     name and ": ". The returned pointer is never NULL and stays valid until the next call
 *     of the same family on the same thread. Errors of one thread are never seen by another.
 *     In the core family (le_*), every entry point that can fail clears the text first, so
 *     after a success le_last_error() returns "".
 *  3. Strings and buffers returned by the library are owned by it; the host never frees them.
 *  4. Output buffers come as (pointer, capacity). A capacity that is too small is a failure,
 *     never a truncation.
 *  5. No handle is internally synchronised unless its function says so: call one handle's
 *     functions from one thread at a time. Different handles may be used from different
 *     threads at once.
 */
#ifndef LE_LE_H_
#define LE_LE_H_

#include <stddef.h>

#include "le/le_api.h"

LE_EXTERN_C_BEGIN

/* The library's version, "major.minor.patch". Static storage. */
LE_API const char* le_version(void);

/* The core family's last error text for this thread ("" when the last call succeeded). */
LE_API const char* le_last_error(void);

/* Keypoint rows per frame (21 rows of x, y, z: 63 floats). */
LE_API int le_host_kp_rows(void);

/* Writes into out (capacity cap) the path of member `member` (its short name) in bundle
 * `bundle` (a directory or an IMX container, unpacked on first use), falling back to the
 * member's canonical name as the engine does. Returns 1 when that path can be opened, 0 when
 * it cannot (the path is still written), -1 on bad arguments, a short buffer (out[0] set to
 * 0) or an unpack failure (last error set). Does not clear the last error. */
LE_API int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap);

/* Writes into out (capacity cap) the bundle directory le_create would use for `bundle`,
 * unpacking an IMX container on first use. Returns 1, or -1 on failure (out[0] set to 0 when
 * out is usable; last error set). Whether the directory exists is not tested. */
LE_API int le_bundle_resolve_handle(const char* bundle, char* out, size_t cap);

LE_EXTERN_C_END

#endif /* LE_LE_H_ */
