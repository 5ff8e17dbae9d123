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
#include "runtime/le_simd.h"

namespace le {
namespace simd {

HWY_EXPORT(DispatchedTarget);

int64_t dispatchedTarget() { return HWY_DYNAMIC_DISPATCH(DispatchedTarget)(); }

int64_t compiledTargets() { return HWY_TARGETS; }

const char* target() {
  const int64_t supported = hwy::SupportedTargets();
  return hwy::TargetName(supported & -supported);  // lowest bit = best target
}

}  // namespace simd
}  // namespace le
#endif  // HWY_ONCE
