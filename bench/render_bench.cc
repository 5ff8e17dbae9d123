// One face crop per iteration from the demo kit's b1 director (crop 256), at 1 and 2 intra-op
// threads:
//   BM_RenderKpCrop  le_render_kp_crop through the C interface (half-float identity arrays
//                    converted into fixed bound buffers, one Session::Run through I/O binding);
//   BM_OrtPlainRun   the peer: the same model run the plain way, with input tensors created
//                    per call over float arrays and bound by name.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include "le/le.h"

namespace {

const std::string kBundle = std::string(LE_DEMO_KIT_DIR) + "/bundle";

// Fills two 63-float arrays: xs is the same for every frame, while xd adds an offset of at most
// 0.02 that changes with the frame. Passing one array for both is fine, because xd[i] reads xs[i]
// before overwriting it, so the array ends up holding the xd values.
void keypoints(int frame, float* xs, float* xd) {
  for (int i = 0; i < 63; ++i) {
    xs[i] = 0.3f * std::sin(0.7f * i);
    xd[i] = xs[i] + 0.02f * std::sin(0.3f * frame + i);
  }
}

void BM_RenderKpCrop(benchmark::State& state) {
  le_ctx* ctx = le_create(kBundle.c_str(), "b1", static_cast<int>(state.range(0)), nullptr);
  if (ctx == nullptr) {
    state.SkipWithError(le_last_error());
    return;
  }
  const int nt = le_nt(ctx);
  float xs[63], xd[63];
  int frame = 0;
  for (auto _ : state) {
    keypoints(frame, xs, xd);
    // The modulo wraps the source index into 0..nt-1; with nt = 100, frame 100 uses index 0 again.
    const float* crop = le_render_kp_crop(ctx, frame % nt, xs, xd);
    if (crop == nullptr) {
      state.SkipWithError(le_last_error());
      // Break rather than return, so that le_destroy below still runs.
      break;
    }
    benchmark::DoNotOptimize(crop);
    ++frame;
  }
  le_destroy(ctx);
}

void BM_OrtPlainRun(benchmark::State& state) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(static_cast<int>(state.range(0)));
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  const std::string path = kBundle + "/model_b1.onnx";
  Ort::Session session(env, path.c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  // These strings and shapes back the raw pointers passed to the session, so they must outlive the
  // loop and not be resized once inNames is built.
  std::vector<std::string> names;
  std::vector<std::vector<int64_t>> shapes;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    names.push_back(session.GetInputNameAllocated(i, allocator).get());
    shapes.push_back(session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape());
  }
  std::vector<std::vector<float>> data(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    size_t n = 1;
    // Needs fixed dimensions: a symbolic one is reported as -1 and would turn into a huge size_t.
    // A scalar keeps n = 1.
    for (int64_t d : shapes[i]) n *= static_cast<size_t>(d);
    data[i].assign(n, 0.25f);
  }
  const std::string out = session.GetOutputNameAllocated(0, allocator).get();
  std::vector<const char*> inNames;
  for (const auto& n : names) inNames.push_back(n.c_str());
  const char* outNames[] = {out.c_str()};
  int frame = 0;
  for (auto _ : state) {
    std::vector<Ort::Value> inputs;
    for (size_t i = 0; i < names.size(); ++i) {
      // Only this input changes per frame and must hold at least 63 floats; the others stay at
      // 0.25.
      if (names[i] == "kp_driving") keypoints(frame, data[i].data(), data[i].data());
      // CreateTensor wraps the caller's buffer without copying, so data has to stay alive through
      // Run.
      inputs.push_back(Ort::Value::CreateTensor<float>(memory, data[i].data(), data[i].size(),
                                                       shapes[i].data(), shapes[i].size()));
    }
    auto result = session.Run(Ort::RunOptions{nullptr}, inNames.data(), inputs.data(),
                              inputs.size(), outNames, 1);
    benchmark::DoNotOptimize(result[0].GetTensorData<float>());
    ++frame;
  }
}

// Arg is the intra-op thread count read by state.range(0). Wall time is used because the main
// thread's CPU time would miss work done on pool threads.
BENCHMARK(BM_RenderKpCrop)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrtPlainRun)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
