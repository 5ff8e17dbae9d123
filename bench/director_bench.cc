// The director's load-time levers, measured. Wall time (ORT's intra-op threads do the work).
//   BM_HeadResize/<shape>/threads:<n>/{ort,rewrite,feed}  a one-Conv-one-Resize model: a 1x1
//       depthwise Conv feeding ORT's cubic x2 Resize ("ort"), the same model after the head
//       rewrite (Pad + depthwise 5x5 Conv + DepthToSpace, "rewrite"), and the feeding Conv alone
//       ("feed", the part both share). Shapes: the kit's head (3 channels, 32 x 32 -> 64) and
//       64 channels, 256 x 256 -> 512.
//   BM_Render/crop:<c>/threads:<n>/levers:<list>  le::Renderer::render of one b1 frame with the
//       levers of kLevers switched on in turn ("none", then each added to the previous ones:
//       GridSampleFast, head, hoist, warp node).
//       The source frame walks forward through the bundle, as the driver cursor plays it. Crop
//       512 needs the kit of target demo_kit_512.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include "base/le_ort.h"
#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "render/head_cubic.h"
#include "render/le_renderer.h"
#include "render/onnx_graph.h"
#include "render/renderer_levers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Levers --------------------------------------------------------------------------------

// Sets an environment variable, or removes it for a null value.
void setEnv(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// One load-time lever of the renderer: switched on or off before a renderer is built. The
// rows of BM_Render add them in this order.
struct Lever {
  const char* name;
  void (*set)(bool on);
  bool byDefault;  // what a renderer built without the bench's say does
};
const Lever kLevers[] = {
    {"gsf", [](bool on) { setEnv("LE_GS_REWRITE", on ? nullptr : "0"); }, true},
    {"head",
     [](bool on) {
       le::RendererLevers l = le::rendererLevers();
       l.headCubic = on;
       le::setRendererLevers(l);
     },
     true},
    {"hoist",
     [](bool on) {
       le::RendererLevers l = le::rendererLevers();
       l.coneHoist = on;
       le::setRendererLevers(l);
     },
     true},
    // The warp node takes the source cone with it, so the hoist has nothing left to do.
    {"warp", [](bool on) { setEnv("LE_WARP_NODE", on ? "1" : nullptr); }, false},
};
constexpr size_t kLeverCount = sizeof kLevers / sizeof kLevers[0];

// ---- Head resize ---------------------------------------------------------------------------

struct HeadShape {
  const char* name;
  int64_t C, H, W;
};
const HeadShape kHeadShapes[] = {{"kit_head", 3, 32, 32}, {"c64_256", 64, 256, 256}};

enum class HeadArm { kOrt, kRewrite, kFeed };

Bytes attrString(const char* name, const char* value) {
  Bytes body, out;
  le::putBytesField(body, 1, std::string(name));
  le::putBytesField(body, 4, std::string(value));
  le::putVarintField(body, 20, 3);
  le::putBytesField(out, 5, body.data(), body.size());
  return out;
}

// x [1, C, H, W] -> Conv 1x1 (depthwise, unit weights) -> Resize cubic x2 (half_pixel) -> y.
Bytes headModel(const HeadShape& s, bool withResize) {
  Bytes graph, attrs;
  const int64_t one[2] = {1, 1};
  le::putIntsAttr(attrs, "kernel_shape", one, 2);
  le::putIntAttr(attrs, "group", s.C);
  le::putNode(graph, "Conv", {"x", "w"}, withResize ? "h" : "y", "/head/conv", attrs);
  if (withResize) {
    Bytes rz = attrString("mode", "cubic");
    const Bytes ctm = attrString("coordinate_transformation_mode", "half_pixel");
    rz.insert(rz.end(), ctm.begin(), ctm.end());
    le::putNode(graph, "Resize", {"h", "", "scales"}, "y", "/head/up", rz);
    const float scales[4] = {1, 1, 2, 2};
    le::putInitializer(graph, "scales", 1, {4}, scales, sizeof scales);
  }
  const std::vector<float> w(static_cast<size_t>(s.C), 1.0f);
  le::putInitializer(graph, "w", 1, {s.C, 1, 1, 1}, w.data(), w.size() * 4);
  le::putBytesField(graph, 2, std::string("bench"));
  const int64_t up = withResize ? 2 : 1;
  const int64_t x[] = {1, s.C, s.H, s.W}, y[] = {1, s.C, up * s.H, up * s.W};
  le::putValueInfo(graph, 11, "x", x, 4);
  le::putValueInfo(graph, 12, "y", y, 4);
  Bytes model;
  le::putVarintField(model, 1, 8);
  le::putBytesField(model, 7, graph.data(), graph.size());
  le::putOpsetImport(model, "", 17);
  return model;
}

void headBench(benchmark::State& state, HeadShape s, int threads, HeadArm arm) {
  Bytes model = headModel(s, arm != HeadArm::kFeed);
  if (arm == HeadArm::kRewrite && le::rewriteHeadCubicResize(model) != 1) {
    state.SkipWithError("rewrite failed");
    return;
  }
  Ort::SessionOptions o = le::ort::sessionOptions(le::ort::SessionKind::kPlain, threads);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(le::ort::env(), model.data(), model.size(), o);
  const int64_t up = arm == HeadArm::kFeed ? 1 : 2;
  std::vector<float> x(static_cast<size_t>(s.C * s.H * s.W)), y(x.size() * up * up);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * static_cast<float>(i));
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t xs[] = {1, s.C, s.H, s.W}, ys[] = {1, s.C, up * s.H, up * s.W};
  Ort::IoBinding binding(session);
  Ort::Value xv = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), xs, 4);
  Ort::Value yv = Ort::Value::CreateTensor<float>(mem, y.data(), y.size(), ys, 4);
  binding.BindInput("x", xv);
  binding.BindOutput("y", yv);
  const Ort::RunOptions run;
  for (auto _ : state) {
    session.Run(run, binding);
    benchmark::DoNotOptimize(y.data());
  }
}

// ---- Render with levers --------------------------------------------------------------------

void renderBench(benchmark::State& state, const std::string& dir, int threads, size_t levers) {
  const le::Manifest m = le::loadManifest(dir);
  const le::Identity identity(m, le::openPriorPlayer);
  for (size_t i = 0; i < kLeverCount; ++i) kLevers[i].set(i < levers);
  std::unique_ptr<le::Renderer> r;
  try {
    r = std::make_unique<le::Renderer>(m, identity, "b1", threads, "");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  for (size_t i = 0; i < kLeverCount; ++i) kLevers[i].set(kLevers[i].byDefault);
  if (!r) return;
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
  const struct {
    const char* name;
    HeadArm arm;
  } arms[] = {{"ort", HeadArm::kOrt}, {"rewrite", HeadArm::kRewrite}, {"feed", HeadArm::kFeed}};
  for (const HeadShape& s : kHeadShapes) {
    for (int threads : {1, 2}) {
      for (const auto& a : arms) {
        const std::string name = std::string("BM_HeadResize/") + s.name +
                                 "/threads:" + std::to_string(threads) + "/" + a.name;
        benchmark::RegisterBenchmark(name.c_str(), headBench, s, threads, a.arm)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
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
      std::string levers = "none";
      for (size_t n = 0; n <= kLeverCount; ++n) {
        if (n > 0) levers = (n == 1 ? "" : levers + "+") + kLevers[n - 1].name;
        const std::string name = "BM_Render/crop:" + std::to_string(crop) +
                                 "/threads:" + std::to_string(threads) + "/levers:" + levers;
        benchmark::RegisterBenchmark(name.c_str(), renderBench, dir, threads, n)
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
