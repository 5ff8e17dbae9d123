// The utterance session's scheduler: the states of its main loop, the rules that move between
// them and the decisions each iteration makes (post an engine job? render speech, a ramp frame
// or an idle frame, or wait?). Pure: no threads, no clocks, no engines, so every rule can be
// checked on its own; the session's main loop (le_utt_run.cc) feeds it what it sees and carries
// out what it decides.
//
// One word for one idea: a "chunk" is a group of frames made in one step. The engine makes its
// frames in chunks (the C option le_utt_opts.batch, or 3/24 in hybrid mode), and the chunk
// renderer renders them B at a time (its model key is le_utt_opts.steady_model or
// LE_STEADY_MODEL, "b24_fp32" by default: B = 24).
#pragma once

#include <atomic>
#include <cstdint>

namespace le {
namespace utt {

// The main loop's states, as le_utt_stats.state reports them.
enum class State : int32_t {
  kIdle = 0,       // driver frames only
  kListening = 1,  // an utterance has started, nothing rendered yet
  kSpeaking = 2,   // speech frames flow
  kRamping = 3,    // easing back to the driver's own motion
};

// ---- Rules ----

constexpr int kRingSlots = 8;          // finished frames waiting for the host
constexpr int kMotionCapacity = 32;    // engine frames buffered for rendering
constexpr int kEnoughBuffered = 8;     // buffered frames that make an idle engine job pointless
constexpr int kSmallChunk = 3;         // hybrid mode: engine chunk while little is queued
constexpr int kLargeChunk = 24;        // hybrid mode: engine chunk once the queue has grown
constexpr int kLargeChunkAbove = 23;   // hybrid mode: more queued frames than this: large chunk
constexpr int kSmallChunkAtMost = 11;  // hybrid mode: this many or fewer: small chunk again
constexpr int kDefaultRampFrames = 6;  // ramp after an utterance ends
constexpr int kDefaultInterruptRampFrames = 4;  // ramp after an interrupt
constexpr double kDefaultSilenceMs = 600;       // an utterance ends after this much silence

// LE_UTT_HYBRID's value: on when set, non-empty and not exactly "0".
bool hybridFromEnv(const char* value);

// The silence timeout in milliseconds: seconds × 1000, 0 → 600, negative or NaN → −1 (off).
double timeoutMs(double seconds);

// Weight of the starting offset in ramp frame N − L + 1 of N: (N−1)/N, …, 1/N, 0.
float rampWeight(int total, int left);

// What one iteration of the main loop does.
enum class Work {
  kRamp,          // produce the next ramp frame
  kSpeech,        // render `frames` buffered speech frames
  kEndUtterance,  // the utterance is over: ramp or go idle (endUtterance)
  kIdleFrame,     // produce one idle frame
  kListenFrame,   // produce one idle frame of the walk while the utterance listens
  kWait,          // nothing to do: wait for the host or the engine
};

struct Decision {
  Work work = Work::kWait;
  int frames = 0;  // kSpeech only
};

// What the loop sees when it decides.
struct View {
  int buffered = 0;                 // engine frames in the motion buffer
  int ringFill = 0;                 // finished frames in the ring (at the start of the iteration)
  int queuedPastes = 0;             // paste jobs not yet in the ring (pipelined paste)
  int chunk = 0;                    // B of the chunk renderer once speech flows, else 0
  bool motionComplete = false;      // motionComplete() as it stood before this iteration's job
  bool idleWhileListening = false;  // the session's option: idle frames while listening
};

// The driver frame of step `step` of the walk a listening utterance shows around `start` (the
// frame its speech will start from): start, start + 1, start, start - 1, start, ... modulo
// nt. Consecutive steps, and any step and `start`, are never more than one frame apart, so the
// video does not jump when speech begins.
int listenWalkFrame(int start, int step, int nt);

// The utterance flags of the main loop and the rules that move them. Owned by the main loop;
// `state` may be read from any thread.
struct Scheduler {
  std::atomic<State> state{State::kIdle};
  bool inUtterance = false;
  bool endSeen = false;        // the host ended the utterance, or it fell silent
  bool finishSent = false;     // the engine has been told the audio is complete
  bool jobInFlight = false;    // an engine job is posted and not yet collected
  bool resetPending = false;   // the next engine job starts a new utterance
  bool speechStarted = false;  // a speech frame of this utterance has been delivered
  bool engineFailed = false;   // the engine failed: no more jobs, the utterance winds down
  int64_t received = 0;        // engine frames collected this utterance
  int64_t backlog = 0;         // frames the engine has ready and not yet handed out
  int64_t total = -1;          // frames of the utterance once the engine knows
  bool largeChunk = false;     // hybrid mode: the hysteresis flag
  int lastChunkSent = -1;      // the engine chunk last posted
  int rampLeft = 0, rampTotal = 0;

  // Audio arrived while no utterance runs: a new one starts (listening, from idle).
  void startUtterance();
  // The end of the utterance: the host said so, or the silence timed out.
  void noteEnd(bool endTaken, bool timedOut);
  // The engine failed during the utterance: it gets no further job, and the utterance is over
  // once the frames already collected are rendered (then a ramp, or idle).
  void engineFailure();
  // In an utterance, the engine was told to finish and every frame of its total has been
  // collected. The loop takes this once per iteration, before it posts a job.
  bool motionComplete() const;

  // The engine chunk for this iteration: `fixedChunk` without hybrid mode; in hybrid mode
  // small or large with hysteresis on the frames queued anywhere (engine backlog, motion
  // buffer, ring), which moves only inside an utterance.
  int engineChunk(int fixedChunk, bool hybrid, int64_t queued);
  // B when the chunk renderer is about to get a full chunk it does not have yet.
  bool chunkComing(int chunk, int buffered) const;
  // Whether to post an engine job now (engine ready, in an utterance, none in flight, and
  // something to send or fetch).
  bool dispatchDue(bool engineReady, bool stagingEmpty, bool chunkComing, bool motionComplete,
                   int buffered) const;
  // The job's finish flag, and its chunk value (0: unchanged since the last job).
  bool finishDue() const { return endSeen && !finishSent; }
  int chunkToSend(int chunk) const { return chunk == lastChunkSent ? 0 : chunk; }
  // Bookkeeping once a job with `chunk` is posted.
  void noteDispatched(int chunk);
  // A posted job was collected: its backlog and total, and `frames` more received (current
  // generation only).
  void noteCollected(bool currentGeneration, int frames, int64_t jobBacklog, int64_t jobTotal);

  // This iteration's work.
  Decision next(const View& view) const;

  // kSpeech was chosen.
  void noteSpeaking() { state = State::kSpeaking; }
  // kEndUtterance: true when a ramp of `rampFrames` starts (speech had started and there are
  // target keypoints to ramp to), else the state is idle.
  bool endUtterance(bool haveTargets, int rampFrames);
  // One ramp frame produced (or skipped); the state is idle after the last.
  void rampFrameDone();
  // An interrupt: the utterance is dropped; true when a ramp of `rampFrames` starts from the
  // last frame the host pulled (a speech or ramp frame, with target keypoints), else idle.
  bool interrupted(bool rampFromPulled, int rampFrames);
};

}  // namespace utt
}  // namespace le
