// The le_a2x_* family of the C interface over le::a2x::Engine.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio/le_a2x.h"
#include "base/le_capi.h"
#include "le/le_a2x.h"
#include "runtime/le_pool.h"

using le::a2x::lastError;
using le::capi::guarded;

extern "C" {

// Reads the calling thread's text, so ask on the thread whose call failed, and copy the string
// before making further calls there.
LE_API const char* le_a2x_last_error(void) { return lastError().c_str(); }

LE_API le_a2x* le_a2x_create(const char* bundle, int threads) {
  if (!bundle) {
    lastError() = "le_a2x_create: bad args";
    return nullptr;
  }
  try {
    return le::a2x::create(bundle, threads, true);
  } catch (const std::exception& ex) {
    // The engine's messages already carry the function name, so the text is stored unchanged. No
    // exception may cross into C callers; they see a null handle instead.
    lastError() = ex.what();
  } catch (...) {
    lastError() = "le_a2x_create: unknown exception";
  }
  return nullptr;
}

// A null handle is allowed, since delete ignores it.
LE_API void le_a2x_destroy(le_a2x* e) { delete e; }

LE_API int le_a2x_push(le_a2x* e, const float* pcm, int n) {
  // A null pcm is an error only when there are samples to read; an empty push succeeds.
  if (!e || (n >= 1 && !pcm)) {
    lastError() = "le_a2x_push: bad args";
    return 0;
  }
  return e->engine->push(pcm, n) ? 1 : 0;
}

LE_API void le_a2x_finish(le_a2x* e) {
  if (e) e->engine->finish();
}

LE_API void le_a2x_reset(le_a2x* e, int start, int dir, int loop) {
  if (e) e->engine->reset(start, dir, loop != 0);
}

LE_API int le_a2x_avail(le_a2x* e) { return e ? e->engine->avail() : 0; }

LE_API int le_a2x_pull(le_a2x* e, int* srcIdx, float* base, float* kp, int max) {
  // Null outputs are accepted when max is below 1, because pullFrames then returns before writing.
  // A result of 0 can mean bad arguments, a failure or simply no frame ready.
  if (!e || (max >= 1 && (!srcIdx || !base || !kp))) {
    lastError() = "le_a2x_pull: bad args";
    return 0;
  }
  return e->engine->pull(srcIdx, base, kp, max);
}

LE_API int le_a2x_pull_wn(le_a2x* e, int* srcIdx, float* base, float* kp, float* wn, int max) {
  if (!e || (max >= 1 && (!srcIdx || !base || !kp || !wn))) {
    lastError() = "le_a2x_pull_wn: bad args";
    return 0;
  }
  return e->engine->pullWithWidth(srcIdx, base, kp, wn, max);
}

// Gives -1 both for a null handle and while the utterance is unfinished.
LE_API int le_a2x_total(const le_a2x* e) { return e ? e->engine->total() : -1; }

LE_API int le_a2x_width(const le_a2x* e) { return e && e->engine->config().hasWn ? 1 : 0; }

LE_API int le_a2x_nt(const le_a2x* e) { return e ? e->engine->config().NT : 0; }

LE_API void le_a2x_set_eager(le_a2x* e, int eager) {
  if (e) e->engine->setEager(eager);
}

LE_API int le_a2x_deltas(le_a2x* e, const float* pcm, int n, float* out, int maxFrames) {
  if (!e || (n > 0 && (!pcm || !out))) {
    lastError() = "le_a2x_deltas: bad args";
    return -1;
  }
  // Exceptions become -1, the same value as bad arguments; the error text tells them apart.
  const int F = guarded(lastError(), "le_a2x_deltas", -1,
                        [&] { return e->engine->deltas(pcm, n, out, maxFrames); });
  // The engine returns -2 without a text, so it is composed here. The sum is 64-bit because n +
  // 639 could overflow an int; 1000 samples need 2 frames.
  if (F == -2)
    lastError() = "le_a2x_deltas: maxFrames " + std::to_string(maxFrames) + " < " +
                  std::to_string((static_cast<int64_t>(n) + 639) / 640) + " frames";
  return F;
}

LE_API int le_a2x_deltas_wn(le_a2x* e, const float* pcm, int n, float* out, float* wn,
                            int maxFrames) {
  if (!e || (n > 0 && (!pcm || !out || !wn))) {
    lastError() = "le_a2x_deltas_wn: bad args";
    return -1;
  }
  // Refused before any model runs, so -3 costs nothing and leaves both outputs untouched.
  if (!e->engine->config().hasWn) {
    lastError() = "le_a2x_deltas_wn: encoder declares no wn output";
    return -3;
  }
  const int F = le_a2x_deltas(e, pcm, n, out, maxFrames);
  // The widths are read only after success, since after a failure they may belong to an earlier
  // clip. Frames without a width get 0, so wn has F defined values.
  if (F >= 0) {
    const std::vector<float>& offline = e->engine->offlineWidth();
    const int copied = std::min(F, int(offline.size()));
    std::copy(offline.begin(), offline.begin() + copied, wn);
    std::fill(wn + copied, wn + F, 0.0f);
  }
  return F;
}

LE_API int le_a2x_preload_w2v(const char* path) {
  // A null path and an empty one both fall back to the environment variable.
  std::string p = path ? path : "";
  if (p.empty()) {
    const char* env = std::getenv("W2V_ONNX");
    if (!env) {
      lastError() = "le_a2x_preload_w2v: no path and $W2V_ONNX unset";
      return 0;
    }
    p = env;
  }
  // The first encoder loaded becomes the default ($W2V_ONNX engines share it); a later path
  // is loaded as its own, for sessions that name it.
  return guarded(lastError(), "le_a2x_preload_w2v", 0, [&] {
    const int threads = le::pool::threads();
    const auto def = le::a2x::defaultSpeechEncoder(p.c_str(), threads);
    // If another path already became the default, def->path differs from p and p is loaded
    // separately; the result is 1 only when an encoder for p itself is available.
    return def && (def->path == p || le::a2x::speechEncoderAt(p.c_str(), threads)) ? 1 : 0;
  });
}

}  // extern "C"
