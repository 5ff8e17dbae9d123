// What the thread checker cannot see for itself. The dispatched kernels are compiled without
// its instrumentation (checking each gathered tap cost most of a threaded test's time), so a
// kernel that writes memory our own threads hand on declares that write whole, and work ordered
// by a thread pool the checker does not instrument declares its hand-overs. In every other
// build these functions are empty.
#pragma once

#include <cstddef>

// A thread-checked build defines LE_TSAN for every file, the kernels it compiles without the
// checker included (so their declarations below are real calls).
#if !defined(LE_TSAN) && defined(__SANITIZE_THREAD__)
#define LE_TSAN 1
#elif !defined(LE_TSAN) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LE_TSAN 1
#endif
#endif
#ifdef LE_TSAN
#include <sanitizer/tsan_interface.h>
// Exported by the checker's runtime but missing from its interface header.
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
#endif

namespace le {
namespace tsan {

// `bytes` bytes at `p` were read (or written) here, as one access.
inline void reads(const void* p, size_t bytes) {
#ifdef LE_TSAN
  __tsan_read_range(const_cast<void*>(p), bytes);
#else
  (void)p, (void)bytes;
#endif
}
inline void writes(void* p, size_t bytes) {
#ifdef LE_TSAN
  __tsan_write_range(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

// Everything this thread did before release(a) happens before what a thread does after a
// later acquire(a).
inline void release(void* a) {
#ifdef LE_TSAN
  __tsan_release(a);
#else
  (void)a;
#endif
}
inline void acquire(void* a) {
#ifdef LE_TSAN
  __tsan_acquire(a);
#else
  (void)a;
#endif
}

}  // namespace tsan
}  // namespace le
