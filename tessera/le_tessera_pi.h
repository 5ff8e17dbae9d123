// Compose geometry of the teeth borrow: the geometry stamp a bank carries, the unified compose
// descriptor ("unified.pi" in the manifest) from which the per-frame pi mask is computed, the
// alignment shift that moves the bank's mouth frame onto the live frame, and the identification
// of the corpus lip geometry a bank was built with.
//
// Keypoint frames are 21 points x (x, y, z) = 63 floats, x and y in normalised compose
// coordinates -1..1; masks are canvas x canvas, row-major, row = y.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace le {
namespace tessera {

// Twelve integers, in this order (also the order of the C interface's stamp array).
struct GeometryStamp {
  int32_t canvas_w = 0, canvas_h = 0;    // compose canvas
  int32_t window_x0 = 0, window_y0 = 0;  // mouth window, canvas pixels
  int32_t window_w = 0, window_h = 0;
  int32_t pad = 0;                   // padding around the window (the "patch")
  int32_t band_r0 = 0, band_r1 = 0;  // band rows, half-open, window coordinates
  int32_t band_c0 = 0, band_c1 = 0;  // band columns, half-open, window coordinates
  int32_t shift_margin = 0;          // extra rows/columns stored around the band

  static constexpr int kCount = 12;
  static GeometryStamp fromInts(const int32_t* v);
  void toInts(int32_t* out) const;

  // Throws "teeth: GeometryStamp incoherent:" followed by " <rule>;" for every broken rule, in
  // rule order.
  void validate() const;
};

// Half-open pixel ranges [x0, x1) x [y0, y1).
struct Box {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// A corpus lip geometry: the lip ellipse's padding and downward offset, normalised units.
struct CorpusGeom {
  const char* name;
  float pad_x, pad_y, down;
};
constexpr int kCorpusRows = 3;
extern const CorpusGeom kCorpusGeom[kCorpusRows];  // v1, v2, v3
constexpr double kCorpusLimitPx = 8.0;             // best distance accepted
constexpr double kCorpusMarginPx = 3.0;  // the runner-up must be at least this much farther

struct UnifiedPi {
  // An ellipse: centre, half-axes, and R = sqrt(ax * ay) * 256, its mean radius in pixels at a
  // 512 canvas (the edge ramp runs over about ten of those pixels).
  struct EllParams {
    float cx = 0, cy = 0, ax = 0, ay = 0, R = 0;
  };

  int32_t canvas = 0;
  std::string mode;  // "prop"
  bool corner_recovery = false;
  float prop_gate_scale = 1.0f;
  std::vector<int32_t> lip_idx;  // keypoint rows of the lip points; never empty
  float pad_x = 0, pad_y = 0, down = 0;
  std::vector<float> xcoord;  // 2i/(N-1) - 1 per column (a single -1 when N is 1)
  std::vector<float> ycoord;  // the same per row

  // Reads the manifest's "unified" block for an engine canvas of `canvas` pixels.
  static UnifiedPi fromManifestJson(const std::string& manifest, int canvas);
  // The same with the lip geometry replaced by the corpus row whose canonical centroid over
  // the bundle's own keypoint frames `xs` (n_frames x 63) matches the bank's c_canon.
  static UnifiedPi corpusFromManifestJson(const std::string& manifest, int canvas, const float* xs,
                                          int n_frames, const double* c_canon,
                                          std::string* corpus_name);

  // Masks of one keypoint frame, canvas x canvas values.
  void ellMask(const float* kp, float px, float py, float min_x, float min_y, float scale, float dn,
               float* out) const;
  void lipMask(const float* kp, float* out) const;
  void propTeethGate(const float* kp, float* out) const;
  void piU8(const float* kp, uint8_t* out) const;
  void piU8Boxed(const float* kp, uint8_t* out) const;
  void piU8ShrunkBy(const float* kp, const float* m, const Box& box, uint8_t* out) const;

  EllParams lipParams(const float* kp) const;
  EllParams gateParams(const float* kp, float* gate) const;
  Box ellBox(const EllParams& e) const;
  Box supportBox(const float* kp) const;

  // Mean column and row of the pixels >= 128 (over the whole mask, or a box clamped to the
  // canvas); false when there is none.
  bool piU8Centroid(const uint8_t* mask, double* cx, double* cy) const;
  bool piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const;
  // Writes the boxed pi mask and the shift (nearest, halves to even) of its centroid from
  // `canon` (x, y); false, leaving dy and dx alone, when the mask has no pixel >= 128.
  bool piU8AndShift(const float* kp, const double* canon, uint8_t* out, int* dy, int* dx) const;
  // Mean pi centroid over the frames that have one; throws when none has.
  void canonicalCentroid(const float* xs, int n_frames, double* cx, double* cy) const;
};

// The corpus decision on the distances (pixels, table order) of the three rows from c_canon:
// the winning row's index, or the no-match / AMBIGUOUS refusal.
int identifyCorpusRow(const double* distances, const double* c_canon);

// Quantises a mask value to a byte: 0 below 0, else min(v, 1) x 255 to nearest, halves to even.
uint8_t quantizeU8(float v);
// Nearest integer, halves to even, saturating to the int32 range (NaN gives 0).
int32_t roundHalfEven(double v);

}  // namespace tessera
}  // namespace le
