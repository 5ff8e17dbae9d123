// Helpers shared by the teeth pass's source files (not part of the subsystem's face).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/le_half_bits.h"
#include "runtime/le_pool.h"

namespace le {
namespace tessera {
namespace work {

// x rounded to the nearest half (ties to even) and widened back; a NaN stays a NaN.
inline float roundHalf(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const uint32_t back = half_bits::halfToFloatBits(half_bits::floatBitsToHalfKeepNaN(bits));
  float f;
  std::memcpy(&f, &back, sizeof f);
  return f;
}

inline float halfValue(uint16_t h) {
  const uint32_t bits = half_bits::halfToFloatBits(h);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// pool::parallelRange with the index of the part each call covers (0 when it runs inline),
// for per-part scratch. The part split depends only on n and the part count, never on timing.
// The callable is passed by reference, so no allocation happens per call.
template <class F>
void forParts(size_t n, size_t minPerPart, const F& f) {
  const int p = pool::parts(n, minPerPart);
  const size_t chunk = p > 1 ? (n + static_cast<size_t>(p) - 1) / static_cast<size_t>(p) : 0;
  pool::parallelRange(n, minPerPart,
                      [&f, chunk](size_t b, size_t e) { f(chunk ? b / chunk : size_t(0), b, e); });
}

template <class F>
void forRange(size_t n, size_t minPerPart, const F& f) {
  pool::parallelRange(n, minPerPart, [&f](size_t b, size_t e) { f(b, e); });
}

// Adds the milliseconds since construction to a stage's total when it leaves scope.
class StageTimer {
 public:
  explicit StageTimer(double* total) : total_(total), t0_(std::chrono::steady_clock::now()) {}
  ~StageTimer() {
    *total_ +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  double* total_;
  std::chrono::steady_clock::time_point t0_;
};

}  // namespace work
}  // namespace tessera
}  // namespace le
