// The FCA engine: a whole clip of speech to per-frame keypoint offsets in one call.
//
// The speech encoder (8 s windows every 4 s) gives 12 groups of 768 features per frame; six
// of them are averaged into one 768-value feature. Each feature is taken relative to the
// running mean of the voiced frames so far (a frame is voiced when its energy is above the
// 20th percentile of every energy up to it), seven neighbouring frames are stacked into the
// conditioning row, and a small recurrent decoder turns the rows into offsets frame by frame.
//
// The steps are free functions so each can be checked on its own; Engine strings them
// together over its two ONNX Runtime sessions. The C functions are declared in le/le_fca.h.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

namespace le {
namespace fca {

constexpr int kFrameSamples = 640;      // one video frame of audio (40 ms)
constexpr int kWindowSamples = 128000;  // one encoder window (8 s)
constexpr int kWindowFrames = 200;      // frames of one encoder window
constexpr int kWindowHop = 100;         // frames between window starts
constexpr int kLaterFirstSlot = 50;     // first slot a window after the first may fill
constexpr int kGroups = 12;             // encoder groups in "audio_emb"
constexpr int kWidth = 768;             // values per group and frame
constexpr int kLayers[] = {4, 5, 6, 7, 8, 9};
constexpr int kLayerCount = sizeof(kLayers) / sizeof(kLayers[0]);
constexpr int kOffsets[] = {-1, 0, 1, 2, 3, 4, 5};
constexpr int kContext = sizeof(kOffsets) / sizeof(kOffsets[0]);
constexpr int kCondFloats = kContext * kWidth;  // 5376
constexpr int kKpFloats = 63;
constexpr int kStateFloats = 384;
constexpr int kUngatedFrames = 7;        // frames 0..6 are compared against threshold 0
constexpr double kVoicedFraction = 0.2;  // the voiced threshold's percentile

// ceil(samples / 640) for samples >= 0.
int64_t frameCount(int64_t samples);

// The encoder window starts (in frames) whose output reaches at least one frame of an F-frame
// clip that an earlier window did not: 0, then 100, 200, ... while a window still has new
// frames to give (window S > 0 gives frames S + 100 ... S + 199).
std::vector<int> usefulWindowStarts(int F);

// Features of frame f = S + s from window S at slot s: the mean of the kLayers groups of
// `emb` (12 x 200 x 768, group-major), written to row f of `feat` (F x 768) for the slots
// the window fills (0 .. 199 for the first window, 50 .. 199 later, frames below F only, each
// frame from the first window to reach it: `filled` is the per-frame flag).
void takeWindow(const float* emb, int S, int F, float* feat, std::vector<uint8_t>& filled);

// e[f] = sqrt(sum of feat[f][c]^2), the sum in double.
void frameEnergies(const float* feat, int F, std::vector<double>& e);

// The 20th percentile (linear interpolation between the two neighbouring order statistics) of
// every value pushed so far, updated in O(log n) per push: the smallest floor(p) + 1 values
// sit in a max-heap, the rest in a min-heap, where p = 0.2 (n - 1) for n values.
class RunningPercentile {
 public:
  void reserve(size_t n);
  void clear();
  void push(double v);
  size_t size() const { return lower_.size() + upper_.size(); }
  // Needs at least one value.
  double value() const;

 private:
  std::priority_queue<double> lower_;
  std::priority_queue<double, std::vector<double>, std::greater<double>> upper_;
};

// The voiced threshold of every frame: 0 for f < 7, else the 20th percentile of e[0 .. f].
void voicedThresholds(const std::vector<double>& e, std::vector<double>& threshold);

// Replaces each feature row f, in order, with itself minus the mean of the voiced rows up to
// and including f (a row is voiced when e[f] > threshold[f]; the mean of none is 0). The sum is
// kept in double.
void subtractVoicedMean(float* feat, int F, const std::vector<double>& e,
                        const std::vector<double>& threshold);

// The conditioning row of frame f: rows clamp(f + o, 0, F - 1) of `norm` for o in kOffsets.
void conditioning(const float* norm, int F, int f, float* cond);

class Engine {
 public:
  // Opens both models with intra-op threads `threads` (le::pool::threads() when below 1), one
  // inter-op thread and every graph optimisation. Throws when a model cannot be opened.
  Engine(const char* encoderPath, const char* decoderPath, int threads);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Writes frameCount(n) x 63 offsets to out (n >= 1). Throws on a model failure.
  void deltas(const float* pcm, int64_t n, float* out);

  // Encoder windows run by the last deltas() call.
  int windowsRun() const { return windowsRun_; }

 private:
  void encode(const float* pcm, int64_t n, int F, std::vector<float>& feat);
  void decode(const float* norm, int F, float* out);

  Ort::SessionOptions opts_;  // sessions live in the library's one environment (le::ort::env)
  std::unique_ptr<Ort::Session> enc_, dec_;
  Ort::MemoryInfo mem_;
  Ort::RunOptions runOpts_;
  int windowsRun_ = 0;
};

}  // namespace fca
}  // namespace le
