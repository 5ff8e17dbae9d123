// The le_motion_* family of the C interface over le::Motion, and the same engine behind the
// AudioToMotion face with the family's failure rules.
#include <memory>
#include <stdexcept>
#include <string>

#include "audio/le_audio_to_motion.h"
#include "audio/le_motion.h"
#include "base/le_capi.h"
#include "le/le_motion.h"

namespace {

using le::capi::guarded;

// The text is per thread: a failure has to be read on the thread that made the call, before that
// thread's next le_motion_* call clears it.
le::capi::ErrorText& motionError() {
  thread_local le::capi::ErrorText g_merr;
  return g_merr;
}

// le::Motion with the rules of the le_motion_* functions: every call clears the family's last
// error first, and a failing call stores "le_motion_<verb>: " + its text instead of throwing.
class MotionFeed final : public le::AudioToMotion {
 public:
  explicit MotionFeed(std::unique_ptr<le::Motion> engine) : engine_(std::move(engine)) {}

  le::Motion& engine() { return *engine_; }
  const le::Motion& engine() const { return *engine_; }

  // A new utterance starts without the previous one's failure, so failure_ is emptied here and in
  // no other method.
  void reset(int start, int dir, bool loop) override {
    motionError().clear();
    failure_.clear();
    engine_->reset(start, dir, loop ? 1 : 0);
  }
  void setEager(int eager) override {
    motionError().clear();
    engine_->setEager(eager);
  }
  bool push(const float* pcm, int n) override {
    motionError().clear();
    // Refused arguments return before engineCall, so they set the thread's error text but leave
    // failure_ alone: misuse by the caller does not count as a failure of the utterance.
    if (!pcm || n < 0 || engine_->finished()) {
      motionError() = "le_motion_push: bad args / already finished";
      return false;
    }
    return engineCall("le_motion_push", false, [&] {
      engine_->push(pcm, n);
      return true;
    });
  }
  void finish() override {
    motionError().clear();
    // finish returns nothing, so the 0 and 1 only give engineCall a result type; a failure shows
    // in the error text and in failure().
    engineCall("le_motion_finish", 0, [&] {
      engine_->finish();
      return 1;
    });
  }
  int avail() override {
    motionError().clear();
    return engineCall("le_motion_avail", 0, [&] { return engine_->avail(); });
  }
  int pull(int* srcIdx, float* base, float* kp, int max) override {
    motionError().clear();
    // The engine is not entered with a null base or kp or with max below 1. The 0 returned looks
    // like "no frames", and only the error text tells the two apart.
    if (!base || !kp || max < 1) {
      motionError() = "le_motion_pull: bad args";
      return 0;
    }
    return engineCall("le_motion_pull", 0, [&] { return engine_->pull(srcIdx, base, kp, max); });
  }
  int total() const override {
    motionError().clear();
    return engine_->total();
  }
  const std::string& failure() const override { return failure_; }

 private:
  // A call into the engine; the first one that throws is the utterance's failure (kept until
  // reset). Later calls still run, each reporting under its own name.
  template <class R, class F>
  R engineCall(const char* where, R failed, F&& body) {
    // The flag starts true and is cleared only once body has returned, because the failed value
    // can also be a good result: avail may rightly give 0.
    bool threw = true;
    const R r = guarded(motionError(), where, failed, [&] {
      const R v = body();
      threw = false;
      return v;
    });
    // Only the first failure is kept. If push throws and avail throws later, failure() still names
    // le_motion_push while the thread's error text names le_motion_avail.
    if (threw && failure_.empty()) failure_ = motionError().str();
    return r;
  }

  std::unique_ptr<le::Motion> engine_;
  std::string failure_;
};

// Exceptions from the engine's constructor pass through, so both callers wrap this in guarded.
std::unique_ptr<MotionFeed> openFeed(const std::string& dir, int threads, const std::string& ep) {
  return std::make_unique<MotionFeed>(std::make_unique<le::Motion>(dir, threads, ep));
}

}  // namespace

struct le_motion {
  std::unique_ptr<MotionFeed> feed;
};

namespace le {

std::unique_ptr<AudioToMotion> openMotionEngine(const std::string& dir, int threads,
                                                const std::string& ep) {
  // The text le_motion_create would report.
  std::string err;
  // The text goes into a local string instead of motionError(), so C++ callers get an exception
  // and the thread's le_motion_* error stays as it was.
  std::unique_ptr<AudioToMotion> engine =
      guarded(err, "le_motion_create", std::unique_ptr<AudioToMotion>(),
              [&]() -> std::unique_ptr<AudioToMotion> { return openFeed(dir, threads, ep); });
  if (!engine) throw std::runtime_error(err);
  return engine;
}

}  // namespace le

extern "C" {

LE_API const char* le_motion_last_error(void) { return motionError().c_str(); }

LE_API le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep) {
  motionError().clear();
  if (!motion_dir) {
    motionError() = "le_motion_create: NULL motion_dir";
    return nullptr;
  }
  // The handle is released only after openFeed succeeds, so a throw frees the half-made object.
  // The caller then owns the result and ends it with le_motion_destroy. A null ep is passed on as
  // an empty string.
  return guarded(motionError(), "le_motion_create", static_cast<le_motion*>(nullptr), [&] {
    auto m = std::make_unique<le_motion>();
    m->feed = openFeed(motion_dir, threads, ep ? ep : "");
    return m.release();
  });
}

// A null handle is accepted, since deleting a null pointer does nothing.
LE_API void le_motion_destroy(le_motion* m) {
  motionError().clear();
  delete m;
}

LE_API int le_motion_nt(const le_motion* m) {
  motionError().clear();
  return m ? m->feed->engine().nt() : 0;
}

LE_API void le_motion_reset(le_motion* m, int start, int dir, int loop) {
  motionError().clear();
  if (m) m->feed->reset(start, dir, loop != 0);
}

LE_API void le_motion_set_eager(le_motion* m, int eager) {
  motionError().clear();
  if (m) m->feed->setEager(eager);
}

LE_API int le_motion_push(le_motion* m, const float* pcm, int n) {
  motionError().clear();
  // A null handle gets the same text as bad samples, and the return value is 1 for accepted, 0 for
  // refused or failed.
  if (!m) {
    motionError() = "le_motion_push: bad args / already finished";
    return 0;
  }
  return m->feed->push(pcm, n) ? 1 : 0;
}

LE_API void le_motion_finish(le_motion* m) {
  motionError().clear();
  if (m) m->feed->finish();
}

LE_API int le_motion_avail(le_motion* m) {
  motionError().clear();
  if (!m) {
    motionError() = "le_motion_avail: bad args";
    return 0;
  }
  return m->feed->avail();
}

LE_API int le_motion_pull(le_motion* m, int* srcIdx, float* base, float* kp, int max) {
  motionError().clear();
  if (!m) {
    motionError() = "le_motion_pull: bad args";
    return 0;
  }
  return m->feed->pull(srcIdx, base, kp, max);
}

// A null handle gives -1, the value total_ also has before it is set.
LE_API int le_motion_total(const le_motion* m) {
  motionError().clear();
  return m ? m->feed->total() : -1;
}

}  // extern "C"
