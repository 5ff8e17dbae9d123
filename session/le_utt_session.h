// The utterance session behind the le_utt handle: a continuous stream of full-size frames on
// top of a core context. Between utterances it plays the driver video (idle frames); pushed
// speech is turned into keypoints by an audio-to-motion engine on the dispatch thread,
// rendered on the main loop, composited into driver frames (on the main loop, or on the paste
// thread) and handed out in order through an eight-slot ring.
//
// The session's files, each one concern:
//   le_utt.h / le_utt_sched.cc  the scheduler: states and rules, pure
//   le_utt_engine.cc            warm-up, engine feeding and the dispatch thread
//   le_utt_run.cc               the main loop: host input, scheduling, speech and ramp frames
//   le_utt_compose.cc           delivery: the one delivery point, ring slots, composition
//   le_utt_paste.cc             pipelined paste: its queue and thread
//   le_utt_teeth.cc             the teeth stage: attach, the inline stage and the teeth thread
//   le_utt_capi.cc              lifecycle and the le_utt_* C functions
//
// Threads: run (main loop), warm (one-shot engine and renderer load), dispatchLoop (drives the
// engine), pasteLoop (pipelined paste only) and tessLoop (a pipelined teeth stage only). The main
// mutex guards everything the host touches; the dispatch mutex guards the one dispatch job. The two
// are never held together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/le_audio_to_motion.h"
#include "base/le_kp.h"
#include "le/le.h"
#include "render/le_renderer.h"
#include "session/le_ctx.h"
#include "session/le_utt.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_stream.h"

namespace le {
namespace utt {

// The options of le_utt_config beyond le_utt_opts, as the session keeps them.
struct Extras {
  std::string speechEncoder;        // A2X speech encoder model; "": $W2V_ONNX
  int pipelined = -1;               // -1: the engine's default and LE_UTT_PIPELINE_PASTE; 0; 1
  bool idleWhileListening = false;  // idle frames (a walk) while an utterance listens
};

}  // namespace utt
}  // namespace le

struct le_utt {
  static constexpr int kKp = le::kKpFloats;
  static constexpr int kPasteQueueCap = 8;   // paste jobs queued for the paste thread
  static constexpr int kRenderAttempts = 2;  // renders of one speech frame before it is skipped

  // One ring slot: a finished frame waiting for the host.
  struct Slot {
    std::vector<uint8_t> rgb;
    int kind = 0, srcIdx = 0, seq = -1;
    float kp[kKp] = {};
    uint64_t index = 0;
  };

  // One queued paste (pipelined paste). Crop buffers are sized once.
  struct PasteJob {
    std::vector<float> crop;
    bool hasCrop = false;
    bool releaseOnly = false;  // teeth stage: hand on the held frame, deliver nothing else
    int kind = 0, srcIdx = 0, seq = -1;
    float kp[kKp] = {};
    uint64_t generation = 0;
    double enqueuedAt = 0;
  };

  // One motion-buffer entry: the driver frame and the two keypoint sets to render it with.
  struct MotionFrame {
    int srcIdx = 0;
    float base[kKp];
    float kp[kKp];
  };

  // The one dispatch job and its results (dispatch mutex).
  struct DispatchJob {
    le::AudioToMotion* engine = nullptr;
    std::vector<float> audio;
    bool reset = false;
    int start = 0, dir = 1;
    bool finish = false;
    int chunk = 0;  // engine chunk to set; 0: unchanged
    int maxFrames = 0;
    int pulled = 0, backlog = 0, total = -1;
    std::string failure;  // the engine's failure text; "" while it runs
    bool done = false;
    uint64_t generation = 0;
  };

  // The teeth stage (le_utt_teeth.cc). A StreamBorrow replaces the mouth window of each
  // rendered crop with borrowed teeth, one frame late, before the crop is pasted.
  //
  // The borrow is shared: an attach installs a new one under the main mutex and bumps `epoch`;
  // the stage's owner (the main loop inline, the teeth thread pipelined) takes its own
  // reference at the start of each step and drops its hold when the epoch moved. A borrow in
  // use is therefore never destroyed by an attach: the last reference goes with the step.
  struct Teeth {
    static constexpr int kQueueCap = 2;  // jobs queued for the teeth thread
    // ---- main mutex ----
    std::shared_ptr<le::tessera::StreamBorrow> borrow;  // null: no stage attached
    uint64_t epoch = 0;                                 // successful attaches so far
    uint64_t attachGeneration = 0;                      // the interrupt generation at attach
    bool pipelined = false;                             // the stage runs on the teeth thread
    bool failed = false;
    bool stop = false;  // set by destruction
    uint64_t borrowed = 0, skipped = 0;
    std::string text;    // the last skip reason, or the failure that stopped the stage
    std::string corpus;  // "v1", "v2" or "v3"
    uint64_t synthFrames = 0;
    double synthSum = 0, synthMax = 0;
    PasteJob queue[kQueueCap];
    int qHead = 0, qCount = 0;
    bool sized = false;  // the stage's crop buffers are allocated
    std::condition_variable cv;
    std::thread thread;
    // ---- the stage's owner ----
    std::shared_ptr<le::tessera::StreamBorrow> use;
    uint64_t useEpoch = 0;
    PasteJob held;
    bool holding = false;
    uint64_t seenGeneration = 0;
    le::tessera::FrameResult result, scratch;
    PasteJob in;            // main loop: the frame being queued
    bool sentCrop = false;  // main loop: a crop went to the teeth thread since its last release
    PasteJob work;          // teeth thread: the job taken from the queue
    // ---- teeth thread only (read by the stage report after the join) ----
    double ms = 0;
    uint64_t jobsDone = 0;
  };

  std::shared_ptr<le_ctx> ctxHold;  // keeps the context alive until the session is gone
  le_ctx* ctx;
  const int NT, W, H, crop;
  const size_t frameBytes;
  // The session's own compositor (the context's serves the host's calls), and its copy of the
  // latest crop of the context's renderer, which the host may render over at any time.
  std::unique_ptr<le::Paste> paste;
  std::vector<float> mainCrop;

  // ---- options, fixed at creation ----
  std::string motionDir, motionEp;
  std::string chunkModel;  // the chunk renderer's model key; "-": none
  int engineThreads = 0;
  int engineChunk = -1;  // fixed engine chunk (le_utt_opts.batch); -1: the engine's default
  bool hybrid = false;   // engine chunk small or large with the queue (le::utt::Scheduler)
  double timeoutMs = le::utt::kDefaultSilenceMs;  // < 0: off
  int rampFrames = le::utt::kDefaultRampFrames;
  int interruptRampFrames = le::utt::kDefaultInterruptRampFrames;
  std::string speechEncoder;  // A2X speech encoder model; "": $W2V_ONNX
  bool idleWhileListening = false;
  bool a2xKind = false;       // the A2X engine, else the motion engine
  bool pipelined = false;     // paste on the paste thread
  std::vector<float> target;  // NT x 63 target keypoints for ramps; empty: no ramps

  // ---- main mutex ----
  std::mutex mtx;
  std::condition_variable cv, pasteCv;
  std::condition_variable frameCv;  // a frame was published (le_utt_pull_frame_wait)
  std::vector<float> pending;       // pushed audio not yet taken by the loop
  bool endFlag = false;
  uint64_t generation = 0;  // interrupts so far
  bool stop = false;
  double lastPush = 0, firstPush = 0;
  bool pushed = false;
  std::unique_ptr<le::AudioToMotion> engineStore;
  le::AudioToMotion* engine = nullptr;  // published by warm-up
  bool warmFailed = false;
  std::string warmMsg;
  std::unique_ptr<le::Renderer> chunkRenderer;  // published with the engine
  Slot ring[le::utt::kRingSlots];
  uint64_t rRead = 0, rWrite = 0, produced = 0;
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
  bool pasteBusy = false;  // the paste thread holds the queue's head job
  // Stage report counters.
  uint64_t jobsC = 0, rendered = 0, latencySamples = 0;
  double tRender = 0, tDeliver = 0, tPaste = 0, tLatency = 0;

  // ---- dispatch mutex ----
  std::mutex dmtx;
  std::condition_variable dcv;
  DispatchJob job;
  bool jobPosted = false;
  bool dstop = false;
  std::vector<int> pullSrc;
  std::vector<float> pullBase, pullKp;

  // ---- main loop only ----
  le::utt::Scheduler sched;
  std::vector<MotionFrame> motion;  // the motion buffer
  int mRead = 0, mWrite = 0;
  int speechSeq = 0;
  int cursor = 0;      // the driver frame the next frame shows
  int listenStep = 0;  // the next step of the walk while an utterance listens
  std::vector<float> staging;
  // The audio taken from `pending` this iteration; swapped with it, so each keeps its capacity
  // and a push allocates nothing once both have grown to a push's size.
  std::vector<float> taken;
  float lastKp[kKp] = {};
  int lastSrc = 0;
  float rampDelta[kKp] = {};
  uint64_t seenGeneration = 0;
  int headRenderFailures = 0;  // failed renders of the motion buffer's head entry
  double deliverMs = 0;        // delivery time of the frame being produced
  std::vector<float> zeroKp;
  std::vector<int> chunkSi;
  std::vector<float> chunkBase, chunkKp;
  std::string engineFailure;  // set by collectJob when the engine failed this utterance
  bool discarding = false;    // audio of a failed utterance is dropped until its end

  std::thread runT, warmT, dispatchT, pasteT;
  Teeth tess;

  le_utt(le_ctx* c, const le_utt_opts& o, const le::utt::Extras& x = le::utt::Extras());
  ~le_utt();

  // le_utt_engine.cc
  void warm();
  void warmUp();
  void dispatchLoop();
  void postJob(le::AudioToMotion* eng, int chunk);
  bool collectJob();

  // le_utt_run.cc
  void run();
  void dropAudio();
  void takeAudio(const std::vector<float>& audio, bool engineReady, double firstPushAt);
  void endUtterance();
  void recoverInterrupt();
  void failUtterance();
  void renderSpeech(int n);
  void produceRamp();
  void produceIdle();
  void produceListenFrame();
  bool deliverUnrendered(const MotionFrame& m);

  // le_utt_compose.cc
  bool enqueue(const float* crop, int kind, int srcIdx, int seq, const float* kp);
  bool enqueueRaw(const float* crop, int kind, int srcIdx, int seq, const float* kp);
  bool waitRingSpace(std::unique_lock<std::mutex>& lock, uint64_t gen);
  void compose(Slot& slot, const float* crop, int kind, int srcIdx, int seq, const float* kp);
  bool publish(Slot& slot, int kind, int seq, uint64_t gen);

  // le_utt_paste.cc
  bool enqueuePipe(const float* crop, int kind, int srcIdx, int seq, const float* kp);
  void pasteLoop();
  bool pasteInto(const PasteJob& j);

  // le_utt_teeth.cc
  bool enqueueTeeth(const float* crop, int kind, int srcIdx, int seq, const float* kp);
  bool tessInline(le::tessera::StreamBorrow* b, uint64_t ep, const float* crop, int kind,
                  int srcIdx, int seq, const float* kp);
  bool tessDrain(le::tessera::StreamBorrow* b, uint64_t ep);
  bool tessDeliverHeld(le::tessera::StreamBorrow* b, uint64_t ep);
  void tessInterrupt();
  void tessRelease();
  bool enqueueTess(const float* crop, int kind, int srcIdx, int seq, const float* kp);
  void tessLoop();
  void tessStage(PasteJob& job);
  bool tessEmitHeldP(le::tessera::StreamBorrow* b, uint64_t ep, const le::tessera::FrameResult& r);
  bool tessDrainP(le::tessera::StreamBorrow* b, uint64_t ep);
  bool pushPaste(PasteJob& job);
  // (main mutex held) The owner's reference to the attached borrow, refreshed after an
  // attach; returns the epoch it belongs to.
  uint64_t tessSync(std::unique_lock<std::mutex>& lock);
  void tessFail(uint64_t ep, const std::string& text);
  void tessCount(uint64_t ep, bool borrowedOne, const le::tessera::FrameResult* skippedOne);
  void tessSynth(uint64_t ep, const le::tessera::StreamBorrow& b);
  void tessStop();
  // Reads the members of the context's bundle, decodes the bank track and attaches the stage;
  // throws with the members' own text.
  void attachBundleTeeth();

  // le_utt_capi.cc
  void noteRenderFail(const char* stage, const std::string& message, bool isFatal);
  void addRenderStat(double renderMs, double deliveryMs);
  void stageReport() const;

  int buffered() const { return mWrite - mRead; }
  int advance(int frame) const { return NT > 0 ? (frame + 1) % NT : 0; }
};

namespace le {
namespace utt {

// Steady-clock milliseconds.
double nowMs();

}  // namespace utt
}  // namespace le
