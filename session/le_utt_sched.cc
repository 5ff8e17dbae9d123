// The utterance session's scheduler: its rules, in the order one iteration of the main loop
// applies them.
#include <cmath>
#include <cstring>

#include "session/le_utt.h"

namespace le {
namespace utt {

bool hybridFromEnv(const char* v) { return v && *v && std::strcmp(v, "0") != 0; }

double timeoutMs(double seconds) {
  if (std::isnan(seconds) || seconds < 0) return -1;
  if (seconds == 0) return kDefaultSilenceMs;
  return seconds * 1000.0;
}

float rampWeight(int total, int left) {
  return 1.0f - static_cast<float>(total - left + 1) / static_cast<float>(total);
}

void Scheduler::startUtterance() {
  inUtterance = true;
  endSeen = finishSent = speechStarted = engineFailed = false;
  resetPending = true;
  received = backlog = 0;
  total = -1;
  if (state == State::kIdle) state = State::kListening;
}

void Scheduler::noteEnd(bool endTaken, bool timedOut) {
  if (!inUtterance) return;  // an end outside an utterance is dropped
  if (endTaken || timedOut) endSeen = true;
}

void Scheduler::engineFailure() {
  engineFailed = true;
  endSeen = finishSent = true;
  backlog = 0;
  total = received;
}

bool Scheduler::motionComplete() const {
  return inUtterance && finishSent && !jobInFlight && total >= 0 && total <= received;
}

int Scheduler::engineChunk(int fixedChunk, bool hybrid, int64_t queued) {
  if (!hybrid) return fixedChunk;
  if (inUtterance) {
    if (largeChunk) {
      if (queued <= kSmallChunkAtMost) largeChunk = false;
    } else if (queued > kLargeChunkAbove) {
      largeChunk = true;
    }
  }
  return largeChunk ? kLargeChunk : kSmallChunk;
}

bool Scheduler::chunkComing(int chunk, int buffered) const {
  return chunk > 0 && chunk > buffered && backlog + buffered >= chunk;
}

bool Scheduler::dispatchDue(bool engineReady, bool stagingEmpty, bool comingChunk, bool complete,
                            int buffered) const {
  if (!engineReady || !inUtterance || jobInFlight || engineFailed) return false;
  // Nothing to send and nothing worth fetching: no audio, no finish to announce, no chunk on
  // its way, and either every frame is in or enough are buffered.
  const bool nothingToDo = stagingEmpty && (!endSeen || finishSent) && !comingChunk &&
                           (complete || buffered >= kEnoughBuffered);
  return !nothingToDo;
}

void Scheduler::noteDispatched(int chunk) {
  finishSent = finishSent || endSeen;
  lastChunkSent = chunk;
  jobInFlight = true;
  resetPending = false;
}

void Scheduler::noteCollected(bool currentGeneration, int frames, int64_t jobBacklog,
                              int64_t jobTotal) {
  jobInFlight = false;
  if (!currentGeneration) return;  // work of an older generation is discarded whole
  received += frames;
  if (engineFailed) {  // the utterance ends with what the engine delivered
    backlog = 0;
    total = received;
    return;
  }
  backlog = jobBacklog;
  total = jobTotal;
}

Decision Scheduler::next(const View& v) const {
  const bool ringHasRoom = v.ringFill < kRingSlots;
  if (state == State::kRamping) {
    if (rampLeft > 0 && ringHasRoom) return {Work::kRamp, 0};
  } else if (inUtterance && v.buffered > 0 && ringHasRoom) {
    // A whole chunk when one is buffered; nothing while a job in flight is about to complete
    // one; else a single frame (the first frames of an utterance go one at a time).
    int n = 1;
    if (v.chunk <= v.buffered)
      n = v.chunk > 1 ? v.chunk : 1;
    else if (jobInFlight && backlog + v.buffered >= v.chunk)
      n = 0;
    if (n > 0) return {Work::kSpeech, n};
  } else if (inUtterance && v.buffered == 0 && v.motionComplete) {
    return {Work::kEndUtterance, 0};
  }
  // Idle frames only when nothing waits for delivery, so a new utterance's first speech frame
  // is at most one idle frame behind.
  const bool nothingWaits = v.ringFill == 0 && v.queuedPastes == 0;
  if (state == State::kIdle && nothingWaits) return {Work::kIdleFrame, 0};
  if (state == State::kListening && v.idleWhileListening && nothingWaits && v.buffered == 0)
    return {Work::kListenFrame, 0};
  return {Work::kWait, 0};
}

int listenWalkFrame(int start, int step, int nt) {
  if (nt < 2) return 0;
  static constexpr int kOffsets[4] = {0, 1, 0, -1};
  const int offset = kOffsets[((step % 4) + 4) % 4];
  return ((start + offset) % nt + nt) % nt;
}

bool Scheduler::endUtterance(bool haveTargets, int rampFrames) {
  inUtterance = false;
  if (speechStarted && haveTargets) {
    rampLeft = rampTotal = rampFrames;
    state = State::kRamping;
    return true;
  }
  state = State::kIdle;
  return false;
}

void Scheduler::rampFrameDone() {
  if (--rampLeft <= 0) {
    rampLeft = 0;
    state = State::kIdle;
  }
}

bool Scheduler::interrupted(bool rampFromPulled, int rampFrames) {
  inUtterance = endSeen = resetPending = speechStarted = false;
  finishSent = engineFailed = false;
  received = backlog = 0;
  total = -1;
  largeChunk = false;
  rampLeft = 0;
  if (rampFromPulled) {
    rampLeft = rampTotal = rampFrames;
    state = State::kRamping;
    return true;
  }
  state = State::kIdle;
  return false;
}

}  // namespace utt
}  // namespace le
