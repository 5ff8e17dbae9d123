// com.corvadyn::GridSampleFast against ONNX Runtime's own GridSample, and the demo kit's b1
// director rendered with and without the load-time rewrite. Wall time (ORT's intra-op threads
// do the work).
//   BM_GridSample/<shape>/threads:<n>/{ort,fast}  one-node models (built with the editing
//       layer) on the director's shapes: the concatenated prior (12 channels) at crop 256 and
//       512, and a 64-channel 64x64 feature map; the grid is a smooth warp of a few pixels.
//       "fast_avx2" is the fast operator with the vector dispatch capped at AVX2.
//   BM_Kernel/<shape>/<target>  the kernel alone on the calling thread, per vector target.
//   BM_RenderB1/crop:<c>/threads:<n>/{rewrite,stored}  le::Renderer::render of one b1 frame;
//       "stored" loads the model with LE_GS_REWRITE=0 (ORT's GridSample). Crop 512 needs the
//       kit of target demo_kit_512.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "render/gridsample_fast_kernel.h"
#include "render/le_renderer.h"
#include "render/onnx_graph.h"
#include "runtime/le_simd.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Shape {
  const char* name;
  int64_t C, H, W;
};
const Shape kShapes[] = {
    {"prior256", 12, 256, 256}, {"prior512", 12, 512, 512}, {"feat64", 64, 64, 64}};

// A model of one standard GridSample (bilinear, border, align_corners 0) on x [1, C, H, W].
Bytes gridSampleModel(const Shape& s) {
  Bytes attrs;
  for (const auto& a :
       {std::pair<const char*, const char*>{"mode", "bilinear"}, {"padding_mode", "border"}}) {
    Bytes body;
    le::putBytesField(body, 1, std::string(a.first));
    le::putBytesField(body, 4, std::string(a.second));
    le::putVarintField(body, 20, 3);
    le::putBytesField(attrs, 5, body.data(), body.size());
  }
  le::putIntAttr(attrs, "align_corners", 0);
  Bytes graph;
  le::putNode(graph, "GridSample", {"x", "grid"}, "y", "warp", attrs);
  le::putBytesField(graph, 2, std::string("bench"));
  const int64_t x[] = {1, s.C, s.H, s.W}, g[] = {1, s.H, s.W, 2};
  le::putValueInfo(graph, 11, "x", x, 4);
  le::putValueInfo(graph, 11, "grid", g, 4);
  le::putValueInfo(graph, 12, "y", x, 4);
  Bytes model;
  le::putVarintField(model, 1, 8);
  le::putBytesField(model, 7, graph.data(), graph.size());
  le::putOpsetImport(model, "", 17);
  return model;
}

// Sampling positions of the pixel centres moved by a smooth field of up to three pixels.
std::vector<float> warpGrid(int64_t H, int64_t W) {
  std::vector<float> g(static_cast<size_t>(H * W * 2));
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t x = 0; x < W; ++x) {
      const double u = (2.0 * x + 1) / W - 1, v = (2.0 * y + 1) / H - 1;
      g[(y * W + x) * 2] = static_cast<float>(u + 6.0 / W * std::sin(3.1 * v + 1.3 * u));
      g[(y * W + x) * 2 + 1] = static_cast<float>(v + 6.0 / H * std::cos(2.3 * u - 0.7 * v));
    }
  }
  return g;
}

std::vector<float> image(const Shape& s) {
  std::vector<float> x(static_cast<size_t>(s.C * s.H * s.W));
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

void opBench(benchmark::State& state, Shape s, int threads, bool fast, int64_t target) {
  Bytes model = gridSampleModel(s);
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads);
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  if (fast) {
    if (le::rewriteGridSampleToFast(model) != 1) {
      state.SkipWithError("rewrite failed");
      return;
    }
    le::registerCorvadynDomain(o);
  }
  Ort::Session session(le::ort::env(), model.data(), model.size(), o);
  std::vector<float> x = image(s), grid = warpGrid(s.H, s.W), y(x.size());
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t xs[] = {1, s.C, s.H, s.W}, gs[] = {1, s.H, s.W, 2};
  Ort::IoBinding binding(session);
  Ort::Value xv = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), xs, 4);
  Ort::Value gv = Ort::Value::CreateTensor<float>(mem, grid.data(), grid.size(), gs, 4);
  Ort::Value yv = Ort::Value::CreateTensor<float>(mem, y.data(), y.size(), xs, 4);
  binding.BindInput("x", xv);
  binding.BindInput("grid", gv);
  binding.BindOutput("y", yv);
  const Ort::RunOptions run;
  TargetCap cap(target);
  for (auto _ : state) {
    session.Run(run, binding);
    benchmark::DoNotOptimize(y.data());
  }
}

void kernelBench(benchmark::State& state, Shape s, int64_t target) {
  const std::vector<float> x = image(s), grid = warpGrid(s.H, s.W);
  std::vector<float> y(x.size());
  TargetCap cap(target);
  for (auto _ : state) {
    le::gridsample_fast(x.data(), grid.data(), y.data(), s.C, s.H, s.W);
    benchmark::DoNotOptimize(y.data());
  }
}

void renderBench(benchmark::State& state, const std::string& dir, int threads, bool rewrite) {
  const le::Manifest m = le::loadManifest(dir);
  const le::Identity identity(m, le::openPriorPlayer);
  std::unique_ptr<le::Renderer> r;
  {
    const char* old = std::getenv("LE_GS_REWRITE");
    const std::string saved = old ? old : "";
    if (rewrite) {
      ::unsetenv("LE_GS_REWRITE");
    } else {
      ::setenv("LE_GS_REWRITE", "0", 1);
    }
    r = std::make_unique<le::Renderer>(m, identity, "b1", threads, "");
    if (old) {
      ::setenv("LE_GS_REWRITE", saved.c_str(), 1);
    } else {
      ::unsetenv("LE_GS_REWRITE");
    }
  }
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
  for (const Shape& s : kShapes) {
    for (int threads : {1, 2}) {
      const std::string base =
          std::string("BM_GridSample/") + s.name + "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark((base + "/ort").c_str(), opBench, s, threads, false, 0)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark((base + "/fast").c_str(), opBench, s, threads, true, 0)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      if (hwy::SupportedTargets() & HWY_AVX2) {
        benchmark::RegisterBenchmark((base + "/fast_avx2").c_str(), opBench, s, threads, true,
                                     int64_t{HWY_AVX2})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  for (const Shape& s : kShapes) {
    for (int64_t t = hwy::SupportedTargets(); t != 0; t &= t - 1) {
      const int64_t target = t & -t;
      if (target & ~(HWY_AVX3_DL | HWY_AVX3 | HWY_AVX2 | HWY_SSE4)) continue;
      benchmark::RegisterBenchmark(
          (std::string("BM_Kernel/") + s.name + "/" + hwy::TargetName(target)).c_str(), kernelBench,
          s, target)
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
      for (bool rewrite : {true, false}) {
        const std::string name = "BM_RenderB1/crop:" + std::to_string(crop) +
                                 "/threads:" + std::to_string(threads) +
                                 (rewrite ? "/rewrite" : "/stored");
        benchmark::RegisterBenchmark(name.c_str(), renderBench, dir, threads, rewrite)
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
