// The geometry stamp's coherence rules, and the unified compose descriptor: its parse from the
// manifest and the soft-ellipse masks computed from a keypoint frame.
#include "tessera/le_tessera_pi.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/le_json.h"
#include "base/le_kp.h"

namespace le {
namespace tessera {
namespace {

using json::JVal;

// Turns a keypoint frame into soft-ellipse masks on a square canvas and measures how far the
// result has moved from a stored centre. fromManifestJson fills the descriptor and its coordinate
// tables, which the mask methods then read without changing. Per frame, lipStats reduces the lip
// points to a centre and extents, ellipse turns those into axes, ellValue shades one pixel and
// quantizeU8 makes the byte. The pi mask is the larger of a padded lip ellipse and a tight ellipse
// that fades in as the mouth opens. piU8AndShift draws that mask, then takes its centroid.
// GeometryStamp stands apart: it converts and checks twelve integers.
float smooth(float t) {
  t = std::min(std::max(t, 0.0f), 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Centre and half-extents of the lip points.
struct LipStats {
  float mx = 0, my = 0, hx = 0, hy = 0;
  bool any = false;
};

// Takes two passes because the extents are measured from the mean, not from the middle of the
// range: x values -0.1, 0 and 0.4 give mx 0.1 and hx 0.3. Indices are used unchecked, so they must
// already be valid keypoint rows, as fromManifestJson ensures. An empty list leaves zeros and any
// false, which keeps openingGate closed.
LipStats lipStats(const std::vector<int32_t>& idx, const float* kp) {
  LipStats s;
  if (idx.empty()) return s;
  double sx = 0, sy = 0;
  for (int32_t k : idx) {
    sx += kp[3 * k];
    sy += kp[3 * k + 1];
  }
  s.mx = static_cast<float>(sx / idx.size());
  s.my = static_cast<float>(sy / idx.size());
  for (int32_t k : idx) {
    s.hx = std::max(s.hx, std::fabs(kp[3 * k] - s.mx));
    s.hy = std::max(s.hy, std::fabs(kp[3 * k + 1] - s.my));
  }
  s.any = true;
  return s;
}

// The order matters: padding is added, then the minimum is applied, then the scale, so the scale
// enlarges the minimum too. R comes last, from the final axes: half-axes 0.3 and 0.1 give
// sqrt(0.03) * 256, about 44.3.
UnifiedPi::EllParams ellipse(const LipStats& s, float px, float py, float minx, float miny,
                             float scale, float dn) {
  float hx = s.hx, hy = s.hy;
  if (px != 0.0f) hx += px;
  if (py != 0.0f) hy += py;
  UnifiedPi::EllParams e;
  // With the minimum as first argument, std::max returns it when the extent is NaN, so the axis
  // stays usable.
  e.ax = std::max(minx, hx);
  e.ay = std::max(miny, hy);
  if (scale != 1.0f) {
    e.ax *= scale;
    e.ay *= scale;
  }
  e.cx = s.mx;
  e.cy = s.my + dn;
  e.R = std::sqrt(e.ax * e.ay) * 256.0f;
  return e;
}

// The soft ellipse at one pixel: a smoothstep ramp over about ten pixels inside the outline.
// Written so that a degenerate ellipse (zero or NaN axes) gives 0 rather than a NaN.
inline float ellValue(float X, float Y, const UnifiedPi::EllParams& e) {
  const float u = (X - e.cx) / e.ax;
  const float v = (Y - e.cy) / e.ay;
  const float d = std::sqrt(u * u + v * v);
  // On the outline d is 1 and t is 0; at the centre t is R / 10, so an ellipse with R below 10
  // never reaches full value. With R = 44.3 and d = 0.9, t is 0.443 and the smoothed value about
  // 0.41.
  const float t = (1.0f - d) * e.R / 10.0f;
  if (!(t > 0.0f)) return 0.0f;
  return smooth(std::min(t, 1.0f));
}

// The opening gate: closed (0) while the lip half-height is at most 0.02, open from 0.03.
float openingGate(const LipStats& s) { return s.any ? smooth((s.hy - 0.02f) / 0.01f) : 0.0f; }

// floor/ceil of a double clamped into [lo, hi]; NaN gives lo.
int32_t clampFloor(double v, int32_t lo, int32_t hi) {
  // The range tests run on the double before the cast, because converting a NaN or an out-of-range
  // double to int32_t is undefined.
  if (!(v > lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int32_t>(std::floor(v));
}
int32_t clampCeil(double v, int32_t lo, int32_t hi) {
  if (!(v > lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int32_t>(std::ceil(v));
}

// Bounding box of both inputs, with no special case for an empty one: {0,0,0,0} joined with
// {10,10,20,20} gives {0,0,20,20}. The extra pixels cost time but evaluate to 0.
Box unionBox(const Box& a, const Box& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// A box wholly off the canvas may come out inverted, with x1 below x0. The pixel loops then run
// zero times, so callers need no separate test.
Box clampBox(Box b, int n) {
  b.x0 = std::max(b.x0, 0);
  b.y0 = std::max(b.y0, 0);
  b.x1 = std::min(b.x1, n);
  b.y1 = std::min(b.y1, n);
  return b;
}

// Being noreturn, this lets callers use the checked value straight after the test without an else
// branch.
[[noreturn]] void piFail(const std::string& text) { throw std::runtime_error(text); }

// An absent key means off, a boolean is taken as is, and the one known string means on. Other
// values throw, since the flag changes the ellipse size in lipParams.
bool cornerRecovery(const JVal& pi) {
  const JVal* v = pi.find("corner_recovery");
  if (!v) return false;
  if (v->kind == JVal::Bool) return v->b;
  if (v->kind == JVal::String && v->str == "lip_landmark_half") return true;
  piFail(
      "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer "
      "cannot name must never be guessed");
}

}  // namespace

// ---- Geometry stamp ----------------------------------------------------------------------

GeometryStamp GeometryStamp::fromInts(const int32_t* v) {
  GeometryStamp s;
  // This order must match the list in toInts and the stamp array's order; swapping two entries
  // would still compile and silently exchange fields. Nothing is checked here, so coherence is
  // known only after validate().
  int32_t* f[kCount] = {&s.canvas_w, &s.canvas_h, &s.window_x0, &s.window_y0,
                        &s.window_w, &s.window_h, &s.pad,       &s.band_r0,
                        &s.band_r1,  &s.band_c0,  &s.band_c1,   &s.shift_margin};
  for (int i = 0; i < kCount; ++i) *f[i] = v[i];
  return s;
}

void GeometryStamp::toInts(int32_t* out) const {
  const int32_t v[kCount] = {canvas_w, canvas_h, window_x0, window_y0, window_w, window_h,
                             pad,      band_r0,  band_r1,   band_c0,   band_c1,  shift_margin};
  std::copy(v, v + kCount, out);
}

// Broken rules are gathered before throwing, so one message names them together.
void GeometryStamp::validate() const {
  // 64-bit sums, so no stamp can overflow the checks.
  const int64_t wx0 = window_x0, wy0 = window_y0, ww = window_w, wh = window_h, p = pad;
  const int64_t r0 = band_r0, r1 = band_r1, c0 = band_c0, c1 = band_c1, sm = shift_margin;
  std::vector<const char*> broken;
  if (!(ww > 0 && wh > 0)) broken.push_back("window dims must be positive");
  // There is no separate test that the canvas is positive: a positive window starting at 0 or
  // later and ending within the canvas already implies it.
  if (!(wx0 >= 0 && wx0 + ww <= canvas_w)) broken.push_back("window x-range escapes canvas");
  if (!(wy0 >= 0 && wy0 + wh <= canvas_h)) broken.push_back("window y-range escapes canvas");
  // Ranges are half-open, so r1 may equal the window height, but r0 equal to r1 is an empty band
  // and is refused.
  if (!(0 <= r0 && r0 < r1 && r1 <= wh)) broken.push_back("band rows escape window");
  if (!(0 <= c0 && c0 < c1 && c1 <= ww)) broken.push_back("band cols escape window");
  if (!(sm >= 0 && p > 0)) broken.push_back("pad/shift_margin must be positive");
  // The stored band is the band moved by pad into patch coordinates and widened by shift_margin on
  // both sides; it must fit in the window height plus two pads. With height 100, pad 8 and band
  // 0..100, a margin of 8 ends exactly at 116 and passes, while 9 fails.
  if (!(r0 + p >= sm && r1 + p + sm <= wh + 2 * p))
    broken.push_back("stored band rows escape patch");
  if (!(c0 + p >= sm && c1 + p + sm <= ww + 2 * p))
    broken.push_back("stored band cols escape patch");
  if (broken.empty()) return;
  std::string text = "teeth: GeometryStamp incoherent:";
  for (const char* b : broken) text += std::string(" ") + b + ";";
  throw std::runtime_error(text);
}

// ---- Descriptor --------------------------------------------------------------------------

UnifiedPi UnifiedPi::fromManifestJson(const std::string& manifest, int canvas) {
  if (canvas < 1) piFail("teeth-pi: canvas " + std::to_string(canvas) + " is not a positive size");
  json::JParser parser(manifest.data(), manifest.data() + manifest.size());
  const JVal root = parser.val();
  const JVal* unified = root.find("unified");
  if (!unified)
    piFail(
        "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose "
        "and cannot state the pi geometry it was baked with; refusing to guess one");
  // pi, mode and the later references point into root, so root has to stay alive until the values
  // are copied into u.
  const JVal& pi = unified->req("pi");
  const JVal& mode = pi.req("mode");
  if (mode.kind != JVal::String) piFail("teeth-pi: unified.pi.mode is not a string");
  if (mode.str != "prop")
    piFail("teeth-pi: unified.pi.mode '" + mode.str +
           "' is a compose-mask geometry this port cannot name — fail loud, never adapt (the "
           "stamped-geometry rule)");

  UnifiedPi u;
  u.canvas = canvas;
  u.mode = mode.str;
  u.corner_recovery = cornerRecovery(pi);
  u.prop_gate_scale = static_cast<float>(pi.req("prop_gate_scale").num);
  const JVal& idx = pi.req("lip_idx");
  if (idx.kind != JVal::Array || idx.arr.empty())
    piFail("teeth-pi: unified.pi.lip_idx is not a non-empty array");
  for (size_t i = 0; i < idx.arr.size(); ++i) {
    const int32_t k = json::truncI32(idx.arr[i].num);
    // A row outside the keypoint frame would make every mask read outside it.
    if (k < 0 || k >= kHostKpRows)
      piFail("teeth-pi: unified.pi.lip_idx[" + std::to_string(i) + "]=" + std::to_string(k) +
             " is not a keypoint row (0.." + std::to_string(kHostKpRows - 1) + ")");
    u.lip_idx.push_back(k);
  }
  const JVal& geom = pi.req("lip_geom_params");
  if (geom.kind != JVal::Array || geom.arr.size() != 3)
    piFail("teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]");
  u.pad_x = static_cast<float>(geom.arr[0].num);
  u.pad_y = static_cast<float>(geom.arr[1].num);
  u.down = static_cast<float>(geom.arr[2].num);
  // The crop canvas is optional. When it is given it must equal the engine's canvas, because the
  // coordinate tables below are built for that size.
  if (const JVal* crop = unified->find("crop")) {
    if (const JVal* c = crop->find("canvas")) {
      const int32_t value = json::truncI32(c->num);
      if (value != canvas)
        piFail("teeth-pi: engine renders at canvas " + std::to_string(canvas) +
               " but unified.crop.canvas is " + std::to_string(value));
    }
  }
  // The first and last pixels sit exactly on -1 and 1: a canvas of 5 gives -1, -0.5, 0, 0.5, 1. A
  // canvas of 1 is handled apart because the divisor would be 0.
  u.xcoord.resize(canvas);
  for (int i = 0; i < canvas; ++i)
    u.xcoord[i] = canvas == 1 ? -1.0f : 2.0f * i / static_cast<float>(canvas - 1) - 1.0f;
  u.ycoord = u.xcoord;
  return u;
}

// ---- Ellipses and boxes ------------------------------------------------------------------

UnifiedPi::EllParams UnifiedPi::lipParams(const float* kp) const {
  const LipStats s = lipStats(lip_idx, kp);
  float scale = 1.0f;
  if (corner_recovery) {
    // Grow the ellipse until every lip point lies inside it with a margin.
    const EllParams e = ellipse(s, pad_x, pad_y, 0.1f, 0.1f, 1.0f, down);
    // m becomes the distance of the farthest lip point in units of the unscaled ellipse's axes,
    // where 1 is the outline.
    float m = 0.0f;
    for (int32_t k : lip_idx) {
      const float u = (kp[3 * k] - e.cx) / e.ax;
      const float v = (kp[3 * k + 1] - e.cy) / e.ay;
      m = std::max(m, std::sqrt(u * u + v * v));
    }
    // Scaling by 5 / R + m puts the farthest point exactly halfway up the ramp. With m = 1.2 and R
    // = 50 the scale is 1.3, so that point lies at d = 1.2 / 1.3, R becomes 65 and t is 0.5. The
    // floor of 1 stops the ellipse from shrinking. The 0.1 minimum axes keep R at 25.6 or more, so
    // the division is well defined.
    scale = std::max(1.0f, 5.0f / e.R + m);
  }
  return ellipse(s, pad_x, pad_y, 0.1f, 0.1f, scale, down);
}

// Uses the bare lip extents with no padding or downward offset, and a minimum of only 0.004, so
// this ellipse follows the lips closely. The opening factor is returned apart from the shape and
// callers must multiply it in; pass null when only the shape is needed.
UnifiedPi::EllParams UnifiedPi::gateParams(const float* kp, float* gate) const {
  const LipStats s = lipStats(lip_idx, kp);
  if (gate) *gate = openingGate(s);
  return ellipse(s, 0.0f, 0.0f, 0.004f, 0.004f, prop_gate_scale, 0.0f);
}

// Maps the ellipse's extent to pixels and adds a spare pixel on each side against rounding. On a
// canvas of 513, centre 0 and half-axis 0.25 span 192 to 320, giving x0 = 191 and x1 = 322.
Box UnifiedPi::ellBox(const EllParams& e) const {
  const int n = canvas;
  // With a single pixel the scale h would be 0 and the mapping meaningless, so the whole canvas is
  // returned.
  if (n < 2) return {0, 0, n, n};
  const double h = (n - 1) / 2.0;
  Box b;
  b.x0 = std::max(clampFloor((double(e.cx) - e.ax + 1.0) * h, -2, n + 1) - 1, 0);
  b.y0 = std::max(clampFloor((double(e.cy) - e.ay + 1.0) * h, -2, n + 1) - 1, 0);
  // The final max with x0 keeps the box from being inverted: an ellipse off the left edge gives
  // 0..0, one off the right edge n..n.
  b.x1 = std::max(std::min(clampCeil((double(e.cx) + e.ax + 1.0) * h, -3, n) + 2, n), b.x0);
  b.y1 = std::max(std::min(clampCeil((double(e.cy) + e.ay + 1.0) * h, -3, n) + 2, n), b.y0);
  return b;
}

// The opening factor is ignored, so the box covers the gate ellipse even when a closed mouth makes
// it contribute nothing.
Box UnifiedPi::supportBox(const float* kp) const {
  return unionBox(ellBox(lipParams(kp)), ellBox(gateParams(kp, nullptr)));
}

// ---- Masks -------------------------------------------------------------------------------

void UnifiedPi::ellMask(const float* kp, float px, float py, float min_x, float min_y, float scale,
                        float dn, float* out) const {
  // The caller supplies the padding, minimum axes, scale and offset; the descriptor's own values
  // and corner recovery are not applied.
  const EllParams e = ellipse(lipStats(lip_idx, kp), px, py, min_x, min_y, scale, dn);
  const int n = canvas;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) out[size_t(y) * n + x] = ellValue(xcoord[x], ycoord[y], e);
}

void UnifiedPi::lipMask(const float* kp, float* out) const {
  const EllParams e = lipParams(kp);
  const int n = canvas;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) out[size_t(y) * n + x] = ellValue(xcoord[x], ycoord[y], e);
}

// The opening factor multiplies the whole ellipse, so a lip half-height of 0.02 or less gives a
// mask of zeros.
void UnifiedPi::propTeethGate(const float* kp, float* out) const {
  float g = 0.0f;
  const EllParams e = gateParams(kp, &g);
  const int n = canvas;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) out[size_t(y) * n + x] = ellValue(xcoord[x], ycoord[y], e) * g;
}

void UnifiedPi::piU8(const float* kp, uint8_t* out) const {
  float g = 0.0f;
  const EllParams lip = lipParams(kp);
  const EllParams gate = gateParams(kp, &g);
  const int n = canvas;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const float l = ellValue(xcoord[x], ycoord[y], lip);
      const float t = ellValue(xcoord[x], ycoord[y], gate) * g;
      // Taking the larger value, not the sum, keeps overlaps within 0..1, and rounding happens
      // once, after the two are combined.
      out[size_t(y) * n + x] = quantizeU8(std::max(l, t));
    }
}

void UnifiedPi::piU8Boxed(const float* kp, uint8_t* out) const {
  float g = 0.0f;
  const EllParams lip = lipParams(kp);
  const EllParams gate = gateParams(kp, &g);
  const int n = canvas;
  // The buffer is cleared first because the loop writes only inside the box; outside it both
  // ellipses are 0, so old contents would otherwise show.
  std::fill(out, out + size_t(n) * n, uint8_t(0));
  const Box b = unionBox(ellBox(lip), ellBox(gate));
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x) {
      const float l = ellValue(xcoord[x], ycoord[y], lip);
      const float t = ellValue(xcoord[x], ycoord[y], gate) * g;
      out[size_t(y) * n + x] = quantizeU8(std::max(l, t));
    }
}

// m caps the pi mask pixel by pixel, and box limits where m is read at all: pixels outside it are
// 0 whatever m holds there. m covers the full canvas and is indexed like out.
void UnifiedPi::piU8ShrunkBy(const float* kp, const float* m, const Box& box, uint8_t* out) const {
  float g = 0.0f;
  const EllParams lip = lipParams(kp);
  const EllParams gate = gateParams(kp, &g);
  const int n = canvas;
  std::fill(out, out + size_t(n) * n, uint8_t(0));
  const Box s = unionBox(ellBox(lip), ellBox(gate));
  const Box b = clampBox({std::max(box.x0, s.x0), std::max(box.y0, s.y0), std::min(box.x1, s.x1),
                          std::min(box.y1, s.y1)},
                         n);
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x) {
      const size_t i = size_t(y) * n + x;
      // Zero, negative or NaN caps leave the cleared 0 in place and skip both ellipse evaluations.
      if (!(m[i] > 0.0f)) continue;
      const float l = ellValue(xcoord[x], ycoord[y], lip);
      const float t = ellValue(xcoord[x], ycoord[y], gate) * g;
      out[i] = quantizeU8(std::min(m[i], std::max(l, t)));
    }
}

// ---- Centroids and shift -----------------------------------------------------------------

bool UnifiedPi::piU8Centroid(const uint8_t* mask, double* cx, double* cy) const {
  return piU8Centroid(mask, Box{0, 0, canvas, canvas}, cx, cy);
}

// Unweighted mean of pixel positions: a pixel of 128 counts as much as one of 255. A mask value of
// exactly 0.5 quantises to 128 and so is counted.
bool UnifiedPi::piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const {
  const int n = canvas;
  const Box b = clampBox(box, n);
  double sx = 0, sy = 0;
  uint64_t count = 0;
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x)
      if (mask[size_t(y) * n + x] >= 128) {
        sx += x;
        sy += y;
        ++count;
      }
  // Leaves before the division by zero and before cx or cy is written.
  if (count == 0) return false;
  *cx = sx / static_cast<double>(count);
  *cy = sy / static_cast<double>(count);
  return true;
}

bool UnifiedPi::piU8AndShift(const float* kp, const double* canon, uint8_t* out, int* dy,
                             int* dx) const {
  // The support box holds the nonzero pixels of the mask, so limiting the centroid to it gives the
  // same result as a full scan. The mask must be drawn before the centroid reads it.
  const Box support = supportBox(kp);
  piU8Boxed(kp, out);
  double cx = 0, cy = 0;
  // out has been overwritten even when this returns false. The shift is live minus canonical, so a
  // centroid row of 102.5 against 100 gives 2.5 and rounds to dy = 2.
  if (!piU8Centroid(out, support, &cx, &cy)) return false;
  *dy = roundHalfEven(cy - canon[1]);
  *dx = roundHalfEven(cx - canon[0]);
  return true;
}

// ---- Quantisation ------------------------------------------------------------------------

uint8_t quantizeU8(float v) {
  if (!(v > 0.0f)) return 0;
  const float s = std::min(v, 1.0f) * 255.0f;
  const float f = std::floor(s);
  const float r = s - f;
  int q = static_cast<int>(f);
  // A tie moves up only from an odd value: 0.5 gives 127.5 and becomes 128. At v = 1 the fraction
  // is 0, so q cannot pass 255.
  if (r > 0.5f || (r == 0.5f && (q & 1))) ++q;
  return static_cast<uint8_t>(q);
}

int32_t roundHalfEven(double v) {
  if (std::isnan(v)) return 0;
  // Both int32 limits are exact as doubles, so the comparisons below are exact and the later cast
  // stays in range.
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  if (v <= lo) return std::numeric_limits<int32_t>::min();
  if (v >= hi) return std::numeric_limits<int32_t>::max();
  const double f = std::floor(v);
  const double r = v - f;
  int64_t q = static_cast<int64_t>(f);
  // Floor plus parity also works below zero: -2.5 has floor -3 and fraction 0.5, and since -3 is
  // odd the result is -2.
  if (r > 0.5 || (r == 0.5 && (q & 1))) ++q;
  return static_cast<int32_t>(std::min<int64_t>(q, std::numeric_limits<int32_t>::max()));
}

}  // namespace tessera
}  // namespace le
