// The stream session (le_stream) and its C functions.
#include "session/le_stream.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/le_capi.h"
#include "base/le_file.h"
#include "base/le_thread_name.h"
#include "bundle/le_target_kp.h"
#include "session/le_ctx.h"

le_stream::~le_stream() {
  le_fca_destroy(fca);
  le_destroy(ctx);
}

namespace le {
namespace stream {
namespace {

constexpr int kFrameSamples = 640;
constexpr int kRingSlots = 4;
constexpr int kKp = 63;  // keypoint floats per frame

// Exactly NT x 63 floats, or the creation message.
std::vector<float> readTarget(const std::string& dir, int NT) {
  try {
    if (NT > 0) return readTargetKeypoints(dir, NT);
  } catch (const std::exception&) {
  }
  throw FullMessage("le_stream_create: cannot read xs_target.bin (NT*63 f32)");
}

// One run's frames to render, in order: driver frame, base keypoints, keypoints.
struct Plan {
  std::vector<int32_t> srcIdx;
  std::vector<const float*> base;
  std::vector<float> kp;
  int frames() const { return int(srcIdx.size()); }
};

// The render thread fills a ring of four crops in order; the calling thread pastes them and
// hands each frame to the host. Crops already rendered are still delivered after a render
// failure; a paste failure stops at once.
class Pipeline {
 public:
  Pipeline(le_stream& s, const Plan& plan)
      : s_(s),
        plan_(plan),
        cropFloats_(size_t(s.C) * size_t(s.C) * 3),
        ring_(cropFloats_ * kRingSlots),
        rgb_(size_t(s.W) * size_t(s.H) * 3) {}

  // Returns the frames delivered; failed() tells whether the clip stopped early.
  int deliver(le_stream_frame_fn cb, void* user) {
    std::thread renderer([this] { renderLoop(); });
    struct Join {
      Pipeline& p;
      std::thread& t;
      ~Join() {
        if (!t.joinable()) return;
        p.fail();  // only reached when the loop below left by an exception
        t.join();
      }
    } join{*this, renderer};

    int delivered = 0;
    for (int r = 0; r < plan_.frames(); ++r) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return produced_ > consumed_ || failed_ || done_; });
        if (produced_ == consumed_) break;  // failed or done with nothing left
      }
      const float* crop = ring_.data() + size_t(r % kRingSlots) * cropFloats_;
      if (!s_.pasteCrop(s_.ctx, plan_.srcIdx[size_t(r)], crop, rgb_.data(), rgb_.size())) {
        fail();
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++consumed_;
      }
      space_.notify_one();
      if (cb) cb(user, r, rgb_.data(), s_.W, s_.H);
      ++delivered;
    }
    renderer.join();
    return delivered;
  }

  bool failed() const { return failed_; }

 private:
  void fail() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
  }

  void renderLoop() {
    le::nameThisThread("le-stream");
    for (int r = 0; r < plan_.frames() && !failed_; ++r) {
      const size_t row = size_t(r) * kKp;
      const float* crop =
          s_.renderCrop(s_.ctx, plan_.srcIdx[size_t(r)], plan_.base[size_t(r)], &plan_.kp[row]);
      if (!crop) {
        fail();
        break;
      }
      int64_t slot;
      {
        std::unique_lock<std::mutex> lock(mu_);
        space_.wait(lock, [&] { return produced_ - consumed_ < kRingSlots || failed_; });
        if (failed_) break;
        slot = produced_ % kRingSlots;
      }
      // The slot is free: the consumer reads only slots of crops produced and not consumed.
      std::memcpy(ring_.data() + size_t(slot) * cropFloats_, crop, cropFloats_ * sizeof(float));
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++produced_;
      }
      ready_.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    ready_.notify_all();
  }

  le_stream& s_;
  const Plan& plan_;
  const size_t cropFloats_;
  std::vector<float> ring_;
  std::vector<uint8_t> rgb_;
  std::mutex mu_;
  std::condition_variable space_, ready_;
  int64_t produced_ = 0, consumed_ = 0;
  bool done_ = false;
  std::atomic<bool> failed_{false};
};

}  // namespace

int driverFrame(int64_t f, int NT) { return NT <= 1 ? 0 : int(f % NT); }

le_stream* create(const char* bundle, const char* encoderPath, int threads, int skipFrames,
                  float gain) {
  if (!bundle || !encoderPath) throw FullMessage("le_stream_create: NULL bundle/encoderPath");
  if (skipFrames < 0) throw FullMessage("le_stream_create: skipFrames < 0");
  if (!std::isfinite(gain)) throw FullMessage("le_stream_create: gain is not finite");
  auto s = std::make_unique<le_stream>();
  s->ctx = le_create(bundle, "render", threads, "");
  if (!s->ctx) throw FullMessage(std::string("le_create: ") + le_last_error());
  s->NT = le_nt(s->ctx);
  s->W = le_width(s->ctx);
  s->H = le_height(s->ctx);
  s->C = le_crop(s->ctx);
  // Members are read from the directory the context opened (an IMX container's unpacked one).
  const std::string& dir = s->ctx->manifest.dir;
  s->fca = le_fca_create(encoderPath, resolveMember(dir, "fca_stream.onnx").c_str(), threads);
  if (!s->fca) throw FullMessage(std::string("le_fca_create: ") + le_fca_last_error());
  s->target = readTarget(dir, s->NT);
  s->skipFrames = skipFrames;
  s->gain = gain;
  return s.release();
}

int run(le_stream& s, const float* pcm, int n, le_stream_frame_fn cb, void* user) {
  if (n < 0 || (n > 0 && !pcm)) throw FullMessage("le_stream_run: bad args");
  const int F = int((int64_t(n) + kFrameSamples - 1) / kFrameSamples);
  std::vector<float> deltas(size_t(F) * kKp);
  if (le_fca_deltas(s.fca, pcm, n, deltas.data(), F) != F)
    throw FullMessage(std::string("le_fca_deltas: ") + le_fca_last_error());
  const int R = F - s.skipFrames;
  if (R < 1) return 0;

  Plan plan;
  plan.srcIdx.resize(size_t(R));
  plan.base.resize(size_t(R));
  plan.kp.resize(size_t(R) * kKp);
  for (int r = 0; r < R; ++r) {
    const int f = r + s.skipFrames;  // frames before skipFrames only advance the walk
    const int d = driverFrame(f, s.NT);
    const float* target = &s.target[size_t(d) * kKp];
    const float* delta = &deltas[size_t(f) * kKp];
    float* kp = &plan.kp[size_t(r) * kKp];
    for (int j = 0; j < kKp; ++j) kp[j] = target[j] + s.gain * delta[j];
    plan.srcIdx[size_t(r)] = d;
    plan.base[size_t(r)] = target;
  }

  Pipeline pipeline(s, plan);
  const int delivered = pipeline.deliver(cb, user);
  if (pipeline.failed()) throw FullMessage("le_stream_run: render/paste failed");
  return delivered;
}

}  // namespace stream
}  // namespace le

namespace {

le::capi::ErrorText& streamError() {
  thread_local le::capi::ErrorText g_err;
  return g_err;
}

// le::capi::guarded, except that a FullMessage is stored as it is.
template <class R, class F>
R guardedStream(const char* where, R failure, F&& body) {
  return le::capi::guarded(streamError(), where, failure, [&]() -> R {
    try {
      return body();
    } catch (const le::stream::FullMessage& e) {
      streamError() = e.what();
      return failure;
    }
  });
}

}  // namespace

extern "C" {

LE_API const char* le_stream_last_error(void) { return streamError().c_str(); }

LE_API le_stream* le_stream_create(const char* bundle, const char* encoderPath, int threads,
                                   int skipFrames, float gain) {
  return guardedStream("le_stream_create", static_cast<le_stream*>(nullptr), [&] {
    return le::stream::create(bundle, encoderPath, threads, skipFrames, gain);
  });
}

LE_API int le_stream_run(le_stream* s, const float* pcm, int n, le_stream_frame_fn cb, void* user) {
  if (!s) {
    streamError() = "le_stream_run: bad args";
    return -1;
  }
  return guardedStream("le_stream_run", -1, [&] { return le::stream::run(*s, pcm, n, cb, user); });
}

LE_API int le_stream_width(const le_stream* s) { return s ? s->W : 0; }
LE_API int le_stream_height(const le_stream* s) { return s ? s->H : 0; }

LE_API void le_stream_destroy(le_stream* s) { delete s; }

}  // extern "C"
