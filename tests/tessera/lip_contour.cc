/*
 * Turns the lip keypoints of one frame into a soft mask on a square canvas: a template polygon is
 * scaled to the lips, filled, and faded out over a feather's width. Both public paths run polygon,
 * then box, then contourF32, which calls fillScanline for the hard shape and measures distance
 * from it. One path returns the float contour, the other hands it to the pi to shrink its mask.
 * The vertices, fill, distances and crossings live in member buffers reused between calls, so one
 * object must not serve two threads at once.
 */
#include "tests/tessera/lip_contour.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/le_kp.h"

namespace le {
namespace tessera {
namespace {

// The two steps approximate Euclidean distance: an offset of (3, 1) costs 2 * 0.955 + 1.3693 =
// 3.279 against a true 3.162.
constexpr float kAxial = 0.955f;      // chamfer step to a side neighbour
constexpr float kDiagonal = 1.3693f;  // chamfer step to a corner neighbour
constexpr float kFar = 1e10f;         // distance of a pixel not reached yet
// Rounded vertices are kept within this range so that a wild keypoint cannot make a line
// drawing or the fixed-point slopes run away.
constexpr int64_t kCoordLimit = int64_t(1) << 20;

// Cubic ease with zero slope at both ends, so the feather joins the full and empty areas without a
// crease: 0.25 gives 0.156, 0.5 gives 0.5.
float smooth(float t) {
  t = std::min(std::max(t, 0.0f), 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// The negated test also sends NaN to `lo`, and clamping comes before the cast, so an out-of-range
// double is never converted to an integer.
int32_t floorClamp(double v, int32_t lo, int32_t hi) {
  if (!(v > lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int32_t>(std::floor(v));
}
int32_t ceilClamp(double v, int32_t lo, int32_t hi) {
  if (!(v > lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int32_t>(std::ceil(v));
}

int64_t roundVertex(double v) {
  return std::min(std::max<int64_t>(roundHalfEven(v), -kCoordLimit), kCoordLimit);
}

// floor and ceil of a 16.16 fixed-point value.
int64_t fixFloor(int64_t v) { return v >= 0 ? v >> 16 : -((-v + 0xFFFF) >> 16); }
// Mirrors the floor through zero: 1.5 (98304) gives 2, -1.5 gives -1.
int64_t fixCeil(int64_t v) { return -fixFloor(-v); }

[[noreturn]] void contourFail(const std::string& what) {
  throw std::runtime_error("teeth: lip contour " + what);
}

}  // namespace

LipContour::LipContour(int canvas, float feather, const double* tmpl, int n_verts,
                       const int* lip_idx, int n_idx)
    : canvas_(canvas), feather_(feather), n_verts_(n_verts) {
  if (canvas < 1) contourFail("canvas " + std::to_string(canvas) + " is not a positive size");
  // The negated comparison rejects NaN along with zero and negatives; contourF32 divides by this
  // value.
  if (!(feather > 0.0f) || !std::isfinite(feather))
    contourFail("feather must be a positive number of pixels");
  if (!tmpl || n_verts < 1) contourFail("template has no vertex");
  if (!lip_idx || n_idx < 1) contourFail("has no lip index");
  tmpl_.assign(tmpl, tmpl + 2 * size_t(n_verts));
  // Checked once here because polygon indexes the keypoints with these rows unchecked. A repeated
  // index is kept and weighs twice in the mean.
  for (int i = 0; i < n_idx; ++i) {
    if (lip_idx[i] < 0 || lip_idx[i] >= kHostKpRows)
      contourFail("lip index " + std::to_string(lip_idx[i]) + " is not a keypoint row (0.." +
                  std::to_string(kHostKpRows - 1) + ")");
    lip_idx_.push_back(lip_idx[i]);
  }
  contour_.assign(size_t(canvas) * canvas, 0.0f);
  verts_.resize(2 * size_t(n_verts));
}

void LipContour::polygon(const float* kp, double* verts) const {
  const double half = canvas_ / 2.0;
  double mx = 0, my = 0;
  for (int32_t k : lip_idx_) {
    mx += (kp[3 * k] + 1.0) * half;
    my += (kp[3 * k + 1] + 1.0) * half;
  }
  mx /= lip_idx_.size();
  my /= lip_idx_.size();
  // The tiny floor keeps the extents above zero when all lip points coincide.
  double hx = 1e-6, hy = 1e-6;
  for (int32_t k : lip_idx_) {
    hx = std::max(hx, std::fabs((kp[3 * k] + 1.0) * half - mx));
    hy = std::max(hy, std::fabs((kp[3 * k + 1] + 1.0) * half - my));
  }
  for (int v = 0; v < n_verts_; ++v) {
    verts[2 * v] = hx * tmpl_[2 * v] + mx;
    verts[2 * v + 1] = hy * tmpl_[2 * v + 1] + my;
  }
}

// Half-open pixel bounds of the polygon plus its fade, clipped to the canvas. With feather 3 the
// margin is 5, so x from 40.2 to 80.6 gives x0 = 35 and x1 = 87.
Box LipContour::box(const double* verts) const {
  double minx = verts[0], maxx = verts[0], miny = verts[1], maxy = verts[1];
  for (int v = 1; v < n_verts_; ++v) {
    minx = std::min(minx, verts[2 * v]);
    maxx = std::max(maxx, verts[2 * v]);
    miny = std::min(miny, verts[2 * v + 1]);
    maxy = std::max(maxy, verts[2 * v + 1]);
  }
  const double m = feather_ + 2.0;
  const int n = canvas_;
  Box b;
  b.x0 = std::max(floorClamp(minx - m, 0, n), 0);
  b.y0 = std::max(floorClamp(miny - m, 0, n), 0);
  // The lower limit of -1 becomes 0 after the + 1, so a polygon wholly left of the canvas, or one
  // with NaN coordinates, gets an empty box.
  b.x1 = std::max(std::min(ceilClamp(maxx + m, -1, n) + 1, n), b.x0);
  b.y1 = std::max(std::min(ceilClamp(maxy + m, -1, n) + 1, n), b.y0);
  return b;
}

void LipContour::fillScanline(const double* verts, const Box& box, uint8_t* inside) {
  const int64_t bw = std::max(box.x1 - box.x0, 0), bh = std::max(box.y1 - box.y0, 0);
  std::fill(inside, inside + bw * bh, uint8_t(0));
  // Must precede the rounding below: NaN vertices give an empty box and so stop here.
  if (bw == 0 || bh == 0) return;
  ipx_.resize(n_verts_);
  ipy_.resize(n_verts_);
  int64_t* px = ipx_.data();
  int64_t* py = ipy_.data();
  for (int v = 0; v < n_verts_; ++v) {
    // Rounds on the canvas grid before moving to box coordinates, so the shape does not depend on
    // where the box starts.
    px[v] = roundVertex(verts[2 * v]) - box.x0;
    py[v] = roundVertex(verts[2 * v + 1]) - box.y0;
  }
  // Outline: Bresenham lines between consecutive vertices, the last closing to the first.
  for (int v = 0; v < n_verts_; ++v) {
    int64_t x = px[v], y = py[v];
    const int64_t xe = px[(v + 1) % n_verts_], ye = py[(v + 1) % n_verts_];
    const int64_t dx = std::llabs(xe - x), dy = -std::llabs(ye - y);
    const int64_t sx = x < xe ? 1 : -1, sy = y < ye ? 1 : -1;
    int64_t err = dx + dy;
    for (;;) {
      // Clips pixel by pixel rather than cutting the line, so a partly hidden edge keeps the same
      // steps.
      if (x >= 0 && x < bw && y >= 0 && y < bh) inside[y * bw + x] = 255;
      if (x == xe && y == ye) break;
      // Both tests use this one copy of the error, so a single pass can step in x and y together.
      const int64_t e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y += sy;
      }
    }
  }
  // Interior: even-odd rule over 16.16 fixed-point crossings, row by row.
  std::vector<int64_t>& cross = cross_;
  for (int64_t y = 0; y < bh; ++y) {
    cross.clear();
    for (int v = 0; v < n_verts_; ++v) {
      int64_t xa = px[v], ya = py[v];
      int64_t xb = px[(v + 1) % n_verts_], yb = py[(v + 1) % n_verts_];
      if (ya == yb) continue;
      if (ya > yb) {
        std::swap(xa, xb);
        std::swap(ya, yb);
      }
      // Counting the upper end but not the lower makes a vertex shared by two edges cross once,
      // which keeps the crossings paired. Rows and horizontal edges lost this way are already
      // drawn by the outline.
      if (y < ya || y >= yb) continue;
      // An edge from (0, 0) to (10, 4) has step 163840, or 2.5 pixels, so row 1 crosses at x =
      // 2.5.
      const int64_t step = ((xb - xa) * 65536) / (yb - ya);
      cross.push_back(xa * 65536 + (y - ya) * step);
    }
    std::sort(cross.begin(), cross.end());
    for (size_t i = 0; i + 1 < cross.size(); i += 2) {
      // Rounds inwards: crossings at 2.5 and 7.5 fill pixels 3 to 7.
      const int64_t from = std::max<int64_t>(fixCeil(cross[i]), 0);
      const int64_t to = std::min<int64_t>(fixFloor(cross[i + 1]), bw - 1);
      for (int64_t x = from; x <= to; ++x) inside[y * bw + x] = 255;
    }
  }
}

// Writes only the pixels of the box; the rest of `out_canvas` keeps what it held.
void LipContour::contourF32(const double* verts, const Box& box, float* out_canvas) {
  const int bw = std::max(box.x1 - box.x0, 0), bh = std::max(box.y1 - box.y0, 0);
  inside_.resize(size_t(bw) * bh);
  dist_.resize(size_t(bw) * bh);
  fillScanline(verts, box, inside_.data());
  for (size_t i = 0; i < dist_.size(); ++i) dist_[i] = inside_[i] ? 0.0f : kFar;
  float* d = dist_.data();
  // Two in-place sweeps: this one carries distances right and down, the next left and up. Each
  // reads neighbours it has already updated, so the scan directions matter.
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) {
      float v = d[y * bw + x];
      if (x > 0) v = std::min(v, d[y * bw + x - 1] + kAxial);
      if (y > 0) {
        v = std::min(v, d[(y - 1) * bw + x] + kAxial);
        if (x > 0) v = std::min(v, d[(y - 1) * bw + x - 1] + kDiagonal);
        if (x + 1 < bw) v = std::min(v, d[(y - 1) * bw + x + 1] + kDiagonal);
      }
      d[y * bw + x] = v;
    }
  for (int y = bh - 1; y >= 0; --y)
    for (int x = bw - 1; x >= 0; --x) {
      float v = d[y * bw + x];
      if (x + 1 < bw) v = std::min(v, d[y * bw + x + 1] + kAxial);
      if (y + 1 < bh) {
        v = std::min(v, d[(y + 1) * bw + x] + kAxial);
        if (x + 1 < bw) v = std::min(v, d[(y + 1) * bw + x + 1] + kDiagonal);
        if (x > 0) v = std::min(v, d[(y + 1) * bw + x - 1] + kDiagonal);
      }
      d[y * bw + x] = v;
    }
  const int n = canvas_;
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) {
      // With feather 3, a side neighbour of the shape has t = 1 - 0.955 / 3 = 0.68 and a value of
      // about 0.76; from distance 3 on it is 0.
      const float t = 1.0f - d[y * bw + x] / feather_;
      out_canvas[size_t(box.y0 + y) * n + box.x0 + x] = t > 0.0f ? smooth(t) : 0.0f;
    }
}

void LipContour::contourF32Canvas(const float* kp, float* out) {
  polygon(kp, verts_.data());
  const Box b = box(verts_.data());
  std::fill(out, out + size_t(canvas_) * canvas_, 0.0f);
  contourF32(verts_.data(), b, out);
}

void LipContour::deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* out) {
  if (pi.canvas != canvas_)
    contourFail("canvas " + std::to_string(canvas_) + " != pi canvas " + std::to_string(pi.canvas));
  polygon(kp, verts_.data());
  const Box b = box(verts_.data());
  if (b.empty()) {
    std::fill(out, out + size_t(canvas_) * canvas_, uint8_t(0));
    return;
  }
  // contour_ is not cleared, so outside `b` it may still hold an earlier frame; the box goes along
  // with it to the pi.
  contourF32(verts_.data(), b, contour_.data());
  pi.piU8ShrunkBy(kp, contour_.data(), b, out);
}

}  // namespace tessera
}  // namespace le
