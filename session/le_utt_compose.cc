// Delivery: every frame the main loop produces (speech, ramp, idle) leaves through enqueue,
// which composes it into the next ring slot (here) or queues it for the paste thread
// (le_utt_paste.cc). Composition copies the driver frame of the slot and pastes the crop into
// it; the slot is published to the host only if no interrupt or stop came meanwhile.
#include <chrono>
#include <cstring>
#include <exception>

#include "session/le_utt_session.h"

using le::utt::kRingSlots;
using le::utt::nowMs;

namespace {
constexpr auto kWaitStep = std::chrono::milliseconds(2);
}  // namespace

// The one delivery point. Returns false when the frame is refused (an interrupt, a stop, a
// failed composition): the caller then keeps it and produces it again later.
//
// A teeth stage is one more file of the session that hooks in here, and only here: with a
// stage attached, each frame passes through the stage before it goes on. The inline stage
// holds each crop-bearing frame back by one and hands the finished one to enqueueRaw when the
// next frame arrives (an idle frame first drains what it holds); the pipelined stage queues the
// frame for its own thread, which hands finished frames to the paste queue. Once the stage has
// failed, enqueue refuses every frame. The stage's other touch points are the interrupt
// recovery (le_utt_run.cc: drop the held frame), the destruction (its thread stops and joins
// first) and the stage report (its job count and time).
bool le_utt::enqueue(const float* cropData, int kind, int srcIdx, int seq, const float* kp) {
  return enqueueTeeth(cropData, kind, srcIdx, seq, kp);
}

// Composition on the main loop into the next ring slot (or, with pipelined paste, a job for
// the paste thread). The time spent is added to deliverMs.
bool le_utt::enqueueRaw(const float* cropData, int kind, int srcIdx, int seq, const float* kp) {
  if (pipelined) return enqueuePipe(cropData, kind, srcIdx, seq, kp);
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

// Waits (2 ms steps, main mutex held) until the ring has a free slot; false on stop or when
// generation `gen` is no longer current.
bool le_utt::waitRingSpace(std::unique_lock<std::mutex>& lock, uint64_t gen) {
  for (;;) {
    if (stop || generation != gen) return false;
    if (rWrite - rRead < static_cast<uint64_t>(kRingSlots)) return true;
    cv.wait_for(lock, kWaitStep);
  }
}

// The driver frame srcIdx with the crop pasted in (or, without a crop, unchanged while the
// prior video keeps step) and the frame's record.
void le_utt::compose(Slot& slot, const float* cropData, int kind, int srcIdx, int seq,
                     const float* kp) {
  ctx->cursor->pullAt(srcIdx, slot.rgb.data());
  if (cropData)
    paste->composite(cropData, 255.0f, ctx->identity.M(srcIdx), slot.rgb.data(), W, H);
  else
    ctx->identity.walkP(srcIdx);
  slot.kind = kind;
  slot.srcIdx = srcIdx;
  slot.seq = seq;
  std::memcpy(slot.kp, kp ? kp : zeroKp.data(), sizeof slot.kp);
}

// Hands a composed slot to the host (main mutex held); false on stop or a stale generation.
bool le_utt::publish(Slot& slot, int kind, int seq, uint64_t gen) {
  if (stop || generation != gen) return false;
  slot.index = produced;
  ++rWrite;
  ++produced;
  frameCv.notify_all();
  if (kind == LE_UTT_SPEECH && seq == 0) {
    ++stats.utterances;
    stats.first_frame_latency_ms = nowMs() - utteranceStart;
  }
  return true;
}
