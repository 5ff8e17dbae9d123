// The motion engine's network wrapper and its spectrogram.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "audio/le_motion.h"
#include "base/le_file.h"
#include "base/le_ort.h"

namespace le {

namespace motion {

// ------------------------------------------------------------------------------------ Stft

Stft::Stft(std::vector<float> window, std::vector<float> melMatrix)
    : window_(std::move(window)), melMatrix_(std::move(melMatrix)) {
  // Twiddles exp(-2 pi i k / 512) are computed in double and then rounded. Half a circle is
  // enough, because each butterfly uses a factor once with plus and once with minus.
  for (int k = 0; k < kFft / 2; ++k) {
    const double a = -2.0 * M_PI * k / kFft;
    cos_[k] = static_cast<float>(std::cos(a));
    sin_[k] = static_cast<float>(std::sin(a));
  }
  // Reverses the 9 bits of each index, 512 being 2^9: 1 becomes 256 and 3 becomes 384.
  for (int i = 0; i < kFft; ++i) {
    int r = 0;
    for (int b = 0; b < 9; ++b)
      if (i & (1 << b)) r |= 1 << (8 - b);
    bitrev_[i] = static_cast<uint16_t>(r);
  }
}

void Stft::gather(const float* audio, size_t n, int w, float* out) {
  const long start = static_cast<long>(kHop) * w - 2000;
  for (int i = 0; i < kWinSamples; ++i) {
    // Window 0 starts at -2000 and window 4 at 560, so early windows begin with zeros. The sign is
    // tested before the cast, as a negative index would wrap to a huge size_t.
    const long idx = start + i;
    out[i] = idx >= 0 && static_cast<size_t>(idx) < n ? audio[idx] : 0.f;
  }
}

void Stft::fft(float* re, float* im) const {
  for (int i = 0; i < kFft; ++i) {
    const int j = bitrev_[i];
    // Each pair is swapped once, from its lower index; swapping again at the higher one would undo
    // it.
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int len = 2; len <= kFft; len <<= 1) {
    // The stride picks this stage's twiddles from the one table: len 2 uses step 256 and so only
    // entry 0, len 512 uses step 1 and all 256 entries.
    const int half = len >> 1, step = kFft / len;
    for (int i = 0; i < kFft; i += len) {
      for (int j = 0; j < half; ++j) {
        const float wr = cos_[j * step], wi = sin_[j * step];
        const int a = i + j, b = a + half;
        const float tr = wr * re[b] - wi * im[b];
        const float ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

void Stft::logMel(const float* x, float* mel) const {
  constexpr int kPadded = kWinSamples + 2 * kPad;
  // Thread-local scratch keeps this const method free of shared writes and of an allocation per
  // window.
  thread_local std::vector<float> padded(kPadded), re(kFft), im(kFft), mag(kBins), acc(kMels);
  std::memcpy(padded.data() + kPad, x, sizeof(float) * kWinSamples);
  // The mirror leaves out the edge sample itself: padded[255] is x[1], next to x[0] at
  // padded[256], and the first sample after the end is x[6478].
  for (int i = 1; i <= kPad; ++i) {
    padded[kPad - i] = x[i];
    padded[kPad + kWinSamples - 1 + i] = x[kWinSamples - 1 - i];
  }
  // The padded signal has 6992 samples; the 21st frame starts at 6400 and ends at 6912, so no
  // frame reads past it.
  for (int t = 0; t < kMelFrames; ++t) {
    const float* frame = padded.data() + t * kStftHop;
    for (int i = 0; i < kFft; ++i) {
      re[i] = frame[i] * window_[i];
      im[i] = 0.f;
    }
    fft(re.data(), im.data());
    for (int k = 0; k < kBins; ++k) mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    std::fill(acc.begin(), acc.end(), 0.f);
    for (int k = 0; k < kBins; ++k) {
      const float m = mag[k];
      const float* row = melMatrix_.data() + k * kMels;
      for (int b = 0; b < kMels; ++b) acc[b] += m * row[b];
    }
    // The added 1e-8 keeps the logarithm finite in silence, where a band comes out near -18.4.
    for (int b = 0; b < kMels; ++b) mel[b * kMelFrames + t] = std::log(acc[b] + 1e-8f);
  }
}

// ------------------------------------------------------------------------------------- Net

Net::Net() = default;
// The header only forward-declares Ort::Session, so the destructor is defined here, where the type
// is complete and unique_ptr can delete it.
Net::~Net() = default;

void Net::open(const std::string& path, int threads, const std::string& ep,
               const std::string& cacheDir) {
  path_ = path;
  Ort::SessionOptions so = ort::sessionOptions(ort::SessionKind::kMotion, threads);
  if (!ep.empty()) {
    if (ep.compare(0, 6, "coreml") != 0)
      throw std::runtime_error("le_motion: unknown ep '" + ep + "'");
    // Skips "coreml:", so "coreml:abc" passes "abc" and plain "coreml" passes an empty string.
    ort::appendCoreML(so, ep.size() > 7 ? ep.substr(7) : std::string(), cacheDir);
  }
  if (!path::canOpen(path)) throw std::runtime_error("cannot open " + path);
  session_ = std::make_unique<Ort::Session>(ort::env(), path.c_str(), so);

  Ort::AllocatorWithDefaultOptions alloc;
  inNames_.clear();
  outNames_.clear();
  inShapes_.clear();
  // run() holds its tensors in a fixed array of kMaxInputs, so a model with more inputs must be
  // refused here.
  if (session_->GetInputCount() > static_cast<size_t>(kMaxInputs))
    throw std::runtime_error(path + ": more than " + std::to_string(kMaxInputs) + " inputs");
  for (size_t i = 0; i < session_->GetInputCount(); ++i) {
    inNames_.push_back(session_->GetInputNameAllocated(i, alloc).get());
    const Ort::TypeInfo type = session_->GetInputTypeInfo(i);
    const auto info = type.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw std::runtime_error(path + ": input '" + inNames_.back() + "' is not float");
    std::vector<int64_t> shape = info.GetShape();
    // Symbolic dimensions are reported as negative numbers; reading them as 1 gives every input a
    // definite size for inputSize and run.
    for (auto& d : shape)
      if (d < 1) d = 1;
    inShapes_.push_back(std::move(shape));
  }
  for (size_t i = 0; i < session_->GetOutputCount(); ++i)
    outNames_.push_back(session_->GetOutputNameAllocated(i, alloc).get());
  if (outNames_.empty()) throw std::runtime_error(path + ": model has no output");
  inPtrs_.clear();
  outPtrs_.clear();
  // The pointers are taken once the name vectors are complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  for (auto& n : inNames_) inPtrs_.push_back(n.c_str());
  for (auto& n : outNames_) outPtrs_.push_back(n.c_str());
}

size_t Net::inputSize(size_t i) const {
  size_t n = 1;
  for (int64_t d : inShapes_[i]) n *= static_cast<size_t>(d);
  return n;
}

void Net::run(const float* const* inputs, const size_t* sizes, float* out, size_t outSize,
              std::vector<int64_t>* outShape) {
  static const Ort::MemoryInfo mem =
      Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value values[kMaxInputs] = {Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr},
                                   Ort::Value{nullptr}};
  for (size_t i = 0; i < inNames_.size(); ++i) {
    const size_t want = inputSize(i);
    if (sizes[i] != want)
      throw std::runtime_error(path_ + ": input '" + inNames_[i] + "' takes " +
                               std::to_string(want) + " floats, given " + std::to_string(sizes[i]));
    // The tensor borrows the caller's array without copying, so inputs must stay alive until Run
    // returns. The const_cast is there because CreateTensor takes a non-const pointer.
    values[i] = Ort::Value::CreateTensor<float>(mem, const_cast<float*>(inputs[i]), sizes[i],
                                                inShapes_[i].data(), inShapes_[i].size());
  }
  Ort::Value result{nullptr};
  // Asks for one output, so only the first name in outPtrs_ is used.
  session_->Run(Ort::RunOptions{nullptr}, inPtrs_.data(), values, inNames_.size(), outPtrs_.data(),
                &result, 1);
  const auto info = result.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error(path_ + ": output '" + outNames_[0] + "' is not float");
  const size_t n = info.GetElementCount();
  // Checked before the copy, so a model with another output size leaves out untouched instead of
  // overrunning it.
  if (n != outSize)
    throw std::runtime_error(path_ + ": output '" + outNames_[0] + "' holds " + std::to_string(n) +
                             " floats, expected " + std::to_string(outSize));
  std::memcpy(out, result.GetTensorData<float>(), n * sizeof(float));
  if (outShape) *outShape = info.GetShape();
}

}  // namespace motion
}  // namespace le
