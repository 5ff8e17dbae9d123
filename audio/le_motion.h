// The motion engine: streamed speech to per-frame lip motion through a log-mel spectrogram, a
// speech-feature network, a latent motion network over 80-frame chunks and a stitching
// network. The C family in le/le_motion.h is a thin layer over `le::Motion`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/le_kp.h"

namespace Ort {
struct Session;
}  // namespace Ort

namespace le {

namespace motion {

constexpr int kHop = 640;          // samples per video frame
constexpr int kWinSamples = 6480;  // samples of one audio window (5 frames plus context)
constexpr int kPad = 256;          // reflect padding at each end of a window
constexpr int kFft = 512;          // FFT size
constexpr int kBins = 257;         // magnitude bins kept
constexpr int kMels = 80;          // mel bands
constexpr int kMelFrames = 21;     // spectrogram frames per window
constexpr int kStftHop = 320;      // spectrogram hop
constexpr int kFeat = 1024;        // speech features per frame
constexpr int kFeatFrames = 20;    // feature frames per window
constexpr int kCond = 1103;        // conditioning row
constexpr int kCode = 265;         // motion code
constexpr int kChunk = 80;         // frames per motion chunk
constexpr int kStride = 70;        // chunk start stride
constexpr int kOverlap = 10;       // cross-faded frames between chunks
constexpr int kPose = 202;         // code dimensions smoothed over neighbouring frames
constexpr int kInfo = 328;         // keypoint-info record
constexpr int kKp = kKpFloats;     // keypoint row

// The log-mel spectrogram of one audio window: a 512-point radix-2 FFT on precomputed
// twiddles, scratch buffers thread-local.
class Stft {
 public:
  // window: 512 floats; melMatrix: 257 x 80, bin-major.
  Stft(std::vector<float> window, std::vector<float> melMatrix);

  // Copies the 6480 samples [640 w - 2000, 640 w + 4480) of audio[0, n) into out, zero
  // outside the audio.
  static void gather(const float* audio, size_t n, int w, float* out);

  // mel (80 x 21, band-major) = ln(mel energy of the magnitude spectrum + 1e-8) of the 21
  // windowed frames of x (6480 samples) reflect-padded by 256 samples at both ends.
  void logMel(const float* x, float* mel) const;

  // In-place forward FFT of 512 complex values.
  void fft(float* re, float* im) const;

 private:
  std::vector<float> window_, melMatrix_;
  std::array<float, kFft / 2> cos_{}, sin_{};
  std::array<uint16_t, kFft> bitrev_{};
};

// One network: its session, input names and shapes (dimensions below 1 read as 1) and output
// names.
class Net {
 public:
  static constexpr int kMaxInputs = 4;

  Net();
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Opens `path` in the process environment with the motion kind's options (base/le_ort.h)
  // and the CoreML provider for an ep "coreml[:units]"; any other non-empty ep is refused.
  void open(const std::string& path, int threads, const std::string& ep,
            const std::string& cacheDir);
  // Takes inputCount() arrays: wraps each inputs[i] (sizes[i] floats, which must match the input's
  // shape) as a tensor, runs the session and copies output 0 (exactly outSize floats) into out.
  void run(const float* const* inputs, const size_t* sizes, float* out, size_t outSize,
           std::vector<int64_t>* outShape = nullptr);
  size_t inputCount() const { return inNames_.size(); }
  size_t inputSize(size_t i) const;

 private:
  std::string path_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<std::string> inNames_, outNames_;
  std::vector<const char*> inPtrs_, outPtrs_;
  std::vector<std::vector<int64_t>> inShapes_;
};

}  // namespace motion

// The engine. One thread at a time drives it.
class Motion {
 public:
  Motion(const std::string& dir, int threads, const std::string& ep);
  ~Motion();
  Motion(const Motion&) = delete;
  Motion& operator=(const Motion&) = delete;

  int nt() const { return nt_; }
  int total() const { return total_; }
  bool finished() const { return finished_; }
  void reset(int start, int dir, int loop);
  void setEager(int eager) { eager_ = eager; }
  void push(const float* pcm, int n);
  void finish();
  int avail();
  int pull(int* srcIdx, float* base, float* kp, int max);

 private:
  struct Dump;

  void processWindow(int w);
  void processWindows();
  void runChunk(int start, int limit, float* kpCond);
  bool chunkDue(int c) const;
  void runDueChunks();
  void buildFinal();
  void eagerPass(int A);
  void saveSpeculative();
  void undoSpeculative();
  void advance();
  int ready() const;
  void smoothRange(std::vector<float>& codes, int count, int from, int to);
  void frameCode(int f, float* code) const;
  void emitFrame(const float* code, int s, float* base, float* kp);
  void dumpWrite(const char* name, const float* p, size_t n, bool append) const;

  // Files.
  std::string dir_, dump_;
  int nt_ = 0, nEmo_ = 0;
  float sBridge_ = 0.f, deltaPitch_ = 0.f, ratio_ = 1.f;
  std::vector<float> fmean_, fstd_, emo_, chInfo_, chSc_, eyeOpen_, eyeBall_, vMin_, vMax_;
  std::vector<float> srcInfo_, target_;
  std::array<float, motion::kCode> initCode_{};
  std::unique_ptr<motion::Stft> stft_;

  // Networks.
  motion::Net hubert_, lmdm_, stitch_;

  // Buffers sized once.
  std::vector<float> feat_, window_, pred_, smoothTmp_;
  std::array<float, motion::kCode> code_{};
  std::array<float, motion::kKp> xs_{}, xd_{}, y_{};

  // Utterance state.
  std::vector<float> audio_;
  bool finished_ = false;
  int total_ = -1;
  int nextWin_ = 0;
  std::vector<float> rows_;
  int nRows_ = 0, provisional_ = 0;
  std::vector<float> codes_;
  int nCodes_ = 0;
  int nextChunk_ = 0;
  std::array<float, motion::kCode> kpCond_{};
  std::vector<float> final_;
  bool finalBuilt_ = false;
  int pulled_ = 0;
  std::array<float, motion::kKp> refExp_{};
  bool haveRef_ = false;
  int cursor_ = 0, dir_step_ = 1;
  bool loop_ = false;

  // Eager mode.
  int eager_ = 0;
  int eagerLastA_ = 0;
  int frontier_ = -1;
  bool chunkSince_ = false;
  int savedLen_ = -1;
  std::vector<float> saved_;
  double passMs_ = 0.0;
  bool havePassMs_ = false;
};

}  // namespace le
