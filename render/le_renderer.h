// The face renderer ("director"): one ONNX Runtime session that turns a source-frame index and
// two keypoint sets into a square planar RGB face crop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/le_kp.h"
#include "bundle/le_bundle.h"

namespace le {

class Identity;

// Per-source-frame inputs of the renderer, as half floats. le::Identity supplies them for a
// bundle; tests supply small in-memory arrays.
class RenderSource {
 public:
  virtual ~RenderSource() = default;
  // 64·32·32 halves.
  virtual const uint16_t* pooled64(int si) const = 0;
  // 3·crop·crop halves of warp prior; only called when hasPrior().
  virtual const uint16_t* prior(int si) const = 0;
  // 64·64·64 halves of reduced features; only called when hasFsRed().
  virtual const uint16_t* fsRed(int si) const = 0;
  virtual bool hasPrior() const = 0;
  virtual bool hasFsRed() const = 0;
  // NT, the number of source frames, or 0 when unknown (the source-cone prefetch then has no
  // walk to predict). Every accessor may be called from any thread.
  virtual int frameCount() const { return 0; }
};

// Construction reads the model, applies the load-time graph edits, picks the execution
// provider, creates the session, checks the model's input contract and binds fixed input and
// output buffers once. One thread renders at a time; several renderers may run concurrently.
class Renderer {
 public:
  // `identity` (or `source`) must outlive the renderer. threads < 1 means le::pool::threads().
  // ep: "" (ORT CPU), "coreml" or "coreml:<units>" (falls back to the CPU when the runtime has
  // no CoreML provider), or "neon" (no native backend here: the CPU). Throws on any failure.
  Renderer(const Manifest& manifest, const Identity& identity, const std::string& modelKey,
           int threads, const std::string& ep);
  Renderer(const Manifest& manifest, const RenderSource& source, const std::string& modelKey,
           int threads, const std::string& ep);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders n samples (1 <= n <= batch(), else "render: bad n"): source indices si[0..n),
  // source keypoints ks and driving keypoints kd (63 floats per sample each). Returns the
  // output buffer, batch() × 3 × crop × crop floats of which the first n samples are
  // meaningful, valid until the next render or destruction.
  const float* render(const int32_t* si, const float* ks, const float* kd, int n);

  int batch() const;
  // "cpu", or the ep text that was used.
  const char* ep() const;
  // "ort" in this configuration.
  const char* backend() const;
  // Empty in this configuration.
  const char* directorNote() const;

  struct Impl;

 private:
  void init(const Manifest& manifest, const RenderSource& source, const std::string& modelKey,
            int threads, const std::string& ep);

  std::unique_ptr<RenderSource> ownedSource_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace le
