// Thread names: each long-lived thread of the library names itself when it starts, so that
// per-thread tools (top -H, perf, /proc/<pid>/task/*/comm) tell the stages apart. A thread's
// name is inherited by the threads it starts afterwards (its worker pool's workers), so a
// stage's helpers carry the stage's name.
#pragma once

#include <pthread.h>

namespace le {

// `name` is at most 15 characters (the kernel's limit); a longer one leaves the name unchanged.
inline void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace le
