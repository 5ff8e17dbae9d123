// Test helper: run a check once per compiled vector target.
//
//   #include "simd_targets.h"
//
//   TEST(MyKernel, EveryTargetMatchesScalar) {
//     const int ran = le_test::forEachSimdTarget([&](const char* target) {
//       le::simd::myKernel(src, dst, n);       // dispatches to `target`'s variant
//       EXPECT_EQ(dst, reference) << target;   // failures are also traced with the name
//     });
//     EXPECT_GE(ran, 1);
//   }
//
// forEachSimdTarget(fn) calls fn(const char* targetName) once for every target that the kernel
// families are compiled for (le::simd::compiledTargets()) and this processor supports (below the
// LE_SIMD_TARGET cap, if the environment sets one), best first, with Highway's dynamic dispatch
// forced to that target for the duration of the call. It checks (EXPECT) that dispatch really
// selects the forced target, and returns how many targets ran. Afterwards, also when fn throws or a
// fatal assertion returns from it, dispatch is reset to choose the processor's best target again on
// the next call.
//
// The forced choice is process-wide: do not call kernels from other threads meanwhile.
// Link the test against le_runtime (directly or through a subsystem that depends on it).
#pragma once

#include <cstdint>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "runtime/le_simd.h"

namespace le_test {

template <class Fn>
int forEachSimdTarget(Fn&& fn) {
  struct Restore {
    ~Restore() {
      hwy::SetSupportedTargetsForTest(0);
      hwy::GetChosenTarget().DeInit();
    }
  } restore;
  le::simd::dispatchedTarget();  // applies the process-wide cap before any target is forced
  hwy::SetSupportedTargetsForTest(0);
  const int64_t targets = hwy::SupportedTargets() & le::simd::compiledTargets();
  int ran = 0;
  for (int64_t rest = targets; rest != 0; rest &= rest - 1) {
    const int64_t t = rest & -rest;
    hwy::SetSupportedTargetsForTest(t);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    const char* name = hwy::TargetName(t);
    SCOPED_TRACE(testing::Message() << "SIMD target " << name);
    EXPECT_EQ(le::simd::dispatchedTarget(), t) << "dispatch did not select " << name;
    fn(name);
    ++ran;
  }
  return ran;
}

}  // namespace le_test
