// The hoisted source cone of a batch-1 renderer: a small prep session that maps a source
// frame's prior "P_rgb" to the cone's boundary tensor, a two-slot cache of boundary tensors,
// and one background thread that fills the slot the next render is predicted to need. The
// renderer's main session then takes the boundary from a slot in place of P_rgb, so a render
// costs one main run only while the source frame walks forward, backward or loops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "render/le_renderer.h"

namespace le {

// The walk of the source index seen by successive renders.
struct ConePrediction {
  int32_t prevSi = -1;    // source index of the previous render
  int32_t step = 1;       // last observed +1 / -1 step
  bool loopMode = false;  // the index has been seen to wrap from the last frame to 0
};

// Records `si` as the current render's source index and returns the index the next render is
// expected to use, in [0, frames): the last +1 / -1 step continued, wrapping in loop mode and
// bouncing off the ends otherwise. With fewer than two frames (or none known) it returns si.
int32_t predictNextSource(ConePrediction& p, int32_t si, int32_t frames);

// One cache slot: the boundary tensor of source frame `index` (-1 while empty or being filled).
struct ConeSlot {
  int32_t index = -1;
  std::vector<float> data;
  Ort::Value value{nullptr};
};

// The renderer's source-cone state. Only a renderer whose hoist succeeded has a prep session;
// the rest exists from the cache set-up (start) to shutdown.
struct SourceCone {
  std::unique_ptr<Ort::Session> prepSession;
  std::unique_ptr<Ort::IoBinding> prepBinding;
  Ort::Value prepInput{nullptr};
  std::string boundaryName;
  size_t boundaryLen = 0;
  std::vector<std::unique_ptr<ConeSlot>> slots;
  std::thread prefetchThread;
  // Guards the slots' indices, the pending request, inUseSlot, coneError and stop.
  std::mutex mutex;
  std::condition_variable cv;
  int32_t pendingSi = -1;
  int32_t pendingSlot = -1;
  int32_t inUseSlot = -1;
  bool stop = false;
  // The message of the first failed prep run, thrown by every later render: "Renderer: the
  // hoisted source cone failed in ORT — " and ONNX Runtime's text, or the source's own text
  // when the frame's prior could not be read.
  std::string coneError;
  ConePrediction prediction;  // rendering thread only

  int64_t boundaryDims[4] = {0, 0, 0, 0};
  const RenderSource* source = nullptr;
  float* pBuf = nullptr;  // the renderer's prior buffer, the prep input
  size_t pLen = 0;
  Ort::RunOptions prepRunOptions;

  SourceCone() = default;
  SourceCone(const SourceCone&) = delete;
  SourceCone& operator=(const SourceCone&) = delete;
  ~SourceCone() { shutdown(); }

  bool hoisted() const { return prepSession != nullptr; }
  // Drops the prep session and the boundary (before a session is built again).
  void reset();
  // Cache set-up: two empty slots and their tensors, the prep binding, the prep input over
  // pBuf (3 x crop x crop floats) bound to "P_rgb", then the prefetch thread.
  void start(const RenderSource& src, float* priorBuf, size_t priorLen, int64_t crop);
  // The slot holding the boundary of source frame si, filled on this thread when no slot holds
  // it and no prefetch is pending; marks it in use. Throws the sticky cone failure.
  int acquire(int32_t si);
  // After acquire: predicts the next source frame and asks the thread to prepare it when it is
  // idle, no slot holds it already and no prep run has failed.
  void prefetchAfter(int32_t si);
  // Stops and joins the prefetch thread.
  void shutdown();

 private:
  // One prep run of si into `slot`, with `lock` (on mutex) held on entry and exit and released
  // for the work. A failure is stored in coneError.
  void runPrepL(std::unique_lock<std::mutex>& lock, int32_t si, int slot);
  void prefetchLoop();
};

// The load-time hoist attempt on the edited model bytes: finds the boundary, builds the prep
// graph and its session (one thread, no custom-operator domain), checks batch 1 and a static
// boundary, builds the per-frame graph and creates the main session from it with
// `mainOptions`. On success the cone holds the prep session and the boundary, the success line
// is logged and the main session is returned. Otherwise the reason is logged (ONNX Runtime's own
// text when it refused either session), the cone is reset and null is returned.
std::unique_ptr<Ort::Session> hoistSourceCone(const std::vector<uint8_t>& model,
                                              const Ort::SessionOptions& mainOptions,
                                              const std::string& modelKey, SourceCone& cone);

}  // namespace le
