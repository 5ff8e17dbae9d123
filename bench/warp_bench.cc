// com.corvadyn::WarpDirector against the block of standard operators it replaces, and the demo
// kit's b1 director rendered with and without the warp node. Wall time (ORT's intra-op threads
// do the work).
//   BM_WarpBlock/crop:<c>/threads:<n>/<arm>  the kit's warp block alone (tools/
//       make_warp_block.py: the source cone, the GridSample over its twelve channels and the
//       recombination; P_rgb and a smooth grid in, the warped prior out) in one ORT session:
//       "ort" as stored (ORT's own GridSample), "gsf" with the GridSample rewritten to
//       GridSampleFast (the renderer's graph without the warp node), "node" rewritten to the
//       one WarpDirector node, "node_avx2" the same with the vector dispatch capped at AVX2.
//   BM_WarpKernel/crop:<c>/<target>  the kernel alone on the calling thread, per vector target,
//       and "scalar" (the one-at-a-time path on every pixel).
//   BM_RenderB1/crop:<c>/threads:<n>/{stored,gsf,warp}  le::Renderer::render of one b1 frame
//       with the load-time levers added in turn: "stored" with LE_GS_REWRITE=0 (ORT's own
//       GridSample), "gsf" with the GridSampleFast rewrite, "warp" with LE_WARP_NODE=1 on top;
//       "_avx2" with every dispatched kernel capped at AVX2. Crop 512 needs the kit of target
//       demo_kit_512.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <hwy/targets.h>
#include <onnxruntime_cxx_api.h>

#include "base/le_ort.h"
#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "render/corvadyn_domain.h"
#include "render/gridsample_fast.h"
#include "render/le_renderer.h"
#include "render/le_warp.h"
#include "render/warp_director_rewrite.h"
#include "runtime/le_simd.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Arm { kOrt, kGsf, kNode };

Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sampling positions of the pixel centres moved by a smooth field of up to three pixels, as the
// director's keypoint warp.
std::vector<float> warpGrid(int64_t n) {
  std::vector<float> g(static_cast<size_t>(n * n * 2));
  for (int64_t y = 0; y < n; ++y) {
    for (int64_t x = 0; x < n; ++x) {
      const double u = (2.0 * x + 1) / n - 1, v = (2.0 * y + 1) / n - 1;
      g[(y * n + x) * 2] = static_cast<float>(u + 6.0 / n * std::sin(3.1 * v + 1.3 * u));
      g[(y * n + x) * 2 + 1] = static_cast<float>(v + 6.0 / n * std::cos(2.3 * u - 0.7 * v));
    }
  }
  return g;
}

std::vector<float> prior(int64_t n) {
  std::vector<float> x(static_cast<size_t>(3 * n * n));
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f + 0.5f * std::sin(0.001f * i);
  return x;
}

// Caps Highway's dispatch at one target for a scope (0: the processor's best).
class TargetCap {
 public:
  explicit TargetCap(int64_t target) {
    le::simd::dispatchedTarget();  // the process-wide LE_SIMD_TARGET cap and its line come first
    if (target != 0) {
      hwy::SetSupportedTargetsForTest(target);
      hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    }
  }
  ~TargetCap() {
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().DeInit();
  }
};

void blockBench(benchmark::State& state, int64_t crop, int threads, Arm arm, int64_t target) {
  Bytes model = readBytes(std::string(LE_WARP_BENCH_DIR) + "/warp_block_b1_c" +
                          std::to_string(crop) + ".onnx");
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads);
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  o.SetLogSeverityLevel(3);
  std::string reason;
  if (arm == Arm::kGsf && le::rewriteGridSampleToFast(model) != 1) {
    state.SkipWithError("GridSample rewrite failed");
    return;
  }
  if (arm == Arm::kNode && le::rewriteWarpBlockToCustomOp(model, reason) == 0) {
    state.SkipWithError(("warp rewrite refused: " + reason).c_str());
    return;
  }
  if (arm != Arm::kOrt) le::registerCorvadynDomain(o);
  Ort::Session session(le::ort::env(), model.data(), model.size(), o);
  std::vector<float> x = prior(crop), grid = warpGrid(crop), y(x.size());
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t xs[] = {1, 3, crop, crop}, gs[] = {1, crop, crop, 2};
  Ort::IoBinding binding(session);
  Ort::Value xv = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), xs, 4);
  Ort::Value gv = Ort::Value::CreateTensor<float>(mem, grid.data(), grid.size(), gs, 4);
  Ort::Value yv = Ort::Value::CreateTensor<float>(mem, y.data(), y.size(), xs, 4);
  binding.BindInput("P_rgb", xv);
  binding.BindInput("grid", gv);
  binding.BindOutput("warped", yv);
  const Ort::RunOptions run;
  TargetCap cap(target);
  for (auto _ : state) {
    session.Run(run, binding);
    benchmark::DoNotOptimize(y.data());
  }
}

// target 0: the processor's best; -1: the one-at-a-time path.
void kernelBench(benchmark::State& state, int64_t crop, int64_t target) {
  const std::vector<float> x = prior(crop), grid = warpGrid(crop);
  std::vector<float> y(x.size());
  TargetCap cap(target > 0 ? target : 0);
  for (auto _ : state) {
    if (target < 0) {
      for (int64_t r = 0; r < crop; ++r) {
        le::warpRowScalar(x.data(), grid.data(), y.data(), crop, crop, r, 0, crop);
      }
    } else {
      le::warpDirector(x.data(), grid.data(), y.data(), crop, crop);
    }
    benchmark::DoNotOptimize(y.data());
  }
}

// Sets or unsets one environment variable for a scope, restoring it afterwards.
class EnvHold {
 public:
  EnvHold(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvHold() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

enum class Levers { kStored, kGsf, kWarp };

// target 0: the processor's best; otherwise every dispatched kernel capped at that target.
void renderBench(benchmark::State& state, const std::string& dir, int threads, Levers levers,
                 int64_t target) {
  const le::Manifest m = le::loadManifest(dir);
  const le::Identity identity(m, le::openPriorPlayer);
  std::unique_ptr<le::Renderer> r;
  {
    const EnvHold rewrite("LE_GS_REWRITE", levers == Levers::kStored ? "0" : nullptr);
    const EnvHold warp("LE_WARP_NODE", levers == Levers::kWarp ? "1" : nullptr);
    r = std::make_unique<le::Renderer>(m, identity, "b1", threads, "");
  }
  TargetCap cap(target);
  float ks[63], kd[63];
  int frame = 0;
  for (auto _ : state) {
    for (int i = 0; i < 63; ++i) {
      ks[i] = 0.3f * std::sin(0.7f * i);
      kd[i] = ks[i] + 0.03f * std::sin(0.3f * frame + i);
    }
    const int32_t si = frame % m.NT;
    benchmark::DoNotOptimize(r->render(&si, ks, kd, 1));
    ++frame;
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool avx2 = (hwy::SupportedTargets() & HWY_AVX2) != 0;
  for (int64_t crop : {256, 512}) {
    for (int threads : {1, 2}) {
      const std::string base =
          "BM_WarpBlock/crop:" + std::to_string(crop) + "/threads:" + std::to_string(threads);
      const struct {
        const char* name;
        Arm arm;
        int64_t target;
      } arms[] = {{"/ort", Arm::kOrt, 0},
                  {"/gsf", Arm::kGsf, 0},
                  {"/node", Arm::kNode, 0},
                  {"/node_avx2", Arm::kNode, avx2 ? int64_t{HWY_AVX2} : -1}};
      for (const auto& a : arms) {
        if (a.target < 0) continue;
        benchmark::RegisterBenchmark((base + a.name).c_str(), blockBench, crop, threads, a.arm,
                                     a.target)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  for (int64_t crop : {256, 512}) {
    const std::string base = "BM_WarpKernel/crop:" + std::to_string(crop) + "/";
    benchmark::RegisterBenchmark((base + "scalar").c_str(), kernelBench, crop, int64_t{-1})
        ->Unit(benchmark::kMillisecond);
    for (int64_t t = hwy::SupportedTargets(); t != 0; t &= t - 1) {
      const int64_t target = t & -t;
      if (target & ~(HWY_AVX3_DL | HWY_AVX3 | HWY_AVX2 | HWY_SSE4)) continue;
      benchmark::RegisterBenchmark((base + hwy::TargetName(target)).c_str(), kernelBench, crop,
                                   target)
          ->Unit(benchmark::kMillisecond);
    }
  }
  const std::string kits[] = {std::string(LE_DEMO_KIT_DIR) + "/bundle",
                              std::string(LE_DEMO_KIT_DIR) + "512/bundle"};
  for (const std::string& dir : kits) {
    if (!exists(dir + "/manifest.json")) {
      std::fprintf(stderr, "no kit at %s (build target demo_kit_512 for crop 512): skipped\n",
                   dir.c_str());
      continue;
    }
    const int crop = le::loadManifest(dir).crop;
    for (int threads : {1, 2}) {
      const struct {
        const char* name;
        Levers levers;
        int64_t target;
      } arms[] = {{"/stored", Levers::kStored, 0},
                  {"/gsf", Levers::kGsf, 0},
                  {"/gsf_avx2", Levers::kGsf, avx2 ? int64_t{HWY_AVX2} : -1},
                  {"/warp", Levers::kWarp, 0},
                  {"/warp_avx2", Levers::kWarp, avx2 ? int64_t{HWY_AVX2} : -1}};
      for (const auto& a : arms) {
        if (a.target < 0) continue;
        const std::string name = "BM_RenderB1/crop:" + std::to_string(crop) +
                                 "/threads:" + std::to_string(threads) + a.name;
        benchmark::RegisterBenchmark(name.c_str(), renderBench, dir, threads, a.levers, a.target)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
