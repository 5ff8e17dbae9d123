// Vector kernels chosen per processor at run time.
//
// Every hot loop outside the inference runtime is written once with Highway and compiled for
// each x86 target this Highway knows (AVX3_DL, AVX3, AVX2, SSE4, SSSE3); each call goes to the
// best variant the processor supports. A kernel family is one source file plus one plain
// header, following runtime/le_half_simd.cc:
//
//   // my_kernel_simd.cc (listed under SIMD_SOURCES of le_subsystem, which compiles it with the
//   // flags that make Highway emit every target; see cmake/LeSubsystem.cmake)
//   #undef HWY_TARGET_INCLUDE
//   #define HWY_TARGET_INCLUDE "folder/my_kernel_simd.cc"
//   #include <hwy/foreach_target.h>  // re-includes this file once per target
//   #include <hwy/highway.h>
//
//   HWY_BEFORE_NAMESPACE();
//   namespace le {
//   namespace simd {
//   namespace HWY_NAMESPACE {  // N_AVX2, N_SSE4, ...: le::simd::N_AVX2::MyKernel
//   namespace hn = hwy::HWY_NAMESPACE;
//   void MyKernel(const float* src, float* dst, size_t n) { ... }
//   }  // namespace HWY_NAMESPACE
//   }  // namespace simd
//   }  // namespace le
//   HWY_AFTER_NAMESPACE();
//
//   #if HWY_ONCE
//   #include "runtime/le_simd.h"
//   namespace le {
//   namespace simd {
//   HWY_EXPORT(MyKernel);  // the table le::simd::MyKernelHighwayDispatchTable
//   void myKernel(const float* src, float* dst, size_t n) {
//     LE_SIMD_DISPATCH(MyKernel)(src, dst, n);  // HWY_DYNAMIC_DISPATCH after the cap
//   }
//   }  // namespace simd
//   }  // namespace le
//   #endif
//
// The plain header declares only the entry point `le::simd::myKernel` (no Highway types). Test
// every family on every compiled target against a scalar reference with tests/simd_targets.h.
//
// LE_SIMD_TARGET caps dispatch for the whole process: it names a Highway target ("avx2",
// "sse4", "scalar", ..., any case), and every family then runs the best target not above it that
// is compiled in and that the processor supports; when the cap is below every compiled target,
// the lowest one the processor supports (the fallback). The variable is read at the first
// dispatch, which logs the choice in one line; a name that is no target is reported on that line
// and ignored; unset or empty means no cap.
//
// The int8 convolution's kernels (render/int8conv_*) are built per instruction set outside
// Highway, and the same cap governs them (int8Kernels): a set runs when the processor has its
// instructions and the cap names a target that includes them, the VNNI sets needing AVX3_DL or
// above and the AVX2 set AVX2 or above; below AVX2 the plain scalar column runs. The choice is
// part of the same log line.
#pragma once

#include <atomic>
#include <cstdint>

namespace le {
namespace simd {

namespace detail {
extern std::atomic<bool> dispatchPrepared;
void prepareDispatchOnce();
}  // namespace detail

// Applies the LE_SIMD_TARGET cap and logs the choice, once per process; cheap afterwards. Every
// dispatching entry point calls it first (LE_SIMD_DISPATCH).
inline void prepareDispatch() {
  if (!detail::dispatchPrepared.load(std::memory_order_acquire)) detail::prepareDispatchOnce();
}

// HWY_DYNAMIC_DISPATCH(FUNC) once the cap is in place.
#define LE_SIMD_DISPATCH(FUNC) (::le::simd::prepareDispatch(), HWY_DYNAMIC_DISPATCH(FUNC))

// Highway name of the best target the processor supports among all the targets this Highway
// knows ("AVX3_DL", "AVX3", "AVX2", "SSE4", "SSSE3"; "EMU128" or "SCALAR" when none; "Unknown"
// for an unrecognised bit), whatever LE_SIMD_TARGET says. A diagnostic: it says what the
// processor supports, not which variant a given family runs.
const char* target();

// Highway target bits (HWY_AVX2, ...) every kernel family is compiled for, ORed together.
int64_t compiledTargets();

// Highway target bit of the variant dynamic dispatch selects right now (all families select
// alike, since they are compiled for the same targets), after the LE_SIMD_TARGET cap. Lets
// tests confirm a forced target.
int64_t dispatchedTarget();

// Kernel sets of the int8 convolution, worst first.
enum class Int8Kernels : int { kScalar = 0, kAvx2 = 1, kAvxVnni = 2, kAvx512Vnni = 3 };

// The best int8 convolution set this processor runs, under the LE_SIMD_TARGET cap.
Int8Kernels int8Kernels();

// "scalar", "avx2", "avx-vnni", "avx512-vnni".
const char* int8KernelsName(Int8Kernels k);

}  // namespace simd
}  // namespace le
