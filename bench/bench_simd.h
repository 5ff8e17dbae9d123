// Benchmarks of dispatched kernels report two figures in one run: the variant dispatch chooses
// (the best target the processor supports, below any LE_SIMD_TARGET cap) and the AVX2 variant,
// which is what most users' machines run.
//
//   void BM_MyKernel(benchmark::State& state) { ... }
//   LE_BENCHMARK_BESIDE_AVX2(BM_MyKernel)->Unit(benchmark::kMicrosecond);
//
// registers BM_MyKernel and BM_MyKernel_AVX2 with the same options. Each row's label starts with
// the target that ran. The AVX2 row holds Highway's dispatch to AVX2 for the whole benchmark
// (worker threads included) and restores the normal choice afterwards; it is skipped on a processor
// without AVX2.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include "runtime/le_simd.h"

namespace le_bench {

// Holds dispatch to `target` while alive.
struct TargetHold {
  explicit TargetHold(int64_t target) {
    le::simd::dispatchedTarget();  // the process-wide cap and its log line come first
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
  }
  ~TargetHold() {
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().DeInit();
  }
  TargetHold(const TargetHold&) = delete;
  TargetHold& operator=(const TargetHold&) = delete;
};

// The target that ran, as the start of a row's label.
inline std::string targetLabel() { return hwy::TargetName(le::simd::dispatchedTarget()); }

// The two registrations of one benchmark; an option set through -> applies to both.
struct Pair {
  std::vector<benchmark::internal::Benchmark*> rows;
  Pair* operator->() { return this; }
  template <class... A>
  Pair& Unit(A&&... a) {
    for (auto* b : rows) b->Unit(std::forward<A>(a)...);
    return *this;
  }
  template <class... A>
  Pair& Arg(A&&... a) {
    for (auto* b : rows) b->Arg(std::forward<A>(a)...);
    return *this;
  }
  template <class... A>
  Pair& MinTime(A&&... a) {
    for (auto* b : rows) b->MinTime(std::forward<A>(a)...);
    return *this;
  }
  Pair& UseRealTime() {
    for (auto* b : rows) b->UseRealTime();
    return *this;
  }
};

inline Pair registerBesideAvx2(const char* name, void (*fn)(benchmark::State&)) {
  auto* best = benchmark::RegisterBenchmark(name, fn);
  auto* avx2 = benchmark::RegisterBenchmark((std::string(name) + "_AVX2").c_str(),
                                            [fn](benchmark::State& state) {
                                              if ((hwy::SupportedTargets() & HWY_AVX2) == 0) {
                                                state.SkipWithError("no AVX2");
                                                return;
                                              }
                                              TargetHold hold(HWY_AVX2);
                                              fn(state);
                                            });
  return Pair{{best, avx2}};
}

}  // namespace le_bench

#define LE_BENCH_CONCAT_(a, b) a##b
#define LE_BENCH_CONCAT(a, b) LE_BENCH_CONCAT_(a, b)
// Registers fn and fn_AVX2; the options chained after the macro apply to both.
#define LE_BENCHMARK_BESIDE_AVX2(fn)                                                   \
  [[maybe_unused]] static ::le_bench::Pair LE_BENCH_CONCAT(le_bench_pair_, __LINE__) = \
      ::le_bench::registerBesideAvx2(#fn, fn)
