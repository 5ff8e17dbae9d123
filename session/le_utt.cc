// The utterance session: a continuous stream of full-size frames on top of a core context.
// Between utterances it plays the driver video (idle frames); pushed speech is turned into
// keypoints by an audio-to-motion engine on the dispatch thread, rendered and pasted on the
// main loop (or on the paste thread), and handed out in order through an eight-slot ring.
//
// Threads: run (main loop), warm (one-shot engine and renderer load), dispatchLoop (drives
// the engine) and pasteLoop (pipelined paste only). The main mutex guards everything the host
// touches; the dispatch mutex guards the one dispatch job. The two are never held together.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/le_file.h"
#include "base/le_kp.h"
#include "base/le_log.h"
#include "bundle/le_target_kp.h"
#include "le/le.h"
#include "le/le_a2x.h"
#include "le/le_motion.h"
#include "session/le_ctx.h"
#include "session/le_errors.h"
#include "session/le_utt.h"

namespace {

// Bounds rWrite - rRead. Slot buffers are allocated once and reused, so at most eight finished
// frames wait for the host before production stalls.
constexpr int kRingSlots = 8;
// Shared size of the motion buffer, the engine pull arrays and the chunk inputs. Each job's
// maxFrames is derived from it, so a pull cannot overrun those arrays.
constexpr int kMotionCap = 32;
constexpr int kKp = le::kKpFloats;
constexpr int kPasteQueueCap = 8;
// Waits on cv are bounded because some events come without the main mutex (a finished dispatch
// job) or without any signal (the silence timeout). A missed wake-up costs at most 2 ms.
constexpr auto kWaitStep = std::chrono::milliseconds(2);

// Kept per thread, so a host thread reads only the errors of its own calls. Warm-up failures
// happen on another thread, so they are kept in warmMsg and copied here by le_utt_ready.
std::string& uttError() {
  thread_local std::string g_uerr;
  return g_uerr;
}

// Uses the steady clock, so changing the system time cannot trigger or delay the silence timeout.
double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The audio-to-motion engine behind one table of its C functions, so the session drives the
// A2X engine and the motion engine alike.
struct MotionEngine {
  // Null after a failed create, in which case the function pointers are null too. Test h before
  // using the table.
  void* h = nullptr;
  void (*destroy)(void*) = nullptr;
  void (*reset)(void*, int, int, int) = nullptr;
  void (*setEager)(void*, int) = nullptr;
  int (*push)(void*, const float*, int) = nullptr;
  void (*finish)(void*) = nullptr;
  int (*avail)(void*) = nullptr;
  int (*pull)(void*, int*, float*, float*, int) = nullptr;
  int (*total)(const void*) = nullptr;
};

// On failure returns a table with a null h and puts the engine's own message in err. The lambdas
// capture nothing, so they convert to plain function pointers, and each casts h back to the type
// it was created with.
MotionEngine createA2x(const std::string& dir, int threads, std::string& err) {
  MotionEngine e;
  e.h = le_a2x_create(dir.c_str(), threads);
  if (!e.h) {
    err = le_a2x_last_error();
    return e;
  }
  e.destroy = [](void* h) { le_a2x_destroy(static_cast<le_a2x*>(h)); };
  e.reset = [](void* h, int s, int d, int l) { le_a2x_reset(static_cast<le_a2x*>(h), s, d, l); };
  e.setEager = [](void* h, int v) { le_a2x_set_eager(static_cast<le_a2x*>(h), v); };
  e.push = [](void* h, const float* p, int n) {
    return le_a2x_push(static_cast<le_a2x*>(h), p, n);
  };
  e.finish = [](void* h) { le_a2x_finish(static_cast<le_a2x*>(h)); };
  e.avail = [](void* h) { return le_a2x_avail(static_cast<le_a2x*>(h)); };
  e.pull = [](void* h, int* s, float* b, float* k, int m) {
    return le_a2x_pull(static_cast<le_a2x*>(h), s, b, k, m);
  };
  e.total = [](const void* h) { return le_a2x_total(static_cast<const le_a2x*>(h)); };
  return e;
}

// Same contract as createA2x, with the execution provider string passed on as well.
MotionEngine createMotion(const std::string& dir, int threads, const std::string& ep,
                          std::string& err) {
  MotionEngine e;
  e.h = le_motion_create(dir.c_str(), threads, ep.c_str());
  if (!e.h) {
    err = le_motion_last_error();
    return e;
  }
  e.destroy = [](void* h) { le_motion_destroy(static_cast<le_motion*>(h)); };
  e.reset = [](void* h, int s, int d, int l) {
    le_motion_reset(static_cast<le_motion*>(h), s, d, l);
  };
  e.setEager = [](void* h, int v) { le_motion_set_eager(static_cast<le_motion*>(h), v); };
  e.push = [](void* h, const float* p, int n) {
    return le_motion_push(static_cast<le_motion*>(h), p, n);
  };
  e.finish = [](void* h) { le_motion_finish(static_cast<le_motion*>(h)); };
  e.avail = [](void* h) { return le_motion_avail(static_cast<le_motion*>(h)); };
  e.pull = [](void* h, int* s, float* b, float* k, int m) {
    return le_motion_pull(static_cast<le_motion*>(h), s, b, k, m);
  };
  e.total = [](const void* h) { return le_motion_total(static_cast<const le_motion*>(h)); };
  return e;
}

}  // namespace

namespace le {
namespace utt {

// Unset, empty and exactly "0" mean off. Any other text means on, including "false" and "00".
bool hybridFromEnv(const char* v) { return v && *v && std::strcmp(v, "0") != 0; }

// Maps the option to milliseconds: negative or NaN gives -1 (no timeout), 0 gives the default of
// 600, and 0.25 gives 250. NaN is tested first because it would fail both comparisons below.
double timeoutMs(double seconds) {
  if (std::isnan(seconds) || seconds < 0) return -1;
  if (seconds == 0) return 600;
  return seconds * 1000.0;
}

// Share of the starting offset still applied when left steps of total remain, this one included.
// With total 6 it gives 5/6 at left 6, 1/6 at left 2 and 0 at left 1, so the last ramp frame sits
// exactly on the target. total must not be 0.
float rampWeight(int total, int left) {
  return 1.0f - static_cast<float>(total - left + 1) / static_cast<float>(total);
}

}  // namespace utt
}  // namespace le

namespace {

// NT x 63 float32 target keypoints; anything else (missing, short, long) reads as empty.
std::vector<float> loadTargets(const std::string& dir, int NT) {
  // A missing target file is not an error for the session: an empty result just turns the ramps
  // off, because their callers test target.empty().
  try {
    return le::readTargetKeypoints(dir, NT);
  } catch (const std::exception&) {
    return std::vector<float>();
  }
}

}  // namespace

struct le_utt {
  // One ring slot: a finished frame waiting for the host.
  struct Slot {
    std::vector<uint8_t> rgb;
    // seq counts speech frames from 0 within an utterance and is -1 for idle and ramp frames.
    int kind = 0, srcIdx = 0, seq = -1;
    float kp[kKp] = {};
    uint64_t index = 0;
  };

  // One queued paste (pipelined paste). Crop buffers are sized once.
  struct PasteJob {
    std::vector<float> crop;
    bool hasCrop = false;
    int kind = 0, srcIdx = 0, seq = -1;
    float kp[kKp] = {};
    // Session generation at queueing time. pasteLoop skips the job, and publish refuses its frame,
    // once an interrupt has moved the session on.
    uint64_t generation = 0;
    double enqueuedAt = 0;
  };

  // One motion-buffer entry: the driver frame and the two keypoint sets to render it with.
  struct Motion {
    int srcIdx = 0;
    float base[kKp];
    float kp[kKp];
  };

  // The one dispatch job and its results (dispatch mutex).
  struct DispatchJob {
    // The fields down to maxFrames are inputs from the main loop. pulled, backlog, total and done
    // are results from the dispatch thread. While the job is in flight the dispatch thread uses it
    // unlocked, so the main loop must not write to it until done is set.
    MotionEngine* engine = nullptr;
    std::vector<float> audio;
    bool reset = false;
    int start = 0, dir = 1;
    bool finish = false;
    // Eager batch to set on the engine; 0 leaves the current one in place.
    int batch = 0;
    int maxFrames = 0;
    // backlog counts the frames the engine still had ready after the pull. A negative total means
    // the utterance's length is not known yet.
    int pulled = 0, backlog = 0, total = -1;
    bool done = false;
    uint64_t generation = 0;
  };

  // Borrowed: the destructor leaves it alone, and the threads use it until they are joined, so the
  // context must outlive the session.
  le_ctx* ctx;
  const int NT, W, H, crop;
  const size_t frameBytes;

  // Options.
  std::string motionDir, motionEp, steadyModel;
  int engineThreads = 0;
  int batchOpt = -1;
  bool hybrid = false;
  double timeoutMs = 600;  // < 0: off
  int rampFrames = 6, interruptRampFrames = 4;
  bool a2xKind = false;
  bool pipelined = false;
  // Empty when the file could not be read; speech then ends without a ramp.
  std::vector<float> target;

  // ---- main mutex ----
  std::mutex mtx;
  std::condition_variable cv, pasteCv;
  // Samples from the host, already scaled to float, that the main loop has not taken yet.
  std::vector<float> pending;
  bool endFlag = false;
  // Raised by each interrupt. Work is tagged with the value it began under and discarded when the
  // two no longer match.
  uint64_t generation = 0;
  bool stop = false;
  // lastPush drives the silence timeout; firstPush is where the first-frame latency starts.
  double lastPush = 0, firstPush = 0;
  // True from the first push of an utterance until the main loop ends, drops or abandons it. While
  // it is true, further pushes leave firstPush unchanged.
  bool pushed = false;
  MotionEngine engineStore;
  // Null until warm-up publishes, then points at engineStore. The main loop takes it under the
  // mutex, which also makes chunk visible to it.
  MotionEngine* engine = nullptr;
  bool warmFailed = false;
  std::string warmMsg;
  std::unique_ptr<le::Renderer> chunk;  // published with the engine
  Slot ring[kRingSlots];
  // Counters that only grow; the slot is the counter modulo 8 and the fill is rWrite - rRead. With
  // rRead 9 and rWrite 11, two frames wait in slots 1 and 2.
  uint64_t rRead = 0, rWrite = 0, produced = 0;
  // The last frame the host really took, not the last one made. An interrupt discards unseen
  // frames, so the recovery ramp has to start from this one.
  bool anyPulled = false;
  int lastPulledKind = 0, lastPulledSrc = 0;
  float lastPulledKp[kKp] = {};
  le_utt_stats stats{};
  double utteranceStart = 0;
  uint64_t failures = 0;
  std::string failText;
  bool fatal = false;
  PasteJob pasteQ[kPasteQueueCap];
  int pasteHead = 0, pasteCount = 0;
  bool pasteStop = false;
  // Stage report counters.
  uint64_t jobsC = 0, rendered = 0, latencySamples = 0;
  double tRender = 0, tDeliver = 0, tPaste = 0, tLatency = 0;

  // ---- dispatch mutex ----
  std::mutex dmtx;
  // Signals both a posted job and a finished one, so the main loop and the dispatch thread can
  // both be waiting on it; hence notify_all.
  std::condition_variable dcv;
  DispatchJob job;
  bool jobPosted = false;
  bool dstop = false;
  // Filled by the dispatch thread without the lock while a job is in flight, and read by
  // collectJob only after done is set.
  std::vector<int> pullSrc;
  std::vector<float> pullBase, pullKp;

  // ---- main loop only ----
  std::vector<Motion> motion;
  // Live entries are motion[mRead, mWrite). The buffer does not wrap; collectJob moves the entries
  // to the front when the tail runs out of room.
  int mRead = 0, mWrite = 0;
  bool inUtterance = false, endSeen = false, finishSent = false, jobInFlight = false,
       resetPending = false, speechStarted = false;
  int speechSeq = 0;
  // received counts the utterance's motion frames copied from the engine. Comparing it with total
  // tells when the last one has arrived.
  int64_t received = 0, backlog = 0, total = -1;
  bool hysteresis = false;
  int lastBatchSent = -1;
  // Driver frame for the next idle or ramp frame, and the start frame given to the engine when an
  // utterance resets it.
  int cursor = 0;
  // Audio the main loop has taken but not yet handed to a job; it collects here while another job
  // is in flight.
  std::vector<float> staging;
  float lastKp[kKp] = {};
  int lastSrc = 0;
  // Offset of the last shown keypoints from the target of their driver frame. produceRamp fades it
  // to zero.
  float rampDelta[kKp] = {};
  int rampLeft = 0, rampTotal = 0;
  uint64_t seenGeneration = 0;
  // 0 plays idle frames, 1 waits for the first speech frame, 2 renders speech, 3 ramps back to the
  // target. Atomic because the main loop changes it without the mutex while le_utt_get_stats reads
  // it.
  std::atomic<int> state{0};
  double deliverMs = 0;  // delivery time of the frame being produced
  std::vector<float> zeroKp;
  std::vector<int> chunkSi;
  std::vector<float> chunkBase, chunkKp;
  bool pasteBusy = false;  // the paste thread holds the queue's head job

  std::thread runT, warmT, dispatchT, pasteT;

  le_utt(le_ctx* c, const le_utt_opts& o);
  ~le_utt();

  void warm();
  void warmUp();
  void run();
  void dispatchLoop();
  void pasteLoop();
  bool collectJob();
  void recoverInterrupt();
  void renderSpeech(int n);
  void produceRamp();
  bool enqueue(const float* crop, int kind, int srcIdx, int seq, const float* kp);
  bool enqueueRaw(const float* crop, int kind, int srcIdx, int seq, const float* kp);
  bool enqueuePipe(const float* crop, int kind, int srcIdx, int seq, const float* kp);
  bool pasteInto(const PasteJob& j);
  bool waitRingSpace(std::unique_lock<std::mutex>& lock, uint64_t gen);
  void compose(Slot& slot, const float* crop, int kind, int srcIdx, int seq, const float* kp);
  bool publish(Slot& slot, int kind, int seq, uint64_t gen);
  void noteRenderFail(const char* stage, const std::string& message, bool isFatal);
  void addRenderStat(double renderMs, double deliveryMs);
  int buffered() const { return mWrite - mRead; }
};

// Settles the options and sizes every buffer on the host's thread, then starts the threads.
// Loading the models is left to warm, so the constructor returns before speech can be rendered.
le_utt::le_utt(le_ctx* c, const le_utt_opts& o)
    : ctx(c),
      NT(c->manifest.NT),
      W(c->manifest.W),
      H(c->manifest.H),
      crop(c->manifest.crop),
      frameBytes(static_cast<size_t>(c->manifest.W) * c->manifest.H * 3) {
  if (!o.motion_dir) throw std::runtime_error("opts.motion_dir required");
  motionDir = o.motion_dir;
  engineThreads = o.threads >= 1 ? o.threads : c->threads;
  motionEp = o.motion_ep ? o.motion_ep : "";
  steadyModel = (o.steady_model && *o.steady_model) ? o.steady_model : "b24_fp32";
  // The environment wins over the option. The value "-" turns the chunk renderer off.
  if (const char* env = std::getenv("LE_STEADY_MODEL")) steadyModel = env;
  // A batch of 1 or more is fixed, -2 asks for hybrid, and any other value leaves the choice to
  // LE_UTT_HYBRID.
  if (o.batch >= 1) {
    batchOpt = o.batch;
  } else if (o.batch == -2) {
    hybrid = true;
  } else {
    batchOpt = -1;
    hybrid = le::utt::hybridFromEnv(std::getenv("LE_UTT_HYBRID"));
  }
  if (hybrid) batchOpt = -1;
  // Must equal what warmUp passes to setEager. The first job then sees no change and sends 0.
  lastBatchSent = hybrid ? 3 : batchOpt;
  timeoutMs = le::utt::timeoutMs(o.silence_timeout);
  rampFrames = o.ramp_frames >= 1 ? o.ramp_frames : 6;
  interruptRampFrames = o.interrupt_ramp_frames >= 1 ? o.interrupt_ramp_frames : 4;

  // The presence of this model in the motion directory selects the A2X engine, which also makes
  // pipelined paste the default.
  a2xKind = le::path::canOpen(le::resolveMember(motionDir, "a2x_enc_stream.onnx"));
  pipelined = a2xKind;
  // Overrides the default either way: "1" turns the paste thread on, while "0" or text that is not
  // a number turns it off.
  if (const char* env = std::getenv("LE_UTT_PIPELINE_PASTE"))
    pipelined = std::strtol(env, nullptr, 10) != 0;
  target = loadTargets(motionDir, NT);

  motion.resize(kMotionCap);
  pullSrc.resize(kMotionCap);
  pullBase.resize(kMotionCap * kKp);
  pullKp.resize(kMotionCap * kKp);
  zeroKp.assign(kKp, 0.0f);
  chunkSi.resize(kMotionCap);
  chunkBase.resize(kMotionCap * kKp);
  chunkKp.resize(kMotionCap * kKp);
  for (Slot& s : ring) s.rgb.resize(frameBytes);
  if (pipelined)
    for (PasteJob& j : pasteQ) j.crop.resize(static_cast<size_t>(crop) * crop * 3);
  staging.reserve(16000);

  // Started last, because the threads read the options and buffers set above without a lock.
  runT = std::thread([this] { run(); });
  warmT = std::thread([this] { warm(); });
  dispatchT = std::thread([this] { dispatchLoop(); });
  if (pipelined) pasteT = std::thread([this] { pasteLoop(); });
}

// The order of joins matters. With a fixed batch the main loop may be waiting for a job's result,
// so the dispatch thread has to keep running until runT has been joined. The engine is destroyed
// only after every thread that calls it has ended. Joining warmT can take as long as the model
// load still needs.
le_utt::~le_utt() {
  {
    std::lock_guard<std::mutex> lock(mtx);
    stop = true;
    pasteStop = true;
  }
  cv.notify_all();
  pasteCv.notify_all();
  if (pasteT.joinable()) pasteT.join();
  if (runT.joinable()) runT.join();
  if (warmT.joinable()) warmT.join();
  {
    std::lock_guard<std::mutex> lock(dmtx);
    dstop = true;
  }
  dcv.notify_all();
  if (dispatchT.joinable()) dispatchT.join();
  if (engineStore.h) engineStore.destroy(engineStore.h);

  // All threads have been joined, so the counters can be read without the mutex.
  if (std::getenv("LE_UTT_STAGE_REPORT")) {
    const int pipe = 0;  // no teeth stage in this session
    const long long B = 0, C = static_cast<long long>(jobsC),
                    D = static_cast<long long>(latencySamples);
    if (C > 0) {
      // tRender includes the delivery time, so the work figure subtracts tDeliver. The paste
      // figure is divided by the jobs the paste thread published.
      const double R = static_cast<double>(rendered);
      le::logf(
          "[le_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f "
          "stageA_wait_ms=%.3f stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld "
          "speech frames",
          pipe, B, C, R > 0 ? tRender / R : 0.0, R > 0 ? (tRender - tDeliver) / R : 0.0,
          R > 0 ? tDeliver / R : 0.0, 0.0, tPaste / static_cast<double>(C),
          D > 0 ? tLatency / static_cast<double>(D) : 0.0, D);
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
}

// Takes the main mutex, so it must not be called with it held. The count adds up and the text
// keeps only the latest failure, but a fatal mark stays for the rest of the session.
void le_utt::noteRenderFail(const char* stage, const std::string& message, bool isFatal) {
  std::lock_guard<std::mutex> lock(mtx);
  ++failures;
  failText = std::string("ep=") + (ctx->renderer ? ctx->renderer->ep() : "unknown") + " " + stage +
             ": " + (message.empty() ? "unknown failure" : message);
  if (isFatal) fatal = true;
}

void le_utt::addRenderStat(double renderMs, double deliveryMs) {
  std::lock_guard<std::mutex> lock(mtx);
  // Moving average seeded by the first frame: 10 ms followed by 20 ms gives 0.9 * 10 + 0.1 * 20 =
  // 11 ms.
  stats.render_ms = rendered == 0 ? renderMs : 0.9 * stats.render_ms + 0.1 * renderMs;
  ++rendered;
  tRender += renderMs + deliveryMs;
  tDeliver += deliveryMs;
}

// ---- warm-up ----

void le_utt::warm() {
  // Nothing may escape a thread: an unexpected failure here (out of memory, say) is reported
  // as a failed warm-up, like an engine that does not load.
  try {
    warmUp();
  } catch (const std::exception& ex) {
    std::lock_guard<std::mutex> lock(mtx);
    warmFailed = true;
    warmMsg = std::string("le_utt warm-up: ") + ex.what();
  }
}

// Loads everything without the lock, so the main loop keeps playing idle frames meanwhile, and
// publishes it in one step at the end. The main loop renders no crop before the engine is
// published, so the context's renderer is not used by two threads at once.
void le_utt::warmUp() {
  std::string err;
  MotionEngine e = a2xKind ? createA2x(motionDir, engineThreads, err)
                           : createMotion(motionDir, engineThreads, motionEp, err);
  if (!e.h) {
    std::lock_guard<std::mutex> lock(mtx);
    warmFailed = true;
    warmMsg = err;
    return;
  }
  // Released here unless it is published below.
  struct EngineGuard {
    // Covers the exceptions that can leave this function between creating the engine and
    // publishing it. Clearing the pointer after publication hands ownership to engineStore.
    MotionEngine* engine;
    ~EngineGuard() {
      if (engine && engine->h) engine->destroy(engine->h);
    }
  } guard{&e};
  // The same value the constructor stored in lastBatchSent.
  e.setEager(e.h, hybrid ? 3 : batchOpt);

  std::unique_ptr<le::Renderer> steady;
  if (steadyModel != "-") {
    try {
      steady = std::make_unique<le::Renderer>(ctx->manifest, ctx->identity, steadyModel,
                                              ctx->threads, ctx->ep);
    } catch (const std::exception& ex) {
      // Without its chunk renderer the session still renders every frame singly.
      noteRenderFail(
          "warm-up",
          std::string("steady chunk renderer '") + steadyModel + "' not loaded: " + ex.what(),
          false);
    }
    const std::string mainEp = ctx->renderer->ep();
    // rfind(text, 0) == 0 is a prefix test. The chunk renderer is dropped only when the frame
    // renderer runs on coreml-native and the chunk renderer does not.
    if (steady && mainEp.rfind("coreml-native", 0) == 0 &&
        std::string(steady->ep()).rfind("coreml-native", 0) != 0) {
      le::logWarnf(
          "[le_utt] steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph "
          "runs on ep=%s while the chunk graph fell back to ep=%s. A chunk that gives up the "
          "bundle's own CoreML director costs MORE per frame than the per-frame path it was "
          "meant to amortize, and letting timing choose between two runtimes makes the "
          "delivered pixels depend on scheduling.",
          steadyModel.c_str(), mainEp.c_str(), steady->ep());
      steady.reset();
    }
  }

  // Runs both renderers once on the first driver frame, so the cost of a first run is paid before
  // speech arrives. A failure here is recorded but does not stop the engine from being published.
  if (ctx->drive.frames > 0) {
    const int si = ctx->drive.si[0];
    const float* xs = ctx->drive.xs.data();
    const float* xd = ctx->drive.xd.data();
    try {
      ctx->renderer->render(&si, xs, xd, 1);
      if (steady) steady->render(&si, xs, xd, 1);
    } catch (const std::exception& ex) {
      noteRenderFail("warm-up", ex.what(), false);
    } catch (...) {
      noteRenderFail("warm-up", "unknown failure", false);
    }
  }

  {
    // Both are set under one lock, so a main loop that sees the engine also sees the final choice
    // of chunk renderer.
    std::lock_guard<std::mutex> lock(mtx);
    engineStore = e;
    chunk = std::move(steady);
    engine = &engineStore;
  }
  guard.engine = nullptr;
  cv.notify_all();
}

// ---- dispatch thread ----

void le_utt::dispatchLoop() {
  // Runs one job at a time. The lock is dropped during the engine calls so the main loop can go on
  // rendering; jobInFlight on that side keeps the job from being overwritten.
  std::unique_lock<std::mutex> lock(dmtx);
  for (;;) {
    dcv.wait(lock, [this] { return dstop || jobPosted; });
    if (dstop) return;
    jobPosted = false;
    DispatchJob& j = job;
    MotionEngine* e = j.engine;
    lock.unlock();
    // The order matters: the reset comes before the new utterance's audio, the finish after its
    // last samples, and the pull last so that it can return frames this audio made ready.
    if (j.reset) e->reset(e->h, j.start, j.dir, 1);
    if (j.batch != 0) e->setEager(e->h, j.batch);
    if (!j.audio.empty()) e->push(e->h, j.audio.data(), static_cast<int>(j.audio.size()));
    if (j.finish) e->finish(e->h);
    // Taken before the pull, so the backlog is the difference: 30 ready with maxFrames 20 and 20
    // pulled leaves a backlog of 10.
    const int r = e->avail(e->h);
    int p = 0;
    if (j.maxFrames >= 1 && r >= 1)
      p = e->pull(e->h, pullSrc.data(), pullBase.data(), pullKp.data(), std::min(j.maxFrames, r));
    const int T = e->total(e->h);
    lock.lock();
    j.pulled = std::max(p, 0);
    j.backlog = std::max(r - j.pulled, 0);
    j.total = T;
    j.done = true;
    lock.unlock();
    // dcv wakes a main loop that waits for this job (fixed batch); cv wakes one resting at the end
    // of a pass (hybrid).
    dcv.notify_all();
    cv.notify_all();
    lock.lock();
  }
}

// Moves a finished job's frames into the motion buffer and returns whether there was one. A job
// from before an interrupt is still collected, so that the next can be posted, but its frames and
// counts are ignored.
bool le_utt::collectJob() {
  std::lock_guard<std::mutex> lock(dmtx);
  if (!jobInFlight || !job.done) return false;
  jobInFlight = false;
  job.done = false;
  if (job.generation == seenGeneration) {
    const int p = job.pulled;
    if (p > 0) {
      // Moves the live entries to the front when the new ones would pass the end. With mRead 4,
      // mWrite 28 and 8 pulled, 36 exceeds 32, so 24 entries move to index 0 and exactly 8 places
      // remain.
      if (mWrite + p > kMotionCap && mRead > 0) {
        const int n = buffered();
        std::copy(motion.begin() + mRead, motion.begin() + mWrite, motion.begin());
        mRead = 0;
        mWrite = n;
      }
      const int room = kMotionCap - mWrite;
      const int take = std::min(p, room);
      for (int i = 0; i < take; ++i) {
        Motion& m = motion[mWrite + i];
        m.srcIdx = pullSrc[i];
        std::memcpy(m.base, &pullBase[static_cast<size_t>(i) * kKp], sizeof m.base);
        std::memcpy(m.kp, &pullKp[static_cast<size_t>(i) * kKp], sizeof m.kp);
      }
      mWrite += take;
      received += take;
    }
    backlog = job.backlog;
    total = job.total;
  }
  // clear keeps the capacity, and the next swap gives this buffer to staging, so the two
  // allocations are reused in turn.
  job.audio.clear();
  return true;
}

// ---- main loop ----

void le_utt::recoverInterrupt() {
  // Drops the utterance in progress and restarts from the last frame the host took. jobInFlight is
  // left alone: the dispatch thread may still be using the job, and collectJob discards its result
  // later.
  bool had;
  int kind, src;
  float kp[kKp];
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mtx);
    had = anyPulled;
    kind = lastPulledKind;
    src = lastPulledSrc;
    std::memcpy(kp, lastPulledKp, sizeof kp);
    pushed = false;
    gen = generation;
  }
  seenGeneration = gen;
  inUtterance = endSeen = resetPending = speechStarted = false;
  finishSent = false;
  speechSeq = 0;
  mRead = mWrite = 0;
  staging.clear();
  received = backlog = 0;
  total = -1;
  hysteresis = false;
  rampLeft = 0;
  if (had) {
    // Continues with the driver frame after the one last seen, wrapping at the end: with NT 100,
    // frame 99 is followed by 0.
    cursor = NT > 0 ? (src + 1) % NT : 0;
    // Only a speech or ramp frame can be away from the target. After an idle frame there is
    // nothing to fade, so playback goes straight to idle.
    if ((kind == LE_UTT_SPEECH || kind == LE_UTT_RAMP) && !target.empty()) {
      for (int j = 0; j < kKp; ++j)
        rampDelta[j] = kp[j] - target[static_cast<size_t>(src) * kKp + j];
      rampLeft = rampTotal = interruptRampFrames;
      state = 3;
      return;
    }
  }
  state = 0;
}

void le_utt::run() {
  for (;;) {
    // Each pass copies the shared state under the mutex, then works from that copy: handle an
    // interrupt, collect the job, stage audio, decide whether speech has ended, post a job, and
    // produce at most one ramp step, speech batch or idle frame.
    std::vector<float> audio;
    bool endTaken = false;
    MotionEngine* eng;
    uint64_t gen;
    double lastPushAt, firstPushAt;
    int ringFill, queued;
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (stop) return;
      // While ramping, new audio and the end flag stay where they are, so the next utterance
      // begins only after the ramp is finished.
      if (state != 3) {
        audio.swap(pending);
        endTaken = endFlag;
        endFlag = false;
      }
      eng = engine;
      gen = generation;
      lastPushAt = lastPush;
      firstPushAt = firstPush;
      ringFill = static_cast<int>(rWrite - rRead);
      queued = pipelined ? pasteCount : 0;
    }
    if (gen != seenGeneration) {
      // A job in flight finishes later; its frames belong to the old generation.
      recoverInterrupt();
      continue;
    }
    collectJob();

    if (!audio.empty()) {
      // Before the engine is published, speech is discarded, not queued. Clearing pushed lets a
      // later push set a new start time.
      if (!eng) {
        std::lock_guard<std::mutex> lock(mtx);
        pushed = false;
      } else {
        if (!inUtterance) {
          inUtterance = true;
          endSeen = finishSent = speechStarted = false;
          // The reset travels with the utterance's first job, because only the dispatch thread
          // drives the published engine.
          resetPending = true;
          mRead = mWrite = 0;
          received = backlog = 0;
          total = -1;
          speechSeq = 0;
          {
            std::lock_guard<std::mutex> lock(mtx);
            // Written under the mutex because publish reads it, and with pipelined paste that
            // happens on another thread.
            utteranceStart = firstPushAt;
          }
          if (state == 0) state = 1;
        }
        staging.insert(staging.end(), audio.begin(), audio.end());
      }
    }

    bool motionComplete = false;
    if (inUtterance) {
      if (endTaken)
        endSeen = true;
      else if (timeoutMs >= 0 && nowMs() - lastPushAt >= timeoutMs)
        endSeen = true;
      // Complete only when the finish has been sent, no job is outstanding, the length is known
      // and that many frames have arrived. Frames may still be waiting in the motion buffer.
      motionComplete = finishSent && !jobInFlight && total >= 0 && total <= received;
    }

    int batch = batchOpt;
    if (hybrid) {
      if (inUtterance) {
        // Counts the frames ready ahead of the host. Above 23 the engine switches to batches of
        // 24, and it returns to 3 only at 11 or fewer; from 12 to 23 the current mode stays, so
        // small changes do not flip it.
        const int64_t x = backlog + buffered() + ringFill;
        if (hysteresis) {
          if (x <= 11) hysteresis = false;
        } else if (x > 23) {
          hysteresis = true;
        }
      }
      batch = hysteresis ? 24 : 3;
    }

    // B stays 0 until the first speech frame has been delivered, so an utterance's opening frame
    // is rendered alone and does not wait for a chunk.
    int B = 0;
    bool chunkComing = false;
    if (speechStarted && chunk) {
      B = chunk->batch();
      // The buffer is short of a chunk but the engine already holds the rest: with B 24, buffered
      // 10 and backlog 14, one more pull completes it.
      chunkComing = B > buffered() && backlog + buffered() >= B;
    }

    if (eng && inUtterance && !jobInFlight) {
      // A job is skipped when it would have no audio or finish to deliver, no chunk to complete,
      // and either 8 frames are buffered or the motion is complete.
      const bool idleDispatch = staging.empty() && (!endSeen || finishSent) && !chunkComing &&
                                (motionComplete || buffered() >= 8);
      if (!idleDispatch) {
        {
          std::lock_guard<std::mutex> lock(dmtx);
          job.engine = eng;
          job.audio.swap(staging);
          staging.clear();
          job.reset = resetPending;
          // The engine uses start and dir only when reset is set.
          job.start = cursor;
          job.dir = 1;
          job.finish = endSeen && !finishSent;
          job.batch = batch == lastBatchSent ? 0 : batch;
          // Asks for no more than the free room. The buffer can only shrink while the job runs, so
          // the frames still fit when collected.
          job.maxFrames = kMotionCap - buffered();
          job.done = false;
          job.generation = seenGeneration;
          jobPosted = true;
        }
        // Makes sure the engine gets one finish per utterance, even though endSeen stays set.
        finishSent = finishSent || endSeen;
        lastBatchSent = batch;
        jobInFlight = true;
        resetPending = false;
        dcv.notify_all();
        // With a fixed batch the loop waits for the result, so this pass already sees the new
        // frames. In hybrid mode it goes on rendering and collects the job on a later pass.
        if (!hybrid) {
          std::unique_lock<std::mutex> lock(dmtx);
          dcv.wait(lock, [this] { return job.done || dstop; });
          lock.unlock();
          collectJob();
        }
      }
    }

    // Choose this iteration's work.
    bool didWork = false;
    if (state == 3) {
      if (rampLeft > 0 && ringFill < kRingSlots) {
        produceRamp();
        didWork = true;
      }
    } else if (inUtterance && buffered() > 0 && ringFill < kRingSlots) {
      int n = 1;
      // True also for B 0, which gives single frames. With B 24, 30 buffered frames give a chunk
      // of 24; with 5 buffered, the loop waits if the running job can fill the chunk, and
      // otherwise renders one.
      if (B <= buffered())
        n = std::max(B, 1);
      else if (jobInFlight && backlog + buffered() >= B)
        n = 0;  // wait for the whole chunk
      if (n > 0) {
        state = 2;
        renderSpeech(n);
        didWork = true;
      }
    } else if (inUtterance && buffered() == 0 && motionComplete) {
      {
        std::lock_guard<std::mutex> lock(mtx);
        pushed = false;
      }
      inUtterance = false;
      // Speech may end far from the target keypoints, so the remaining offset is faded out over
      // rampFrames. If no speech frame was delivered there is nothing to fade.
      if (speechStarted && !target.empty()) {
        cursor = NT > 0 ? (lastSrc + 1) % NT : 0;
        for (int j = 0; j < kKp; ++j)
          rampDelta[j] = lastKp[j] - target[static_cast<size_t>(lastSrc) * kKp + j];
        rampLeft = rampTotal = rampFrames;
        state = 3;
      } else {
        state = 0;
      }
      didWork = true;
    }
    // An idle frame is made only when nothing is waiting in the ring or the paste queue, so at
    // most one stands ahead of new speech. State 1 makes none.
    if (!didWork && state == 0 && ringFill == 0 && queued == 0) {
      deliverMs = 0;
      // The cursor moves only if the frame was accepted; otherwise the same driver frame is tried
      // again.
      if (enqueue(nullptr, LE_UTT_IDLE, cursor, -1, zeroKp.data()))
        cursor = NT > 0 ? (cursor + 1) % NT : 0;
      didWork = true;
    }
    if (!didWork) {
      std::unique_lock<std::mutex> lock(mtx);
      // Checked again under the lock, so a push, end or interrupt that came after this pass's copy
      // is handled at once. Pending audio does not count while ramping, because the loop would
      // spin without taking it.
      const bool waiting = state != 3 && (!pending.empty() || endFlag);
      if (!waiting && !stop && generation == seenGeneration) cv.wait_for(lock, kWaitStep);
    }
  }
}

void le_utt::renderSpeech(int n) {
  // Renders k frames in one chunk call where possible, then delivers them one by one. If the chunk
  // fails, chunkOut stays null and the same frames are rendered singly below.
  const int k = std::min(n, buffered());
  if (k < 1) return;
  const float* chunkOut = nullptr;
  double perFrameMs = 0;
  if (k > 1 && chunk && k <= chunk->batch()) {
    for (int i = 0; i < k; ++i) {
      const Motion& m = motion[mRead + i];
      chunkSi[i] = m.srcIdx;
      std::memcpy(&chunkBase[static_cast<size_t>(i) * kKp], m.base, sizeof m.base);
      std::memcpy(&chunkKp[static_cast<size_t>(i) * kKp], m.kp, sizeof m.kp);
    }
    const double t0 = nowMs();
    try {
      chunkOut = chunk->render(chunkSi.data(), chunkBase.data(), chunkKp.data(), k);
      // The chunk's time is shared evenly: 24 frames in 120 ms count as 5 ms each.
      perFrameMs = (nowMs() - t0) / k;
    } catch (const std::exception& ex) {
      noteRenderFail("b24 chunk", ex.what(), false);
      chunkOut = nullptr;
    } catch (...) {
      noteRenderFail("b24 chunk", "unknown failure", false);
      chunkOut = nullptr;
    }
  }
  const size_t cropLen = static_cast<size_t>(crop) * crop * 3;
  for (int i = 0; i < k; ++i) {
    // Always the head entry, because mRead advances with each delivered frame; i only selects the
    // crop within the chunk output.
    const Motion& m = motion[mRead];
    const float* out;
    double renderMs = perFrameMs;
    if (chunkOut) {
      out = chunkOut + static_cast<size_t>(i) * cropLen;
    } else {
      const double t0 = nowMs();
      try {
        out = ctx->renderer->render(&m.srcIdx, m.base, m.kp, 1);
      } catch (const std::exception& ex) {
        noteRenderFail("render", ex.what(), true);
        return;
      } catch (...) {
        noteRenderFail("render", "unknown failure", true);
        return;
      }
      renderMs = nowMs() - t0;
    }
    cursor = lastSrc = m.srcIdx;
    std::memcpy(lastKp, m.kp, sizeof lastKp);
    deliverMs = 0;
    // A refused frame keeps its place: mRead and speechSeq have not moved, so unless an interrupt
    // clears the buffer, the next pass tries it again under the same number.
    if (!enqueue(out, LE_UTT_SPEECH, m.srcIdx, speechSeq, m.kp)) return;
    ++mRead;
    ++speechSeq;
    speechStarted = true;
    addRenderStat(renderMs, deliverMs);
  }
  // Starting again at index 0 when empty saves collectJob a move.
  if (mRead == mWrite) mRead = mWrite = 0;
  cursor = NT > 0 ? (cursor + 1) % NT : 0;
}

void le_utt::produceRamp() {
  // Renders one step of the fade: the target of the current driver frame plus a shrinking share of
  // rampDelta. The driver video keeps advancing during the ramp, so motion does not freeze.
  const int i = cursor;
  const int N = rampTotal, L = rampLeft;
  const float w = le::utt::rampWeight(N, L);
  float kp[kKp];
  const float* tgt = &target[static_cast<size_t>(i) * kKp];
  for (int j = 0; j < kKp; ++j) kp[j] = w * rampDelta[j] + tgt[j];
  const float* out = nullptr;
  try {
    out = ctx->renderer->render(&i, tgt, kp, 1);
  } catch (const std::exception& ex) {
    noteRenderFail("ramp", ex.what(), true);
  } catch (...) {
    noteRenderFail("ramp", "unknown failure", true);
  }
  std::memcpy(lastKp, kp, sizeof lastKp);
  lastSrc = i;
  // If the render failed, the step is skipped but still counted, so the ramp always comes to an
  // end. A refused delivery returns before the count, so that step is repeated.
  if (out) {
    deliverMs = 0;
    if (!enqueue(out, LE_UTT_RAMP, i, -1, kp)) return;
  }
  cursor = NT > 0 ? (i + 1) % NT : 0;
  if (--rampLeft <= 0) {
    rampLeft = 0;
    state = 0;
  }
}

// ---- delivery ----

bool le_utt::enqueue(const float* cropData, int kind, int srcIdx, int seq, const float* kp) {
  // The one delivery point: a teeth stage, when attached, sits here.
  return enqueueRaw(cropData, kind, srcIdx, seq, kp);
}

// Returns true with the lock held and a free slot, or false after a stop or an interrupt. The lock
// is released during each wait, so the caller must not rely on values read before the call.
bool le_utt::waitRingSpace(std::unique_lock<std::mutex>& lock, uint64_t gen) {
  for (;;) {
    if (stop || generation != gen) return false;
    if (rWrite - rRead < static_cast<uint64_t>(kRingSlots)) return true;
    cv.wait_for(lock, kWaitStep);
  }
}

void le_utt::compose(Slot& slot, const float* cropData, int kind, int srcIdx, int seq,
                     const float* kp) {
  // Writes the driver frame first, because the crop is composited on top of it. Runs without the
  // mutex, on the main loop or, with pipelined paste, on the paste thread, but not on both in one
  // session.
  ctx->cursor->pullAt(srcIdx, slot.rgb.data());
  if (cropData)
    ctx->paste->composite(cropData, 255.0f, ctx->identity.M(srcIdx), slot.rgb.data(), W, H);
  else
    ctx->identity.walkP(srcIdx);
  slot.kind = kind;
  slot.srcIdx = srcIdx;
  slot.seq = seq;
  std::memcpy(slot.kp, kp ? kp : zeroKp.data(), sizeof slot.kp);
}

// Makes a composed slot visible to the host. The generation is checked again because composing ran
// unlocked; if an interrupt came in between, rWrite stays put and the slot is reused.
bool le_utt::publish(Slot& slot, int kind, int seq, uint64_t gen) {
  // Called with the main mutex held.
  if (stop || generation != gen) return false;
  // Frames are numbered as they are published, so those discarded by an interrupt leave a gap in
  // what the host sees.
  slot.index = produced;
  ++rWrite;
  ++produced;
  // The first speech frame counts the utterance and fixes its latency, measured from the first
  // push to this point.
  if (kind == LE_UTT_SPEECH && seq == 0) {
    ++stats.utterances;
    stats.first_frame_latency_ms = nowMs() - utteranceStart;
  }
  return true;
}

bool le_utt::enqueueRaw(const float* cropData, int kind, int srcIdx, int seq, const float* kp) {
  if (pipelined) return enqueuePipe(cropData, kind, srcIdx, seq, kp);
  // Composes directly into the ring slot on the main loop, holding the mutex only to claim the
  // slot and to publish it, so the host can pull other frames meanwhile.
  const double t0 = nowMs();
  const uint64_t gen = seenGeneration;
  Slot* slot;
  {
    std::unique_lock<std::mutex> lock(mtx);
    if (!waitRingSpace(lock, gen)) return false;
    slot = &ring[rWrite % kRingSlots];
  }
  // Only this thread writes the slot at write % 8; the host reads only below write.
  try {
    compose(*slot, cropData, kind, srcIdx, seq, kp);
  } catch (const std::exception& ex) {
    // A driver frame that cannot be read is never shown half-made; the loop retries after a
    // short wait rather than spinning on a failed cursor.
    noteRenderFail("paste", ex.what(), false);
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait_for(lock, kWaitStep);
    deliverMs += nowMs() - t0;
    return false;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mtx);
    ok = publish(*slot, kind, seq, gen);
  }
  deliverMs += nowMs() - t0;
  return ok;
}

bool le_utt::enqueuePipe(const float* cropData, int kind, int srcIdx, int seq, const float* kp) {
  // Only queues the work: true means the job was accepted, not that its frame was published. Time
  // spent waiting for a place in the queue counts as delivery time.
  const double t0 = nowMs();
  const uint64_t gen = seenGeneration;
  {
    std::unique_lock<std::mutex> lock(mtx);
    for (;;) {
      if (stop || generation != gen) return false;
      if (pasteCount < kPasteQueueCap) break;
      cv.wait_for(lock, kWaitStep);
    }
    // The tail of the circular queue: with head 6 and 3 jobs queued, (6 + 3) % 8 gives entry 1.
    PasteJob& j = pasteQ[(pasteHead + pasteCount) % kPasteQueueCap];
    j.hasCrop = cropData != nullptr;
    // The paste runs later, when the main loop may already be rendering again, so the job takes
    // its own copy of the crop.
    if (cropData) std::memcpy(j.crop.data(), cropData, j.crop.size() * sizeof(float));
    j.kind = kind;
    j.srcIdx = srcIdx;
    j.seq = seq;
    std::memcpy(j.kp, kp ? kp : zeroKp.data(), sizeof j.kp);
    j.generation = gen;
    j.enqueuedAt = nowMs();
    ++pasteCount;
  }
  pasteCv.notify_all();
  deliverMs += nowMs() - t0;
  return true;
}

// Reads the job without the lock. That works because the job stays counted in pasteCount until
// pasteLoop removes it, so enqueuePipe cannot reuse its entry.
bool le_utt::pasteInto(const PasteJob& j) {
  Slot* slot;
  {
    std::unique_lock<std::mutex> lock(mtx);
    if (!waitRingSpace(lock, j.generation)) return false;
    slot = &ring[rWrite % kRingSlots];
  }
  compose(*slot, j.hasCrop ? j.crop.data() : nullptr, j.kind, j.srcIdx, j.seq, j.kp);
  std::lock_guard<std::mutex> lock(mtx);
  return publish(*slot, j.kind, j.seq, j.generation);
}

void le_utt::pasteLoop() {
  std::unique_lock<std::mutex> lock(mtx);
  for (;;) {
    // Takes jobs strictly from the head on a single thread, which keeps the frames in order.
    pasteCv.wait(lock, [this] { return pasteStop || pasteCount > 0; });
    if (pasteStop) return;
    PasteJob& j = pasteQ[pasteHead];
    pasteBusy = true;
    // Jobs queued before an interrupt are removed without being pasted.
    if (j.generation == generation) {
      lock.unlock();
      const double t0 = nowMs();
      bool ok = false;
      try {
        ok = pasteInto(j);
      } catch (const std::exception& ex) {
        noteRenderFail("paste", ex.what(), false);
      }
      const double t1 = nowMs();
      lock.lock();
      // Only published frames enter the averages. Latency runs from queueing to publication and is
      // kept for speech frames alone.
      if (ok) {
        ++jobsC;
        tPaste += t1 - t0;
        if (j.kind == LE_UTT_SPEECH) {
          ++latencySamples;
          tLatency += t1 - j.enqueuedAt;
        }
      }
    }
    // An interrupt keeps the head job (this one) queued while it is being worked on.
    pasteHead = (pasteHead + 1) % kPasteQueueCap;
    // Fits with le_utt_interrupt, which sets the count to 1 while a job is busy. With head 2 busy,
    // new jobs go in from entry 3; removing the old one here moves the head to 3, the first of
    // them.
    --pasteCount;
    pasteBusy = false;
    cv.notify_all();
  }
}

// ---- C interface ----

using le::capi::guarded;

extern "C" {

// The pointer refers to the calling thread's own text, which later calls on that thread may
// change, so copy it if it has to be kept.
LE_API const char* le_utt_last_error(void) { return uttError().c_str(); }

// Returns before the models are loaded; poll le_utt_ready for the result. Exceptions from the
// constructor become null plus an error text.
LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts) {
  uttError().clear();
  if (!ctx || !opts) {
    uttError() = "le_utt_create: NULL ctx/opts";
    return nullptr;
  }
  le_utt* u = guarded(uttError(), "le_utt_create", static_cast<le_utt*>(nullptr),
                      [&] { return new le_utt(ctx, *opts); });
  // Recorded as a non-fatal failure, so the session goes on and the host can read the note through
  // le_utt_render_status.
  if (u && ctx->renderer && *ctx->renderer->directorNote())
    u->noteRenderFail("director load", ctx->renderer->directorNote(), false);
  return u;
}

LE_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir) {
  // Zeroed options select the defaults: the context's thread count, a 600 ms silence timeout, and
  // ramps of 6 and 4 frames.
  le_utt_opts o{};
  o.motion_dir = motion_dir;
  return le_utt_create(ctx, &o);
}

// Blocks until all the session's threads have ended. Null is allowed.
LE_API void le_utt_destroy(le_utt* utt) { delete utt; }

// Returns 1 when speech can be pushed, 0 while loading, and -1 for a null handle or a failed
// warm-up, whose message is copied to this thread's error text.
LE_API int le_utt_ready(le_utt* utt) {
  if (!utt) return -1;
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
    // Scales 16-bit samples by about 1/32768: -32768 becomes -1.0 and 16384 becomes 0.5.
    for (int i = 0; i < n; ++i) utt->pending[old + i] = pcm[i] * 3.0517578e-5f;
    const double t = nowMs();
    // Renewed by every push, so a call with n = 0 also holds off the silence timeout.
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
    // Only a request: the main loop acts on it when it next takes audio, after any samples pushed
    // before it.
    utt->endFlag = true;
  }
  utt->cv.notify_all();
}

LE_API void le_utt_interrupt(le_utt* utt) {
  if (!utt) return;
  {
    std::lock_guard<std::mutex> lock(utt->mtx);
    // All of this happens under one lock, so no thread sees the queues emptied with the old
    // generation still in force. The main loop does the rest in recoverInterrupt.
    utt->pending.clear();
    utt->endFlag = false;
    utt->rRead = utt->rWrite;
    // The job being pasted stays counted because pasteLoop still reads it and will remove it
    // itself.
    utt->pasteCount = utt->pasteBusy ? 1 : 0;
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

// Does not block. An empty ring returns 0 without setting an error; a buffer smaller than W * H *
// 3 bytes sets one and leaves the frame in the ring.
LE_API int le_utt_pull_frame(le_utt* utt, uint8_t* dst, size_t size, le_utt_frame_info* info) {
  if (!utt || !dst) {
    uttError() = "le_utt_pull_frame: bad args";
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(utt->mtx);
    if (utt->rWrite == utt->rRead) return 0;
    if (size < utt->frameBytes) {
      uttError() = "le_utt_pull_frame: buffer too small";
      return 0;
    }
    const le_utt::Slot& s = utt->ring[utt->rRead % kRingSlots];
    // Copied under the mutex, before rRead advances, so the producer cannot reuse the slot during
    // the copy.
    std::memcpy(dst, s.rgb.data(), utt->frameBytes);
    if (info) {
      info->index = s.index;
      info->kind = s.kind;
      info->srcIdx = s.srcIdx;
      info->seq = s.seq;
    }
    // Remembered for recoverInterrupt, which needs the keypoints and driver frame the host last
    // received.
    utt->anyPulled = true;
    utt->lastPulledKind = s.kind;
    utt->lastPulledSrc = s.srcIdx;
    std::memcpy(utt->lastPulledKp, s.kp, sizeof s.kp);
    ++utt->rRead;
    ++utt->stats.frames_pulled;
    if (s.kind == LE_UTT_SPEECH) ++utt->stats.speech_frames_pulled;
  }
  utt->cv.notify_all();
  return 1;
}

LE_API void le_utt_get_stats(le_utt* utt, le_utt_stats* out) {
  if (!utt || !out) return;
  std::lock_guard<std::mutex> lock(utt->mtx);
  *out = utt->stats;
  // The state is kept outside stats, in the atomic, and is filled in here.
  out->state = utt->state.load();
}

// Returns -1 once a fatal failure has been recorded, and 0 otherwise or for a null handle. The
// text is cut to fit: len 8 gives up to 7 characters and a terminating zero.
LE_API int le_utt_render_status(le_utt* utt, char* buf, int len, uint64_t* failures) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lock(utt->mtx);
  if (failures) *failures = utt->failures;
  if (buf && len > 0) {
    const size_t n = std::min(utt->failText.size(), static_cast<size_t>(len - 1));
    std::memcpy(buf, utt->failText.data(), n);
    buf[n] = 0;
  }
  return utt->fatal ? -1 : 0;
}

}  // extern "C"
