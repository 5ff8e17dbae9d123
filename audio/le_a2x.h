// The A2X streaming engine: speech samples in, one set of 63 keypoint values per 40 ms video
// frame out. Feature rows (le_w2v.h) feed a windowed encoder run in chunks under a banded
// attention mask; an autoregressive decoder turns each encoded frame into normalised offsets,
// which are de-normalised and added to the target keypoints of the driver frame the frame is
// shown on. The C functions are declared in le/le_a2x.h; this record is their handle.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/le_w2v.h"

struct le_a2x {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "le_a2x"};
  Ort::SessionOptions opts;
  std::shared_ptr<Ort::Session> w2v;  // process-wide legacy encoder; never released
  std::unique_ptr<Ort::Session> enc, dec;
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::RunOptions runOpts;

  int32_t h = 256, window = -1, left = -1, NT = 0;
  int32_t backLayers = 0, aheadLayers = 0;
  int32_t heldBack = 12;
  bool shortWindow = false;
  int32_t rightCtx = 12;

  std::vector<float> pos, mean, stddev, target;
  std::string out0Name, out1Name;
  bool hasWn = false;
  std::vector<float> offlineWn;

  std::vector<float> audio;
  bool finished = false;
  int32_t pulled = 0;
  int32_t start = 0, dir = 1;
  bool loop = true;
  int32_t eager = -1;

  std::vector<float> feat;
  int32_t winStart = 0, filled = 0;
  std::vector<float> encOut;
  std::vector<float> wn;
  int32_t encoded = 0;
  std::vector<float> deltas;
  float prev[63] = {};
  std::vector<float> state;
  int32_t decoded = 0;
  std::vector<float> primedPrev, primedState;

  // Reused buffers: frontend runs, encoder mask and positional rows, decoder input row and
  // outputs.
  le::a2x::FrontendScratch scratch;
  std::vector<float> attn, posWindow;
  float m[63] = {};
  std::vector<float> ctx, hOut;

  // Positional rows in the table.
  int posRows() const { return h > 0 ? int(pos.size() / size_t(h)) : 0; }
  int64_t usable() const {
    return le::a2x::usableSamples(static_cast<int64_t>(audio.size()), finished);
  }
  le::a2x::AudioView audioView() const { return {audio.data(), usable(), finished}; }
};

namespace le {
namespace a2x {

// Creates an engine. With allowShortWindow false the engine runs the legacy frontend even when
// the short-window pair is loaded (benchmarks compare both in one process). Throws
// std::runtime_error with the full creation message.
le_a2x* create(const char* bundle, int threads, bool allowShortWindow);

// Frames ready to pull with everything pushed so far (A).
int readyFrames(const le_a2x& e);

// The driver frame of output frame k under the engine's walk (start, dir, loop).
int driverFrame(int k, int start, int dir, bool loop, int nt);

// The positional row used for frame i with a table of P rows.
int positionalRow(int i, int P);

}  // namespace a2x
}  // namespace le
