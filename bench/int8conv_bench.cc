// Int8ConvVNNI against ONNX Runtime's own convolutions on the same tensors, one-node models
// written by make_int8_bench_models.py: QLinearConv and ConvInteger on the activations
// quantised as Int8ConvVNNI quantises them, with the same int8 weights (the operator's time
// includes that quantisation and the float output, theirs does not), and the float Conv with
// the dequantised weights. Shapes: 3x3 128 -> 128 at 64 x 64 and the int8 layers of the demo
// kit's int8 director. Int8ConvVNNI runs on every instruction set this processor supports
// (avx512-vnni, avx-vnni, avx2).
//
// Director/<model>: le::Renderer::render of one b1 frame of the demo kit with its int8 director
// (b1_int8: the refinement branch's heavier convolutions as Int8ConvVNNI nodes) and with its
// float twin (b1_conv), when the build has the kit.
//
// Every session gets le::pool::threads() intra-op threads (LE_CORE_THREADS), the count the
// operator's worker pool uses, and the renderer's session settings (no spinning unless
// LE_ORT_SPIN=1). LE_SIMD_TARGET caps the sets the operator may use (LE_SIMD_TARGET=avx2: the
// AVX2 set, as on a processor without VNNI). Run once per count:
//   LE_CORE_THREADS=1 build/bench/bench_int8conv --benchmark_repetitions=7
//   LE_CORE_THREADS=2 build/bench/bench_int8conv --benchmark_repetitions=7
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/le_ort.h"
#include "render/int8conv_vnni.h"
#include "runtime/le_pool.h"
#ifdef LE_DEMO_KIT_DIR
#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "render/le_renderer.h"
#endif

namespace {

using le::int8::Isa;

const std::string kDir = LE_INT8_BENCH_DIR;

Ort::Env& env() { return le::ort::env(); }

struct Shape {
  std::string name;
  int64_t C, M, k, stride, pad, H, W;
};

std::vector<Shape> readShapes() {
  std::vector<Shape> out;
  std::ifstream f(kDir + "/shapes.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    Shape s;
    if (in >> s.name >> s.C >> s.M >> s.k >> s.stride >> s.pad >> s.H >> s.W) out.push_back(s);
  }
  return out;
}

template <class T>
std::vector<T> readRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<T> v(static_cast<size_t>(f.tellg()) / sizeof(T));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

// One single-node session with its one input bound.
class Node {
 public:
  template <class T>
  Node(const std::string& model, std::vector<T> input, const Shape& s, bool custom)
      : session_(open(model, custom)) {
    const std::vector<int64_t> shape{1, s.C, s.H, s.W};
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    bytes_.resize(input.size() * sizeof(T));
    std::memcpy(bytes_.data(), input.data(), bytes_.size());
    input_ = Ort::Value::CreateTensor<T>(mem, reinterpret_cast<T*>(bytes_.data()), input.size(),
                                         shape.data(), shape.size());
  }
  std::vector<Ort::Value> run() {
    const char* in[] = {"X"};
    const char* out[] = {"Y"};
    return session_.Run(Ort::RunOptions{nullptr}, in, &input_, 1, out, 1);
  }

 private:
  static Ort::Session open(const std::string& model, bool custom) {
    Ort::SessionOptions o =
        le::ort::sessionOptions(le::ort::SessionKind::kDirector, le::pool::threads());
    if (custom) le::registerInt8ConvVNNI(o);
    return Ort::Session(env(), (kDir + "/" + model).c_str(), o);
  }
  Ort::Session session_;
  std::vector<uint8_t> bytes_;
  Ort::Value input_{nullptr};
};

void timeNode(benchmark::State& state, Node& node, const Shape& s) {
  for (int i = 0; i < 2; ++i) node.run();  // first runs prepare weights and arenas
  for (auto _ : state) {
    std::vector<Ort::Value> y = node.run();
    benchmark::DoNotOptimize(y.data());
  }
  const int64_t Ho = (s.H + 2 * s.pad - s.k) / s.stride + 1;
  const int64_t Wo = (s.W + 2 * s.pad - s.k) / s.stride + 1;
  const double macs = static_cast<double>(Ho * Wo * s.M * s.C * s.k * s.k);
  state.counters["GMAC/s"] =
      benchmark::Counter(macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = le::pool::threads();
}

void registerShape(const Shape& s) {
  const std::string base = s.name;
  for (int i = static_cast<int>(le::int8::detail::bestIsa()); i >= static_cast<int>(Isa::kAvx2);
       --i) {
    const Isa isa = static_cast<Isa>(i);
    benchmark::RegisterBenchmark(
        ("Int8ConvVNNI/" + base + "/" + le::int8::detail::isaName(isa)).c_str(),
        [s, isa](benchmark::State& state) {
          le::int8::detail::setIsaCapForTest(isa);  // read when the kernel is created
          Node node(s.name + "_int8.onnx", readRaw<float>(kDir + "/" + s.name + "_x.f32"), s, true);
          le::int8::detail::setIsaCapForTest(Isa::kAvx512Vnni);
          timeNode(state, node, s);
        })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark(("QLinearConv/" + base).c_str(),
                               [s](benchmark::State& state) {
                                 Node node(s.name + "_qlinear.onnx",
                                           readRaw<uint8_t>(kDir + "/" + s.name + "_xq.u8"), s,
                                           false);
                                 timeNode(state, node, s);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("ConvInteger/" + base).c_str(),
                               [s](benchmark::State& state) {
                                 try {
                                   Node node(s.name + "_convint.onnx",
                                             readRaw<uint8_t>(kDir + "/" + s.name + "_xq.u8"), s,
                                             false);
                                   timeNode(state, node, s);
                                 } catch (const Ort::Exception& e) {
                                   state.SkipWithError(e.what());
                                 }
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      ("FloatConv/" + base).c_str(),
      [s](benchmark::State& state) {
        Node node(s.name + "_float.onnx", readRaw<float>(kDir + "/" + s.name + "_x.f32"), s, false);
        timeNode(state, node, s);
      })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

// The operator's output beside the float Conv's on the same input: a check that the two
// measure the same convolution.
void printAgreement(const Shape& s) {
  const std::vector<float> x = readRaw<float>(kDir + "/" + s.name + "_x.f32");
  Node a(s.name + "_int8.onnx", x, s, true), b(s.name + "_float.onnx", x, s, false);
  const std::vector<Ort::Value> ya = a.run(), yb = b.run();
  const size_t n = ya[0].GetTensorTypeAndShapeInfo().GetElementCount();
  const float* pa = ya[0].GetTensorData<float>();
  const float* pb = yb[0].GetTensorData<float>();
  double maxDiff = 0, maxRef = 0;
  for (size_t i = 0; i < n; ++i) {
    maxDiff = std::max(maxDiff, static_cast<double>(std::fabs(pa[i] - pb[i])));
    maxRef = std::max(maxRef, static_cast<double>(std::fabs(pb[i])));
  }
  std::printf("%s: Int8ConvVNNI vs float Conv max |diff| %.4g (max |float| %.4g)\n", s.name.c_str(),
              maxDiff, maxRef);
}

#ifdef LE_DEMO_KIT_DIR
// One b1 frame per iteration; the source frame walks forward through the bundle and the drive
// keypoints move a little from frame to frame.
void renderDirector(benchmark::State& state, const std::string& model) {
  const le::Manifest m = le::loadManifest(std::string(LE_DEMO_KIT_DIR) + "/bundle");
  const le::Identity identity(m, le::openPriorPlayer);
  le::Renderer r(m, identity, model, le::pool::threads(), "");
  float ks[63], kd[63];
  int frame = 0;
  for (auto _ : state) {
    for (int i = 0; i < 63; ++i) {
      ks[i] = 0.3f * std::sin(0.7f * static_cast<float>(i));
      kd[i] = ks[i] + 0.03f * std::sin(0.3f * static_cast<float>(frame + i));
    }
    const int32_t si = frame % m.NT;
    benchmark::DoNotOptimize(r.render(&si, ks, kd, 1));
    ++frame;
  }
  state.counters["threads"] = le::pool::threads();
}

void registerDirectors() {
  for (const char* model : {"b1_int8", "b1_conv"}) {
    benchmark::RegisterBenchmark((std::string("Director/") + model).c_str(),
                                 [model](benchmark::State& state) {
                                   try {
                                     renderDirector(state, model);
                                   } catch (const std::exception& e) {
                                     state.SkipWithError(e.what());
                                   }
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<Shape> shapes = readShapes();
  if (shapes.empty()) {
    std::fprintf(stderr, "no shapes in %s/shapes.txt\n", kDir.c_str());
    return 1;
  }
  std::printf("threads %d, best instruction set %s\n", le::pool::threads(),
              le::int8::detail::isaName(le::int8::detail::bestIsa()));
  for (const Shape& s : shapes) {
    printAgreement(s);
    registerShape(s);
  }
#ifdef LE_DEMO_KIT_DIR
  registerDirectors();
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
