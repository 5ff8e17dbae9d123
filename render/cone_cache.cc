/*
 * Splits a model so that the work depending only on the source frame runs in a prep session of its
 * own, whose results are cached for two frames. hoistSourceCone attempts the split at load time;
 * once it succeeds, start builds the slots and the prefetch thread. For a render, acquire comes
 * first and prefetchAfter second, which queues the predicted next frame. Both threads fill slots
 * through runPrepL with one shared binding and input buffer, and pendingSi keeps their runs from
 * overlapping.
 */
#include "render/cone_cache.h"

#include <stdexcept>
#include <utility>

#include "base/le_log.h"
#include "base/le_ort.h"
#include "render/source_cone.h"
#include "runtime/le_half.h"

namespace le {

namespace {

constexpr size_t kSlots = 2;

// A dimension of zero or below, such as the -1 of a symbolic one, makes the whole product 0: {1,
// 64, -1, 32} counts 0 elements, which hoistSourceCone rejects as not static.
int64_t elementCount(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d > 0 ? d : 0;
  return n;
}

}  // namespace

// ---- Prediction ----------------------------------------------------------------------------

int32_t predictNextSource(ConePrediction& p, int32_t si, int32_t frames) {
  if (frames < 2) {
    p.prevSi = si;
    return si;
  }
  const int32_t prev = p.prevSi;
  p.prevSi = si;
  // Going from the last frame to 0 turns loop mode on, and nothing here turns it off. With 5
  // frames, 4 then 0 keeps a step of 1 and predicts 1.
  if (prev == frames - 1 && si == 0) {
    p.loopMode = true;
    // With two frames, 1 to 0 is a step back as well as a wrap; the step of -1 gives next = -1,
    // which wraps to 1.
    if (frames == 2) p.step = -1;
  } else if (prev >= 0 && (si - prev == 1 || si - prev == -1)) {
    p.step = si - prev;
  }
  const int32_t next = si + p.step;
  if (p.loopMode) return ((next % frames) + frames) % frames;
  // With 5 frames, frame 4 stepping up gives 5 and returns 3; frame 0 stepping down gives -1 and
  // returns 1. The stored step turns round only when a later call sees the reversed move.
  if (next >= frames) return frames - 2;
  if (next < 0) return 1;
  return next;
}

// ---- Hoist attempt -------------------------------------------------------------------------

std::unique_ptr<Ort::Session> hoistSourceCone(const std::vector<uint8_t>& model,
                                              const Ort::SessionOptions& mainOptions,
                                              const std::string& modelKey, SourceCone& cone) {
  cone.reset();
  std::string reason;
  try {
    std::string boundary;
    const size_t concats = findSourceConeBoundary(model, boundary);
    std::vector<uint8_t> prepBytes, perFrameBytes;
    if (concats != 1) {
      reason = "expected exactly one Concat consuming P_rgb, found " + std::to_string(concats);
    } else if (buildSourceConePrep(model, boundary, prepBytes, reason)) {
      Ort::SessionOptions prepOptions = ort::sessionOptions(ort::SessionKind::kConePrep, 1);
      auto prep = std::make_unique<Ort::Session>(ort::env(), prepBytes.data(), prepBytes.size(),
                                                 prepOptions);
      const std::vector<int64_t> in =
          prep->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
      const std::vector<int64_t> out =
          prep->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
      if (in.size() != 4 || in[0] != 1) {
        reason = "batch-1 lever; this graph declares batch " +
                 (in.empty() ? std::string("(none)") : std::to_string(in[0]));
      } else if (out.size() != 4 || elementCount(out) == 0) {
        reason = "boundary shape is not static";
      } else if (buildSourceConePerFrame(model, boundary, out.data(), out.size(), perFrameBytes,
                                         reason)) {
        // Both sessions are built before the cone is filled, so a refusal by ONNX Runtime leaves
        // nothing half set.
        auto main = std::make_unique<Ort::Session>(ort::env(), perFrameBytes.data(),
                                                   perFrameBytes.size(), mainOptions);
        cone.prepSession = std::move(prep);
        cone.boundaryName = boundary;
        cone.boundaryLen = static_cast<size_t>(elementCount(out));
        for (size_t i = 0; i < 4; ++i) cone.boundaryDims[i] = out[i];
        logf(
            "[le] source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and "
            "is prefetched per SOURCE FRAME on one spare core (%s)",
            boundary.c_str(), static_cast<long long>(out[0]), static_cast<long long>(out[1]),
            static_cast<long long>(out[2]), static_cast<long long>(out[3]), modelKey.c_str());
        return main;
      }
    }
  } catch (const Ort::Exception& e) {
    reason = e.what();
  }
  cone.reset();
  logf("[le] source-cone hoist NOT applied (%s): %s", modelKey.c_str(), reason.c_str());
  return nullptr;
}

// ---- The cache -----------------------------------------------------------------------------

void SourceCone::reset() {
  prepSession.reset();
  boundaryName.clear();
  boundaryLen = 0;
}

// Needs a successful hoist, since it dereferences prepSession and sizes the slots from
// boundaryLen. The source and the prior buffer are kept as plain pointers and must outlive the
// prefetch thread.
void SourceCone::start(const RenderSource& src, float* priorBuf, size_t priorLen, int64_t crop) {
  source = &src;
  pBuf = priorBuf;
  pLen = priorLen;
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  slots.clear();
  for (size_t i = 0; i < kSlots; ++i) {
    auto slot = std::make_unique<ConeSlot>();
    // The tensor made below wraps this storage without copying it, so data must not be resized
    // afterwards.
    slot->data.assign(boundaryLen, 0.0f);
    // The boundary's own static shape (batch 1), which the per-frame graph declares.
    slot->value = Ort::Value::CreateTensor<float>(memory, slot->data.data(), slot->data.size(),
                                                  boundaryDims, 4);
    slots.push_back(std::move(slot));
  }
  prepBinding = std::make_unique<Ort::IoBinding>(*prepSession);
  const int64_t shape[4] = {1, 3, crop, crop};
  prepInput = Ort::Value::CreateTensor<float>(memory, pBuf, pLen, shape, 4);
  prepBinding->BindInput("P_rgb", prepInput);
  // Started last, because the loop relies on the slots and the binding being complete.
  prefetchThread = std::thread([this] { prefetchLoop(); });
}

int SourceCone::acquire(int32_t si) {
  std::unique_lock<std::mutex> lock(mutex);
  // Gives up the previous render's slot, whose contents may be overwritten from here on.
  inUseSlot = -1;
  for (;;) {
    // Tested before the slots, so a failed prefetch also fails renders whose frame is already
    // cached.
    if (!coneError.empty()) throw std::runtime_error(coneError);
    for (size_t j = 0; j < slots.size(); ++j) {
      if (slots[j]->index == si) {
        inUseSlot = static_cast<int32_t>(j);
        return inUseSlot;
      }
    }
    // Waits even when the pending frame is not si, because that run owns the shared input buffer
    // and binding. The next pass then finds si or prepares it here.
    if (pendingSi >= 0) {
      cv.wait(lock);
      continue;
    }
    int free = -1;
    for (size_t j = 0; j < slots.size() && free < 0; ++j) {
      // inUseSlot is -1 at this point and no slot matched si, so slot 0 is the one refilled.
      if (static_cast<int32_t>(j) != inUseSlot && (slots[j]->index < 0 || slots[j]->index != si)) {
        free = static_cast<int>(j);
      }
    }
    if (free < 0) throw std::runtime_error("Renderer: source-cone ring exhausted");
    slots[static_cast<size_t>(free)]->index = -1;
    // The next pass of the loop either finds si in this slot or throws the stored failure.
    runPrepL(lock, si, free);
  }
}

void SourceCone::prefetchAfter(int32_t si) {
  const int32_t frames = source != nullptr ? source->frameCount() : 0;
  const int32_t next = predictNextSource(prediction, si, frames);
  std::lock_guard<std::mutex> lock(mutex);
  if (pendingSi >= 0 || !coneError.empty()) return;
  for (const auto& slot : slots) {
    if (slot->index == next) return;
  }
  for (size_t j = 0; j < slots.size(); ++j) {
    // The slot just acquired is left alone. Walking forward with frame 7 in slot 0, frame 8 goes
    // to slot 1; once 8 is acquired, frame 9 goes to slot 0.
    if (static_cast<int32_t>(j) != inUseSlot && (slots[j]->index < 0 || slots[j]->index != next)) {
      // Emptied under the lock, so the old index cannot match while the data is being overwritten.
      slots[j]->index = -1;
      pendingSi = next;
      pendingSlot = static_cast<int32_t>(j);
      cv.notify_one();
      return;
    }
  }
}

void SourceCone::runPrepL(std::unique_lock<std::mutex>& lock, int32_t si, int slot) {
  ConeSlot& s = *slots[static_cast<size_t>(slot)];
  lock.unlock();
  std::string failure;
  bool read = false;
  // Failures become text here, because an exception leaving the prefetch thread would end the
  // process and the callers need the lock held again.
  try {
    // A source whose prior cannot be read (a refused prior video) fails with its own text, as
    // the renderer without the hoist would.
    le::simd::f16ToF32(source->prior(si), pBuf, pLen);
    read = true;
    // Rebinding the output for each run makes ONNX Runtime write straight into this slot's
    // storage.
    prepBinding->BindOutput(boundaryName.c_str(), s.value);
    prepSession->Run(prepRunOptions, *prepBinding);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = read ? "prep run failed" : "the source frame's prior failed";
    if (read) failure = "Renderer: the hoisted source cone failed in ORT \xE2\x80\x94 " + failure;
  }
  lock.lock();
  // After a failure the slot's index stays -1, so partly written data is never matched; the first
  // message is kept.
  if (!failure.empty()) {
    if (coneError.empty()) coneError = failure;
  } else {
    s.index = si;
  }
}

void SourceCone::prefetchLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (stop) return;
    while (pendingSi >= 0) {
      // pendingSi stays set throughout the run, which is what holds acquire back while the lock is
      // released.
      runPrepL(lock, pendingSi, pendingSlot);
      pendingSi = -1;
      pendingSlot = -1;
      cv.notify_all();
      if (stop) return;
    }
    cv.wait(lock);
  }
}

void SourceCone::shutdown() {
  if (!prefetchThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that it cannot fall between the loop's test of stop and its wait,
    // which would lose the wake-up. A run in progress finishes before the join returns.
    stop = true;
  }
  cv.notify_all();
  prefetchThread.join();
}

}  // namespace le
