// A lip-contour rasteriser: a lip polygon placed on the lip landmarks of a keypoint frame,
// filled by scanlines, feathered outward with a chamfer distance, and intersected with the pi
// mask to give the delivered mask. The template and feather are the caller's; none ships here.
#pragma once

#include <cstdint>
#include <vector>

#include "tessera/le_tessera_pi.h"

namespace le {
namespace tessera {

// Every method uses the object's scratch buffers: one object must not be used from two
// threads at once.
class LipContour {
 public:
  // `tmpl` holds n_verts (x, y) pairs in units of the lip half-extents, centred on the lip
  // centre. Throws "teeth: lip contour ..." for a canvas below 1, a feather that is not a
  // positive finite number, no vertex, no lip index, or an index outside the keypoint frame.
  LipContour(int canvas, float feather, const double* tmpl, int n_verts, const int* lip_idx,
             int n_idx);

  int canvas() const { return canvas_; }
  float feather() const { return feather_; }
  int vertexCount() const { return n_verts_; }

  // The polygon's vertices in canvas pixels, (x, y) per vertex.
  void polygon(const float* kp, double* verts) const;
  // The vertices' bounding box grown by feather + 2 and clamped to the canvas.
  Box box(const double* verts) const;
  // The box-sized inside mask (255 inside or on an edge, 0 outside).
  void fillScanline(const double* verts, const Box& box, uint8_t* inside);
  // Feathered contour values over the box into a canvas-sized buffer (other pixels untouched).
  void contourF32(const double* verts, const Box& box, float* out_canvas);
  // The whole canvas: zero outside the box.
  void contourF32Canvas(const float* kp, float* out);
  // The pi mask of `pi` cut down to the feathered lip polygon. Throws when the descriptor's
  // canvas is not this contour's.
  void deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* out);

 private:
  int canvas_;
  float feather_;
  int n_verts_;
  std::vector<double> tmpl_;
  std::vector<int32_t> lip_idx_;
  std::vector<uint8_t> inside_;             // box-sized
  std::vector<float> dist_;                 // box-sized
  std::vector<float> contour_;              // canvas x canvas
  std::vector<double> verts_;               // n_verts x 2
  std::vector<int64_t> ipx_, ipy_, cross_;  // rounded vertices, one row's crossings
};

}  // namespace tessera
}  // namespace le
