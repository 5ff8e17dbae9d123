// Identity and drive data of a bundle: the per-frame arrays of the avatar's source video
// (pooled features, warp prior, reduced features, paste transforms), mapped or loaded once per
// context, the idle drive loop and the paste mask.
//
// A prior that ships only as a video is played by a PriorPlayer the caller hands in: the
// driver layer makes them (le::openPriorPlayer in driver/le_driver.h), so this layer decodes
// nothing itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/le_file.h"
#include "bundle/le_bundle.h"

namespace le {

// Plays the identity's prior video by frame index, decoding a few frames around the playhead.
class PriorPlayer {
 public:
  virtual ~PriorPlayer() = default;
  // Frame i: 3 x crop x crop halves (planes R, G, B), valid while the player keeps the frame
  // in its window. May block while the frame is decoded; throws on failure.
  virtual const uint16_t* frame(int i) = 0;
  // The player's source name (for example "hevc444/libavcodec ...").
  virtual const std::string& name() const = 0;
  virtual size_t residentBytes() const = 0;
  virtual uint64_t seeks() const = 0;
};

// Opens the prior video of a bundle (look-ahead 2, history 11 frames); throws the playback
// refusal when there is none.
using PriorOpener = std::unique_ptr<PriorPlayer> (*)(const Manifest& manifest);

// Per identity frame i (0 <= i < NT, validated by the caller): 65,536 halves of pooled
// features, 3 x crop x crop halves of warp prior (mapped, or decoded from the prior video),
// 262,144 halves of reduced features, and six floats of paste transform already rescaled to the
// W x H canvas. Read-only after construction apart from the prior player, opened on first use;
// every accessor may be called from any thread.
class Identity {
 public:
  // `openPrior` plays the prior video when the bundle's prior is one (le::openPriorPlayer).
  Identity(const Manifest& manifest, PriorOpener openPrior);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const uint16_t* pooled64(int i) const;
  // Inside the P.f16 mapping, else the frame held by the prior player (valid while the player
  // keeps it in its window).
  const uint16_t* P(int i) const;
  const uint16_t* fsRed(int i) const;
  const float* M(int i) const;

  // The prior video's player, opened once; a failed open throws to its caller and the next
  // call tries again.
  PriorPlayer* prior() const;
  // Pulls frame i through the prior player when the prior is a video, keeping its decoding in
  // step with playback; otherwise nothing.
  void walkP(int i) const;
  // "mmap P.f16", the prior player's source name, or "none".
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
  const PriorOpener openPrior;
  // Guards the one opening of the prior player. A mutex rather than a once-flag: the opening
  // may throw, and an exceptional std::call_once is not reliable everywhere (it hangs under
  // ThreadSanitizer, whose pthread_once never releases a guard left by an exception).
  mutable std::mutex priorOnce;
  mutable std::unique_ptr<PriorPlayer> priorPlayer;
  mutable std::atomic<PriorPlayer*> priorOpened{nullptr};  // set once priorPlayer is ready
};

// The idle drive loop: per frame, the source frame to show and two keypoint rows.
struct Drive {
  std::vector<float> xs;    // frames x 63
  std::vector<float> xd;    // frames x 63
  std::vector<int32_t> si;  // frames, each in [0, NT)
  int frames = 0;
};

Drive loadDrive(const Manifest& manifest);

// Reads the crop x crop paste mask ("mask read failed" when missing or of another size).
std::vector<uint8_t> readPasteMask(const Manifest& manifest);

}  // namespace le
