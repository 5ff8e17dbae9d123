// The le_motion_* family of the C interface over le::Motion.
#include <memory>
#include <string>

#include "audio/le_motion.h"
#include "le/le_motion.h"
#include "session/le_errors.h"

struct le_motion {
  std::unique_ptr<le::Motion> engine;
};

namespace {

std::string& motionError() {
  thread_local std::string g_merr;
  return g_merr;
}

}  // namespace

using le::capi::guarded;

extern "C" {

LE_API const char* le_motion_last_error(void) { return motionError().c_str(); }

LE_API le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep) {
  motionError().clear();
  if (!motion_dir) {
    motionError() = "le_motion_create: NULL motion_dir";
    return nullptr;
  }
  return guarded(motionError(), "le_motion_create", static_cast<le_motion*>(nullptr), [&] {
    auto m = std::make_unique<le_motion>();
    m->engine = std::make_unique<le::Motion>(motion_dir, threads, ep ? ep : "");
    return m.release();
  });
}

LE_API void le_motion_destroy(le_motion* m) {
  motionError().clear();
  delete m;
}

LE_API int le_motion_nt(const le_motion* m) {
  motionError().clear();
  return m ? m->engine->nt() : 0;
}

LE_API void le_motion_reset(le_motion* m, int start, int dir, int loop) {
  motionError().clear();
  if (m) m->engine->reset(start, dir, loop);
}

LE_API void le_motion_set_eager(le_motion* m, int eager) {
  motionError().clear();
  if (m) m->engine->setEager(eager);
}

LE_API int le_motion_push(le_motion* m, const float* pcm, int n) {
  motionError().clear();
  if (!m || !pcm || n < 0 || m->engine->finished()) {
    motionError() = "le_motion_push: bad args / already finished";
    return 0;
  }
  return guarded(motionError(), "le_motion_push", 0, [&] {
    m->engine->push(pcm, n);
    return 1;
  });
}

LE_API void le_motion_finish(le_motion* m) {
  motionError().clear();
  if (!m) return;
  guarded(motionError(), "le_motion_finish", 0, [&] {
    m->engine->finish();
    return 1;
  });
}

LE_API int le_motion_avail(le_motion* m) {
  motionError().clear();
  if (!m) {
    motionError() = "le_motion_avail: bad args";
    return 0;
  }
  return guarded(motionError(), "le_motion_avail", 0, [&] { return m->engine->avail(); });
}

LE_API int le_motion_pull(le_motion* m, int* srcIdx, float* base, float* kp, int max) {
  motionError().clear();
  if (!m || !base || !kp || max < 1) {
    motionError() = "le_motion_pull: bad args";
    return 0;
  }
  return guarded(motionError(), "le_motion_pull", 0,
                 [&] { return m->engine->pull(srcIdx, base, kp, max); });
}

LE_API int le_motion_total(const le_motion* m) {
  motionError().clear();
  return m ? m->engine->total() : -1;
}

}  // extern "C"
