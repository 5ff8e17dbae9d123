// The teeth pass per frame on the demo kit's geometry (canvas 256, window 64 x 48): the kit's
// bank (256 donors) and the same bank four times over (1,024), K = 64, with the share of each
// stage as counters (milliseconds per frame): prepare (the live window, its teeth weights and
// pooled descriptor), pooled (pooled scores over every donor and their order), exact (exact
// scores of the short list and the selection), head (candidate windows, pooling and the
// convolutions) and blend (upsampling, softmax, blend, ranking and write-out). Each row runs on
// the best target and again on AVX2. The thread count is the process's: run once with
// LE_CORE_THREADS=1 and once with LE_CORE_THREADS=2.
//
// The Crop512 rows do the same on the 1920 x 1080 kit's crop-512 geometry (canvas 512, window
// 128 x 96); that kit is not built by default (cmake --build build --target demo_kit_hd512) and
// the rows report an error without it.
//
//   LE_CORE_THREADS=2 build/bench/bench_tessera_pass --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_simd.h"
#include "runtime/le_pool.h"
#include "tessera/le_tessera.h"
#include "tests/tessera/kit_bank.h"

namespace {

const std::string kBundle = std::string(LE_DEMO_KIT_DIR) + "/bundle";
const std::string kBundle512 = std::string(LE_DEMO_KIT_HD512_DIR) + "/bundle";

struct Frames {
  std::vector<std::vector<uint8_t>> crops, pis;
  std::vector<std::array<int, 2>> shifts;
};

// Eight frames: a skin canvas with a kit donor's band at the canonical mouth, and the pi mask
// and shift of the kit's keypoints with the mouth half-open to open.
Frames frames(const kit_bank::Kit& k) {
  Frames f;
  const auto& st = k.bank.stamp;
  const int N = st.canvas_w;
  const int bh = k.in.band_h, bw = k.in.band_w;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> crop(size_t(N) * N * 3);
    for (size_t p = 0; p < crop.size(); p += 3) {
      crop[p] = 214;
      crop[p + 1] = 160;
      crop[p + 2] = 132;
    }
    const int d = (i * 37 + 11) % k.in.n_donors;
    const uint8_t* band = k.bank.bands.data() + size_t(d) * bh * bw * 3;
    const int y0 = st.window_y0 + st.band_r0 - st.shift_margin;
    const int x0 = st.window_x0 + st.band_c0 - st.shift_margin;
    for (int y = 0; y < bh; ++y)
      std::copy_n(band + size_t(y) * bw * 3, bw * 3, &crop[(size_t(y0 + y) * N + x0) * 3]);
    std::vector<uint8_t> pi(size_t(N) * N);
    std::array<int, 2> shift{0, 0};
    const auto kp = kit_bank::mouthKp(k, 0.03f + 0.006f * i);
    k.pi.piU8AndShift(kp.data(), k.bank.c_canon.data(), pi.data(), &shift[0], &shift[1]);
    f.crops.push_back(std::move(crop));
    f.pis.push_back(std::move(pi));
    f.shifts.push_back(shift);
  }
  return f;
}

const kit_bank::Kit& kit(int copies) {
  static const kit_bank::Kit one = kit_bank::load(kBundle, 1);
  static const kit_bank::Kit four = kit_bank::load(kBundle, 4);
  return copies == 1 ? one : four;
}

const kit_bank::Kit& kit512(int copies) {
  static const kit_bank::Kit one = kit_bank::load(kBundle512, 1);
  static const kit_bank::Kit four = kit_bank::load(kBundle512, 4);
  return copies == 1 ? one : four;
}

void runFrames(benchmark::State& state, const kit_bank::Kit& k) {
  const int donors = static_cast<int>(state.range(0));
  le::tessera::ServeConfig cfg = k.cfg;
  cfg.K = 64;
  const Frames f = frames(k);
  le::tessera::TeethPass pass(k.bank, k.head, cfg);
  le::tessera::FrameResult r;
  int i = 0;
  // Warm up: the first push only holds; the pool threads start.
  for (; i < 2; ++i)
    pass.push(i, f.crops[i % 8].data(), f.pis[i % 8].data(), f.shifts[i % 8].data(), &r);
  const auto t0 = pass.stageTimes();
  int served = 0;
  for (auto _ : state) {
    const int j = i % 8;
    pass.push(i++, f.crops[j].data(), f.pis[j].data(), f.shifts[j].data(), &r);
    served += !r.skipped;
    benchmark::DoNotOptimize(r.rgb.data());
  }
  const auto& t = pass.stageTimes();
  const double n = static_cast<double>(state.iterations());
  state.counters["prepare_ms"] = (t.prepare - t0.prepare) / n;
  state.counters["pooled_ms"] = (t.pooled - t0.pooled) / n;
  state.counters["exact_ms"] = (t.exact - t0.exact) / n;
  state.counters["head_ms"] = (t.head - t0.head) / n;
  state.counters["blend_ms"] = (t.blend - t0.blend) / n;
  state.counters["served"] = served / n;
  state.SetLabel(le_bench::targetLabel() + " threads " + std::to_string(le::pool::threads()) +
                 " donors " + std::to_string(donors) + " K " + std::to_string(cfg.K));
}

void BM_TeethPassFrame(benchmark::State& state) {
  runFrames(state, kit(static_cast<int>(state.range(0)) / 256));
}

void BM_TeethPassFrameCrop512(benchmark::State& state) {
  if (!std::ifstream(kBundle512 + "/manifest.json")) {
    state.SkipWithError("no crop-512 kit: cmake --build build --target demo_kit_hd512");
    return;
  }
  runFrames(state, kit512(static_cast<int>(state.range(0)) / 256));
}
LE_BENCHMARK_BESIDE_AVX2(BM_TeethPassFrame)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
LE_BENCHMARK_BESIDE_AVX2(BM_TeethPassFrameCrop512)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
