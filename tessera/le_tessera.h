// The teeth borrow's blend network: the ten BlendHead(16) parameters read from the bundle's
// head_weights member (a saved state dictionary: a stored ZIP archive holding a pickle program
// and raw float32 storages), and the serve-time settings read from its head_config member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace le {
namespace tessera {

// BlendHead(16): `cand` (7 -> 16 -> 16 -> 1) scores each candidate, `syn` (3 -> 16 -> 1) the
// synth slot. Convolution weights are output channel, input channel, kernel row, kernel column.
struct HeadWeights {
  std::vector<float> cand0_w;       // "cand.0.weight" 16 x 7 x 3 x 3
  std::vector<float> cand0_b;       // "cand.0.bias"   16
  std::vector<float> cand2_w;       // "cand.2.weight" 16 x 16 x 3 x 3
  std::vector<float> cand2_b;       // "cand.2.bias"   16
  std::vector<float> cand4_w;       // "cand.4.weight" 1 x 16 x 3 x 3
  std::vector<float> cand4_b;       // "cand.4.bias"   1
  std::vector<float> syn0_w;        // "syn.0.weight"  16 x 3 x 3 x 3
  std::vector<float> syn0_b;        // "syn.0.bias"    16
  std::vector<float> syn2_w;        // "syn.2.weight"  1 x 16 x 3 x 3
  std::vector<float> syn2_b;        // "syn.2.bias"    1
  float envelope = 12.0f / 255.0f;  // blend clamp around the candidates; never read from a file

  // Sum of the ten array lengths: 4,082 for a valid head.
  uint32_t params() const;
};

// The ten parameters in field order, with their names and shapes, for readers and writers.
struct HeadParam {
  const char* name;
  std::vector<float> HeadWeights::*field;
  int rank;
  int64_t shape[4];
};
constexpr int kHeadParamCount = 10;
constexpr uint32_t kHeadParamTotal = 4082;
const HeadParam* headParams();

// Reads a head weights file (the whole member's bytes). Throws std::runtime_error with a
// "teeth: ..." text on any archive, pickle, shape or storage fault; nothing is returned partly.
HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes);
HeadWeights loadHeadPt(const uint8_t* data, size_t size);

// Serve-time settings. The first six come from the head configuration ("tessera_head.v1");
// the last five are fixed.
struct ServeConfig {
  int32_t kshort = 512;           // retrieval.kshort: short-list length of the exact stage
  double aperture_tol = 0.3;      // retrieval.aperture_tol
  int32_t cut = 96;               // retrieval.cut: exact-stage depth
  int32_t K = 64;                 // retrieval.K: candidates per frame
  int32_t hysteresis = 8;         // temporal.hysteresis: donors carried to the next frame
  int32_t lookahead = 8;          // temporal.lookahead: donors taken from the next frame
  double teeth_luma_min = 100.0;  // minimum luma of a teeth pixel
  double teeth_gr_max = 25.0;     // largest green-red difference of a teeth pixel
  int32_t min_teeth_px = 32;      // teeth pixels needed before the pi mask alone is used
  double weight_decay = 0.6;      // decay of the previous frame's weight map
  bool use_lookahead = true;      // the next frame's candidates join the pool

  static ServeConfig fromHeadMemberJson(const std::string& text);
};

}  // namespace tessera
}  // namespace le
