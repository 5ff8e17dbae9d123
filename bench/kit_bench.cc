// The demo kit's ONNX models as the generator stores them, on one intra-op thread: the standard
// director per sample at batch 1 and batch 8 (the batch-8 run is the peer of the batch-1 run),
// the fast feature-synthesis director beside them, and the speech encoders with their
// real-time factor (seconds of audio per second of wall time; 1.0 is the real-time peer).
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string kKit = LE_DEMO_KIT_DIR;

Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_WARNING, "kit_bench");
  return e;
}

// One session with zero-filled inputs of the declared shapes (symbolic dimensions set to dyn).
class Model {
 public:
  Model(const std::string& rel, int64_t dyn = 1) : s_(open(kKit + "/" + rel)) {
    Ort::AllocatorWithDefaultOptions a;
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    bufs_.resize(s_.GetInputCount());
    for (size_t i = 0; i < s_.GetInputCount(); ++i) {
      in_.push_back(s_.GetInputNameAllocated(i, a).get());
      auto shape = s_.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
      size_t n = 1;
      for (auto& d : shape) {
        if (d < 0) d = dyn;
        n *= static_cast<size_t>(d);
      }
      bufs_[i].assign(n, 0.25f);
      vals_.push_back(
          Ort::Value::CreateTensor<float>(mem, bufs_[i].data(), n, shape.data(), shape.size()));
    }
    for (size_t i = 0; i < s_.GetOutputCount(); ++i)
      out_.push_back(s_.GetOutputNameAllocated(i, a).get());
    for (auto& n : in_) inNames_.push_back(n.c_str());
    for (auto& n : out_) outNames_.push_back(n.c_str());
  }
  void run() {
    auto r = s_.Run(Ort::RunOptions{nullptr}, inNames_.data(), vals_.data(), vals_.size(),
                    outNames_.data(), outNames_.size());
    benchmark::DoNotOptimize(r.data());
  }

 private:
  static Ort::Session open(const std::string& path) {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(1);
    o.SetInterOpNumThreads(1);
    o.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return Ort::Session(env(), path.c_str(), o);
  }
  Ort::Session s_;
  std::vector<std::vector<float>> bufs_;
  std::vector<Ort::Value> vals_;
  std::vector<std::string> in_, out_;
  std::vector<const char*> inNames_, outNames_;
};

void BM_Director(benchmark::State& st, const char* rel, int batch) {
  Model m(rel);
  for (auto _ : st) m.run();
  st.SetItemsProcessed(st.iterations() * batch);  // samples
}
BENCHMARK_CAPTURE(BM_Director, b1, "bundle/model_b1.onnx", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Director, b8, "bundle/model_b8.onnx", 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Director, fs_b1, "bundle_fs/model_b1_fs.onnx", 1)
    ->Unit(benchmark::kMillisecond);

// Seconds of audio covered by one run: the legacy encoder advances 4 s per 8 s window, the
// short-window pair 0.32 s (8 frames) per trunk and head run.
void BM_LegacyEncoder(benchmark::State& st) {
  Model m("a2x/w2v.onnx");
  for (auto _ : st) m.run();
  st.counters["x_realtime"] =
      benchmark::Counter(4.0 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LegacyEncoder)->Unit(benchmark::kMicrosecond);

void BM_ShortWindowPair(benchmark::State& st) {
  Model trunk("a2x/audio_encoder_fp16_window_trunk.onnx");
  Model head("a2x/audio_encoder_fp16_window_head.onnx");
  for (auto _ : st) {
    trunk.run();
    head.run();
  }
  st.counters["x_realtime"] =
      benchmark::Counter(0.32 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShortWindowPair)->Unit(benchmark::kMicrosecond);

void BM_A2xBlock(benchmark::State& st) {  // one 64-frame encoder chunk and 64 decoder steps
  Model enc("a2x/a2x_enc_stream.onnx", 64);
  Model dec("a2x/a2x_dec.onnx");
  for (auto _ : st) {
    enc.run();
    for (int i = 0; i < 64; ++i) dec.run();
  }
  st.counters["x_realtime"] =
      benchmark::Counter(64 * 0.04 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_A2xBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
