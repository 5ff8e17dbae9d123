/*
 * Turns speech audio into rows of encoder features, one row per frame. Encoders are opened once
 * per path and kept for the process under a mutex; each may also gain a trunk and head pair
 * through sharedW2vWindow, which must have returned true before fillFeatWindow is called.
 * fillFeatLegacy runs the whole encoder over 200-frame windows, while fillFeatWindow runs the
 * trunk over a short window and the head on interpolated trunk steps. Both normalise each window,
 * round the rows through half floats and advance the caller's FeatureCursor, so the next call
 * resumes where this one stopped.
 */
#include "audio/le_w2v.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/le_log.h"
#include "base/le_ort.h"
#include "runtime/le_half.h"
#include "runtime/le_pool.h"

namespace le {
namespace a2x {
namespace {

// Every encoder loaded so far, by path, and the default; guarded by g_w2v_mtx, which is also
// held while an encoder's window pair loads.
std::mutex g_w2v_mtx;
std::map<std::string, std::shared_ptr<SpeechEncoder>> g_encoders;
std::shared_ptr<SpeechEncoder> g_default;

// A lock of its own, so the encoder run inside silenceEmbedding does not hold up encoder lookups.
std::mutex g_zeroemb_mtx;
// Keyed by session address, so an entry means something only while that session lives.
std::map<const Ort::Session*, std::vector<float>> g_zeroemb;

struct SiblingPair {
  const char* trunk;
  const char* head;
};
// Order is preference: the first pair with both files readable wins.
constexpr SiblingPair kPairs[] = {
    {"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
    {"w2v_trunk32.onnx", "w2v_head32.onnx"},
};

// 12 x 200 x 768 = 1,843,200 floats, the size runLegacy insists on.
constexpr size_t kEmbFloats = size_t(kGroups) * kLegacyFrames * kGroupWidth;

// Only the exact text "1" switches a flag on; "0", "true" or an empty value leave it off.
bool envExactlyOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

// A variable that is set but empty counts as unset.
const char* envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool canOpenBinary(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return static_cast<bool>(f);
}

}  // namespace

// Keeps an exception's text on one log line: trailing breaks and spaces are dropped and inner
// breaks become spaces, so "a\nb\n" gives "a b". Null gives an empty string.
std::string oneLine(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

namespace {

// A frame that has only begun counts as a whole one; 0 samples give 0 frames.
int64_t ceilFrames(int64_t samples) { return (samples + kFrameSamples - 1) / kFrameSamples; }

// Copies samples [w0, w0 + len) of the usable audio into `window`, zeros elsewhere.
void cutWindow(const AudioView& audio, int64_t w0, int len, std::vector<float>& window) {
  // Zeroing first makes padding the default. w0 may be negative and the window may lie partly or
  // wholly past the usable audio; the copy below then covers just the overlap, if there is one.
  window.assign(static_cast<size_t>(len), 0.0f);
  const int64_t lo = std::max<int64_t>(w0, 0);
  const int64_t hi = std::min<int64_t>(w0 + len, audio.usable);
  if (hi > lo) std::memcpy(window.data() + (lo - w0), audio.pcm + lo, size_t(hi - lo) * 4);
}

// Grows with zeroed rows and never shrinks. The resize may move the storage, so row pointers must
// be taken after this call.
void growRows(std::vector<float>& feat, int64_t rows) {
  if (static_cast<int64_t>(feat.size()) < rows * kRowFloats)
    feat.resize(static_cast<size_t>(rows) * kRowFloats, 0.0f);
}

// The tensor borrows data without copying it, so the buffer must outlive the value and must not be
// resized meanwhile.
Ort::Value wrap(float* data, size_t count, const int64_t* shape, size_t rank) {
  static const Ort::MemoryInfo mem =
      Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(mem, data, count, shape, rank);
}

// Runs the legacy encoder on `window` (already normalised); returns its "audio_emb" output
// after checking its size.
Ort::Value runLegacy(Ort::Session& w2v, std::vector<float>& window) {
  const int64_t shape[2] = {1, kLegacyWindow};
  Ort::Value in = wrap(window.data(), window.size(), shape, 2);
  const char* inName = "input_values";
  const char* outName = "audio_emb";
  std::vector<Ort::Value> out = w2v.Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
  // Callers index this output with fixed strides, so its size and type are checked here, before
  // anything is read.
  if (out.empty() || !out[0].IsTensor() ||
      out[0].GetTensorTypeAndShapeInfo().GetElementCount() != kEmbFloats ||
      out[0].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error("w2v: audio_emb is not 12 x 200 x 768 float32");
  return std::move(out[0]);
}

// Writes feature row `row` of `feat` from slot `slot` of a legacy "audio_emb" output.
void rowFromEmb(const float* emb, int slot, float* row, std::vector<uint16_t>& half) {
  // The output is ordered by group, then slot, then width. One row gathers the same slot from all
  // 12 groups, 12 x 768 = 9216 floats side by side.
  for (int g = 0; g < kGroups; ++g)
    std::memcpy(row + size_t(g) * kGroupWidth,
                emb + (size_t(g) * kLegacyFrames + size_t(slot)) * kGroupWidth,
                kGroupWidth * sizeof(float));
  roundThroughHalf(row, kRowFloats, half);
}

}  // namespace

int64_t usableSamples(int64_t pushed, bool finished) {
  if (finished) return pushed;
  // While audio is still arriving only whole blocks count, but a block counts as soon as it lacks
  // less than one frame: kBlockSamples - kFrameSamples + 1 samples make one block, one sample
  // fewer makes none.
  const int64_t blocks = (pushed + kFrameSamples - 1) / kBlockSamples;
  // The last block may still lack samples, so the result is capped at what was really pushed.
  return std::min(blocks * kBlockSamples, pushed);
}

// Shifts and scales the window to zero mean and unit variance. The sums run in double, so rounding
// errors do not pile up over a long window. n must be above 0, since it is a divisor.
void normaliseWindow(float* x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / double(n);
  double sq = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(x[i]) - mean;
    sq += d * d;
  }
  const double var = sq / double(n);
  // The 1e-7 keeps the scale finite for a constant window, which comes out as zeros.
  const float scale = 1.0f / std::sqrt(float(var) + 1e-7f);
  for (size_t i = 0; i < n; ++i) x[i] = float((double(x[i]) - mean) * double(scale));
}

// Leaves each float holding a value that a 16-bit float can represent. The scratch vector only
// grows, so reusing it avoids an allocation per call.
void roundThroughHalf(float* x, size_t n, std::vector<uint16_t>& scratch) {
  if (scratch.size() < n) scratch.resize(n);
  simd::f32ToF16(x, scratch.data(), n);
  simd::f16ToF32(scratch.data(), x, n);
}

void maybeAppendCuda(Ort::SessionOptions& opts, const char* tag) {
  if (!envExactlyOne("LE_A2X_CUDA")) return;
  // LE_A2X_CUDA=1 covers only the "w2v" sessions; other tags also need LE_A2X_CUDA_ALL=1.
  if (std::strcmp(tag, "w2v") != 0 && !envExactlyOne("LE_A2X_CUDA_ALL")) return;
  size_t mib = 3072;
  if (const char* m = std::getenv("LE_A2X_CUDA_MEM_MIB")) {
    const long v = std::strtol(m, nullptr, 10);
    // strtol gives 0 for text that is not a number, so such a value, like zero or a negative one,
    // keeps the 3072 MiB default.
    if (v > 0) mib = size_t(v);
  }
  // A failed append is logged and swallowed, so the caller still gets options to open a session
  // with.
  try {
    ort::appendCuda(opts, mib);
    logf("[le_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)", tag, mib);
  } catch (const std::exception& e) {
    logWarnf("[le_a2x] CUDA EP append failed (%s): %s -- falling back to CPU", tag,
             oneLine(e.what()).c_str());
  }
}

void configureSessionOptions(Ort::SessionOptions& opts, int threads, const char* tag) {
  // Replaces opts as a whole, so settings a caller made earlier are lost; changes belong after
  // this call. A thread count below 1 takes the pool's.
  opts = ort::sessionOptions(ort::SessionKind::kSpeech, threads < 1 ? pool::threads() : threads);
  maybeAppendCuda(opts, tag);
}

// Matches on the error text, and both words must occur; openSession passes any other failure on to
// its caller.
bool isFloat16GeluRefusal(const std::string& what) {
  return what.find("Gelu") != std::string::npos && what.find("float16") != std::string::npos;
}

namespace {

// "[d0, d1, ...]" with -1 for a symbolic dimension.
std::string shapeText(const std::vector<int64_t>& dims) {
  std::string t = "[";
  for (size_t i = 0; i < dims.size(); ++i) t += (i ? ", " : "") + std::to_string(dims[i]);
  return t + "]";
}

// Whether a declared shape can hold `want` (the shape the frontend uses): same rank, each
// dimension symbolic or equal.
bool shapeFits(const std::vector<int64_t>& dims, std::initializer_list<int64_t> want) {
  if (dims.size() != want.size()) return false;
  size_t i = 0;
  for (int64_t w : want) {
    // Only a negative dimension counts as symbolic; a declared 0 must match like any number. So
    // [-1, 128000] fits {1, 128000} and [1, 64000] does not.
    if (dims[i] >= 0 && dims[i] != w) return false;
    ++i;
  }
  return true;
}

// Refuses, by its declared inputs and outputs, a model that cannot be the legacy speech
// encoder: one float input "input_values" [1, 128000] and a float output "audio_emb"
// [12, 200, 768] (symbolic dimensions accepted). A model that passes can still fail when it
// runs; the engine then reports the failure with the utterance.
void checkSpeechEncoder(Ort::Session& s, const char* path) {
  const std::string head = std::string("W2V_ONNX model ") + path +
                           " is not a speech encoder (expected input \"input_values\" float "
                           "[1, 128000] and output \"audio_emb\" float [12, 200, 768]): ";
  Ort::AllocatorWithDefaultOptions alloc;
  bool haveIn = false, haveOut = false;
  std::string names;
  for (size_t i = 0; i < s.GetInputCount(); ++i) {
    const std::string name = s.GetInputNameAllocated(i, alloc).get();
    // Names are collected even when they do not match, so the refusal can list what the model
    // really declares.
    names += (names.empty() ? "inputs " : ", ") + name;
    if (name != "input_values") continue;
    const Ort::TypeInfo ti = s.GetInputTypeInfo(i);
    if (ti.GetONNXType() != ONNX_TYPE_TENSOR)
      throw std::runtime_error(head + "input_values is not a tensor");
    const auto info = ti.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        !shapeFits(info.GetShape(), {1, kLegacyWindow}))
      throw std::runtime_error(
          head + "input_values is " + shapeText(info.GetShape()) +
          (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? " float" : " not float"));
    haveIn = true;
  }
  // Exactly one input is required because runLegacy feeds only input_values, and a session cannot
  // run with a required input left out.
  if (s.GetInputCount() != 1 || !haveIn)
    throw std::runtime_error(head + "it declares " + (names.empty() ? "no inputs" : names));
  names.clear();
  for (size_t i = 0; i < s.GetOutputCount(); ++i) {
    const std::string name = s.GetOutputNameAllocated(i, alloc).get();
    names += (names.empty() ? "outputs " : ", ") + name;
    if (name != "audio_emb") continue;
    const Ort::TypeInfo ti = s.GetOutputTypeInfo(i);
    if (ti.GetONNXType() != ONNX_TYPE_TENSOR)
      throw std::runtime_error(head + "audio_emb is not a tensor");
    const auto info = ti.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        !shapeFits(info.GetShape(), {kGroups, kLegacyFrames, kGroupWidth}))
      throw std::runtime_error(
          head + "audio_emb is " + shapeText(info.GetShape()) +
          (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? " float" : " not float"));
    haveOut = true;
  }
  // Further outputs are tolerated, unlike further inputs, because runLegacy asks for audio_emb by
  // name.
  if (!haveOut)
    throw std::runtime_error(head + "it declares " + (names.empty() ? "no outputs" : names));
}

}  // namespace

std::unique_ptr<Ort::Session> openSession(const char* path, Ort::SessionOptions& opts) {
  try {
    return std::make_unique<Ort::Session>(ort::env(), path, opts);
  } catch (const std::exception& e) {
    // Only the float16 Gelu refusal leads to a second attempt; a missing or broken file goes
    // straight to the caller.
    if (!isFloat16GeluRefusal(e.what())) throw;
  }
  logWarnf(
      "[le_a2x] %s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this "
      "runtime has no CPU kernel for; reopening at ORT_ENABLE_BASIC",
      path);
  // This changes the caller's options for good. In sharedW2vWindow the same object opens the trunk
  // and then the head, so a trunk that needed the fallback also lowers the level for the head.
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_BASIC);
  return std::make_unique<Ort::Session>(ort::env(), path, opts);
}

namespace {

// (g_w2v_mtx held)
std::shared_ptr<SpeechEncoder> encoderAtLocked(const char* path, int threads) {
  // The lookup uses the path text as given, so two spellings of one file load two encoders. For a
  // path already loaded, threads has no effect.
  auto it = g_encoders.find(path);
  if (it != g_encoders.end()) return it->second;
  Ort::SessionOptions opts;
  configureSessionOptions(opts, threads, "w2v");
  std::unique_ptr<Ort::Session> session = openSession(path, opts);
  checkSpeechEncoder(*session, path);  // a refused model is not kept: a later call may retry
  auto encoder = std::make_shared<SpeechEncoder>();
  encoder->path = path;
  encoder->legacy = std::move(session);
  g_encoders[path] = encoder;
  return encoder;
}

}  // namespace

std::shared_ptr<SpeechEncoder> speechEncoderAt(const char* path, int threads) {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  return encoderAtLocked(path, threads);
}

std::shared_ptr<SpeechEncoder> defaultSpeechEncoder(const char* path, int threads) {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  // The first successful call fixes the default, and later calls get it whatever path they pass.
  // If loading throws, g_default stays null and the next call tries again.
  if (!g_default) g_default = encoderAtLocked(path, threads);
  return g_default;
}

std::shared_ptr<Ort::Session> sharedW2v(const char* path, int threads) {
  return defaultSpeechEncoder(path, threads)->legacy;
}

int64_t w2vFileBytes(const char* path) {
  if (!path || !*path) return -1;
  // Opened at the end of the file, so the read position is its size in bytes.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return -1;
  return static_cast<int64_t>(f.tellg());
}

// Looks for the pair beside the encoder file. trunk and head are written only when a complete pair
// is found, so they keep their old values on false.
bool w2vWindowSiblingPair(const char* w2vPath, std::string& trunk, std::string& head) {
  if (!w2vPath || !*w2vPath) return false;
  const std::string p = w2vPath;
  const size_t slash = p.rfind('/');
  // "/m/enc.onnx" gives "/m"; a bare file name gives the current directory.
  const std::string dir = slash == std::string::npos ? std::string(".") : p.substr(0, slash);
  for (const SiblingPair& pair : kPairs) {
    const std::string t = dir + "/" + pair.trunk;
    const std::string h = dir + "/" + pair.head;
    // Half a pair is of no use, so the next names are tried unless both files open.
    if (canOpenBinary(t) && canOpenBinary(h)) {
      trunk = t;
      head = h;
      return true;
    }
  }
  return false;
}

bool sharedW2vWindow(int threads, SpeechEncoder& enc) {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  if (enc.trunk && enc.head) return true;
  // The first attempt is final for this encoder: after a failure later calls return false at once,
  // without touching the disk or repeating the warning.
  if (enc.windowTried) return false;
  enc.windowTried = true;
  const char* w2vPath = enc.path.c_str();

  std::string trunk, head;
  const char* envTrunk = envNonEmpty("LE_A2X_W2V_WIN_ONNX");
  const char* envHead = envNonEmpty("LE_A2X_W2V_HEAD_ONNX");
  // Both variables are needed. With only one set, it is ignored and the files beside the encoder
  // are looked for.
  if (envTrunk && envHead) {
    trunk = envTrunk;
    head = envHead;
  } else if (!w2vWindowSiblingPair(w2vPath, trunk, head)) {
    logWarnf(
        "[le_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
        "LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX "
        "(%s) as audio_encoder_fp16_window_{trunk,head}.onnx (legacy "
        "w2v_trunk32.onnx/w2v_head32.onnx). Serving the LEGACY 8s window \u2014 same "
        "reference quality, 2.8-3.9x the audio hop cost. Ship the pair beside the encoder "
        "(tools/export_w2v_window).",
        w2vPath);
    return false;
  }

  try {
    Ort::SessionOptions opts;
    configureSessionOptions(opts, threads, "w2v");
    enc.trunk = openSession(trunk.c_str(), opts);
    enc.head = openSession(head.c_str(), opts);
    Ort::AllocatorWithDefaultOptions alloc;
    // The trunk's output name is read from the model and kept for fillFeatWindow, which uses fixed
    // names for the head and for the trunk's input.
    enc.trunkOut = enc.trunk->GetOutputNameAllocated(0, alloc).get();
    const std::vector<int64_t> shape =
        enc.trunk->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // A fixed third dimension gives the number of trunk steps; 0 means symbolic, and
    // fillFeatWindow then takes the number from its first run.
    enc.trunkSteps = shape.size() == 3 && shape[2] >= 1 ? int(shape[2]) : 0;
    const int lt = enc.trunkSteps.load();
    const std::string ltText = lt > 0 ? std::to_string(lt) : std::string("from-first-run");
    logf("[le_a2x] short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)",
         ltText.c_str(), trunk.c_str(), static_cast<long long>(w2vFileBytes(trunk.c_str())),
         head.c_str(), static_cast<long long>(w2vFileBytes(head.c_str())));
    return true;
  } catch (const std::exception& e) {
    logWarnf("[le_a2x] short-window w2v load FAILED (%s) \u2014 legacy 8s path",
             oneLine(e.what()).c_str());
    // Both are dropped together, so a trunk that loaded before its head failed does not linger.
    enc.trunk.reset();
    enc.head.reset();
    return false;
  }
}

const std::vector<float>& silenceEmbedding(Ort::Session& w2v) {
  // Held during the run too, so callers arriving together wait for one result instead of each
  // running the encoder.
  std::lock_guard<std::mutex> lock(g_zeroemb_mtx);
  // The returned reference stays valid as the map grows, since std::map does not move its
  // elements. If the run throws, the empty entry stays and the next call tries again.
  std::vector<float>& emb = g_zeroemb[&w2v];
  if (emb.empty()) {
    std::vector<float> zeros(kLegacyWindow, 0.0f);
    Ort::Value out = runLegacy(w2v, zeros);
    const float* p = out.GetTensorData<float>();
    emb.assign(p, p + kEmbFloats);
  }
  return emb;
}

void fillFeatLegacy(Ort::Session& w2v, const AudioView& audio, int heldBack, int target,
                    FeatureCursor& cur, FrontendScratch& scratch) {
  std::vector<float>& feat = *cur.feat;
  growRows(feat, target);
  const int64_t usableFrames = ceilFrames(audio.usable);
  // May stop short of target while audio is unfinished; the caller reads cur.filled for what is
  // ready. A target already reached costs no encoder run.
  while (cur.filled < target) {
    const int ws = cur.winStart;
    cutWindow(audio, int64_t(ws) * kFrameSamples, kLegacyWindow, scratch.window);
    normaliseWindow(scratch.window.data(), scratch.window.size());
    Ort::Value out = runLegacy(w2v, scratch.window);
    const float* emb = out.GetTensorData<float>();

    const int s0 = ws == 0 ? 0 : 50;
    // Unfinished audio yields rows only up to heldBack frames before its end: with 250 usable
    // frames, 10 held back and ws = 100, end is 240. Finished audio fills the whole window, with
    // zeros standing in past its end.
    const int64_t end =
        audio.finished
            ? int64_t(ws) + kLegacyFrames
            : std::min<int64_t>(std::max<int64_t>(usableFrames - heldBack, 0), ws + kLegacyFrames);
    growRows(feat, end);
    for (int s = s0; s < kLegacyFrames; ++s) {
      const int f = ws + s;
      // Rows already delivered are never rewritten. After a full first window filled is 200, so
      // the window at 100 adds frames 200 to 299 from its slots 100 to 199.
      if (f < cur.filled) continue;
      if (f >= end) break;
      rowFromEmb(emb, s, feat.data() + size_t(f) * kRowFloats, scratch.half);
    }
    cur.filled = std::max(int(std::min<int64_t>(ws + kLegacyFrames, end)), cur.filled);
    // The window is not yet full, so winStart stays and the next call runs the same window again
    // with more audio.
    if (!audio.finished && end <= ws + kLegacyFrames - 1) return;
    // Windows advance by half their length, which gives every new frame at least 100 frames of
    // earlier context.
    cur.winStart = ws + 100;
  }
}

// Finds where frame f falls among the trunk steps of a window starting at sample w0, on the same
// 100-frame grid as fillFeatLegacy. Frames up to 199 count from 0; beyond that r stays between 100
// and 199, so f = 250 gives base 100 and r 150. The base is converted from samples at 80 per step,
// r by kTrunkStepsPerFrame. The result is fractional.
double trunkPosition(int f, int64_t w0) {
  int base = 0, r = f;
  if (f > kLegacyFrames - 1) {
    const int q = f / 100 - 1;
    base = 100 * q;
    r = f - base;
  }
  return (double(base) * 640.0 - double(w0)) / 80.0 + double(r) * kTrunkStepsPerFrame;
}

void fillFeatWindow(SpeechEncoder& encoder, const AudioView& audio, int right, int target,
                    FeatureCursor& cur, FrontendScratch& scratch) {
  std::vector<float>& feat = *cur.feat;
  growRows(feat, target);
  if (target <= cur.filled) return;
  Ort::Session& trunk = *encoder.trunk;
  Ort::Session& head = *encoder.head;
  const char* trunkIn = "input_values";
  const char* trunkOut = encoder.trunkOut.c_str();
  const char* headIn = "x";
  const char* headOut = "emb";
  for (;;) {
    const int b = cur.winStart;
    // The window ends right frames after the block, so the block has that much later context. For
    // early blocks w0 is negative and cutWindow pads the front with zeros.
    const int64_t e = int64_t(b + kBlockFrames + right) * kFrameSamples;
    const int64_t w0 = e - kShortWindow;
    // Without the later context the block waits for another call, leaving filled below target.
    // Once the audio is finished, zeros take its place.
    if (e > audio.usable && !audio.finished) return;
    cutWindow(audio, w0, kShortWindow, scratch.window);
    normaliseWindow(scratch.window.data(), scratch.window.size());

    const int64_t inShape[2] = {1, kShortWindow};
    Ort::Value in = wrap(scratch.window.data(), scratch.window.size(), inShape, 2);
    std::vector<Ort::Value> out =
        trunk.Run(Ort::RunOptions{nullptr}, &trunkIn, &in, 1, &trunkOut, 1);
    Ort::TensorTypeAndShapeInfo info = out.at(0).GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    // The data is read below as raw 16-bit values with stride lt, so type, rank and channel count
    // must be settled first.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 || shape.size() != 3 ||
        shape[1] != kTrunkChannels || shape[2] < 1)
      throw std::runtime_error("w2v_win: trunk output is not float16 [1, 640, LT]");
    if (encoder.trunkSteps.load() == 0) encoder.trunkSteps = int(shape[2]);
    const int lt = encoder.trunkSteps.load();
    // Positions and strides rest on one step count, so a run that returns another length is
    // refused.
    if (shape[2] != lt) throw std::runtime_error("w2v_win: trunk output length changed");
    const uint16_t* x = out[0].GetTensorData<uint16_t>();

    scratch.headIn.resize(size_t(kBlockFrames) * kTrunkChannels);
    for (int k = 0; k < kBlockFrames; ++k) {
      const double p = trunkPosition(b + k, w0);
      const double fl = std::floor(p);
      // Written as a negated range test so that a NaN position is refused as well.
      if (!(fl >= 0.0 && fl < double(lt)))
        throw std::runtime_error("w2v_win: trunk pos out of range");
      const int i0 = int(fl);
      // On the last step there is no right neighbour, so it is blended with itself.
      const int i1 = std::min(i0 + 1, lt - 1);
      const double a = p - fl;
      float* row = scratch.headIn.data() + size_t(k) * kTrunkChannels;
      for (int c = 0; c < kTrunkChannels; ++c) {
        float v0, v1;
        halfToFloat(x + size_t(c) * lt + i0, &v0, 1);
        halfToFloat(x + size_t(c) * lt + i1, &v1, 1);
        // Linear blend of two neighbouring steps: position 12.25 takes 0.75 of step 12 and 0.25 of
        // step 13. The trunk output is ordered by channel, so this also turns it into one row per
        // frame.
        row[c] = float(double(v0) * (1.0 - a) + double(v1) * a);
      }
    }
    roundThroughHalf(scratch.headIn.data(), scratch.headIn.size(), scratch.half);

    const int64_t headShape[2] = {kBlockFrames, kTrunkChannels};
    Ort::Value hin = wrap(scratch.headIn.data(), scratch.headIn.size(), headShape, 2);
    std::vector<Ort::Value> hout =
        head.Run(Ort::RunOptions{nullptr}, &headIn, &hin, 1, &headOut, 1);
    Ort::TensorTypeAndShapeInfo hinfo = hout.at(0).GetTensorTypeAndShapeInfo();
    if (hinfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        hinfo.GetElementCount() != size_t(kBlockFrames) * kRowFloats)
      throw std::runtime_error("w2v_win: head output is not 8 x 9216 float32");
    // Blocks are written whole, so this may go past target. dst is taken afterwards because
    // growing can move the storage.
    growRows(feat, b + kBlockFrames);
    float* dst = feat.data() + size_t(b) * kRowFloats;
    std::memcpy(dst, hout[0].GetTensorData<float>(), size_t(kBlockFrames) * kRowFloats * 4);
    roundThroughHalf(dst, size_t(kBlockFrames) * kRowFloats, scratch.half);

    // winStart is the next block here, but the start of a 200-frame window in fillFeatLegacy, so a
    // cursor does not carry over from one function to the other.
    cur.winStart = cur.filled = b + kBlockFrames;
    if (cur.filled >= target) return;
  }
}

}  // namespace a2x
}  // namespace le
