// Identity and drive data of a bundle: the per-frame arrays of the avatar's source video
// (pooled features, warp prior, reduced features, paste transforms), mapped or loaded once per
// context, and the idle drive loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bundle/le_bundle.h"
#include "driver/le_driver.h"

namespace le {

// One read-only private mapping of a whole file; unmapped when destroyed. An absent optional
// file leaves it empty (all fields zero).
struct MappedFile {
  const uint8_t* data = nullptr;
  void* base = nullptr;
  size_t bytes = 0;

  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }
  void reset();
  bool mapped() const { return base != nullptr; }
};

// Per identity frame i (0 <= i < NT, validated by the caller): 65,536 halves of pooled
// features, 3 x crop x crop halves of warp prior (mapped, or decoded from the prior video),
// 262,144 halves of reduced features, and six floats of paste transform already rescaled to the
// W x H canvas. Read-only after construction apart from the prior cursor, opened on first use;
// every accessor may be called from any thread.
class Identity {
 public:
  explicit Identity(const Manifest& manifest);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const uint16_t* pooled64(int i) const;
  // Inside the P.f16 mapping, else the frame held by the prior cursor (valid while the cursor
  // keeps it in its window).
  const uint16_t* P(int i) const;
  const uint16_t* fsRed(int i) const;
  const float* M(int i) const;

  // The prior video's cursor, opened once (look-ahead 2, history 11); a failed open throws to
  // its caller and the next call tries again.
  DriverCursor* prior() const;
  // Pulls frame i through the prior cursor when the prior is a video, keeping its decoding in
  // step with playback; otherwise nothing.
  void walkP(int i) const;
  // "mmap P.f16", the prior cursor's source name, or "none".
  std::string priorBackend() const;
  size_t priorResidentBytes() const;
  uint64_t priorSeeks() const;

  // Scales the paste transforms from the stamp canvas M_src_w x M_src_h to W x H.
  void rescaleM(const Manifest& manifest);

  const int NT;
  const int crop;

 private:
  MappedFile pooled64Map, PMap, fsRedMap;
  std::vector<float> Mvals;  // NT x 6
  std::string priorVideo;    // resolved prior video path; empty unless the prior is a video
  const Manifest manifest;
  // Guards the one opening of the prior cursor. A mutex rather than a once-flag: the opening
  // may throw, and an exceptional std::call_once is not reliable everywhere (it hangs under
  // ThreadSanitizer, whose pthread_once never releases a guard left by an exception).
  mutable std::mutex priorOnce;
  mutable std::unique_ptr<DriverCursor> priorCursor;
  mutable std::atomic<DriverCursor*> priorOpened{nullptr};  // set once priorCursor is ready
};

// The idle drive loop: per frame, the source frame to show and two keypoint rows.
struct Drive {
  std::vector<float> xs;    // frames x 63
  std::vector<float> xd;    // frames x 63
  std::vector<int32_t> si;  // frames, each in [0, NT)
  int frames = 0;
};

Drive loadDrive(const Manifest& manifest);

}  // namespace le
