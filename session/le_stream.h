// The stream session behind the le_stream handle: a whole clip of speech to video in one
// call. The clip's offsets come from the FCA engine; a render thread renders the face crops in
// order into a ring of four while the calling thread pastes them into driver frames and hands
// each finished frame to the host.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/le.h"
#include "le/le_fca.h"

struct le_stream {
  le_ctx* ctx = nullptr;      // owned
  le_fca* fca = nullptr;      // owned
  std::vector<float> target;  // NT x 63 target keypoints
  int32_t NT = 0, W = 0, H = 0, C = 0;
  int32_t skipFrames = 0;
  float gain = 1.0f;

  // The render and paste steps; tests replace them to fail on demand.
  const float* (*renderCrop)(le_ctx*, int si, const float* base,
                             const float* kp) = le_render_kp_crop;
  int (*pasteCrop)(le_ctx*, int si, const float* crop, uint8_t* rgb, size_t cap) = le_paste_crop;

  le_stream() = default;
  ~le_stream();
  le_stream(const le_stream&) = delete;
  le_stream& operator=(const le_stream&) = delete;
};

namespace le {
namespace stream {

// A message stored as the family's last error as it is (other exceptions get the function's
// name in front).
struct FullMessage : std::runtime_error {
  explicit FullMessage(const std::string& what) : std::runtime_error(what) {}
};

// The driver frame of clip frame f: f mod NT (0 when NT <= 1).
int driverFrame(int64_t f, int NT);

// Builds the session; throws FullMessage naming the failing step.
le_stream* create(const char* bundle, const char* encoderPath, int threads, int skipFrames,
                  float gain);

// Renders the clip; returns the frames delivered. Throws FullMessage for the offsets and the
// render/paste failures.
int run(le_stream& s, const float* pcm, int n, le_stream_frame_fn cb, void* user);

}  // namespace stream
}  // namespace le
