// FCA engine: real-time factor (seconds of audio per second of wall time) on the demo kit's
// speech clip beside the A2X engine's whole-clip offsets on the same clip; and the voiced
// threshold of a 10-minute clip (15000 frames), the order-statistics form against re-sorting
// every earlier energy at every frame.
//
//   LE_CORE_THREADS=1 bench_fca --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   LE_CORE_THREADS=2 bench_fca --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The engines get the process thread count (LE_CORE_THREADS) as their intra-op threads. Rows
// use wall time: the sessions run their own threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/le_fca.h"
#include "le/le_a2x.h"
#include "le/le_fca.h"
#include "runtime/le_pool.h"
#include "tests/wav_util.h"

namespace {

std::string kit(const std::string& rel) { return std::string(LE_DEMO_KIT_DIR) + "/" + rel; }

const std::vector<float>& clip() {
  static const std::vector<float> pcm = le_test::readWav16k(kit("speech/speech.wav"));
  return pcm;
}

void rtf(benchmark::State& state) {
  const double seconds = double(clip().size()) / 16000.0;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("threads=" + std::to_string(le::pool::threads()));
}

void FcaDeltas(benchmark::State& state) {
  le_fca* fca = le_fca_create(kit("a2x/w2v.onnx").c_str(), kit("bundle/fca_stream.onnx").c_str(),
                              le::pool::threads());
  if (!fca) {
    state.SkipWithError(le_fca_last_error());
    return;
  }
  const int F = int((clip().size() + 639) / 640);
  std::vector<float> out(size_t(F) * 63);
  for (auto _ : state) {
    if (le_fca_deltas(fca, clip().data(), int(clip().size()), out.data(), F) != F) {
      state.SkipWithError(le_fca_last_error());
      break;
    }
  }
  rtf(state);
  le_fca_destroy(fca);
}

void A2xDeltas(benchmark::State& state) {
  setenv("W2V_ONNX", kit("a2x/w2v.onnx").c_str(), 1);
  le_a2x* a2x = le_a2x_create(kit("a2x").c_str(), le::pool::threads());
  if (!a2x) {
    state.SkipWithError(le_a2x_last_error());
    return;
  }
  const int F = int((clip().size() + 639) / 640);
  std::vector<float> out(size_t(F) * 63);
  for (auto _ : state) {
    if (le_a2x_deltas(a2x, clip().data(), int(clip().size()), out.data(), F) != F) {
      state.SkipWithError(le_a2x_last_error());
      break;
    }
  }
  rtf(state);
  le_a2x_destroy(a2x);
}

// Energies of a 10-minute clip: speech-like, log-normal around 1 with silent stretches.
const std::vector<double>& tenMinutes() {
  static const std::vector<double> e = [] {
    std::mt19937_64 rng(1);
    std::lognormal_distribution<double> loud(0.0, 0.5);
    std::vector<double> v(15000);
    for (size_t f = 0; f < v.size(); ++f) v[f] = (f % 120) < 90 ? loud(rng) : 0.05 * loud(rng);
    return v;
  }();
  return e;
}

void PercentileOrderStatistics(benchmark::State& state) {
  std::vector<double> threshold;
  for (auto _ : state) {
    le::fca::voicedThresholds(tenMinutes(), threshold);
    benchmark::DoNotOptimize(threshold.data());
  }
}

void PercentileResorting(benchmark::State& state) {
  const std::vector<double>& e = tenMinutes();
  std::vector<double> threshold(e.size()), sorted;
  sorted.reserve(e.size());
  for (auto _ : state) {
    for (size_t f = 0; f < e.size(); ++f) {
      if (f <= 6) {
        threshold[f] = 0.0;
        continue;
      }
      sorted.assign(e.begin(), e.begin() + std::ptrdiff_t(f) + 1);
      std::sort(sorted.begin(), sorted.end());
      const double p = 0.2 * double(f), lo = std::floor(p), hi = std::ceil(p);
      threshold[f] = sorted[size_t(lo)] + (sorted[size_t(hi)] - sorted[size_t(lo)]) * (p - lo);
    }
    benchmark::DoNotOptimize(threshold.data());
  }
}

BENCHMARK(FcaDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(A2xDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PercentileOrderStatistics)->Unit(benchmark::kMillisecond);
BENCHMARK(PercentileResorting)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
