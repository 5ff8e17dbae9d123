// The speech feature frontend: one 9216-float feature row (12 groups of 768, every value
// rounded through binary16) per 640-sample frame, from either the process-wide legacy encoder
// (an 8 s window, 200 frames per run) or the short-window trunk/head pair (a 2 s window per
// block of 8 frames, resampled onto the legacy encoder's time grid).
//
// The encoder sessions are created once per process under one mutex and never released;
// after creation every engine runs them concurrently, without locks, with its own tensors.
// This file also owns the session set-up shared by every A2X session (on top of the library's
// ONNX Runtime set-up, base/le_ort.h).
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace le {
namespace a2x {

constexpr int kFrameSamples = 640;   // one video frame of audio (40 ms)
constexpr int kBlockSamples = 5120;  // 8 frames
constexpr int kBlockFrames = 8;
constexpr int kRowFloats = 9216;  // one feature row: 12 groups of 768
constexpr int kGroups = 12;
constexpr int kGroupWidth = 768;
constexpr int kLegacyWindow = 128000;  // 8 s
constexpr int kLegacyFrames = 200;     // frames per legacy window
constexpr int kShortWindow = 32000;    // 2 s
constexpr int kTrunkChannels = 640;
constexpr int kTrunkHop = 80;                              // samples per trunk time step
constexpr double kTrunkStepsPerFrame = 8.030150753768844;  // 1598 / 199

// The samples the frontend may use before finish: whole 5120-sample blocks plus a block
// within 639 samples of complete, never more than were pushed. After finish, all of them.
int64_t usableSamples(int64_t pushed, bool finished);

// Normalises a window of `n` samples in place to zero mean and unit variance (sums in double,
// scale in single precision, as the encoders were trained).
void normaliseWindow(float* x, size_t n);

// Rounds every value through IEEE binary16 (nearest even) and back, in place.
void roundThroughHalf(float* x, size_t n, std::vector<uint16_t>& scratch);

// Session options of every A2X session: the speech kind of base/le_ort.h (intra-op threads,
// le::pool::threads() when below 1; one inter-op thread; no spinning; every graph
// optimisation), then maybeAppendCuda(tag).
void configureSessionOptions(Ort::SessionOptions& opts, int threads, const char* tag);

// Appends the CUDA execution provider when LE_A2X_CUDA is exactly "1" and the tag is "w2v" (or
// LE_A2X_CUDA_ALL is exactly "1"). Never throws: a failure logs and leaves the CPU in charge.
void maybeAppendCuda(Ort::SessionOptions& opts, const char* tag);

// An error text fit for a one-line log message: trailing line breaks dropped, inner ones
// turned into spaces.
std::string oneLine(const char* text);

// True for the runtime's refusal of a float16 Gelu (its text names both).
bool isFloat16GeluRefusal(const std::string& what);

// Opens `path` in the process environment; when the runtime refuses a float16 Gelu produced
// by its own fusion, reopens at the basic optimisation level (the options stay changed). Other
// errors propagate.
std::unique_ptr<Ort::Session> openSession(const char* path, Ort::SessionOptions& opts);

// One speech encoder model and what goes with it: the legacy session, the short-window pair
// found for it (env pair, else beside the model) and its silence embedding. Loaded once per
// path for the life of the process and shared by every engine that names that path; after
// loading, engines run its sessions concurrently, each with its own tensors.
struct SpeechEncoder {
  std::string path;
  std::shared_ptr<Ort::Session> legacy;
  // The short-window pair; both null when not deployed. Looked for once (windowTried).
  std::unique_ptr<Ort::Session> trunk, head;
  std::string trunkOut;
  bool windowTried = false;
  // Learnt from the first trunk run when the model leaves the time axis symbolic; every writer
  // stores the same value.
  std::atomic<int> trunkSteps{0};
};

// The encoder at exactly `path`, loaded on first use of that path. Throws when the model cannot
// be loaded or is not a speech encoder (nothing is kept then: a later call may retry).
std::shared_ptr<SpeechEncoder> speechEncoderAt(const char* path, int threads);

// The process's default encoder (the engines that take theirs from $W2V_ONNX): the first one
// loaded through here; later calls return it whatever path they pass.
std::shared_ptr<SpeechEncoder> defaultSpeechEncoder(const char* path, int threads);

// The default encoder's legacy session (defaultSpeechEncoder(path, threads)->legacy).
std::shared_ptr<Ort::Session> sharedW2v(const char* path, int threads);

// Loads the encoder's short-window pair on first call; true when both sessions are loaded.
bool sharedW2vWindow(int threads, SpeechEncoder& encoder);

// The first sibling pair of files that both open beside `w2vPath`.
bool w2vWindowSiblingPair(const char* w2vPath, std::string& trunk, std::string& head);

// Size of the file in bytes; -1 when the path is null, empty or cannot be opened.
int64_t w2vFileBytes(const char* path);

// The legacy encoder's "audio_emb" for a window of zeros: 12 x 200 x 768 floats.
// Computed with `w2v` on first need and kept for the life of the process (one per model).
const std::vector<float>& silenceEmbedding(Ort::Session& w2v);

// Per-engine buffers of the frontend runs (allocated once, reused).
struct FrontendScratch {
  std::vector<float> window;   // the normalised input window
  std::vector<float> emb;      // legacy "audio_emb" output
  std::vector<float> headIn;   // 8 x 640 resampled trunk rows
  std::vector<float> headOut;  // 8 x 9216
  std::vector<uint16_t> half;  // binary16 rounding
};

// Where a fill stands: the feature buffer with `filled` rows written and the start frame of the
// next (or current, legacy) window.
struct FeatureCursor {
  std::vector<float>* feat = nullptr;
  int winStart = 0;
  int filled = 0;
};

// The audio a fill reads: the first `usable` samples of `pcm`, zero beyond.
struct AudioView {
  const float* pcm = nullptr;
  int64_t usable = 0;
  bool finished = false;
};

// Legacy fill up to `target` rows; `heldBack` frames at the end of usable audio are not
// written before finish. Throws on a model failure.
void fillFeatLegacy(Ort::Session& w2v, const AudioView& audio, int heldBack, int target,
                    FeatureCursor& cur, FrontendScratch& scratch);

// Short-window fill up to `target` rows with right context `right` frames. Throws on a model
// failure or "w2v_win: trunk pos out of range".
void fillFeatWindow(SpeechEncoder& encoder, const AudioView& audio, int right, int target,
                    FeatureCursor& cur, FrontendScratch& scratch);

// The trunk position of frame f in a window starting at sample w0 (in trunk steps).
double trunkPosition(int f, int64_t w0);

}  // namespace a2x
}  // namespace le
