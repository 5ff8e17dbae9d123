#include "audio/le_a2x.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "bundle/le_imx.h"
#include "le/le_a2x.h"
#include "runtime/le_pool.h"
#include "session/le_errors.h"

namespace {

thread_local std::string g_err;

constexpr int kKp = 63;
constexpr int kChunkFrames = 64;

// A creation step's own message, stored as is (other exceptions get the function prefix).
struct StepError : std::runtime_error {
  explicit StepError(const std::string& what) : std::runtime_error(what) {}
};

int64_t ceilFrames(int64_t samples) {
  return (samples + le::a2x::kFrameSamples - 1) / le::a2x::kFrameSamples;
}

// The first occurrence of "key" (quoted) and the text after the next colon; npos when either
// is missing.
size_t valueAfterKey(const std::string& text, const char* key) {
  const size_t k = text.find(std::string("\"") + key + "\"");
  if (k == std::string::npos) return std::string::npos;
  const size_t colon = text.find(':', k);
  if (colon == std::string::npos) return std::string::npos;
  return colon + 1;
}

int json_int(const std::string& text, const char* key, int def) {
  const size_t v = valueAfterKey(text, key);
  if (v == std::string::npos) return def;
  return int(std::strtol(text.c_str() + v, nullptr, 10));
}

bool json_bool(const std::string& text, const char* key) {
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

std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = readWhole(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

Ort::Value wrap(const Ort::MemoryInfo& mem, const float* data, size_t count,
                std::initializer_list<int64_t> shape) {
  return Ort::Value::CreateTensor<float>(mem, const_cast<float*>(data), count, shape.begin(),
                                         shape.size());
}

// One encoder run over feature rows [ctxStart, ctxStart + T) of `feat` (grown with zero rows
// when shorter); output rows [from, to) (absolute frames) go to encOut and wn.
void runEncoder(le_a2x& e, std::vector<float>& feat, int ctxStart, int T, int from, int to,
                std::vector<float>& encOut, std::vector<float>* wn) {
  using le::a2x::kRowFloats;
  const int h = e.h;
  const size_t need = size_t(ctxStart + T) * kRowFloats;
  if (feat.size() < need) feat.resize(need, 0.0f);

  e.attn.resize(size_t(T) * T);
  const float ninf = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j)
      e.attn[size_t(i) * T + j] = (i - e.left <= j && j <= i + e.window) ? 0.0f : ninf;
  e.posWindow.resize(size_t(T) * h);
  const int P = e.posRows();
  for (int t = 0; t < T; ++t) {
    const int q = le::a2x::positionalRow(ctxStart + t, P);
    std::memcpy(e.posWindow.data() + size_t(t) * h, e.pos.data() + size_t(q) * h,
                size_t(h) * sizeof(float));
  }

  Ort::Value in[3] = {wrap(e.mem, feat.data() + size_t(ctxStart) * kRowFloats,
                           size_t(T) * kRowFloats, {1, T, le::a2x::kGroups, le::a2x::kGroupWidth}),
                      wrap(e.mem, e.posWindow.data(), e.posWindow.size(), {1, T, h}),
                      wrap(e.mem, e.attn.data(), e.attn.size(), {1, 1, T, T})};
  const char* inNames[3] = {"feat", "pos_window", "attn"};
  const char* outNames[2] = {e.out0Name.c_str(), e.out1Name.c_str()};
  std::vector<Ort::Value> out = e.enc->Run(e.runOpts, inNames, in, 3, outNames, e.hasWn ? 2 : 1);
  Ort::TensorTypeAndShapeInfo info0 = out.at(0).GetTensorTypeAndShapeInfo();
  if (info0.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      info0.GetElementCount() != size_t(T) * h)
    throw std::runtime_error("encoder output " + e.out0Name + " is not T x h float32");
  const float* o0 = out[0].GetTensorData<float>();
  if (encOut.size() < size_t(to) * h) encOut.resize(size_t(to) * h, 0.0f);
  std::memcpy(encOut.data() + size_t(from) * h, o0 + size_t(from - ctxStart) * h,
              size_t(to - from) * h * sizeof(float));
  if (e.hasWn && wn) {
    Ort::TensorTypeAndShapeInfo info1 = out.at(1).GetTensorTypeAndShapeInfo();
    if (info1.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        info1.GetElementCount() != size_t(T))
      throw std::runtime_error("encoder output " + e.out1Name + " is not one float32 per frame");
    const float* o1 = out[1].GetTensorData<float>();
    if (wn->size() < size_t(to)) wn->resize(size_t(to), 0.0f);
    std::memcpy(wn->data() + from, o1 + (from - ctxStart), size_t(to - from) * sizeof(float));
  }
}

// Encodes frames [from, target) in chunks of up to 64, each with its look-back and look-ahead
// context; `frames` is the number of frames with audio (usable or total).
void encodeChunks(le_a2x& e, std::vector<float>& feat, int frames, int from, int target,
                  std::vector<float>& encOut, std::vector<float>* wn, int* encoded) {
  const int P = e.posRows();
  int cur = from;
  while (cur < target) {
    const int ctxStart = std::max(cur - e.backLayers, 0);
    int chunkEnd = std::min(target, cur + kChunkFrames);
    int featEnd = std::min(frames, chunkEnd + e.aheadLayers);
    if (cur < P) {
      chunkEnd = std::min(chunkEnd, P);
      featEnd = std::min(featEnd, P);
    }
    featEnd = std::max(featEnd, chunkEnd);
    runEncoder(e, feat, ctxStart, featEnd - ctxStart, cur, chunkEnd, encOut, wn);
    cur = chunkEnd;
    if (encoded) *encoded = cur;
  }
}

// Runs the decoder over `n` encoded rows from (prev, state), updating both; row i of the
// de-normalised offsets goes to out + 63 i when out is given. *done counts the frames decoded,
// so a failure part-way leaves a consistent count.
void decodeFrames(le_a2x& e, const float* encRows, int n, float* prev, float* state, float* out,
                  int* done = nullptr) {
  const int h = e.h;
  // The tensors are made once per call over fixed buffers; each frame's encoder row is copied
  // into the context buffer, so a frame costs no allocation of ours.
  Ort::Value in[3] = {wrap(e.mem, e.ctx.data(), size_t(h), {1, h}),
                      wrap(e.mem, prev, kKp, {1, kKp}), wrap(e.mem, state, size_t(h), {1, 1, h})};
  Ort::Value outs[2] = {wrap(e.mem, e.m, kKp, {1, kKp}),
                        wrap(e.mem, e.hOut.data(), size_t(h), {1, 1, h})};
  const char* inNames[3] = {"ctx_t", "prev", "h"};
  const char* outNames[2] = {"m", "h_out"};
  for (int i = 0; i < n; ++i) {
    std::memcpy(e.ctx.data(), encRows + size_t(i) * h, size_t(h) * sizeof(float));
    e.dec->Run(e.runOpts, inNames, in, 3, outNames, outs, 2);
    std::memcpy(prev, e.m, sizeof(e.m));
    if (out)
      for (int j = 0; j < kKp; ++j) out[size_t(i) * kKp + j] = e.m[j] * e.stddev[j] + e.mean[j];
    std::memcpy(state, e.hOut.data(), size_t(h) * sizeof(float));
    if (done) ++*done;
  }
}

// Production up to `target` frames; failures are recorded and stop this call.
void extend(le_a2x& e, int target) {
  try {
    const int A = le::a2x::readyFrames(e);
    target = std::min(target, A);
    if (target <= e.decoded) return;
    const le::a2x::AudioView audio = e.audioView();
    const int frames = int(ceilFrames(audio.usable));
    const int F = std::min(target + e.aheadLayers, frames);
    if (e.shortWindow) {
      le::a2x::fill_feat_win(&e, F);
    } else {
      le::a2x::FeatureCursor cur{&e.feat, e.winStart, e.filled};
      try {
        le::a2x::fillFeatLegacy(*e.w2v, audio, e.heldBack, F, cur, e.scratch);
      } catch (...) {
        e.winStart = cur.winStart;
        e.filled = cur.filled;
        throw;
      }
      e.winStart = cur.winStart;
      e.filled = cur.filled;
    }
    encodeChunks(e, e.feat, frames, e.encoded, target, e.encOut, &e.wn, &e.encoded);
    if (e.deltas.size() < size_t(target) * kKp) e.deltas.resize(size_t(target) * kKp, 0.0f);
    decodeFrames(e, e.encOut.data() + size_t(e.decoded) * e.h, target - e.decoded, e.prev,
                 e.state.data(), e.deltas.data() + size_t(e.decoded) * kKp, &e.decoded);
  } catch (const std::exception& ex) {
    g_err = std::string("le_a2x extend: ") + ex.what();
  }
}

void primeSilence(le_a2x& e, int n) {
  try {
    using le::a2x::kRowFloats;
    const std::vector<float>& zero = le::a2x::silenceEmbedding(*e.w2v);
    const int P = std::min(n, le::a2x::kLegacyFrames);
    std::vector<float> feat(size_t(P) * kRowFloats);
    for (int f = 0; f < P; ++f)
      for (int g = 0; g < le::a2x::kGroups; ++g)
        std::memcpy(feat.data() + size_t(f) * kRowFloats + size_t(g) * le::a2x::kGroupWidth,
                    zero.data() + (size_t(g) * le::a2x::kLegacyFrames + f) * le::a2x::kGroupWidth,
                    le::a2x::kGroupWidth * sizeof(float));
    le::a2x::roundThroughHalf(feat.data(), feat.size(), e.scratch.half);
    std::vector<float> enc;
    runEncoder(e, feat, 0, P, 0, P, enc, nullptr);
    std::vector<float> prev(kKp, 0.0f), state(size_t(e.h), 0.0f);
    decodeFrames(e, enc.data(), P, prev.data(), state.data(), nullptr);
    e.primedPrev = prev;
    e.primedState = state;
    std::fprintf(stderr, "[le_a2x] silence-primed AR state cached (%d frames)\n", P);
  } catch (const std::exception& ex) {
    e.primedPrev.clear();
    e.primedState.clear();
    std::fprintf(stderr, "[le_a2x] silence-prime failed (%s) -- legacy zero state\n",
                 le::a2x::oneLine(ex.what()).c_str());
  }
}

void resetEngine(le_a2x& e, int start, int dir, int loop) {
  if (start < 0)
    start = e.NT > 1 ? le::a2x::driverFrame(e.pulled, e.start, e.dir, e.loop, e.NT) : 0;
  e.audio.clear();
  e.feat.clear();
  e.encOut.clear();
  e.deltas.clear();
  e.wn.clear();
  e.pulled = e.encoded = e.decoded = e.winStart = e.filled = 0;
  e.finished = false;
  if (!e.primedPrev.empty() && !e.primedState.empty()) {
    std::memcpy(e.prev, e.primedPrev.data(), sizeof(e.prev));
    e.state = e.primedState;
  } else {
    std::fill(e.prev, e.prev + kKp, 0.0f);
    e.state.assign(size_t(e.h), 0.0f);
  }
  e.start = start;
  e.dir = dir < 0 ? -1 : 1;
  e.loop = loop != 0;
}

int pullCore(le_a2x& e, int* srcIdx, float* base, float* kp, float* wn, int max) {
  const int A = le::a2x::readyFrames(e);
  if (e.pulled >= e.decoded) extend(e, std::min(A, e.pulled + max));
  const int limit = std::min(A, e.decoded);
  if (limit <= e.pulled || max < 1) return 0;
  int i = 0;
  for (; i < max && e.pulled < limit; ++i) {
    const int k = e.pulled;
    const int idx = le::a2x::driverFrame(k, e.start, e.dir, e.loop, e.NT);
    srcIdx[i] = idx;
    const float* t = e.target.data() + size_t(idx) * kKp;
    const float* d = e.deltas.data() + size_t(k) * kKp;
    for (int j = 0; j < kKp; ++j) {
      base[size_t(i) * kKp + j] = t[j];
      kp[size_t(i) * kKp + j] = t[j] + d[j];
    }
    if (wn) wn[i] = e.hasWn && size_t(k) < e.wn.size() ? e.wn[size_t(k)] : 0.0f;
    e.pulled = k + 1;
  }
  return i;
}

int offlineDeltas(le_a2x& e, const float* pcm, int n, float* out, int maxFrames) {
  if (n <= 0) return 0;
  const int F = int(ceilFrames(n));
  if (F > maxFrames) return -2;
  std::vector<float> feat;
  le::a2x::FeatureCursor cur{&feat, 0, 0};
  const le::a2x::AudioView audio{pcm, n, true};
  le::a2x::fillFeatLegacy(*e.w2v, audio, e.heldBack, F, cur, e.scratch);
  std::vector<float> enc;
  e.offlineWn.clear();
  encodeChunks(e, feat, F, 0, F, enc, e.hasWn ? &e.offlineWn : nullptr, nullptr);
  std::vector<float> prev(kKp, 0.0f), state(size_t(e.h), 0.0f);
  if (!e.primedPrev.empty() && !e.primedState.empty()) {
    prev = e.primedPrev;
    state = e.primedState;
  }
  decodeFrames(e, enc.data(), F, prev.data(), state.data(), out);
  return F;
}

std::unique_ptr<le_a2x> build(const char* bundle, int threads, bool allowShortWindow) {
  auto e = std::make_unique<le_a2x>();
  const int poolThreads = le::pool::threads();
  const int t = threads >= 1 && threads < poolThreads ? threads : poolThreads;
  static std::once_flag cadenceOnce;
  std::call_once(cadenceOnce, [t] {
    std::fprintf(stderr,
                 "[le_a2x] live cadence: block-%d (one trunk window per %d frames), push-size "
                 "invariant, threads=%d\n",
                 320, 8, t);
  });
  le::a2x::configureSessionOptions(e->opts, t, "enc/dec");

  const std::string dir = le::resolveBundlePath(bundle);
  const std::string meta = readWhole(dir + "/a2x_meta.json");
  if (meta.empty()) throw StepError("le_a2x_create: a2x_meta.json missing in " + dir);

  e->h = json_int(meta, "h", 256);
  e->window = json_int(meta, "window", -1);
  e->left = json_int(meta, "left", -1);
  if (e->window < 0 || e->left < 0)
    throw StepError("le_a2x_create: meta lacks causal window/left (not a streaming a2x)");
  const int layers = json_int(meta, "layers", 6);
  e->backLayers = e->left * layers;
  e->aheadLayers = e->window * layers;
  int right = 12;
  if (const char* r = std::getenv("LE_A2X_W2V_RIGHT")) right = int(std::strtol(r, nullptr, 10));
  right = std::max(right, 0);

  e->pos = readFloats(dir + "/a2x_pos.f32");
  const std::vector<float> norm = readFloats(dir + "/a2x_norm.f32");
  e->target = readFloats(le::resolveMember(dir, "xs_target.bin"));
  // A width below 1 or a target table without one whole row cannot be served either.
  if (e->h < 1 || e->pos.size() < size_t(2) * size_t(e->h) || norm.size() < 126 ||
      e->target.size() < size_t(kKp))
    throw StepError("le_a2x_create: pos/norm/xs_target read failed");
  e->mean.assign(norm.begin(), norm.begin() + kKp);
  e->stddev.assign(norm.begin() + kKp, norm.begin() + 2 * kKp);
  e->NT = int(e->target.size() / kKp);

  const char* w2vPath = std::getenv("W2V_ONNX");
  if (!w2vPath) throw StepError("le_a2x_create: $W2V_ONNX not set");
  e->w2v = le::a2x::get_shared_w2v(w2vPath, t);
  if (!e->w2v) throw StepError("le_a2x_create: shared w2v load failed");
  const bool win = le::a2x::get_shared_w2v_win(t, w2vPath);
  e->rightCtx = right;
  if (win && allowShortWindow) {
    e->shortWindow = true;
    e->heldBack = right + le::a2x::kBlockFrames;
  } else {
    e->heldBack = right;
  }

  e->enc.reset(le::a2x::le_a2x_open_session(
      e->env, le::resolveMember(dir, "a2x_enc_stream.onnx").c_str(), e->opts));
  Ort::AllocatorWithDefaultOptions alloc;
  e->out0Name = e->enc->GetOutputNameAllocated(0, alloc).get();
  const size_t outputs = e->enc->GetOutputCount();
  if (outputs > 1) {
    e->out1Name = e->enc->GetOutputNameAllocated(1, alloc).get();
    e->hasWn = true;
  }
  const bool metaWidth = json_bool(meta, "width");
  if (metaWidth != e->hasWn)
    std::fprintf(stderr,
                 "[le_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) "
                 "\u2014 serving the GRAPH (width=%d). Repackage this bundle.\n",
                 metaWidth ? 1 : 0, outputs, e->hasWn ? 1 : 0);

  e->dec.reset(le::a2x::le_a2x_open_session(e->env, le::resolveMember(dir, "a2x_dec.onnx").c_str(),
                                            e->opts));
  e->hOut.assign(size_t(e->h), 0.0f);
  e->ctx.assign(size_t(e->h), 0.0f);

  int prime = json_int(meta, "silence_prime", 0);
  if (const char* s = std::getenv("LE_A2X_SILENCE_PRIME")) prime = int(std::strtol(s, nullptr, 10));
  if (prime > 0) primeSilence(*e, prime);

  resetEngine(*e, 0, 1, 1);
  return e;
}

}  // namespace

namespace le {
namespace a2x {

le_a2x* create(const char* bundle, int threads, bool allowShortWindow) {
  try {
    return build(bundle, threads, allowShortWindow).release();
  } catch (const StepError&) {
    throw;
  } catch (const std::exception& ex) {
    throw std::runtime_error(std::string("le_a2x_create: ") + ex.what());
  }
}

int readyFrames(const le_a2x& e) {
  const int64_t n = static_cast<int64_t>(e.audio.size());
  if (e.finished) return int(ceilFrames(n));
  const int64_t u = ceilFrames(usableSamples(n, false));
  return int(std::max<int64_t>(u - std::max(e.aheadLayers, e.heldBack), 0));
}

int driverFrame(int k, int start, int dir, bool loop, int nt) {
  if (nt < 2) return 0;
  const int64_t p = int64_t(dir) * k + start;
  if (loop) return int(((p % nt) + nt) % nt);
  const int64_t period = 2 * int64_t(nt - 1);
  const int64_t m = ((p % period) + period) % period;
  return int(m <= nt - 1 ? m : period - m);
}

int positionalRow(int i, int P) {
  if (i < P) return i;
  const int half = P / 2;
  return (i - P) % (P - half) + half;
}

}  // namespace a2x
}  // namespace le

// ---------------------------------------------------------------------------- C interface

extern "C" {

LE_API const char* le_a2x_last_error(void) { return g_err.c_str(); }

LE_API le_a2x* le_a2x_create(const char* bundle, int threads) {
  if (!bundle) {
    g_err = "le_a2x_create: bad args";
    return nullptr;
  }
  try {
    return le::a2x::create(bundle, threads, true);
  } catch (const std::exception& ex) {
    g_err = ex.what();
  } catch (...) {
    g_err = "le_a2x_create: unknown exception";
  }
  return nullptr;
}

LE_API void le_a2x_destroy(le_a2x* e) { delete e; }

LE_API int le_a2x_push(le_a2x* e, const float* pcm, int n) {
  if (!e || (n >= 1 && !pcm)) {
    g_err = "le_a2x_push: bad args";
    return 0;
  }
  return le::capi::guarded(g_err, "le_a2x_push", 0, [&] {
    if (n >= 1) e->audio.insert(e->audio.end(), pcm, pcm + n);
    return 1;
  });
}

LE_API void le_a2x_finish(le_a2x* e) {
  if (e) e->finished = true;
}

LE_API void le_a2x_reset(le_a2x* e, int start, int dir, int loop) {
  if (e) resetEngine(*e, start, dir, loop);
}

LE_API int le_a2x_avail(le_a2x* e) {
  if (!e) return 0;
  const int A = le::a2x::readyFrames(*e);
  if (e->decoded < A) extend(*e, std::min(e->decoded + (e->shortWindow ? 8 : 64), A));
  return std::max(e->decoded - e->pulled, 0);
}

LE_API int le_a2x_pull(le_a2x* e, int* srcIdx, float* base, float* kp, int max) {
  if (!e || (max >= 1 && (!srcIdx || !base || !kp))) {
    g_err = "le_a2x_pull: bad args";
    return 0;
  }
  return pullCore(*e, srcIdx, base, kp, nullptr, max);
}

LE_API int le_a2x_pull_wn(le_a2x* e, int* srcIdx, float* base, float* kp, float* wn, int max) {
  if (!e || (max >= 1 && (!srcIdx || !base || !kp || !wn))) {
    g_err = "le_a2x_pull_wn: bad args";
    return 0;
  }
  return pullCore(*e, srcIdx, base, kp, wn, max);
}

LE_API int le_a2x_total(const le_a2x* e) {
  if (!e || !e->finished) return -1;
  return int(ceilFrames(static_cast<int64_t>(e->audio.size())));
}

LE_API int le_a2x_width(const le_a2x* e) { return e && e->hasWn ? 1 : 0; }

LE_API int le_a2x_nt(const le_a2x* e) { return e ? e->NT : 0; }

LE_API void le_a2x_set_eager(le_a2x* e, int eager) {
  if (e) e->eager = eager;
}

LE_API int le_a2x_deltas(le_a2x* e, const float* pcm, int n, float* out, int maxFrames) {
  if (!e || (n > 0 && (!pcm || !out))) {
    g_err = "le_a2x_deltas: bad args";
    return -1;
  }
  return le::capi::guarded(g_err, "le_a2x_deltas", -1,
                           [&] { return offlineDeltas(*e, pcm, n, out, maxFrames); });
}

LE_API int le_a2x_deltas_wn(le_a2x* e, const float* pcm, int n, float* out, float* wn,
                            int maxFrames) {
  if (!e || (n > 0 && (!pcm || !out || !wn))) {
    g_err = "le_a2x_deltas_wn: bad args";
    return -1;
  }
  if (!e->hasWn) {
    g_err = "le_a2x_deltas_wn: encoder declares no wn output";
    return -3;
  }
  const int F = le_a2x_deltas(e, pcm, n, out, maxFrames);
  if (F >= 0) {
    const int copied = std::min(F, int(e->offlineWn.size()));
    std::copy(e->offlineWn.begin(), e->offlineWn.begin() + copied, wn);
    std::fill(wn + copied, wn + F, 0.0f);
  }
  return F;
}

LE_API int le_a2x_preload_w2v(const char* path) {
  std::string p = path ? path : "";
  if (p.empty()) {
    const char* env = std::getenv("W2V_ONNX");
    if (!env) {
      g_err = "le_a2x_preload_w2v: no path and $W2V_ONNX unset";
      return 0;
    }
    p = env;
  }
  return le::capi::guarded(g_err, "le_a2x_preload_w2v", 0, [&] {
    return le::a2x::get_shared_w2v(p.c_str(), le::pool::threads()) ? 1 : 0;
  });
}

}  // extern "C"
