// Engine feeding: the one-shot warm-up that loads the audio-to-motion engine and the chunk
// renderer, the dispatch thread that drives the engine one job at a time, and the main loop's
// two hands on it (posting a job, collecting its frames).
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "base/le_log.h"
#include "base/le_thread_name.h"
#include "session/le_utt_session.h"

using le::utt::kMotionCapacity;

// ---- warm-up ----

void le_utt::warm() {
  le::nameThisThread("le-utt-warm");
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

void le_utt::warmUp() {
  // 1. The engine; its failure text is the family's own (le_a2x_create / le_motion_create).
  std::unique_ptr<le::AudioToMotion> e;
  try {
    e = a2xKind ? le::openA2xEngine(motionDir, engineThreads, speechEncoder)
                : le::openMotionEngine(motionDir, engineThreads, motionEp);
  } catch (const std::exception& ex) {
    std::lock_guard<std::mutex> lock(mtx);
    warmFailed = true;
    warmMsg = ex.what();
    return;
  }
  e->setEager(hybrid ? le::utt::kSmallChunk : engineChunk);

  // 2. The chunk renderer, unless there is none. Without it the session still renders every
  // frame singly.
  std::unique_ptr<le::Renderer> chunk;
  if (chunkModel != "-") {
    try {
      chunk = std::make_unique<le::Renderer>(ctx->manifest, ctx->identity, chunkModel, ctx->threads,
                                             ctx->ep);
    } catch (const std::exception& ex) {
      noteRenderFail(
          "warm-up",
          std::string("steady chunk renderer '") + chunkModel + "' not loaded: " + ex.what(),
          false);
    }
    const std::string mainEp = ctx->renderer->ep();
    if (chunk && mainEp.rfind("coreml-native", 0) == 0 &&
        std::string(chunk->ep()).rfind("coreml-native", 0) != 0) {
      le::logWarnf(
          "[le_utt] steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph "
          "runs on ep=%s while the chunk graph fell back to ep=%s. A chunk that gives up the "
          "bundle's own CoreML director costs MORE per frame than the per-frame path it was "
          "meant to amortize, and letting timing choose between two runtimes makes the "
          "delivered pixels depend on scheduling.",
          chunkModel.c_str(), mainEp.c_str(), chunk->ep());
      chunk.reset();
    }
  }

  // 3. Two renders with each renderer pay their first-run costs: the runtime plans its memory
  // on a session's first run and takes the planned block on the second (for the chunk renderer,
  // about 100 MB of pages touched for the first time at 1080p, crop 512), so from the first
  // speech frame on no run touches fresh memory.
  if (ctx->drive.frames > 0) {
    const int si = ctx->drive.si[0];
    const float* xs = ctx->drive.xs.data();
    const float* xd = ctx->drive.xd.data();
    try {
      for (int run = 0; run < 2; ++run) {
        ctx->renderInto(si, xs, xd, nullptr);
        if (chunk) chunk->render(&si, xs, xd, 1);
      }
    } catch (const std::exception& ex) {
      noteRenderFail("warm-up", ex.what(), false);
    } catch (...) {
      noteRenderFail("warm-up", "unknown failure", false);
    }
  }

  // 4. Publish: the session is ready.
  {
    std::lock_guard<std::mutex> lock(mtx);
    engineStore = std::move(e);
    chunkRenderer = std::move(chunk);
    engine = engineStore.get();
  }
  cv.notify_all();
}

// ---- dispatch thread ----

void le_utt::dispatchLoop() {
  le::nameThisThread("le-utt-engine");
  std::unique_lock<std::mutex> lock(dmtx);
  for (;;) {
    dcv.wait(lock, [this] { return dstop || jobPosted; });
    if (dstop) return;
    jobPosted = false;
    DispatchJob& j = job;
    le::AudioToMotion* e = j.engine;
    lock.unlock();
    // The engine runs outside the lock. Its calls report failures rather than throw; one that
    // throws all the same counts as the engine's failure.
    int r = 0, p = 0, T = -1;
    std::string failure;
    try {
      if (j.reset) e->reset(j.start, j.dir, true);
      if (j.chunk != 0) e->setEager(j.chunk);
      if (!j.audio.empty()) e->push(j.audio.data(), static_cast<int>(j.audio.size()));
      if (j.finish) e->finish();
      r = e->avail();
      if (j.maxFrames >= 1 && r >= 1)
        p = e->pull(pullSrc.data(), pullBase.data(), pullKp.data(), std::min(j.maxFrames, r));
      T = e->total();
      if (!e->failure().empty()) failure = e->failure();
    } catch (const std::exception& ex) {
      failure = ex.what();
    } catch (...) {
      failure = "unknown failure";
    }
    lock.lock();
    j.pulled = std::max(p, 0);
    j.backlog = std::max(r - j.pulled, 0);
    j.total = T;
    j.failure.swap(failure);
    j.done = true;
    lock.unlock();
    dcv.notify_all();
    cv.notify_all();
    lock.lock();
  }
}

// ---- the main loop's side ----

// Posts the staging audio (moved) with the utterance's flags and wakes the dispatch thread.
void le_utt::postJob(le::AudioToMotion* eng, int chunk) {
  {
    std::lock_guard<std::mutex> lock(dmtx);
    job.engine = eng;
    job.audio.swap(staging);
    staging.clear();
    job.reset = sched.resetPending;
    job.start = cursor;
    job.dir = 1;
    job.finish = sched.finishDue();
    job.chunk = sched.chunkToSend(chunk);
    job.maxFrames = kMotionCapacity - buffered();
    job.done = false;
    job.failure.clear();
    job.generation = seenGeneration;
    jobPosted = true;
  }
  sched.noteDispatched(chunk);
  dcv.notify_all();
}

// Takes a finished job's frames into the motion buffer; false when no job is done.
bool le_utt::collectJob() {
  std::lock_guard<std::mutex> lock(dmtx);
  if (!sched.jobInFlight || !job.done) return false;
  job.done = false;
  const bool current = job.generation == seenGeneration;
  int take = 0;
  if (current && job.pulled > 0 && !sched.engineFailed) {
    const int p = job.pulled;
    if (mWrite + p > kMotionCapacity && mRead > 0) {
      const int n = buffered();
      std::copy(motion.begin() + mRead, motion.begin() + mWrite, motion.begin());
      mRead = 0;
      mWrite = n;
    }
    take = std::min(p, kMotionCapacity - mWrite);
    for (int i = 0; i < take; ++i) {
      MotionFrame& m = motion[mWrite + i];
      m.srcIdx = pullSrc[i];
      std::memcpy(m.base, &pullBase[static_cast<size_t>(i) * kKp], sizeof m.base);
      std::memcpy(m.kp, &pullKp[static_cast<size_t>(i) * kKp], sizeof m.kp);
    }
    mWrite += take;
  }
  if (current && !job.failure.empty() && engineFailure.empty()) engineFailure = job.failure;
  sched.noteCollected(current, take, job.backlog, job.total);
  job.audio.clear();
  return true;
}
