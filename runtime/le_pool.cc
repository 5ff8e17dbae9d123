#include "runtime/le_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace le {
namespace pool {
namespace {

using Job = std::function<void(size_t, size_t)>;

std::atomic<int> g_liveWorkers{0};
std::atomic<long> g_hardwareOverride{-1};
std::atomic<int> g_failWorkerStart{0};

// A thread-count setting: strtol base 10, at least 1 (text that does not parse reads as 0).
// Values beyond int are clamped rather than wrapped.
int parseThreadCount(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value < 1) return 1;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int computeThreads() {
  int value = 4;
  const char* core = std::getenv("LE_CORE_THREADS");
  const char* paste = std::getenv("LE_PASTE_THREADS");
  if (core && *core) {
    value = parseThreadCount(core);
  } else if (paste && *paste) {
    value = parseThreadCount(paste);
  }
  long hw = g_hardwareOverride.load();
  if (hw < 0) hw = static_cast<long>(std::thread::hardware_concurrency());
  if (hw > 0 && hw < value) value = static_cast<int>(hw);
  return value;
}

size_t chunkOf(size_t n, int p) {
  const size_t parts = static_cast<size_t>(p);
  return n / parts + (n % parts != 0 ? 1 : 0);
}

// The workers of one issuing thread. Only that thread publishes jobs, so jobs never overlap;
// `fn` always runs outside the mutex.
class Pool {
 public:
  // Starts nThreads - 1 workers. If one cannot be started, the ones already running are
  // stopped and joined before the error propagates.
  explicit Pool(int nThreads) : nThreads_(nThreads) {
    try {
      workers_.reserve(static_cast<size_t>(std::max(nThreads_ - 1, 0)));
      for (int k = 1; k < nThreads_; ++k) {
        int fail = g_failWorkerStart.load();
        if (fail == k && g_failWorkerStart.compare_exchange_strong(fail, 0)) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                  "le::pool: cannot start a worker thread");
        }
        workers_.emplace_back([this, k] { workerLoop(k); });
      }
    } catch (...) {
      shutdown();
      throw;
    }
  }

  ~Pool() { shutdown(); }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one job of p parts (2 <= p <= nThreads) over n items; part 0 on the calling thread.
  void run(size_t n, int p, const Job& fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &fn;
      parts_ = p;
      n_ = n;
      ++generation_;
      pending_ = static_cast<int>(workers_.size());
      workCv_.notify_all();
    }
    // An exception from part 0 is held until every worker has left fn (fn and what it refers
    // to may die with the caller's frame), then rethrown.
    std::exception_ptr error;
    try {
      fn(0, std::min(chunkOf(n, p), n));
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      doneCv_.wait(lock, [this] { return pending_ == 0; });
      job_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  // Worker k serves part k of every job; it acknowledges every job, also those with fewer
  // parts. noexcept: an exception escaping fn on a worker ends the process.
  void workerLoop(int k) noexcept {
    g_liveWorkers.fetch_add(1);
    uint64_t served = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      workCv_.wait(lock, [&] { return generation_ != served; });
      if (stop_) break;
      served = generation_;
      const Job* job = job_;
      const size_t n = n_;
      const int parts = parts_;
      lock.unlock();
      if (k < parts) {
        const size_t chunk = chunkOf(n, parts);
        const size_t begin = static_cast<size_t>(k) * chunk;
        if (begin < n) (*job)(begin, std::min(n, begin + chunk));
      }
      lock.lock();
      if (--pending_ == 0) doneCv_.notify_all();
    }
    lock.unlock();
    g_liveWorkers.fetch_sub(1);
  }

  void shutdown() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      stop_ = true;
      workCv_.notify_all();
    }
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  const int nThreads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  const Job* job_ = nullptr;
  size_t n_ = 0;
  int parts_ = 0;
  int pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

// The calling thread's pool, destroyed (workers stopped and joined) when the thread exits.
thread_local std::unique_ptr<Pool> t_pool;
// True while this thread runs part 0 of a job it issued.
thread_local bool g_inRegion = false;

}  // namespace

int threads() {
  static const int count = computeThreads();
  return count;
}

bool available() { return true; }

int parts(size_t n, size_t minPerPart) {
  const int t = threads();
  if (t < 2) return 1;
  const size_t k = n / std::max<size_t>(minPerPart, 1);
  return k > 1 ? static_cast<int>(std::min(k, static_cast<size_t>(t))) : 1;
}

void parallelRange(size_t n, size_t minPerPart, const std::function<void(size_t, size_t)>& fn) {
  if (g_inRegion) {
    fn(0, n);
    return;
  }
  const int p = parts(n, minPerPart);
  if (p < 2) {
    fn(0, n);
    return;
  }
  // A failed creation leaves no pool behind, so the next call tries again.
  if (!t_pool) t_pool = std::make_unique<Pool>(threads());
  struct Region {
    Region() { g_inRegion = true; }
    ~Region() { g_inRegion = false; }
  } region;
  t_pool->run(n, p, fn);
}

namespace detail {

int liveWorkers() { return g_liveWorkers.load(); }

void setHardwareConcurrencyForTest(long hw) { g_hardwareOverride.store(hw); }

void failWorkerStartForTest(int k) { g_failWorkerStart.store(k); }

}  // namespace detail

}  // namespace pool
}  // namespace le
