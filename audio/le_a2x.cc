/*
 * Turns pushed speech into keypoints on demand: push only stores samples, while avail and
 * pullFrames call extend, which fills feature rows, encodes them in chunks and decodes them one
 * frame at a time. The counters in utt_ (filled, encoded, decoded, pulled) record how far each
 * stage has come, so a later call resumes there. load opens the models, sizes the decoder buffers
 * and ends with a reset, which leaves the engine ready for audio. deltas runs the same stages over
 * a whole clip with its own rows and decoder state, but shares the scratch buffers, so it must not
 * overlap a streaming call.
 */
#include "audio/le_a2x.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "base/le_capi.h"
#include "base/le_file.h"
#include "base/le_log.h"
#include "bundle/le_imx.h"
#include "bundle/le_target_kp.h"
#include "runtime/le_pool.h"

namespace le {
namespace a2x {
namespace {

constexpr int kKp = kKpFloats;
constexpr int kChunkFrames = 64;  // frames per encoder run

// A creation step's own message, stored as is (other exceptions get the function prefix).
struct StepError : std::runtime_error {
  explicit StepError(const std::string& what) : std::runtime_error(what) {}
};

// Rounds up, so a partial last frame counts as a frame: with 640 samples per frame, 640 samples
// give 1 and 641 give 2.
int64_t ceilFrames(int64_t samples) { return (samples + kFrameSamples - 1) / kFrameSamples; }

// The first occurrence of "key" (quoted) and the text after the next colon; npos when either
// is missing.
size_t valueAfterKey(const std::string& text, const char* key) {
  const size_t k = text.find(std::string("\"") + key + "\"");
  if (k == std::string::npos) return std::string::npos;
  const size_t colon = text.find(':', k);
  if (colon == std::string::npos) return std::string::npos;
  return colon + 1;
}

// def is used only when the key or its colon is missing. A value that does not start with a
// number, such as a quoted one, parses as 0.
int metaInt(const std::string& text, const char* key, int def) {
  const size_t v = valueAfterKey(text, key);
  if (v == std::string::npos) return def;
  return int(std::strtol(text.c_str() + v, nullptr, 10));
}

// Accepts true, false or a number, where nonzero means true; a missing key reads as false. Blanks
// are skipped by hand because compare, unlike strtol, does not skip them.
bool metaBool(const std::string& text, const char* key) {
  size_t v = valueAfterKey(text, key);
  if (v == std::string::npos) return false;
  while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
  if (text.compare(v, 4, "true") == 0) return true;
  if (text.compare(v, 5, "false") == 0) return false;
  return std::strtol(text.c_str() + v, nullptr, 10) != 0;
}

// The whole file; empty when it is missing or shorter than its size claims.
std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const std::streamoff size = f.tellg();
  if (size <= 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  f.seekg(0);
  if (!f.read(&bytes[0], size)) return {};
  return bytes;
}

// Keeps whole floats only: a 10-byte file gives 2 values and the last 2 bytes are dropped. A file
// that cannot be read gives an empty vector, which load catches by its size checks.
std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = readWhole(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// The tensor borrows data and copies nothing, so the buffer must outlive it and must not be
// resized meanwhile. The const_cast is there because CreateTensor takes a mutable pointer;
// decodeFrames also uses wrap for buffers that the model writes.
Ort::Value wrap(const Ort::MemoryInfo& mem, const float* data, size_t count,
                std::initializer_list<int64_t> shape) {
  return Ort::Value::CreateTensor<float>(mem, const_cast<float*>(data), count, shape.begin(),
                                         shape.size());
}

}  // namespace

// One text per thread, so a failure on one thread does not overwrite the message another thread is
// about to read.
capi::ErrorText& lastError() {
  thread_local capi::ErrorText g_err;
  return g_err;
}

// --------------------------------------------------------------------------------- creation

Engine::Engine(const std::string& bundle, int threads, bool allowShortWindow,
               const std::string& speechEncoder)
    : mem_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {
  try {
    load(bundle, threads, allowShortWindow, speechEncoder);
  } catch (const StepError&) {
    throw;
  } catch (const std::exception& ex) {
    throw std::runtime_error(std::string("le_a2x_create: ") + ex.what());
  }
}

Engine::~Engine() = default;

void Engine::load(const std::string& bundle, int threads, bool allowShortWindow,
                  const std::string& speechEncoder) {
  const int poolThreads = pool::threads();
  // A request below 1, or at or above the pool size, gets the whole pool: with 8 pool threads, 0
  // and 12 both give 8, while 3 stays 3.
  const int t = threads >= 1 && threads < poolThreads ? threads : poolThreads;
  static std::once_flag cadenceOnce;
  // Logged once per process, so the thread count shown is that of the first engine created.
  std::call_once(cadenceOnce, [t] {
    logf(
        "[le_a2x] live cadence: block-%d (one trunk window per %d frames), push-size "
        "invariant, threads=%d",
        320, 8, t);
  });
  configureSessionOptions(opts_, t, "enc/dec");

  const std::string dir = resolveBundlePath(bundle);
  const std::string meta = readWhole(dir + "/a2x_meta.json");
  if (meta.empty()) throw StepError("le_a2x_create: a2x_meta.json missing in " + dir);

  Config& c = cfg_;
  c.h = metaInt(meta, "h", 256);
  // Both default to -1 so that the check below can tell a missing key from a legitimate 0.
  c.window = metaInt(meta, "window", -1);
  c.left = metaInt(meta, "left", -1);
  if (c.window < 0 || c.left < 0)
    throw StepError("le_a2x_create: meta lacks causal window/left (not a streaming a2x)");
  const int layers = metaInt(meta, "layers", 6);
  // Each layer lets a frame see left frames back and window frames ahead, and stacking layers adds
  // these up. With left 10, window 1 and 6 layers, an output frame depends on inputs from 60
  // frames back to 6 ahead.
  c.backLayers = c.left * layers;
  c.aheadLayers = c.window * layers;
  int right = 12;
  // The environment replaces the default of 12. Text that is not a number parses as 0, and a
  // negative value is raised to 0 below.
  if (const char* r = std::getenv("LE_A2X_W2V_RIGHT")) right = int(std::strtol(r, nullptr, 10));
  right = std::max(right, 0);

  c.pos = readFloats(dir + "/a2x_pos.f32");
  const std::vector<float> norm = readFloats(dir + "/a2x_norm.f32");
  bool targetRead = true;
  try {
    // A failed read is only noted here, so that it ends in the same creation message as a bad pos
    // or norm table.
    c.target = readTargetKeypoints(dir, 0);
  } catch (const std::exception&) {
    targetRead = false;
  }
  // A width below 1 or a target table without one whole row cannot be served either.
  if (c.h < 1 || c.pos.size() < size_t(2) * size_t(c.h) || norm.size() < 2 * size_t(kKp) ||
      !targetRead)
    throw StepError("le_a2x_create: pos/norm/xs_target read failed");
  // The norm table holds 63 means followed by 63 standard deviations.
  c.mean.assign(norm.begin(), norm.begin() + kKp);
  c.stddev.assign(norm.begin() + kKp, norm.begin() + 2 * kKp);
  c.NT = int(c.target.size() / kKp);

  if (speechEncoder.empty()) {
    const char* w2vPath = std::getenv("W2V_ONNX");
    if (!w2vPath) throw StepError("le_a2x_create: $W2V_ONNX not set");
    speech_ = defaultSpeechEncoder(w2vPath, t);
  } else {
    speech_ = speechEncoderAt(speechEncoder.c_str(), t);
  }
  // An empty speech_ becomes an empty w2v_, so the one check below covers both a failed load and
  // an encoder without a legacy session.
  w2v_ = speech_ ? speech_->legacy : nullptr;
  if (!w2v_) throw StepError("le_a2x_create: shared w2v load failed");
  const bool win = sharedW2vWindow(t, *speech_);
  c.rightCtx = right;
  if (win && allowShortWindow) {
    c.shortWindow = true;
    // The short window holds back a further kBlockFrames on top of its right context, which raises
    // the delay that readyFrames applies before finish.
    c.heldBack = right + kBlockFrames;
  } else {
    c.heldBack = right;
  }

  enc_ = openSession(resolveMember(dir, "a2x_enc_stream.onnx").c_str(), opts_);
  Ort::AllocatorWithDefaultOptions alloc;
  // The name comes in a temporary that frees itself at the end of the statement, so it is copied
  // into a string member that lives as long as the engine.
  out0Name_ = enc_->GetOutputNameAllocated(0, alloc).get();
  const size_t outputs = enc_->GetOutputCount();
  if (outputs > 1) {
    out1Name_ = enc_->GetOutputNameAllocated(1, alloc).get();
    c.hasWn = true;
  }
  const bool metaWidth = metaBool(meta, "width");
  // The graph decides hasWn, since asking the session for an output it does not declare would make
  // every run fail. A disagreeing meta file only causes a warning.
  if (metaWidth != c.hasWn)
    logWarnf(
        "[le_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) "
        "\u2014 serving the GRAPH (width=%d). Repackage this bundle.",
        metaWidth ? 1 : 0, outputs, c.hasWn ? 1 : 0);

  dec_ = openSession(resolveMember(dir, "a2x_dec.onnx").c_str(), opts_);
  // decodeFrames wraps these two buffers by pointer at width h, so they must have their size
  // before primeSilence makes the first decoder run.
  hOut_.assign(size_t(c.h), 0.0f);
  ctx_.assign(size_t(c.h), 0.0f);

  int prime = metaInt(meta, "silence_prime", 0);
  // The environment overrides the bundle's frame count; a result of 0 or less skips priming and
  // leaves the decoder start at zeros.
  if (const char* s = std::getenv("LE_A2X_SILENCE_PRIME")) prime = int(std::strtol(s, nullptr, 10));
  if (prime > 0) primeSilence(prime);

  // Must follow priming, because reset copies the primed start into the utterance, and it needs
  // the final h to size the state.
  reset(0, 1, true);
}

// ------------------------------------------------------------------------- encoder, decoder

// One encoder run over feature rows [ctxStart, ctxStart + T) of `feat` (grown with zero rows
// when shorter); output rows [from, to) (absolute frames) go to encOut and wn.
void Engine::runEncoder(std::vector<float>& feat, int ctxStart, int T, int from, int to,
                        std::vector<float>& encOut, std::vector<float>* wn) {
  const int h = cfg_.h;
  const size_t need = size_t(ctxStart + T) * kRowFloats;
  // Growing may move the rows, so it happens before the tensors below take pointers into feat.
  if (feat.size() < need) feat.resize(need, 0.0f);

  // An additive mask: 0 leaves a pair visible and minus infinity removes it from the softmax. With
  // left 2 and window 1, row 5 sees columns 3 to 6. Indices are relative to the window, which is
  // enough because only the distance matters.
  attn_.resize(size_t(T) * T);
  const float ninf = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j)
      attn_[size_t(i) * T + j] = (i - cfg_.left <= j && j <= i + cfg_.window) ? 0.0f : ninf;
  posWindow_.resize(size_t(T) * h);
  const int P = cfg_.posRows();
  for (int t = 0; t < T; ++t) {
    // Uses the absolute frame number, so a frame gets the same positional row whichever window it
    // is encoded in.
    const int q = positionalRow(ctxStart + t, P);
    std::memcpy(posWindow_.data() + size_t(t) * h, cfg_.pos.data() + size_t(q) * h,
                size_t(h) * sizeof(float));
  }

  Ort::Value in[3] = {wrap(mem_, feat.data() + size_t(ctxStart) * kRowFloats,
                           size_t(T) * kRowFloats, {1, T, kGroups, kGroupWidth}),
                      wrap(mem_, posWindow_.data(), posWindow_.size(), {1, T, h}),
                      wrap(mem_, attn_.data(), attn_.size(), {1, 1, T, T})};
  const char* inNames[3] = {"feat", "pos_window", "attn"};
  const char* outNames[2] = {out0Name_.c_str(), out1Name_.c_str()};
  // The second name is passed only when the graph has that output; otherwise out1Name_ is empty
  // and the count of 1 keeps it unused.
  std::vector<Ort::Value> out = enc_->Run(runOpts_, inNames, in, 3, outNames, cfg_.hasWn ? 2 : 1);
  Ort::TensorTypeAndShapeInfo info0 = out.at(0).GetTensorTypeAndShapeInfo();
  // The type and size are checked before the copy, which would otherwise read past the end of a
  // smaller tensor.
  if (info0.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      info0.GetElementCount() != size_t(T) * h)
    throw std::runtime_error("encoder output " + out0Name_ + " is not T x h float32");
  const float* o0 = out[0].GetTensorData<float>();
  if (encOut.size() < size_t(to) * h) encOut.resize(size_t(to) * h, 0.0f);
  // Only the rows asked for are kept; the rest served as context. With ctxStart 40, from 52 and to
  // 60, output rows 12 to 19 land in encOut rows 52 to 59.
  std::memcpy(encOut.data() + size_t(from) * h, o0 + size_t(from - ctxStart) * h,
              size_t(to - from) * h * sizeof(float));
  if (cfg_.hasWn && wn) {
    Ort::TensorTypeAndShapeInfo info1 = out.at(1).GetTensorTypeAndShapeInfo();
    if (info1.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        info1.GetElementCount() != size_t(T))
      throw std::runtime_error("encoder output " + out1Name_ + " is not one float32 per frame");
    const float* o1 = out[1].GetTensorData<float>();
    if (wn->size() < size_t(to)) wn->resize(size_t(to), 0.0f);
    std::memcpy(wn->data() + from, o1 + (from - ctxStart), size_t(to - from) * sizeof(float));
  }
}

// Encodes frames [from, target) in chunks of up to 64, each with its look-back and look-ahead
// context; `frames` is the number of frames with audio (usable or total).
void Engine::encodeChunks(std::vector<float>& feat, int frames, int from, int target,
                          std::vector<float>& encOut, std::vector<float>* wn, int32_t* encoded) {
  const int P = cfg_.posRows();
  int cur = from;
  while (cur < target) {
    // Look-back is recomputed from the feature rows for each chunk, since the encoder keeps no
    // state between runs; this is why feat must still hold backLayers rows before cur.
    const int ctxStart = std::max(cur - cfg_.backLayers, 0);
    int chunkEnd = std::min(target, cur + kChunkFrames);
    int featEnd = std::min(frames, chunkEnd + cfg_.aheadLayers);
    // While cur is inside the positional table, neither the chunk nor its look-ahead crosses the
    // table's end. With P 100, cur 90 and target 130, this chunk stops at 100 and frame 99 sees
    // nothing later; the next chunk starts at 100.
    if (cur < P) {
      chunkEnd = std::min(chunkEnd, P);
      featEnd = std::min(featEnd, P);
    }
    // When the audio ends before the chunk does, the window still has to cover every output row;
    // runEncoder adds zero rows where feat is too short.
    featEnd = std::max(featEnd, chunkEnd);
    runEncoder(feat, ctxStart, featEnd - ctxStart, cur, chunkEnd, encOut, wn);
    cur = chunkEnd;
    // Advanced only after a chunk has succeeded, so the count never includes rows that were not
    // written.
    if (encoded) *encoded = cur;
  }
}

// Runs the decoder over `n` encoded rows from (prev, state), updating both; row i of the
// de-normalised offsets goes to out + 63 i when out is given. *done counts the frames decoded,
// so a failure part-way leaves a consistent count.
void Engine::decodeFrames(const float* encRows, int n, float* prev, float* state, float* out,
                          int32_t* done) {
  const int h = cfg_.h;
  // The tensors are made once per call over fixed buffers; each frame's encoder row is copied
  // into the context buffer, so a frame costs no allocation of ours.
  Ort::Value in[3] = {wrap(mem_, ctx_.data(), size_t(h), {1, h}), wrap(mem_, prev, kKp, {1, kKp}),
                      wrap(mem_, state, size_t(h), {1, 1, h})};
  // Output tensors bound in advance make Run write straight into m_ and hOut_. They are separate
  // from the inputs, so a run does not overwrite what it is still reading.
  Ort::Value outs[2] = {wrap(mem_, m_, kKp, {1, kKp}),
                        wrap(mem_, hOut_.data(), size_t(h), {1, 1, h})};
  const char* inNames[3] = {"ctx_t", "prev", "h"};
  const char* outNames[2] = {"m", "h_out"};
  for (int i = 0; i < n; ++i) {
    std::memcpy(ctx_.data(), encRows + size_t(i) * h, size_t(h) * sizeof(float));
    dec_->Run(runOpts_, inNames, in, 3, outNames, outs, 2);
    // The fed-back value is the normalised output; mean and deviation are applied only to the copy
    // for the caller. An output of 0.5 with deviation 0.02 and mean 0.01 gives an offset of 0.02,
    // while prev receives 0.5.
    std::memcpy(prev, m_, sizeof(m_));
    if (out)
      for (int j = 0; j < kKp; ++j)
        out[size_t(i) * kKp + j] = m_[j] * cfg_.stddev[j] + cfg_.mean[j];
    std::memcpy(state, hOut_.data(), size_t(h) * sizeof(float));
    // Counted last, once the offsets, prev and state all belong to this frame.
    if (done) ++*done;
  }
}

// ------------------------------------------------------------------------------- production

// Feature rows up to frame `target` from whichever frontend the engine runs.
void Engine::fillFeatures(int target) {
  // Built anew on each call, because push can move the audio vector and finish changes how many
  // samples are usable.
  const AudioView audio{utt_.audio.data(), usableSamples(int64_t(utt_.audio.size()), utt_.finished),
                        utt_.finished};
  FeatureCursor cur{&utt_.feat, utt_.winStart, utt_.filled};
  try {
    if (cfg_.shortWindow)
      fillFeatWindow(*speech_, audio, cfg_.rightCtx, target, cur, scratch_);
    else
      fillFeatLegacy(*w2v_, audio, cfg_.heldBack, target, cur, scratch_);
  } catch (...) {
    // The cursor is a local copy, so its progress is written back on failure too; otherwise
    // winStart and filled would no longer match the rows already in feat.
    utt_.winStart = cur.winStart;
    utt_.filled = cur.filled;
    throw;
  }
  utt_.winStart = cur.winStart;
  utt_.filled = cur.filled;
}

// Production up to `target` frames; failures are recorded and stop this call.
void Engine::extend(int target) {
  if (!utt_.failure.empty()) return;  // a failed utterance stays failed until reset
  try {
    const int A = readyFrames();
    // Asking for more than is ready is harmless: the target is cut to what the audio allows, and
    // nothing runs if those frames are already decoded.
    target = std::min(target, A);
    if (target <= utt_.decoded) return;
    const int frames = int(ceilFrames(usableSamples(int64_t(utt_.audio.size()), utt_.finished)));
    // Features run aheadLayers past the target because the encoder looks that far ahead, but stop
    // at the last frame with audio.
    fillFeatures(std::min(target + cfg_.aheadLayers, frames));
    encodeChunks(utt_.feat, frames, utt_.encoded, target, utt_.encOut, &utt_.wn, &utt_.encoded);
    // decodeFrames writes through a raw pointer, so the room for all frames up to target must
    // exist before the call.
    if (utt_.deltas.size() < size_t(target) * kKp) utt_.deltas.resize(size_t(target) * kKp, 0.0f);
    decodeFrames(utt_.encOut.data() + size_t(utt_.decoded) * cfg_.h, target - utt_.decoded,
                 utt_.prev, utt_.state.data(), utt_.deltas.data() + size_t(utt_.decoded) * kKp,
                 &utt_.decoded);
  } catch (const std::exception& ex) {
    lastError() = std::string("le_a2x extend: ") + ex.what();
    // Keeps the first cause only. Frames decoded before the failure stay in deltas and can still
    // be pulled.
    if (utt_.failure.empty()) utt_.failure = lastError().str();
  }
}

// Runs silence through the encoder and decoder and caches the decoder's final prev and state, from
// which reset and deltas then start. A failure is not fatal: both caches are cleared and decoding
// starts from zeros.
void Engine::primeSilence(int n) {
  try {
    const std::vector<float>& zero = silenceEmbedding(*w2v_);
    const int P = std::min(n, kLegacyFrames);
    std::vector<float> feat(size_t(P) * kRowFloats);
    // The embedding is stored group by group and the feature rows frame by frame, so each block is
    // moved. Group 2 of frame 5 is read from block 2 * kLegacyFrames + 5 and written as the third
    // block of row 5.
    for (int f = 0; f < P; ++f)
      for (int g = 0; g < kGroups; ++g)
        std::memcpy(feat.data() + size_t(f) * kRowFloats + size_t(g) * kGroupWidth,
                    zero.data() + (size_t(g) * kLegacyFrames + f) * kGroupWidth,
                    kGroupWidth * sizeof(float));
    roundThroughHalf(feat.data(), feat.size(), scratch_.half);
    std::vector<float> enc;
    runEncoder(feat, 0, P, 0, P, enc, nullptr);
    std::vector<float> prev(kKp, 0.0f), state(size_t(cfg_.h), 0.0f);
    decodeFrames(enc.data(), P, prev.data(), state.data(), nullptr);
    cfg_.primedPrev = prev;
    cfg_.primedState = state;
    logf("[le_a2x] silence-primed AR state cached (%d frames)", P);
  } catch (const std::exception& ex) {
    cfg_.primedPrev.clear();
    cfg_.primedState.clear();
    logWarnf("[le_a2x] silence-prime failed (%s) -- legacy zero state", oneLine(ex.what()).c_str());
  }
}

// Before finish, the tail is withheld because its look-ahead or features may still change. The two
// limits cover the same tail, so the larger one counts, not the sum: 50 usable frames with
// aheadLayers 6 and heldBack 12 give 38. After finish every frame counts, including a partial last
// one.
int Engine::readyFrames() const {
  const int64_t n = static_cast<int64_t>(utt_.audio.size());
  if (utt_.finished) return int(ceilFrames(n));
  const int64_t u = ceilFrames(usableSamples(n, false));
  return int(std::max<int64_t>(u - std::max(cfg_.aheadLayers, cfg_.heldBack), 0));
}

// ---------------------------------------------------------------------------- the stream

void Engine::reset(int start, int dir, bool loop) {
  Utterance& u = utt_;
  // A negative start continues the old walk at the next frame not yet pulled. It must be worked
  // out before the counters and walk settings below are overwritten.
  if (start < 0) start = cfg_.NT > 1 ? driverFrame(u.pulled, u.start, u.dir, u.loop, cfg_.NT) : 0;
  u.audio.clear();
  u.feat.clear();
  u.encOut.clear();
  u.deltas.clear();
  u.wn.clear();
  u.pulled = u.encoded = u.decoded = u.winStart = u.filled = 0;
  u.finished = false;
  u.failure.clear();
  if (!cfg_.primedPrev.empty() && !cfg_.primedState.empty()) {
    std::memcpy(u.prev, cfg_.primedPrev.data(), sizeof(u.prev));
    u.state = cfg_.primedState;
  } else {
    std::fill(u.prev, u.prev + kKp, 0.0f);
    u.state.assign(size_t(cfg_.h), 0.0f);
  }
  u.start = start;
  u.dir = dir < 0 ? -1 : 1;
  u.loop = loop;
}

bool Engine::push(const float* pcm, int n) {
  const bool ok = capi::guarded(lastError(), "le_a2x_push", false, [&] {
    // A call with n below 1 adds nothing and succeeds, so pcm may then be null.
    if (n >= 1) utt_.audio.insert(utt_.audio.end(), pcm, pcm + n);
    return true;
  });
  // Lost samples would shift all later frames against the speech, so a failed append ends the
  // utterance until reset.
  if (!ok && utt_.failure.empty()) utt_.failure = lastError().str();
  return ok;
}

int Engine::avail() {
  const int A = readyFrames();
  // Does one bounded step per call, so polling stays responsive. On the legacy frontend with 100
  // frames ready, the first call decodes 64 and the second the other 36. The result counts decoded
  // frames, which can be fewer than readyFrames.
  if (utt_.decoded < A) extend(std::min(utt_.decoded + (cfg_.shortWindow ? 8 : 64), A));
  return std::max(utt_.decoded - utt_.pulled, 0);
}

int Engine::pull(int* srcIdx, float* base, float* kp, int max) {
  return pullFrames(srcIdx, base, kp, nullptr, max);
}

int Engine::pullWithWidth(int* srcIdx, float* base, float* kp, float* wn, int max) {
  return pullFrames(srcIdx, base, kp, wn, max);
}

int Engine::total() const {
  if (!utt_.finished) return -1;
  return int(ceilFrames(static_cast<int64_t>(utt_.audio.size())));
}

int Engine::pullFrames(int* srcIdx, float* base, float* kp, float* wn, int max) {
  Utterance& u = utt_;
  const int A = readyFrames();
  // Produces only when nothing decoded is left. With 8 decoded, 5 pulled and max 10, this call
  // returns 3 and the next one decodes more, so a short count does not mean the end of the
  // utterance.
  if (u.pulled >= u.decoded) extend(std::min(A, u.pulled + max));
  const int limit = std::min(A, u.decoded);
  if (limit <= u.pulled || max < 1) return 0;
  int i = 0;
  for (; i < max && u.pulled < limit; ++i) {
    const int k = u.pulled;
    const int idx = driverFrame(k, u.start, u.dir, u.loop, cfg_.NT);
    srcIdx[i] = idx;
    const float* t = cfg_.target.data() + size_t(idx) * kKp;
    const float* d = u.deltas.data() + size_t(k) * kKp;
    for (int j = 0; j < kKp; ++j) {
      base[size_t(i) * kKp + j] = t[j];
      // The deltas are indexed by output frame k and the target by driver frame idx, so the same
      // offsets can be added to any driver pose.
      kp[size_t(i) * kKp + j] = t[j] + d[j];
    }
    if (wn) wn[i] = cfg_.hasWn && size_t(k) < u.wn.size() ? u.wn[size_t(k)] : 0.0f;
    u.pulled = k + 1;
  }
  return i;
}

int Engine::deltas(const float* pcm, int n, float* out, int maxFrames) {
  if (n <= 0) return 0;
  const int F = int(ceilFrames(n));
  // Checked before any model runs, so out stays untouched and offlineWidth() still holds the
  // previous clip's values.
  if (F > maxFrames) return -2;
  std::vector<float> feat;
  FeatureCursor cur{&feat, 0, 0};
  const AudioView audio{pcm, n, true};
  // Uses the legacy frontend even when streaming uses the short window, with the clip marked as
  // finished so that its end is included.
  fillFeatLegacy(*w2v_, audio, cfg_.heldBack, F, cur, scratch_);
  std::vector<float> enc;
  offlineWn_.clear();
  encodeChunks(feat, F, 0, F, enc, cfg_.hasWn ? &offlineWn_ : nullptr, nullptr);
  // Local decoder state keeps the utterance in progress unaffected, while starting from the same
  // primed values as reset.
  std::vector<float> prev(kKp, 0.0f), state(size_t(cfg_.h), 0.0f);
  if (!cfg_.primedPrev.empty() && !cfg_.primedState.empty()) {
    prev = cfg_.primedPrev;
    state = cfg_.primedState;
  }
  decodeFrames(enc.data(), F, prev.data(), state.data(), out);
  return F;
}

// ---------------------------------------------------------------------------------- rules

int driverFrame(int k, int start, int dir, bool loop, int nt) {
  if (nt < 2) return 0;
  const int64_t p = int64_t(dir) * k + start;
  if (loop) return int(((p % nt) + nt) % nt);
  const int64_t period = 2 * int64_t(nt - 1);
  const int64_t m = ((p % period) + period) % period;
  return int(m <= nt - 1 ? m : period - m);
}

// Past the end of the table the rows of its upper half repeat. With P 100, frame 99 uses row 99,
// frame 100 row 50, frame 149 row 99 and frame 150 row 50. P must be at least 1, or the modulus is
// zero.
int positionalRow(int i, int P) {
  if (i < P) return i;
  const int half = P / 2;
  return (i - P) % (P - half) + half;
}

// The handle stays in a unique_ptr until the engine exists, so a throwing constructor leaks
// nothing. The caller then owns the raw pointer and frees it with le_a2x_destroy; bundle must not
// be null.
le_a2x* create(const char* bundle, int threads, bool allowShortWindow) {
  auto handle = std::make_unique<le_a2x>();
  handle->engine = std::make_unique<Engine>(bundle, threads, allowShortWindow);
  return handle.release();
}

}  // namespace a2x

std::unique_ptr<AudioToMotion> openA2xEngine(const std::string& dir, int threads,
                                             const std::string& speechEncoder) {
  try {
    return std::make_unique<a2x::Engine>(dir, threads, true, speechEncoder);
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    // Callers can rely on std::exception: anything else thrown during creation is replaced by one
    // with a fixed text.
    throw std::runtime_error("le_a2x_create: unknown exception");
  }
}

}  // namespace le
