// The core context behind the le_ctx handle: one bundle loaded for rendering. Sessions built
// on a context reach its members directly.
//
// Ownership is shared: the host's handle is one reference (`self`, dropped by le_destroy) and
// every session built on the context holds another, so a context destroyed while a session
// still runs on it lives on until that session is destroyed.
#pragma once

#include <cstdint>
#include <memory>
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
  const float* lastCrop = nullptr;  // most recent keypoint render, in the renderer
  std::shared_ptr<le_ctx> self;     // the host's reference, until le_destroy

  le_ctx(const char* bundleDir, const char* modelKey, int threads, const char* ep);
  ~le_ctx();
  le_ctx(const le_ctx&) = delete;
  le_ctx& operator=(const le_ctx&) = delete;
};
