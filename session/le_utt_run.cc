// The main loop: each iteration takes what the host sent, keeps the engine fed, asks the
// scheduler (le_utt.h) what to do and does it: render speech frames, a ramp frame or an idle
// frame, or wait a little. Frames leave through the one delivery point, enqueue
// (le_utt_compose.cc).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/le_log.h"
#include "base/le_thread_name.h"
#include "session/le_utt_session.h"

using le::utt::Decision;
using le::utt::nowMs;
using le::utt::State;
using le::utt::Work;

namespace {
constexpr auto kWaitStep = std::chrono::milliseconds(2);
}  // namespace

void le_utt::run() {
  le::nameThisThread("le-utt-render");
  for (;;) {
    // 1. What the host sent, and a snapshot of what the loop needs from the main mutex.
    std::vector<float>& audio = taken;
    audio.clear();
    bool endTaken = false;
    le::AudioToMotion* eng;
    uint64_t gen;
    double lastPushAt, firstPushAt;
    int ringFill, queued;
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (stop) return;
      gen = generation;
      // A ramp finishes before the next utterance; audio pushed after an interrupt waits until
      // the loop has recovered from it (below), so it starts the next utterance.
      if (sched.state != State::kRamping && gen == seenGeneration) {
        audio.swap(pending);
        endTaken = endFlag;
        endFlag = false;
      }
      eng = engine;
      lastPushAt = lastPush;
      firstPushAt = firstPush;
      ringFill = static_cast<int>(rWrite - rRead);
      queued = pipelined ? pasteCount + tess.qCount : 0;
    }

    // 2. An interrupt: a job in flight finishes later, and its frames belong to the old
    // generation.
    if (gen != seenGeneration) {
      recoverInterrupt();
      continue;
    }
    collectJob();
    if (!engineFailure.empty()) failUtterance();

    // 3. Audio starts an utterance or extends it; the host or the silence ends it. The rest of
    // an utterance whose engine failed is dropped up to its end.
    const bool timedOut = timeoutMs >= 0 && nowMs() - lastPushAt >= timeoutMs;
    if (discarding) {
      if (!audio.empty()) dropAudio();
      if (endTaken || timedOut) discarding = false;
    } else if (!audio.empty()) {
      takeAudio(audio, eng != nullptr, firstPushAt);
    }
    sched.noteEnd(endTaken, timedOut);
    const bool motionComplete = sched.motionComplete();

    // 4. Keep the engine fed.
    const int chunk = sched.engineChunk(engineChunk, hybrid, sched.backlog + buffered() + ringFill);
    const int B = sched.speechStarted && chunkRenderer ? chunkRenderer->batch() : 0;
    const bool chunkComing = sched.chunkComing(B, buffered());
    if (sched.dispatchDue(eng != nullptr, staging.empty(), chunkComing, motionComplete,
                          buffered())) {
      postJob(eng, chunk);
      // Without hybrid mode the engine and the renderer take turns; while an utterance listens
      // with idle frames, the loop keeps delivering them and collects the job when it is done.
      const bool listenFrames = idleWhileListening && sched.state == State::kListening;
      if (!hybrid && !listenFrames) {
        std::unique_lock<std::mutex> lock(dmtx);
        dcv.wait(lock, [this] { return job.done || dstop; });
        lock.unlock();
        collectJob();
        if (!engineFailure.empty()) failUtterance();
      }
    }

    // 5. This iteration's work.
    const Decision d =
        sched.next({buffered(), ringFill, queued, B, motionComplete, idleWhileListening});
    switch (d.work) {
      case Work::kRamp:
        produceRamp();
        break;
      case Work::kSpeech:
        sched.noteSpeaking();
        renderSpeech(d.frames);
        break;
      case Work::kEndUtterance:
        endUtterance();
        break;
      case Work::kIdleFrame:
        produceIdle();
        break;
      case Work::kListenFrame:
        produceListenFrame();
        break;
      case Work::kWait: {
        // Outside speech nothing crop-bearing follows soon: what the teeth stage holds goes on
        // now (while the ring has room, so the loop does not block on the host).
        if (sched.state != State::kSpeaking && ringFill < le::utt::kRingSlots) tessRelease();
        std::unique_lock<std::mutex> lock(mtx);
        const bool waiting = sched.state != State::kRamping && (!pending.empty() || endFlag);
        if (!waiting && !stop && generation == seenGeneration) cv.wait_for(lock, kWaitStep);
        break;
      }
    }
  }
}

// Audio the loop drops: the next push starts the next utterance's clock.
void le_utt::dropAudio() {
  std::lock_guard<std::mutex> lock(mtx);
  pushed = false;
}

// Audio taken from the host: dropped before the engine is ready, else staged for the next
// job, starting an utterance when none runs.
void le_utt::takeAudio(const std::vector<float>& audio, bool engineReady, double firstPushAt) {
  if (!engineReady) {
    dropAudio();
    return;
  }
  if (!sched.inUtterance) {
    sched.startUtterance();
    mRead = mWrite = 0;
    speechSeq = 0;
    listenStep = 0;
    headRenderFailures = 0;
    std::lock_guard<std::mutex> lock(mtx);
    utteranceStart = firstPushAt;
  }
  staging.insert(staging.end(), audio.begin(), audio.end());
}

// The utterance is over (its motion complete, nothing buffered): ramp from the last rendered
// frame back to the driver's own keypoints, or go idle.
void le_utt::endUtterance() {
  {
    std::lock_guard<std::mutex> lock(mtx);
    pushed = false;
  }
  if (sched.endUtterance(!target.empty(), rampFrames)) {
    cursor = advance(lastSrc);
    for (int j = 0; j < kKp; ++j)
      rampDelta[j] = lastKp[j] - target[static_cast<size_t>(lastSrc) * kKp + j];
  }
}

// The engine failed during the utterance: it gets nothing more, its frames not yet rendered
// are dropped, and the utterance ends at once as any other ends (a ramp from the last frame
// rendered, or idle), so the face eases back promptly however far the engine was ahead. The
// failure is recorded where the host reads render failures; audio the host still pushes for
// this utterance is dropped up to its end (le_utt_end_utterance or the silence timeout), so it
// does not start another utterance on the same failure.
void le_utt::failUtterance() {
  std::string why;
  why.swap(engineFailure);
  // One line: runtime texts may carry line breaks.
  std::replace(why.begin(), why.end(), '\n', ' ');
  while (!why.empty() && why.back() == ' ') why.pop_back();
  if (!sched.inUtterance || sched.engineFailed) return;
  discarding = !sched.endSeen;
  const long long frames = static_cast<long long>(sched.received);
  sched.engineFailure();
  staging.clear();
  mRead = mWrite = 0;
  noteRenderFail("engine", why, true);
  le::logWarnf(
      "[le_utt] the audio-to-motion engine failed after %lld frames (%s) \u2014 the "
      "utterance ends there",
      frames, why.c_str());
}

// The loop found a new generation: everything of the old one is dropped and the stream goes
// on from the frame after the last one the host pulled (ramping from it when it was speech).
void le_utt::recoverInterrupt() {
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
    gen = generation;
  }
  seenGeneration = gen;
  engineFailure.clear();
  discarding = false;
  tessInterrupt();  // an inline teeth stage drops the frame it holds
  speechSeq = 0;
  headRenderFailures = 0;
  mRead = mWrite = 0;
  staging.clear();
  const bool fromSpeech = kind == LE_UTT_SPEECH || kind == LE_UTT_RAMP;
  if (had) cursor = advance(src);
  if (sched.interrupted(had && fromSpeech && !target.empty(), interruptRampFrames)) {
    for (int j = 0; j < kKp; ++j) rampDelta[j] = kp[j] - target[static_cast<size_t>(src) * kKp + j];
  }
}

// Renders up to n buffered frames, in one call of the chunk renderer when they make a chunk,
// and delivers them in order. A frame whose delivery is refused stays buffered and is
// rendered again next time.
void le_utt::renderSpeech(int n) {
  const int k = std::min(n, buffered());
  if (k < 1) return;
  const float* chunkOut = nullptr;
  double perFrameMs = 0;
  if (k > 1 && chunkRenderer && k <= chunkRenderer->batch()) {
    for (int i = 0; i < k; ++i) {
      const MotionFrame& m = motion[mRead + i];
      chunkSi[i] = m.srcIdx;
      std::memcpy(&chunkBase[static_cast<size_t>(i) * kKp], m.base, sizeof m.base);
      std::memcpy(&chunkKp[static_cast<size_t>(i) * kKp], m.kp, sizeof m.kp);
    }
    const double t0 = nowMs();
    try {
      chunkOut = chunkRenderer->render(chunkSi.data(), chunkBase.data(), chunkKp.data(), k);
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
    const MotionFrame& m = motion[mRead];
    const float* out;
    double renderMs = perFrameMs;
    if (chunkOut) {
      out = chunkOut + static_cast<size_t>(i) * cropLen;
    } else {
      const double t0 = nowMs();
      bool failed = true;
      std::string failure = "unknown failure";
      try {
        ctx->renderInto(m.srcIdx, m.base, m.kp, mainCrop.data());
        out = mainCrop.data();
        failed = false;
      } catch (const std::exception& ex) {
        failure = ex.what();
      } catch (...) {
      }
      if (failed) {
        noteRenderFail("render", failure, true);
        // The entry is tried again next time; one that keeps failing is shown as its plain
        // driver frame, so the stream never stalls on a frame that cannot be rendered.
        if (++headRenderFailures < kRenderAttempts) return;
        if (!deliverUnrendered(m)) return;
        continue;
      }
      renderMs = nowMs() - t0;
    }
    cursor = lastSrc = m.srcIdx;
    std::memcpy(lastKp, m.kp, sizeof lastKp);
    deliverMs = 0;
    if (!enqueue(out, LE_UTT_SPEECH, m.srcIdx, speechSeq, m.kp)) return;
    ++mRead;
    headRenderFailures = 0;
    ++speechSeq;
    sched.speechStarted = true;
    addRenderStat(renderMs, deliverMs);
  }
  if (mRead == mWrite) mRead = mWrite = 0;
  cursor = advance(cursor);
}

// One ramp frame: the driver frame at the cursor with its target keypoints plus the ramp's
// share of the starting offset. A frame that fails to render is skipped; one whose delivery
// is refused is produced again next time.
void le_utt::produceRamp() {
  const int i = cursor;
  const float w = le::utt::rampWeight(sched.rampTotal, sched.rampLeft);
  float kp[kKp];
  const float* tgt = &target[static_cast<size_t>(i) * kKp];
  for (int j = 0; j < kKp; ++j) kp[j] = w * rampDelta[j] + tgt[j];
  const float* out = nullptr;
  try {
    ctx->renderInto(i, tgt, kp, mainCrop.data());
    out = mainCrop.data();
  } catch (const std::exception& ex) {
    noteRenderFail("ramp", ex.what(), true);
  } catch (...) {
    noteRenderFail("ramp", "unknown failure", true);
  }
  std::memcpy(lastKp, kp, sizeof lastKp);
  lastSrc = i;
  deliverMs = 0;
  // A ramp frame that failed to render is shown as its plain driver frame: the driver video
  // does not skip a frame.
  if (!(out ? enqueue(out, LE_UTT_RAMP, i, -1, kp)
            : enqueue(nullptr, LE_UTT_IDLE, i, -1, zeroKp.data())))
    return;
  cursor = advance(i);
  sched.rampFrameDone();
}

// The buffered speech frame at the head, which could not be rendered, shown as its plain
// driver frame (an idle frame outside the utterance's numbering); false when the delivery is
// refused (the entry stays buffered).
bool le_utt::deliverUnrendered(const MotionFrame& m) {
  cursor = lastSrc = m.srcIdx;
  std::memcpy(lastKp, m.base, sizeof lastKp);  // a ramp from here starts at the driver's pose
  deliverMs = 0;
  if (!enqueue(nullptr, LE_UTT_IDLE, m.srcIdx, -1, zeroKp.data())) return false;
  ++mRead;
  headRenderFailures = 0;
  return true;
}

// One idle frame: the driver frame at the cursor, unchanged.
void le_utt::produceIdle() {
  deliverMs = 0;
  if (enqueue(nullptr, LE_UTT_IDLE, cursor, -1, zeroKp.data())) cursor = advance(cursor);
}

// One idle frame while the utterance listens: the next step of the walk around the cursor, which
// stays where the utterance's speech will start.
void le_utt::produceListenFrame() {
  deliverMs = 0;
  const int src = le::utt::listenWalkFrame(cursor, listenStep, NT);
  if (enqueue(nullptr, LE_UTT_IDLE, src, -1, zeroKp.data())) ++listenStep;
}
