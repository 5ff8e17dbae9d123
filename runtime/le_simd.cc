// Dispatch diagnostics. Compiled like every kernel family (SIMD_SOURCES), so HWY_TARGETS here
// is the target list of all families.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "runtime/le_simd.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le {
namespace simd {
namespace HWY_NAMESPACE {

// The target this variant was compiled for.
int64_t DispatchedTarget() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <strings.h>

#include <cstdlib>
#include <mutex>

#include "base/le_log.h"
#include "runtime/le_simd.h"

namespace le {
namespace simd {

HWY_EXPORT(DispatchedTarget);

namespace detail {
std::atomic<bool> dispatchPrepared{false};
}  // namespace detail

namespace {

// The names LE_SIMD_TARGET accepts, best target first (Highway's names; this Highway compiles
// only some of them, and the others still order the cap).
constexpr const char* kOrder[] = {"AVX10_2", "AVX3_SPR", "AVX3_ZEN4", "AVX3_DL", "AVX3",  "AVX2",
                                  "SSE4",    "SSSE3",    "SSE2",      "EMU128",  "SCALAR"};
constexpr int kNames = static_cast<int>(sizeof kOrder / sizeof kOrder[0]);

// Position of `name` in kOrder, any case; -1 for a name that is no target.
int rankOf(const char* name) {
  for (int i = 0; i < kNames; ++i) {
    if (strcasecmp(name, kOrder[i]) == 0) return i;
  }
  return -1;
}

// Every Highway target bit whose target ranks above (is better than) `rank`.
int64_t bitsAbove(int rank) {
  int64_t bits = 0;
  for (int b = 0; b < 63; ++b) {
    const int64_t t = int64_t{1} << b;
    const int r = rankOf(hwy::TargetName(t));
    if (r >= 0 && r < rank) bits |= t;
  }
  return bits;
}

// The processor's best target, recorded before any cap applies.
std::atomic<int64_t> processorBest{0};

void prepare() {
  const int64_t supported = hwy::SupportedTargets();
  processorBest.store(supported & -supported);
  const char* best = hwy::TargetName(supported & -supported);
  const char* cap = std::getenv("LE_SIMD_TARGET");
  if (cap == nullptr || *cap == '\0') {
    logf("[le] vector kernels: %s (the best target of this processor; LE_SIMD_TARGET may cap it)",
         hwy::TargetName(HWY_DYNAMIC_DISPATCH(DispatchedTarget)()));
    return;
  }
  const int rank = rankOf(cap);
  if (rank < 0) {
    logWarnf(
        "[le] vector kernels: %s (the best target of this processor) \u2014 LE_SIMD_TARGET=\"%s\" "
        "names no target (avx10_2, avx3_spr, avx3_zen4, avx3_dl, avx3, avx2, sse4, ssse3, sse2, "
        "emu128, scalar), ignored",
        hwy::TargetName(HWY_DYNAMIC_DISPATCH(DispatchedTarget)()), cap);
    return;
  }
  // Disable every target above the cap; if that leaves no compiled target the processor
  // supports, keep the lowest of them (the fallback) instead.
  const int64_t usable = supported & HWY_TARGETS;
  int64_t disabled = bitsAbove(rank);
  const bool fallback = (usable & ~disabled) == 0;
  if (fallback && usable != 0) {
    int64_t lowest = usable;
    while (lowest & (lowest - 1)) lowest &= lowest - 1;  // highest bit = lowest target
    disabled = lowest - 1;
  }
  if (disabled != 0) hwy::DisableTargets(disabled);
  logf("[le] vector kernels: %s (LE_SIMD_TARGET=%s%s; this processor's best is %s)",
       hwy::TargetName(HWY_DYNAMIC_DISPATCH(DispatchedTarget)()), cap,
       fallback ? ", below every compiled target: the fallback" : "", best);
}

}  // namespace

namespace detail {

void prepareDispatchOnce() {
  static std::once_flag once;
  std::call_once(once, prepare);
  dispatchPrepared.store(true, std::memory_order_release);
}

}  // namespace detail

int64_t dispatchedTarget() { return LE_SIMD_DISPATCH(DispatchedTarget)(); }

int64_t compiledTargets() { return HWY_TARGETS; }

const char* target() {
  prepareDispatch();
  return hwy::TargetName(processorBest.load());
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
