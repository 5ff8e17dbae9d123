// The teeth pass over a stream of rendered crops (StreamBorrow), and the bank track decoder
// that turns the bundle's bank_track member into the donor bands the pass borrows from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"

namespace le {
namespace tessera {

// Wraps a TeethPass with the compose descriptor: each pushed crop is converted to bytes, its
// pi mask and alignment shift are computed from the frame's keypoints, the frame goes through
// the pass, and a finished window is written back into the caller's crop with one of the two
// writers. Like the pass, it works with a delay of one frame: a push returns true when `out`
// holds the previous frame's result. One thread drives an instance at a time.
class StreamBorrow {
 public:
  // Throws the pass's construction failures, and refuses a non-square canvas or a descriptor
  // whose canvas differs from the stamp's.
  StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg,
               const UnifiedPi& pi);

  // `rgb`: three planes of N x N floats (red, green, blue, 0..1); `kp`: one keypoint frame
  // (63 floats).
  bool push(const float* rgb, const float* kp, FrameResult* out);
  // `rgba`: N x N x 4 bytes; the fourth byte of each pixel is ignored.
  bool pushRgba(const uint8_t* rgba, const float* kp, FrameResult* out);
  // Pushes the crop already in cropBuffer().
  bool pushSynth(const float* kp, FrameResult* out);
  bool flush(FrameResult* out);

  // Apply a finished window to three float planes of n x n (keeping the sub-byte detail of
  // the caller's values) or to an n x n x 4 byte image (which is made opaque first, also for a
  // skipped result). A skipped result changes nothing else. Throw when the window's byte count
  // does not match the stamp or the stamp's window does not lie inside the n x n image.
  static void writeWindowDelta(float* rgb, int n, const FrameResult& r, const GeometryStamp& st);
  static void writeWindowDeltaRgba(uint8_t* rgba, int n, const FrameResult& r,
                                   const GeometryStamp& st);

  // No host-side split of the work is offered: false, the argument is not written.
  bool hostSplit(double* share) const;
  const char* backend() const { return "cpu"; }

  const GeometryStamp& stamp() const { return pass_.stamp(); }
  const TeethPass& pass() const { return pass_; }
  int canvas() const { return n_; }
  int frameCounter() const { return counter_; }
  // N x N x 3 bytes: the crop the next pushSynth sends.
  uint8_t* cropBuffer() { return crop_.data(); }
  // N x N bytes: the pi mask of the last push.
  const uint8_t* piBuffer() const { return piBuf_.data(); }

 private:
  TeethPass pass_;
  UnifiedPi pi_;
  double canon_[2];
  int n_ = 0;
  int counter_ = 0;
  std::vector<uint8_t> crop_;
  std::vector<uint8_t> piBuf_;
};

// A seam for fault tests: while a hook is set, every push calls it first with the push's frame
// number; an exception it throws leaves the push exactly as a failure of the pass would. One
// hook for the process; nullptr removes it.
using PushFaultHook = void (*)(int frame);
void setPushFaultHook(PushFaultHook hook);

// Decodes a bank track held in memory (an H.264 MP4 with one frame per donor, in track order)
// into n_donors x band_h x band_w x 3 bytes of RGB in donor-slot order (track frame i goes to
// slot track_order[i]). Refuses, with a "... refusing to serve" text, anything that does not
// decode to exactly that geometry and frame count; never returns a partial bank.
std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t size, int n_donors, int band_h,
                                     int band_w, const std::vector<int>& track_order);

// "libavcodec <version> / <configuration>" of the decoding library, for diagnostics.
std::string bankDecoderBuild();

}  // namespace tessera
}  // namespace le
