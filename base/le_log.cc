/*
 * Turns printf-style text into one finished line and delivers it to the host's callback or, when
 * none is set, to standard error. The variadic functions only pack their arguments for vlogf,
 * which formats and trims the text before emit applies the level filter and picks the destination.
 * The callback and its user pointer change together under one mutex, while the level is a separate
 * atomic.
 */
#include "base/le_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace le {
namespace {

struct Sink {
  std::mutex mu;
  le_log_fn fn = nullptr;
  void* user = nullptr;
};

Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: threads may log during exit
  return *s;
}

std::atomic<int> g_level{LE_LOG_INFO};

void emit(int level, const char* line) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  le_log_fn fn;
  void* user;
  {
    // The pair is copied under the lock but called after its release, so a callback may itself log
    // or install another callback without deadlocking.
    std::lock_guard<std::mutex> lock(sink().mu);
    fn = sink().fn;
    user = sink().user;
  }
  if (fn) {
    fn(level, line, user);
    return;
  }
  // One write per line so lines of different threads do not interleave.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

void vlogf(int level, const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text;
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // Since n excludes the terminator, 511 characters still fit the stack buffer and 512 come
    // here. The first pass consumed only the copy, which leaves ap usable for this one.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  emit(level, text.c_str());
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogf(LE_LOG_INFO, fmt, ap);
  va_end(ap);
}

void logWarnf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogf(LE_LOG_WARN, fmt, ap);
  va_end(ap);
}

void logAt(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogf(level, fmt, ap);
  va_end(ap);
}

}  // namespace le

extern "C" LE_API void le_set_log_callback(le_log_fn fn, void* user) {
  std::lock_guard<std::mutex> lock(le::sink().mu);
  le::sink().fn = fn;
  le::sink().user = user;
}

extern "C" LE_API void le_set_log_level(int level) {
  le::g_level.store(level, std::memory_order_relaxed);
}
