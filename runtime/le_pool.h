// Per-thread worker pools for splitting a range of work items across threads.
//
// Every thread that issues parallel work owns its own pool, created by its first
// parallelRange() that needs two parts or more and joined when that thread exits; threads that
// never issue parallel work own no workers, and pools of different threads never queue behind
// each other. The issuing thread runs part 0 itself; worker k runs part k.
//
// Errors:
//  - `fn` is expected not to throw. An exception escaping `fn` on a worker ends the process
//    (std::terminate). An exception escaping `fn` on the issuing thread (part 0) is held until
//    every worker has acknowledged the job, i.e. has left `fn`, and is then rethrown to the
//    caller of parallelRange; the pool stays usable.
//  - A worker thread that cannot be started when the pool is created: the workers already
//    started are stopped and joined, then the std::system_error reaches the caller of
//    parallelRange, and no pool is kept; the next parallelRange on that thread tries to create
//    the pool again.
#pragma once

#include <cstddef>
#include <functional>

namespace le {
namespace pool {

// Process-wide thread count, computed once: LE_CORE_THREADS if set and not empty, else
// LE_PASTE_THREADS if set and not empty (read with strtol base 10, at least 1; text that does
// not parse counts as 1), else 4; capped at the hardware concurrency when the platform reports
// one.
int threads();

// Always true.
bool available();

// Number of parts parallelRange uses for `n` items of at least `minPerPart` items each (0
// counts as 1): min(n / minPerPart, threads()) when that quotient exceeds 1, else 1.
int parts(size_t n, size_t minPerPart);

// Calls fn(begin, end) on disjoint half-open ranges covering [0, n) exactly once and returns
// when every call has returned. With p = parts(n, minPerPart) and chunk = ceil(n / p), part k
// covers [k * chunk, min(n, (k + 1) * chunk)) (empty parts are skipped), so which items land in
// which part depends only on n and p. With p < 2, or when called from inside a job this thread
// issued, fn(0, n) runs inline.
void parallelRange(size_t n, size_t minPerPart, const std::function<void(size_t, size_t)>& fn);

// Seams for the tests; not for library code.
namespace detail {

// Worker threads of all pools currently running.
int liveWorkers();

// Hardware concurrency used by threads() in place of the platform's (a negative value means
// "ask the platform"). Only effective before the first threads() call of the process.
void setHardwareConcurrencyForTest(long hw);

// The next pool creation in the process fails with std::system_error when starting worker k
// (k >= 1); 0 turns the fault off.
void failWorkerStartForTest(int k);

}  // namespace detail

}  // namespace pool
}  // namespace le
