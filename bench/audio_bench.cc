// A2X engine: real-time factor (seconds of audio processed per second of wall time) on the demo
// kit's speech clip, with the short-window and the legacy speech frontend measured in the same
// run; their time ratio is the frontend's cost ratio.
//
//   LE_CORE_THREADS=1 bench_audio --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   LE_CORE_THREADS=2 bench_audio --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The speech encoders are process-wide sessions created once with the process thread count
// (LE_CORE_THREADS), so each thread count is its own run. One iteration streams the whole clip
// as a host would: pushes of 640 samples with avail and pull after each, then finish and drain.
// Rows use wall time: the sessions run their own intra-op threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/le_a2x.h"
#include "le/le_a2x.h"
#include "runtime/le_pool.h"
#include "tests/wav_util.h"

namespace {

std::string kit(const std::string& rel) { return std::string(LE_DEMO_KIT_DIR) + "/" + rel; }

struct Closer {
  void operator()(le_a2x* e) const { le_a2x_destroy(e); }
};

void A2xStream(benchmark::State& state, bool shortWindow) {
  setenv("W2V_ONNX", kit("a2x/w2v.onnx").c_str(), 1);
  static const std::vector<float> clip = le_test::readWav16k(kit("speech/speech.wav"));
  std::unique_ptr<le_a2x, Closer> e(le::a2x::create(kit("a2x").c_str(), 0, shortWindow));
  if (e->engine->config().shortWindow != shortWindow) {
    state.SkipWithError("short-window pair not loaded");
    return;
  }
  const int maxFrames = 16;
  std::vector<int> src(maxFrames);
  std::vector<float> base(maxFrames * 63), kp(maxFrames * 63);
  int64_t frames = 0;
  for (auto _ : state) {
    le_a2x_reset(e.get(), 0, 1, 1);
    for (size_t at = 0; at < clip.size(); at += 640) {
      le_a2x_push(e.get(), clip.data() + at, int(std::min<size_t>(640, clip.size() - at)));
      le_a2x_avail(e.get());
      frames += le_a2x_pull(e.get(), src.data(), base.data(), kp.data(), maxFrames);
    }
    le_a2x_finish(e.get());
    while (e->engine->utterance().pulled < le_a2x_total(e.get())) {
      le_a2x_avail(e.get());
      frames += le_a2x_pull(e.get(), src.data(), base.data(), kp.data(), maxFrames);
    }
  }
  const double seconds = double(clip.size()) / 16000.0;
  state.counters["rtf"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames"] = double(frames) / double(state.iterations());
  state.SetLabel("threads=" + std::to_string(le::pool::threads()));
}

void ShortWindow(benchmark::State& state) { A2xStream(state, true); }
void Legacy(benchmark::State& state) { A2xStream(state, false); }

// The short window first: the process-wide pair is looked for at the first engine.
BENCHMARK(ShortWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(Legacy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
