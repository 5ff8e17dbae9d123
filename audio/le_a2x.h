// The A2X streaming engine: speech samples in, one set of 63 keypoint values per 40 ms video
// frame out. Feature rows (le_w2v.h) feed a windowed encoder run in chunks under a banded
// attention mask; an autoregressive decoder turns each encoded frame into normalised offsets,
// which are de-normalised and added to the target keypoints of the driver frame the frame is
// shown on. The C family in le/le_a2x.h is a thin layer over `le::a2x::Engine`.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/le_audio_to_motion.h"
#include "audio/le_w2v.h"
#include "base/le_capi.h"
#include "base/le_kp.h"

namespace le {
namespace a2x {

// The family's thread-local last error (le_a2x_last_error).
capi::ErrorText& lastError();

// What an engine learns when it is created: the model's geometry and its tables.
struct Config {
  int32_t h = 256;                          // hidden width of the encoder output and decoder state
  int32_t window = -1, left = -1;           // per-layer look-ahead and look-back, in frames
  int32_t backLayers = 0, aheadLayers = 0;  // the same over all encoder layers
  int32_t NT = 0;                           // driver frames (rows of xs_target.bin)
  bool shortWindow = false;                 // features come from the short-window pair
  int32_t heldBack = 12;                    // frames at the end of usable audio not featurised yet
  int32_t rightCtx = 12;                    // right context of the short window, in frames
  bool hasWn = false;                       // the encoder has the width output "wn"
  std::vector<float> pos;                   // positional rows, h values each
  std::vector<float> mean, stddev;          // offset de-normalisation, 63 values each
  std::vector<float> target;                // NT x 63 target keypoints
  std::vector<float> primedPrev, primedState;  // silence-primed decoder start; empty: zeros

  int posRows() const { return h > 0 ? int(pos.size() / size_t(h)) : 0; }
};

// The utterance in progress.
struct Utterance {
  std::vector<float> audio;  // every sample pushed
  bool finished = false;
  int32_t pulled = 0;          // frames handed out
  int32_t start = 0, dir = 1;  // the driver walk
  bool loop = true;
  int32_t eager = -1;                // a hint; production does not depend on it
  std::vector<float> feat;           // feature rows, 9216 floats per frame
  int32_t winStart = 0, filled = 0;  // where the feature fill stands
  std::vector<float> encOut;         // encoder rows, h floats per frame
  std::vector<float> wn;             // width values, one per frame
  int32_t encoded = 0;               // frames encoded
  std::vector<float> deltas;         // de-normalised offsets, 63 floats per frame
  float prev[kKpFloats] = {};        // the decoder's previous normalised offsets
  std::vector<float> state;          // the decoder's recurrent state, h floats
  int32_t decoded = 0;               // frames decoded
  std::string failure;               // the first production failure since reset; "" while none
};

class Engine final : public AudioToMotion {
 public:
  // With allowShortWindow false the engine runs the legacy frontend even when the short-window
  // pair is loaded (benchmarks compare both in one process). Throws std::runtime_error with the
  // full creation message ("le_a2x_create: ..."). The speech encoder is the model at
  // `speechEncoder` (that path's own), or with "" the process's default one from $W2V_ONNX.
  Engine(const std::string& bundle, int threads, bool allowShortWindow,
         const std::string& speechEncoder = std::string());
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void reset(int start, int dir, bool loop) override;
  void setEager(int eager) override { utt_.eager = eager; }
  bool push(const float* pcm, int n) override;
  void finish() override { utt_.finished = true; }
  int avail() override;
  int pull(int* srcIdx, float* base, float* kp, int max) override;
  int total() const override;
  const std::string& failure() const override { return utt_.failure; }

  // pull plus the per-frame width value (0 when the encoder has none).
  int pullWithWidth(int* srcIdx, float* base, float* kp, float* wn, int max);
  // Offline offsets of a whole clip (63 floats per frame, not added to the target keypoints)
  // into out: the frame count, 0 for n <= 0, -2 when maxFrames is smaller. Throws on a model
  // failure. The clip's width values are kept for offlineWidth().
  int deltas(const float* pcm, int n, float* out, int maxFrames);
  const std::vector<float>& offlineWidth() const { return offlineWn_; }

  // Frames ready to pull with everything pushed so far.
  int readyFrames() const;

  const Config& config() const { return cfg_; }
  const Utterance& utterance() const { return utt_; }
  const std::shared_ptr<Ort::Session>& speechEncoder() const { return w2v_; }

 private:
  void load(const std::string& bundle, int threads, bool allowShortWindow,
            const std::string& speechEncoder);
  void runEncoder(std::vector<float>& feat, int ctxStart, int T, int from, int to,
                  std::vector<float>& encOut, std::vector<float>* wn);
  void encodeChunks(std::vector<float>& feat, int frames, int from, int target,
                    std::vector<float>& encOut, std::vector<float>* wn, int32_t* encoded);
  void decodeFrames(const float* encRows, int n, float* prev, float* state, float* out,
                    int32_t* done = nullptr);
  void fillFeatures(int target);
  void extend(int target);
  void primeSilence(int n);
  int pullFrames(int* srcIdx, float* base, float* kp, float* wn, int max);

  Config cfg_;
  Utterance utt_;

  // Models: the shared speech encoder (its legacy session held apart for the frontend), the
  // engine's encoder and decoder.
  Ort::SessionOptions opts_;
  std::shared_ptr<SpeechEncoder> speech_;
  std::shared_ptr<Ort::Session> w2v_;
  std::unique_ptr<Ort::Session> enc_, dec_;
  Ort::MemoryInfo mem_;
  Ort::RunOptions runOpts_;
  std::string out0Name_, out1Name_;

  // Buffers reused by every run: frontend scratch, encoder mask and positional rows, decoder
  // input row and outputs; the last offline clip's width values.
  FrontendScratch scratch_;
  std::vector<float> attn_, posWindow_;
  float m_[kKpFloats] = {};
  std::vector<float> ctx_, hOut_;
  std::vector<float> offlineWn_;
};

// The driver frame of output frame k under a walk (start, dir, loop) over nt frames.
int driverFrame(int k, int start, int dir, bool loop, int nt);

// The positional row used for frame i with a table of P rows.
int positionalRow(int i, int P);

}  // namespace a2x
}  // namespace le

// The C handle (le/le_a2x.h): one engine.
struct le_a2x {
  std::unique_ptr<le::a2x::Engine> engine;
};

namespace le {
namespace a2x {

// A handle over a new engine; see Engine. Throws as the Engine constructor does.
le_a2x* create(const char* bundle, int threads, bool allowShortWindow);

}  // namespace a2x
}  // namespace le
