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
#include <cpuid.h>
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
// The int8 convolution set, after the cap.
std::atomic<int> int8Chosen{static_cast<int>(Int8Kernels::kScalar)};

bool osSaves(uint64_t mask) {
  uint32_t lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return ((static_cast<uint64_t>(hi) << 32 | lo) & mask) == mask;
}

// The best int8 convolution set the processor and its operating system support.
Int8Kernels int8Supported() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Int8Kernels::kScalar;
  const bool osxsave = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0;
  if (!osxsave || !avx || !osSaves(0x6)) return Int8Kernels::kScalar;  // SSE and AVX state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Int8Kernels::kScalar;
  const unsigned maxSubleaf = a;
  if ((b & (1u << 5)) == 0) return Int8Kernels::kScalar;  // AVX2
  const bool avx512 = (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0 && (b & (1u << 31)) != 0;
  if (avx512 && (c & (1u << 11)) != 0 && osSaves(0xE6)) {
    return Int8Kernels::kAvx512Vnni;  // F, BW, VL and VNNI, with the upper register state
  }
  if (maxSubleaf >= 1 && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0) {
    return Int8Kernels::kAvxVnni;
  }
  return Int8Kernels::kAvx2;
}

// The best set not above what a cap of `rank` (a position in kOrder; -1: no cap) allows.
Int8Kernels int8Under(int rank) {
  const Int8Kernels best = int8Supported();
  Int8Kernels allowed = Int8Kernels::kAvx512Vnni;
  if (rank > rankOf("AVX2")) {
    allowed = Int8Kernels::kScalar;
  } else if (rank > rankOf("AVX3_DL")) {
    allowed = Int8Kernels::kAvx2;
  }
  return static_cast<int>(best) < static_cast<int>(allowed) ? best : allowed;
}

void prepare() {
  const int64_t supported = hwy::SupportedTargets();
  processorBest.store(supported & -supported);
  const char* best = hwy::TargetName(supported & -supported);
  const char* cap = std::getenv("LE_SIMD_TARGET");
  const int rank = cap == nullptr || *cap == '\0' ? -1 : rankOf(cap);
  const Int8Kernels int8 = int8Under(rank);
  int8Chosen.store(static_cast<int>(int8));
  if (cap == nullptr || *cap == '\0') {
    logf(
        "[le] vector kernels: %s (the best target of this processor; LE_SIMD_TARGET may cap it; "
        "int8 convolution: %s)",
        hwy::TargetName(HWY_DYNAMIC_DISPATCH(DispatchedTarget)()), int8KernelsName(int8));
    return;
  }
  if (rank < 0) {
    logWarnf(
        "[le] vector kernels: %s (the best target of this processor; int8 convolution: %s) "
        "\u2014 LE_SIMD_TARGET=\"%s\" names no target (avx10_2, avx3_spr, avx3_zen4, avx3_dl, "
        "avx3, avx2, sse4, ssse3, sse2, emu128, scalar), ignored",
        hwy::TargetName(HWY_DYNAMIC_DISPATCH(DispatchedTarget)()), int8KernelsName(int8), cap);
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
  logf(
      "[le] vector kernels: %s (LE_SIMD_TARGET=%s%s; this processor's best is %s; int8 "
      "convolution: %s)",
      hwy::TargetName(HWY_DYNAMIC_DISPATCH(DispatchedTarget)()), cap,
      fallback ? ", below every compiled target: the fallback" : "", best, int8KernelsName(int8));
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

Int8Kernels int8Kernels() {
  prepareDispatch();
  return static_cast<Int8Kernels>(int8Chosen.load());
}

const char* int8KernelsName(Int8Kernels k) {
  switch (k) {
    case Int8Kernels::kAvx512Vnni:
      return "avx512-vnni";
    case Int8Kernels::kAvxVnni:
      return "avx-vnni";
    case Int8Kernels::kAvx2:
      return "avx2";
    case Int8Kernels::kScalar:
    default:
      return "scalar";
  }
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
