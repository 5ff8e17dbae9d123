// The one face the audio-to-motion engines show a session: speech samples in, per-frame
// keypoints out. The A2X engine (audio/le_a2x.h) and the motion engine (audio/le_motion.h)
// both sit behind it; each family's C functions (le/le_a2x.h, le/le_motion.h) are thin layers
// over the same objects, so a session and a C host see one behaviour.
#pragma once

#include <memory>
#include <string>

namespace le {

// One engine, driven by one thread at a time. No call throws: as in the family's C function
// of the same name, a failing call records its text in the family's last error and returns
// its failure value (push false, avail and pull 0).
class AudioToMotion {
 public:
  virtual ~AudioToMotion() = default;

  // Starts a new utterance: audio and frames are dropped; the driver walk starts at `start`
  // (the engine's rule for start < 0), forward unless dir < 0, looping or walking back and
  // forth.
  virtual void reset(int start, int dir, bool loop) = 0;
  // How many frames the engine may produce per step (the family's eager value).
  virtual void setEager(int eager) = 0;
  // Appends n samples of 16 kHz mono float speech.
  virtual bool push(const float* pcm, int n) = 0;
  // Marks the end of the utterance's audio.
  virtual void finish() = 0;
  // Advances production and returns the frames ready to pull.
  virtual int avail() = 0;
  // Hands out up to max ready frames: driver frame, its target keypoints and target plus
  // offsets (63 floats each per frame). Returns the count written.
  virtual int pull(int* srcIdx, float* base, float* kp, int max) = 0;
  // Frames of the utterance once finished, else -1.
  virtual int total() const = 0;
  // Why production of the current utterance stopped: the text of the first call that failed
  // inside the engine (a model that does not run, say) since the last reset; "" while none
  // has. A session ends an utterance whose engine failed; reset starts afresh.
  virtual const std::string& failure() const = 0;
};

// The A2X engine over `dir` (a motion directory or bundle holding a2x_enc_stream.onnx) with
// the speech encoder at `speechEncoder`, or with "" the one $W2V_ONNX names. Throws with the
// text le_a2x_create reports.
std::unique_ptr<AudioToMotion> openA2xEngine(const std::string& dir, int threads,
                                             const std::string& speechEncoder = std::string());

// The motion engine over `dir`. Throws with the text le_motion_create reports.
std::unique_ptr<AudioToMotion> openMotionEngine(const std::string& dir, int threads,
                                                const std::string& ep);

}  // namespace le
