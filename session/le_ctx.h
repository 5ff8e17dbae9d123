// The core context behind the le_ctx handle: one bundle loaded for rendering. Sessions built
// on a context reach its members directly.
//
// Ownership is shared: the host's handle is one reference (`self`, dropped by le_destroy) and
// every session built on the context holds another, so a context destroyed while a session
// still runs on it lives on until that session is destroyed.
//
// Sharing with sessions: the host's calls and an utterance session's threads may use one
// context at the same time. The renderer is used by one thread at a time under `renderMtx`,
// and every user copies its crop out of the renderer before letting go of it (renderInto), so
// no render overwrites a crop another thread still reads. The compositor `paste` and the
// buffers below serve the host's calls only; a session composites with its own. The driver
// cursor serialises its reads itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "paste/le_paste.h"
#include "render/le_renderer.h"

struct le_ctx : std::enable_shared_from_this<le_ctx> {
  le::Manifest manifest;
  le::Identity identity;
  le::Drive drive;
  std::unique_ptr<le::Renderer> renderer;
  std::unique_ptr<le::Paste> paste;
  int threads = 0;
  std::string ep;
  std::unique_ptr<le::DriverCursor> cursor;
  std::vector<uint8_t> frame;       // W x H x 3, returned by le_paste_last
  const float* lastCrop = nullptr;  // most recent keypoint render: hostCrop, once rendered
  std::shared_ptr<le_ctx> self;     // the host's reference, until le_destroy
  std::vector<float> hostCrop;      // crop x crop x 3: the host's latest render
  std::vector<uint8_t> hostTarget;  // W x H x 3: le_target_frame's copy while sessions run
  std::mutex renderMtx;             // one render at a time on `renderer`
  std::atomic<int> sessions{0};     // utterance sessions running on this context

  // Renders one frame with `renderer` under renderMtx and, unless `out` is null, copies the
  // crop (crop x crop x 3 floats) into `out` before another thread may render.
  void renderInto(int si, const float* xs, const float* xd, float* out);

  le_ctx(const char* bundleDir, const char* modelKey, int threads, const char* ep);
  ~le_ctx();
  le_ctx(const le_ctx&) = delete;
  le_ctx& operator=(const le_ctx&) = delete;
};
