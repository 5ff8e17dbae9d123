// Pipelined paste: the main loop queues each frame (crop copied) and the paste thread
// composes the queued frames into the ring in order, so driver decoding and compositing run
// beside rendering.
#include <chrono>
#include <cstring>
#include <exception>

#include "base/le_thread_name.h"
#include "session/le_utt_session.h"

using le::utt::kRingSlots;
using le::utt::nowMs;

namespace {
constexpr auto kWaitStep = std::chrono::milliseconds(2);
}  // namespace

// Queues a frame for the paste thread, stamped with the loop's generation; waits (2 ms steps)
// while the queue is full. The wait is added to deliverMs.
bool le_utt::enqueuePipe(const float* cropData, int kind, int srcIdx, int seq, const float* kp) {
  const double t0 = nowMs();
  const uint64_t gen = seenGeneration;
  {
    std::unique_lock<std::mutex> lock(mtx);
    for (;;) {
      if (stop || generation != gen) return false;
      if (pasteCount < kPasteQueueCap) break;
      cv.wait_for(lock, kWaitStep);
    }
    PasteJob& j = pasteQ[(pasteHead + pasteCount) % kPasteQueueCap];
    j.hasCrop = cropData != nullptr;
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

// The paste thread: takes jobs in order, drops those of an old generation, composes the rest
// and counts them for the stage report.
void le_utt::pasteLoop() {
  le::nameThisThread("le-utt-paste");
  std::unique_lock<std::mutex> lock(mtx);
  for (;;) {
    pasteCv.wait(lock, [this] { return pasteStop || pasteCount > 0; });
    if (pasteStop) return;
    PasteJob& j = pasteQ[pasteHead];
    pasteBusy = true;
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
    --pasteCount;
    pasteBusy = false;
    cv.notify_all();
  }
}

// Composes one job into the next ring slot, waiting for space; false on stop or when the
// job's generation went stale.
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
