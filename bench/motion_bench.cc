// The motion engine on the demo kit's speech clip, streamed as a host would: 40 ms pushes,
// pulling whatever is ready after each push, then finish and drain.
//
//   BM_MotionStream/eager/threads: real-time factor (compute time / audio time) of the clip.
//   BM_MotionFirstFrame/eager/threads: from reset, pushes 40 ms at a time until a frame is
//     ready; audio_ms is the audio that took, call_ms the wall time of the push and avail
//     calls that made it ready.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "le/le_motion.h"
#include "tests/wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<float>& speech() {
  static const std::vector<float> a =
      le_test::readWav16k(std::string(LE_DEMO_KIT_DIR) + "/speech/speech.wav");
  return a;
}

le_motion* engine(int threads) {
  static std::map<int, std::unique_ptr<le_motion, void (*)(le_motion*)>> engines;
  auto it = engines.find(threads);
  if (it == engines.end()) {
    le_motion* m =
        le_motion_create((std::string(LE_DEMO_KIT_DIR) + "/motion").c_str(), threads, "");
    if (!m) {
      std::fprintf(stderr, "%s\n", le_motion_last_error());
      std::abort();
    }
    it = engines
             .emplace(threads,
                      std::unique_ptr<le_motion, void (*)(le_motion*)>(m, le_motion_destroy))
             .first;
  }
  return it->second.get();
}

constexpr int kBlock = 640;

void BM_MotionStream(benchmark::State& state) {
  const int eager = static_cast<int>(state.range(0));
  le_motion* m = engine(static_cast<int>(state.range(1)));
  const auto& a = speech();
  std::vector<float> b(63 * 32), k(63 * 32);
  double seconds = 0.0;
  int frames = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    le_motion_reset(m, 0, 1, 1);
    le_motion_set_eager(m, eager);
    frames = 0;
    for (size_t at = 0; at < a.size(); at += kBlock) {
      le_motion_push(m, a.data() + at, static_cast<int>(std::min<size_t>(kBlock, a.size() - at)));
      frames += le_motion_pull(m, nullptr, b.data(), k.data(), 32);
    }
    le_motion_finish(m);
    int got;
    while ((got = le_motion_pull(m, nullptr, b.data(), k.data(), 32)) > 0) frames += got;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  const double clip = a.size() / 16000.0;
  state.counters["rtf"] = seconds / (clip * state.iterations());
  state.counters["frames"] = frames;
}

void BM_MotionFirstFrame(benchmark::State& state) {
  const int eager = static_cast<int>(state.range(0));
  le_motion* m = engine(static_cast<int>(state.range(1)));
  const auto& a = speech();
  double audioMs = 0.0, callMs = 0.0;
  for (auto _ : state) {
    le_motion_reset(m, 0, 1, 1);
    le_motion_set_eager(m, eager);
    double last = 0.0;
    size_t at = 0;
    int ready = 0;
    const auto t0 = Clock::now();
    while (ready == 0 && at < a.size()) {
      const auto c0 = Clock::now();
      le_motion_push(m, a.data() + at, kBlock);
      at += kBlock;
      ready = le_motion_avail(m);
      last = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    audioMs += at / 16.0;
    callMs += last;
  }
  state.counters["audio_ms"] = audioMs / state.iterations();
  state.counters["call_ms"] = callMs / state.iterations();
}

void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"eager", "threads"});
  for (int threads : {1, 2})
    for (int eager : {0, 2, -1}) b->Args({eager, threads});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MotionStream)->Apply(args)->Iterations(3);
BENCHMARK(BM_MotionFirstFrame)->Apply(args)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
