// The FCA engine's steps, the engine over its two sessions, and the le_fca_* C functions.
#include "audio/le_fca.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "audio/le_w2v.h"
#include "base/le_capi.h"
#include "base/le_ort.h"
#include "le/le_fca.h"
#include "runtime/le_pool.h"

namespace le {
namespace fca {

// A trailing partial frame counts as a whole one: 640 samples give 1 frame, 641 give 2.
// le_fca_deltas checks its caller's buffer with this number and Engine::deltas derives F from the
// same n, so the two must keep agreeing.
int64_t frameCount(int64_t samples) { return (samples + kFrameSamples - 1) / kFrameSamples; }

// F = 200 gives {0}, since the first window covers frames 0 to 199; F = 201 gives {0, 100} and F =
// 301 gives {0, 100, 200}. The starts must stay ascending, because takeWindow lets the earliest
// window keep a frame.
std::vector<int> usefulWindowStarts(int F) {
  std::vector<int> starts;
  if (F < 1) return starts;
  starts.push_back(0);
  // Window S > 0 repeats frames S + 50 ... S + 99 of the window before it; only its frames
  // S + 100 ... S + 199 are new.
  for (int S = kWindowHop; S + kWindowHop < F; S += kWindowHop) starts.push_back(S);
  return starts;
}

void takeWindow(const float* emb, int S, int F, float* feat, std::vector<uint8_t>& filled) {
  // Window 100 begins at slot 50, which is frame 150, but window 0 has already flagged frames 150
  // to 199. Its first write is therefore frame 200, from slot 100.
  const int s0 = S == 0 ? 0 : kLaterFirstSlot;
  for (int s = s0; s < kWindowFrames && S + s < F; ++s) {
    const int f = S + s;
    if (filled[size_t(f)]) continue;
    float* row = feat + size_t(f) * kWidth;
    for (int c = 0; c < kWidth; ++c) {
      float sum = 0.0f;
      // Groups are the outer dimension of emb, so group 4 at slot 0 begins at row 4 * 200 = 800 of
      // 768 values.
      for (int l : kLayers)
        sum += emb[(size_t(l) * kWindowFrames + size_t(s)) * kWidth + size_t(c)];
      row[c] = sum * (1.0f / kLayerCount);
    }
    filled[size_t(f)] = 1;
  }
}

// Squaring in double cannot overflow for finite floats, so an energy is non-finite exactly when
// its row holds a NaN or infinity. Engine::deltas relies on that to check a row through one
// number.
void frameEnergies(const float* feat, int F, std::vector<double>& e) {
  e.resize(size_t(F));
  for (int f = 0; f < F; ++f) {
    const float* row = feat + size_t(f) * kWidth;
    double sum = 0.0;
    for (int c = 0; c < kWidth; ++c) sum += double(row[c]) * double(row[c]);
    e[size_t(f)] = std::sqrt(sum);
  }
}

// std::priority_queue has no reserve of its own, so each heap is rebuilt around an empty vector
// that already has the capacity. Values pushed earlier are dropped.
void RunningPercentile::reserve(size_t n) {
  std::vector<double> lo, hi;
  lo.reserve(n);
  hi.reserve(n);
  lower_ = decltype(lower_)(std::less<double>(), std::move(lo));
  upper_ = decltype(upper_)(std::greater<double>(), std::move(hi));
}

void RunningPercentile::clear() {
  while (!lower_.empty()) lower_.pop();
  while (!upper_.empty()) upper_.pop();
}

void RunningPercentile::push(double v) {
  if (lower_.empty() || v <= lower_.top())
    lower_.push(v);
  else
    upper_.push(v);
  // The lower heap holds the floor(p) + 1 smallest values.
  const size_t n = size();
  // For n = 8, p = 1.4 and the lower heap must hold 2 values. This target grows by at most one per
  // push, so at most one value crosses between the heaps and the cost stays logarithmic.
  const size_t want = size_t(std::floor(kVoicedFraction * double(n - 1))) + 1;
  while (lower_.size() > want) {
    upper_.push(lower_.top());
    lower_.pop();
  }
  while (lower_.size() < want) {
    lower_.push(upper_.top());
    upper_.pop();
  }
}

// For the values 1 to 8, p = 1.4, lo = 2 and hi = 3, which gives 2.4.
double RunningPercentile::value() const {
  const double p = kVoicedFraction * double(size() - 1);
  const double fl = std::floor(p);
  const double lo = lower_.top();
  // A whole p needs no upper neighbour. This also covers a single value, where the upper heap is
  // empty and its top() must not be read.
  const double hi = std::ceil(p) == fl ? lo : upper_.top();
  return lo + (hi - lo) * (p - fl);
}

void voicedThresholds(const std::vector<double>& e, std::vector<double>& threshold) {
  threshold.resize(e.size());
  RunningPercentile pct;
  pct.reserve(e.size());
  for (size_t f = 0; f < e.size(); ++f) {
    // The first seven energies are pushed although their threshold is 0, so frame 7 is judged
    // against the percentile of eight energies, its own included.
    pct.push(e[f]);
    threshold[f] = f < size_t(kUngatedFrames) ? 0.0 : pct.value();
  }
}

void subtractVoicedMean(float* feat, int F, const std::vector<double>& e,
                        const std::vector<double>& threshold) {
  std::vector<double> sum(kWidth, 0.0);
  int64_t count = 0;
  for (int f = 0; f < F; ++f) {
    float* row = feat + size_t(f) * kWidth;
    // The comparison is strict, so a frame of zero energy is not voiced even against threshold 0.
    // The row joins the sum before it is overwritten below, so the mean is built from original
    // values.
    if (e[size_t(f)] > threshold[size_t(f)]) {
      for (int c = 0; c < kWidth; ++c) sum[size_t(c)] += row[c];
      ++count;
    }
    // Before the first voiced row the sum is zero and the divisor 1, so rows pass unchanged.
    // Voiced values 2 then 4 become 2 - 2 = 0 and 4 - 3 = 1.
    const double n = double(std::max<int64_t>(count, 1));
    for (int c = 0; c < kWidth; ++c) row[c] = float(double(row[c]) - sum[size_t(c)] / n);
  }
}

void conditioning(const float* norm, int F, int f, float* cond) {
  for (int k = 0; k < kContext; ++k) {
    // At frame 0 the rows are 0, 0, 1, 2, 3, 4, 5. The look-ahead of five frames is why all rows
    // are normalised before decoding starts.
    const int g = std::clamp(f + kOffsets[k], 0, F - 1);
    std::memcpy(cond + size_t(k) * kWidth, norm + size_t(g) * kWidth, kWidth * sizeof(float));
  }
}

namespace {

// The tensor wraps the caller's memory without copying or owning it, so the buffer must outlive
// the tensor and must not be reallocated.
Ort::Value tensor(const Ort::MemoryInfo& mem, float* data, size_t count,
                  std::initializer_list<int64_t> shape) {
  return Ort::Value::CreateTensor<float>(mem, data, count, shape.begin(), shape.size());
}

}  // namespace

Engine::Engine(const char* encoderPath, const char* decoderPath, int threads)
    : opts_(ort::sessionOptions(ort::SessionKind::kPlain, threads < 1 ? pool::threads() : threads)),
      mem_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
      runOpts_() {
  enc_ = std::make_unique<Ort::Session>(ort::env(), encoderPath, opts_);
  dec_ = std::make_unique<Ort::Session>(ort::env(), decoderPath, opts_);
}

Engine::~Engine() {
  dec_.reset();
  enc_.reset();
}

void Engine::encode(const float* pcm, int64_t n, int F, std::vector<float>& feat) {
  constexpr size_t kEmbFloats = size_t(kGroups) * kWindowFrames * kWidth;
  std::vector<float> window(kWindowSamples);
  std::vector<uint8_t> filled(size_t(F), 0);
  const char* inName = "input_values";
  const char* outName = "audio_emb";
  windowsRun_ = 0;
  for (int S : usefulWindowStarts(F)) {
    const int64_t w0 = int64_t(S) * kFrameSamples;
    const int64_t take = std::clamp<int64_t>(n - w0, 0, kWindowSamples);
    // The buffer is reused, so without this a short last window would keep old samples in its
    // tail. With n = 200000 the window at S = 200 takes 72000 samples and the other 56000 stay
    // zero until normalisation, which runs over the full window.
    std::fill(window.begin(), window.end(), 0.0f);
    std::memcpy(window.data(), pcm + w0, size_t(take) * sizeof(float));
    a2x::normaliseWindow(window.data(), window.size());
    Ort::Value in = tensor(mem_, window.data(), window.size(), {1, kWindowSamples});
    std::vector<Ort::Value> out = enc_->Run(runOpts_, &inName, &in, 1, &outName, 1);
    Ort::TensorTypeAndShapeInfo info = out.at(0).GetTensorTypeAndShapeInfo();
    // takeWindow indexes the output with no bounds check, so its type and element count are
    // settled first.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        info.GetElementCount() != kEmbFloats)
      throw std::runtime_error("encoder: audio_emb is not 12 x 200 x 768 float32");
    takeWindow(out[0].GetTensorData<float>(), S, F, feat.data(), filled);
    ++windowsRun_;
  }
}

void Engine::decode(const float* norm, int F, float* out) {
  std::vector<float> cond(kCondFloats), prev(kKpFloats, 0.0f), h(kStateFloats, 0.0f);
  std::vector<float> m(kKpFloats), hn(kStateFloats);
  Ort::Value in[3] = {tensor(mem_, cond.data(), cond.size(), {1, kCondFloats}),
                      tensor(mem_, prev.data(), prev.size(), {1, kKpFloats}),
                      tensor(mem_, h.data(), h.size(), {1, 1, kStateFloats})};
  Ort::Value outs[2] = {tensor(mem_, m.data(), m.size(), {1, kKpFloats}),
                        tensor(mem_, hn.data(), hn.size(), {1, 1, kStateFloats})};
  const char* inNames[3] = {"cond", "prev", "h"};
  const char* outNames[2] = {"m", "hn"};
  for (int f = 0; f < F; ++f) {
    conditioning(norm, F, f, cond.data());
    dec_->Run(runOpts_, inNames, in, 3, outNames, outs, 2);
    std::memcpy(out + size_t(f) * kKpFloats, m.data(), kKpFloats * sizeof(float));
    // The tensors are bound to these buffers once, before the loop, so the recurrent values are
    // copied back rather than the vectors swapped. Both start at zero on each call, so no clip
    // inherits state from the previous one.
    std::copy(m.begin(), m.end(), prev.begin());
    std::copy(hn.begin(), hn.end(), h.begin());
  }
}

void Engine::deltas(const float* pcm, int64_t n, float* out) {
  const int F = int(frameCount(n));
  std::vector<float> feat(size_t(F) * kWidth, 0.0f);
  encode(pcm, n, F, feat);
  std::vector<double> e, threshold;
  frameEnergies(feat.data(), F, e);
  // This must precede voicedThresholds: a NaN has no order, and the two heaps depend on ordering.
  for (double v : e)
    if (!std::isfinite(v)) throw std::runtime_error("encoder: audio_emb is not finite");
  voicedThresholds(e, threshold);
  subtractVoicedMean(feat.data(), F, e, threshold);
  decode(feat.data(), F, out);
}

}  // namespace fca
}  // namespace le

struct le_fca {
  le::fca::Engine engine;
  le_fca(const char* encoderPath, const char* decoderPath, int threads)
      : engine(encoderPath, decoderPath, threads) {}
};

namespace {

// Each thread has its own text, so a failure on one thread neither shows nor overwrites the
// message on another.
le::capi::ErrorText& fcaError() {
  thread_local le::capi::ErrorText g_err;
  return g_err;
}

}  // namespace

using le::capi::guarded;

extern "C" {

LE_API const char* le_fca_last_error(void) { return fcaError().c_str(); }

LE_API le_fca* le_fca_create(const char* encoderPath, const char* decoderPath, int threads) {
  if (!encoderPath || !decoderPath) {
    fcaError() = "le_fca_create: NULL encoderPath/decoderPath";
    return nullptr;
  }
  return guarded(fcaError(), "le_fca_create", static_cast<le_fca*>(nullptr),
                 [&] { return new le_fca(encoderPath, decoderPath, threads); });
}

LE_API void le_fca_destroy(le_fca* fca) { delete fca; }

LE_API int le_fca_deltas(le_fca* fca, const float* pcm, int n, float* out, int maxFrames) {
  if (!fca) {
    fcaError() = "le_fca_deltas: bad args";
    return -1;
  }
  // An empty clip returns 0 before pcm and out are looked at, so they may be NULL in that case.
  // The capacity check that follows refuses a clip before anything is written to out.
  if (n < 1) return 0;
  const int64_t F = le::fca::frameCount(n);
  if (F > maxFrames) {
    fcaError() =
        "le_fca_deltas: " + std::to_string(F) + " frames > maxFrames " + std::to_string(maxFrames);
    return -1;
  }
  if (!pcm || !out) {
    fcaError() = "le_fca_deltas: bad args";
    return -1;
  }
  return guarded(fcaError(), "le_fca_deltas", -1, [&] {
    fca->engine.deltas(pcm, n, out);
    return int(F);
  });
}

}  // extern "C"
