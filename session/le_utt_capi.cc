// The utterance session's lifecycle (options, threads, destruction and its stage report), its
// render-failure notes and statistics, and the le_utt_* functions of the C interface.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/le_capi.h"
#include "base/le_file.h"
#include "base/le_log.h"
#include "bundle/le_target_kp.h"
#include "session/le_utt_session.h"

using le::utt::kMotionCapacity;
using le::utt::kRingSlots;
using le::utt::nowMs;

namespace le {
namespace utt {

// Reads the steady clock, so differences between two values never go negative when the system time
// is changed; the values mean nothing as a time of day.
double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace utt
}  // namespace le

namespace {

le::capi::ErrorText& uttError() {
  // Each thread has its own text, so a failure must be read with le_utt_last_error on the thread
  // that made the failing call.
  thread_local le::capi::ErrorText g_uerr;
  return g_uerr;
}

// NT x 63 target keypoints; anything else (missing, short, long) reads as none.
std::vector<float> loadTargets(const std::string& dir, int NT) {
  try {
    return le::readTargetKeypoints(dir, NT);
  } catch (const std::exception&) {
    // Missing targets do not stop the session from being created; without them endUtterance goes
    // idle instead of starting a ramp.
    return std::vector<float>();
  }
}

}  // namespace

// ---- lifecycle ----

le_utt::le_utt(le_ctx* c, const le_utt_opts& o, const le::utt::Extras& x)
    : ctxHold(c->shared_from_this()),
      ctx(c),
      NT(c->manifest.NT),
      W(c->manifest.W),
      H(c->manifest.H),
      crop(c->manifest.crop),
      frameBytes(static_cast<size_t>(c->manifest.W) * c->manifest.H * 3) {
  // Thrown before any thread is started, so nothing has to be joined when construction fails here.
  if (!o.motion_dir) throw std::runtime_error("opts.motion_dir required");
  motionDir = o.motion_dir;
  engineThreads = o.threads >= 1 ? o.threads : c->threads;
  motionEp = o.motion_ep ? o.motion_ep : "";
  chunkModel = (o.steady_model && *o.steady_model) ? o.steady_model : "b24_fp32";
  // The environment variable wins over the option and over the default.
  if (const char* env = std::getenv("LE_STEADY_MODEL")) chunkModel = env;
  // A batch of 1 or more fixes the engine chunk and -2 forces hybrid mode. Any other value, such
  // as the 0 of zeroed options, leaves hybrid mode to LE_UTT_HYBRID.
  if (o.batch >= 1) {
    engineChunk = o.batch;
  } else if (o.batch == -2) {
    hybrid = true;
  } else {
    engineChunk = -1;
    hybrid = le::utt::hybridFromEnv(std::getenv("LE_UTT_HYBRID"));
  }
  if (hybrid) engineChunk = -1;
  // Seeds the comparison in chunkToSend. In hybrid mode the first job at chunk 3 therefore sends 0
  // (unchanged), and the first at 24 sends 24.
  sched.lastChunkSent = hybrid ? le::utt::kSmallChunk : engineChunk;
  timeoutMs = le::utt::timeoutMs(o.silence_timeout);
  rampFrames = o.ramp_frames >= 1 ? o.ramp_frames : le::utt::kDefaultRampFrames;
  interruptRampFrames =
      o.interrupt_ramp_frames >= 1 ? o.interrupt_ramp_frames : le::utt::kDefaultInterruptRampFrames;

  speechEncoder = x.speechEncoder;
  idleWhileListening = x.idleWhileListening;
  // The choice of pipelined paste goes from weakest to strongest: this file's presence, then the
  // environment variable, then the caller's setting when it is not negative. With the variable at
  // "0" and the setting at 1, pasting is pipelined.
  a2xKind = le::path::canOpen(le::resolveMember(motionDir, "a2x_enc_stream.onnx"));
  pipelined = a2xKind;
  if (const char* env = std::getenv("LE_UTT_PIPELINE_PASTE"))
    pipelined = std::strtol(env, nullptr, 10) != 0;
  if (x.pipelined >= 0) pipelined = x.pipelined != 0;
  target = loadTargets(motionDir, NT);

  motion.resize(kMotionCapacity);
  pullSrc.resize(kMotionCapacity);
  pullBase.resize(kMotionCapacity * kKp);
  pullKp.resize(kMotionCapacity * kKp);
  zeroKp.assign(kKp, 0.0f);
  chunkSi.resize(kMotionCapacity);
  chunkBase.resize(kMotionCapacity * kKp);
  chunkKp.resize(kMotionCapacity * kKp);
  for (Slot& s : ring) s.rgb.resize(frameBytes);
  if (pipelined)
    for (PasteJob& j : pasteQ) j.crop.resize(static_cast<size_t>(crop) * crop * 3);
  staging.reserve(16000);
  paste = std::make_unique<le::Paste>(
      le::readPasteMask(ctx->manifest), crop,
      le::Unsharp{ctx->manifest.amount, ctx->manifest.sigma, ctx->manifest.ksize});
  mainCrop.resize(static_cast<size_t>(crop) * crop * 3);

  // Counted before the threads start and given back only after they are joined, so the count
  // covers the whole time they may use the context.
  ctx->sessions.fetch_add(1, std::memory_order_acq_rel);
  // The threads use this object at once, so whatever they read must be set up above this line.
  runT = std::thread([this] { run(); });
  warmT = std::thread([this] { warm(); });
  dispatchT = std::thread([this] { dispatchLoop(); });
  if (pipelined) pasteT = std::thread([this] { pasteLoop(); });
}

le_utt::~le_utt() {
  {
    // Setting the flags under the mutex keeps a thread that has just tested them, and is about to
    // sleep, from missing the wake-up below.
    std::lock_guard<std::mutex> lock(mtx);
    stop = true;
    pasteStop = true;
  }
  cv.notify_all();
  pasteCv.notify_all();
  frameCv.notify_all();
  tessStop();  // the teeth thread stops and joins first
  if (pasteT.joinable()) pasteT.join();
  if (runT.joinable()) runT.join();
  if (warmT.joinable()) warmT.join();
  {
    // The dispatch thread is stopped last, under its own mutex, so it is still there for the main
    // loop until that loop has been joined.
    std::lock_guard<std::mutex> lock(dmtx);
    dstop = true;
  }
  dcv.notify_all();
  if (dispatchT.joinable()) dispatchT.join();
  // The threads started by the constructor have all ended, so none of them can still be using the
  // engine.
  engine = nullptr;
  engineStore.reset();
  ctx->sessions.fetch_sub(1, std::memory_order_acq_rel);
  // Runs after the joins because stageReport reads the counters without taking the mutex.
  if (std::getenv("LE_UTT_STAGE_REPORT")) stageReport();
}

// The stage timing line (LE_UTT_STAGE_REPORT): stage A renders (and waits for delivery),
// stage B is the teeth stage, stage C the paste thread.
void le_utt::stageReport() const {
  const int pipe = tess.pipelined ? 1 : 0;
  const long long B = static_cast<long long>(tess.jobsDone), C = static_cast<long long>(jobsC),
                  D = static_cast<long long>(latencySamples);
  if (C > 0) {
    // tRender already includes the delivery wait, hence the subtraction for the work time. Two
    // frames of 10 ms render and 5 ms delivery each give stage A 15, work 10 and wait 5.
    const double R = static_cast<double>(rendered);
    le::logf(
        "[le_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f "
        "stageA_wait_ms=%.3f stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld "
        "speech frames",
        pipe, B, C, R > 0 ? tRender / R : 0.0, R > 0 ? (tRender - tDeliver) / R : 0.0,
        R > 0 ? tDeliver / R : 0.0, B > 0 ? tess.ms / static_cast<double>(B) : 0.0,
        tPaste / static_cast<double>(C), D > 0 ? tLatency / static_cast<double>(D) : 0.0, D);
  } else {
    le::logf(
        "[le_utt-stage] MEASURED NOTHING \u2014 the stage report was asked for and the "
        "paste-job counter never advanced (pipe=%d jobsB=%lld jobsC=0, %lld speech frames "
        "delivered). stageA/stageB/stageC and the deliver latency are NOT reported rather "
        "than reported as zero: on this path the paste does not run through the counted "
        "queue.",
        pipe, B, static_cast<long long>(stats.speech_frames_pulled));
  }
}

// ---- render failures and statistics (main mutex) ----

void le_utt::noteRenderFail(const char* stage, const std::string& message, bool isFatal) {
  // Takes the main mutex itself, so the caller must not hold it. The count grows with each
  // failure, the text keeps only the latest one, and a later non-fatal failure does not clear the
  // fatal flag.
  std::lock_guard<std::mutex> lock(mtx);
  ++failures;
  failText = std::string("ep=") + (ctx->renderer ? ctx->renderer->ep() : "unknown") + " " + stage +
             ": " + (message.empty() ? "unknown failure" : message);
  if (isFatal) fatal = true;
}

void le_utt::addRenderStat(double renderMs, double deliveryMs) {
  std::lock_guard<std::mutex> lock(mtx);
  // A moving average in which the first sample stands alone: 10 ms and then 20 ms give 0.9 × 10 +
  // 0.1 × 20 = 11. It must run before `rendered` is incremented, or the first sample would be
  // averaged with the initial value.
  stats.render_ms = rendered == 0 ? renderMs : 0.9 * stats.render_ms + 0.1 * renderMs;
  ++rendered;
  tRender += renderMs + deliveryMs;
  tDeliver += deliveryMs;
}

// ---- C interface ----

using le::capi::guarded;

extern "C" {

LE_API const char* le_utt_last_error(void) { return uttError().c_str(); }

LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts) {
  uttError().clear();
  if (!ctx || !opts) {
    uttError() = "le_utt_create: NULL ctx/opts";
    return nullptr;
  }
  le_utt* u = guarded(uttError(), "le_utt_create", static_cast<le_utt*>(nullptr),
                      [&] { return new le_utt(ctx, *opts); });
  // A non-empty note is recorded as a non-fatal failure: the caller still gets the session, and
  // le_utt_render_status shows the text without returning -1 for it.
  if (u && ctx->renderer && *ctx->renderer->directorNote())
    u->noteRenderFail("director load", ctx->renderer->directorNote(), false);
  return u;
}

LE_API void le_utt_config_init(le_utt_config* cfg) {
  if (!cfg) return;
  *cfg = le_utt_config{};
  cfg->struct_size = sizeof(le_utt_config);
  // Zero would mean "off" here, so the neutral value -1 has to be set explicitly to keep the
  // session's own choice.
  cfg->pipelined_paste = -1;
}

LE_API le_utt* le_utt_create_with(le_ctx* ctx, const le_utt_config* cfg) {
  uttError().clear();
  if (!ctx || !cfg) {
    uttError() = "le_utt_create_with: NULL ctx/cfg";
    return nullptr;
  }
  // Checked before any other field is read, because a struct of another size may lay its fields
  // out differently.
  if (cfg->struct_size != sizeof(le_utt_config)) {
    uttError() = "le_utt_create_with: struct_size " + std::to_string(cfg->struct_size) +
                 " is not a size this build knows (" + std::to_string(sizeof(le_utt_config)) +
                 "): fill the struct with le_utt_config_init";
    return nullptr;
  }
  if (cfg->pipelined_paste < -1 || cfg->pipelined_paste > 1) {
    uttError() = "le_utt_create_with: pipelined_paste " + std::to_string(cfg->pipelined_paste) +
                 " is none of -1, 0, 1";
    return nullptr;
  }
  le::utt::Extras x;
  // A null pointer keeps the default that Extras carries.
  if (cfg->speech_encoder) x.speechEncoder = cfg->speech_encoder;
  x.pipelined = cfg->pipelined_paste;
  x.idleWhileListening = cfg->idle_while_listening != 0;
  le_utt* u = guarded(uttError(), "le_utt_create_with", static_cast<le_utt*>(nullptr), [&] {
    // If attaching the teeth throws, the unique_ptr destroys the session, which also stops and
    // joins its threads. On success release() hands ownership to the caller, who ends it with
    // le_utt_destroy.
    std::unique_ptr<le_utt> made(new le_utt(ctx, cfg->opts, x));
    if (cfg->teeth) made->attachBundleTeeth();
    return made.release();
  });
  if (u && ctx->renderer && *ctx->renderer->directorNote())
    u->noteRenderFail("director load", ctx->renderer->directorNote(), false);
  return u;
}

LE_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir) {
  // Zeroed options select the defaults: the context's thread count, a 600 ms silence timeout and
  // ramps of 6 and 4 frames.
  le_utt_opts o{};
  o.motion_dir = motion_dir;
  return le_utt_create(ctx, &o);
}

// Blocks until the session's threads have been joined; a null pointer is allowed.
LE_API void le_utt_destroy(le_utt* utt) { delete utt; }

// Returns 1 once the engine is there, 0 while it is still warming up, and -1 on a null session or
// a failed warm-up, with the reason in the calling thread's error text.
LE_API int le_utt_ready(le_utt* utt) {
  if (!utt) {
    uttError() = "le_utt_ready: NULL utt";
    return -1;
  }
  std::lock_guard<std::mutex> lock(utt->mtx);
  if (utt->warmFailed) {
    uttError() = utt->warmMsg;
    return -1;
  }
  return utt->engine ? 1 : 0;
}

LE_API int le_utt_push_audio(le_utt* utt, const int16_t* pcm, int n) {
  if (!utt || !pcm || n < 0) {
    uttError() = "le_utt_push_audio: bad args";
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(utt->mtx);
    const size_t old = utt->pending.size();
    utt->pending.resize(old + static_cast<size_t>(n));
    // Scales by 1/32768, so samples land in [-1, 1): -32768 becomes -1 and 16384 becomes 0.5.
    for (int i = 0; i < n; ++i) utt->pending[old + i] = pcm[i] * 3.0517578e-5f;
    const double t = nowMs();
    // An empty push (n = 0) is accepted and also moves this time forward.
    utt->lastPush = t;
    if (!utt->pushed) {
      utt->pushed = true;
      utt->firstPush = t;
    }
  }
  utt->cv.notify_all();
  return 1;
}

LE_API void le_utt_end_utterance(le_utt* utt) {
  if (!utt) return;
  {
    std::lock_guard<std::mutex> lock(utt->mtx);
    // Only raises a flag for the main loop, so the call returns without waiting for the remaining
    // frames.
    utt->endFlag = true;
  }
  utt->cv.notify_all();
}

LE_API void le_utt_interrupt(le_utt* utt) {
  if (!utt) return;
  {
    std::lock_guard<std::mutex> lock(utt->mtx);
    utt->pending.clear();
    utt->endFlag = false;
    utt->pushed = false;  // the next push starts the next utterance's clock
    // Drops the finished frames by moving the read counter up to the write counter; neither goes
    // back to zero.
    utt->rRead = utt->rWrite;
    // A job the paste thread is working on cannot be withdrawn, so it stays counted: three queued
    // jobs become 1 when one is busy, otherwise 0.
    utt->pasteCount = utt->pasteBusy ? 1 : 0;
    // Jobs posted before the interrupt now belong to an old generation, which is how their results
    // are told apart when collected.
    ++utt->generation;
  }
  utt->cv.notify_all();
  utt->pasteCv.notify_all();
}

LE_API int le_utt_frames_available(le_utt* utt) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lock(utt->mtx);
  return static_cast<int>(utt->rWrite - utt->rRead);
}

LE_API int le_utt_pull_frame(le_utt* utt, uint8_t* dst, size_t size, le_utt_frame_info* info) {
  if (!utt || !dst) {
    uttError() = "le_utt_pull_frame: bad args";
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(utt->mtx);
    // An empty ring also returns 0 but leaves the error text alone, so 0 by itself does not mean
    // failure.
    if (utt->rWrite == utt->rRead) return 0;
    // The frame stays in the ring, so the host can pull it again with a larger buffer.
    if (size < utt->frameBytes) {
      uttError() = "le_utt_pull_frame: buffer too small";
      return 0;
    }
    // The counters keep growing and the modulo picks the slot: with 8 slots, read counter 9 is
    // slot 1.
    const le_utt::Slot& s = utt->ring[utt->rRead % kRingSlots];
    std::memcpy(dst, s.rgb.data(), utt->frameBytes);
    if (info) {
      info->index = s.index;
      info->kind = s.kind;
      info->srcIdx = s.srcIdx;
      info->seq = s.seq;
    }
    // Remembers what the host last received, since a ramp after an interrupt has to start from
    // that frame and not from a newer one it never saw.
    utt->anyPulled = true;
    utt->lastPulledKind = s.kind;
    utt->lastPulledSrc = s.srcIdx;
    std::memcpy(utt->lastPulledKp, s.kp, sizeof s.kp);
    ++utt->rRead;
    ++utt->stats.frames_pulled;
    if (s.kind == LE_UTT_SPEECH) ++utt->stats.speech_frames_pulled;
  }
  // A slot has become free, so a main loop waiting for room can go on.
  utt->cv.notify_all();
  return 1;
}

LE_API int le_utt_pull_frame_wait(le_utt* utt, uint8_t* dst, size_t size, le_utt_frame_info* info,
                                  int timeout_ms) {
  if (!utt || !dst) {
    uttError() = "le_utt_pull_frame_wait: bad args";
    return 0;
  }
  // The wait's lock must be released before le_utt_pull_frame takes the same mutex. In between
  // another puller may take the frame, so 0 is possible even after a wake-up. A timeout of zero or
  // less does not wait.
  if (timeout_ms > 0) {
    std::unique_lock<std::mutex> lock(utt->mtx);
    utt->frameCv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [utt] { return utt->rWrite != utt->rRead || utt->stop; });
  }
  return le_utt_pull_frame(utt, dst, size, info);
}

LE_API int le_utt_frame_size(le_utt* utt, int* w, int* h) {
  if (w) *w = utt ? utt->W : 0;
  if (h) *h = utt ? utt->H : 0;
  return utt ? 1 : 0;
}

LE_API void le_utt_get_stats(le_utt* utt, le_utt_stats* out) {
  if (!utt || !out) return;
  std::lock_guard<std::mutex> lock(utt->mtx);
  *out = utt->stats;
  // The state comes from the scheduler's atomic and replaces whatever the copied statistics held.
  out->state = static_cast<int32_t>(utt->sched.state.load());
}

LE_API int le_utt_render_status(le_utt* utt, char* buf, int len, uint64_t* failures) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lock(utt->mtx);
  if (failures) *failures = utt->failures;
  if (buf && len > 0) {
    // Text that is too long is cut to leave room for the terminator: a buffer of 8 gets at most 7
    // bytes and a zero.
    const size_t n = std::min(utt->failText.size(), static_cast<size_t>(len - 1));
    std::memcpy(buf, utt->failText.data(), n);
    buf[n] = 0;
  }
  return utt->fatal ? -1 : 0;
}

}  // extern "C"
