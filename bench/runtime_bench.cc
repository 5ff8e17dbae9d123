// Compute runtime: half-float conversion throughput next to memcpy, and the cost of one empty
// parallelRange next to spawning and joining a std::thread.
//
//   bench_runtime --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//
// Sizes are the bytes of the float side (8 MiB: memory bound; 64 KiB: in L2; 16 KiB: source and
// destination together in L1); items/s counts elements, bytes/s output bytes. The Memcpy rows
// copy the float size (f16ToF32's output, f32ToF16's input) and half of it. Each conversion runs
// on the dispatched target and, in a row suffixed _AVX2, on the AVX2 variant. The
// single-threaded rows rate by CPU time, which a busy shared machine disturbs less than wall
// time; the two thread rows use wall time, since waking threads is what they measure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench/bench_simd.h"
#include "runtime/le_half.h"
#include "runtime/le_pool.h"
#include "runtime/le_simd.h"

namespace {

constexpr int64_t kLarge = 8 << 20;
constexpr int64_t kSmall = 64 << 10;
constexpr int64_t kL1 = 16 << 10;

void F16ToF32(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)) / sizeof(float);
  std::vector<uint16_t> src(n);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint16_t>((i * 40503u) & 0x7BFF);
  std::vector<float> dst(n);
  for (auto _ : state) {
    le::simd::f16ToF32(src.data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * sizeof(float)));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.SetLabel(le_bench::targetLabel());
}

void F32ToF16(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)) / sizeof(float);
  std::vector<float> src(n);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<float>(i % 4099) * 0.37f - 700.0f;
  std::vector<uint16_t> dst(n);
  for (auto _ : state) {
    le::simd::f32ToF16(src.data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * sizeof(uint16_t)));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.SetLabel(le_bench::targetLabel());
}

// memcpy of `range(0)` bytes: the peer of a conversion writing as many bytes.
void Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<char> src(bytes, 1);
  std::vector<char> dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// One parallelRange that splits into threads() parts with an empty body.
void ParallelRangeEmpty(benchmark::State& state) {
  const size_t n = static_cast<size_t>(le::pool::threads());
  const std::function<void(size_t, size_t)> fn = [](size_t, size_t) {};
  le::pool::parallelRange(n, 1, fn);  // creates this thread's pool outside the timing
  for (auto _ : state) le::pool::parallelRange(n, 1, fn);
  state.counters["parts"] = le::pool::parts(n, 1);
}

void ThreadSpawnJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {});
    t.join();
  }
}

LE_BENCHMARK_BESIDE_AVX2(F16ToF32)->Arg(kLarge)->Arg(kSmall)->Arg(kL1);
LE_BENCHMARK_BESIDE_AVX2(F32ToF16)->Arg(kLarge)->Arg(kSmall)->Arg(kL1);
// The float side (n floats) and the half side (n halves) of every size.
BENCHMARK(Memcpy)
    ->Arg(kLarge)
    ->Arg(kLarge / 2)
    ->Arg(kSmall)
    ->Arg(kSmall / 2)
    ->Arg(kL1)
    ->Arg(kL1 / 2);
BENCHMARK(ParallelRangeEmpty)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ThreadSpawnJoin)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
