// Shared by the teeth-pass tests: a small synthetic bank, head and live frames built in the
// test, and independent plain C++ references of the pass's stages (written from the rules, in
// double precision where the pass promises closeness rather than identity).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"

namespace pass_test {

using le::tessera::BankData;
using le::tessera::GeometryStamp;
using le::tessera::HeadWeights;
using le::tessera::ServeConfig;

// ---- Half rounding, independently of the library's converters ---------------------------

// x rounded to the nearest binary16 value (ties to even), as a float.
inline float refHalf(float x) {
  if (x == 0.0f || std::isnan(x) || std::isinf(x)) return x;
  const double a = std::fabs(static_cast<double>(x));
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  // Quantum: 2^(e - 11) for normal halves (11 significant bits), 2^-24 below 2^-14.
  const int qexp = std::max(e - 11, -24);
  const double q = std::ldexp(1.0, qexp);
  double r = std::nearbyint(a / q) * q;  // the default rounding mode: ties to even
  if (r > 65504.0) r = INFINITY;
  return static_cast<float>(x < 0 ? -r : r);
}

// ---- The synthetic bank -------------------------------------------------------------------

// Canvas 64, window 16 x 12 at (24, 30), pad 4, band rows [2, 10) and columns [2, 14), margin 2:
// a stored band of 12 x 16.
inline GeometryStamp smallStamp() {
  const int32_t v[12] = {64, 64, 24, 30, 16, 12, 4, 2, 10, 2, 14, 2};
  return GeometryStamp::fromInts(v);
}

inline int bandH(const GeometryStamp& s) { return s.band_r1 - s.band_r0 + 2 * s.shift_margin; }
inline int bandW(const GeometryStamp& s) { return s.band_c1 - s.band_c0 + 2 * s.shift_margin; }

// A mouth-like band: dark red interior with a block of bright teeth whose height grows with
// the donor's opening, plus seeded noise.
inline void paintBand(uint8_t* band, int h, int w, int teethRows, std::mt19937& rng) {
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = band + (static_cast<size_t>(y) * w + x) * 3;
      const bool teeth =
          y >= h / 2 - teethRows / 2 && y < h / 2 + (teethRows + 1) / 2 && x >= 2 && x < w - 2;
      const int base[3] = {teeth ? 228 : 120, teeth ? 226 : 40, teeth ? 220 : 45};
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>(std::clamp(base[c] + noise(rng), 0, 255));
    }
}

inline BankData smallBank(int n, uint32_t seed = 7) {
  BankData b;
  b.stamp = smallStamp();
  b.n_donors = n;
  const int h = bandH(b.stamp), w = bandW(b.stamp);
  b.bands.resize(static_cast<size_t>(n) * h * w * 3);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> off(-2.4, 2.4);
  b.c_canon = {32.0, 36.0};
  for (int d = 0; d < n; ++d) {
    paintBand(b.bands.data() + static_cast<size_t>(d) * h * w * 3, h, w, d % 9, rng);
    b.cent.push_back(b.c_canon[0] + off(rng));
    b.cent.push_back(b.c_canon[1] + off(rng));
    b.aperture.push_back(1.0 + d % 9);
  }
  return b;
}

inline HeadWeights randomHead(uint32_t seed = 3, float scale = 0.25f) {
  HeadWeights h;
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, scale);
  const le::tessera::HeadParam* p = le::tessera::headParams();
  for (int i = 0; i < le::tessera::kHeadParamCount; ++i) {
    size_t count = 1;
    for (int k = 0; k < p[i].rank; ++k) count *= static_cast<size_t>(p[i].shape[k]);
    auto& v = h.*(p[i].field);
    v.resize(count);
    for (float& x : v) x = g(rng);
  }
  return h;
}

inline ServeConfig smallConfig() {
  ServeConfig c;
  c.kshort = 12;
  c.aperture_tol = 0.5;
  c.cut = 8;
  c.K = 6;
  c.hysteresis = 3;
  c.lookahead = 2;
  return c;
}

// A live canvas: skin, with the same kind of mouth as the donors painted at the window shifted
// by (sy, sx); its pi mask covers the mouth (255 inside, a soft edge of 100 around it).
struct LiveFrame {
  std::vector<uint8_t> crop, pi;
};

inline LiveFrame liveFrame(const GeometryStamp& st, int teethRows, int sy, int sx, uint32_t seed) {
  const int N = st.canvas_w;
  LiveFrame f;
  f.crop.assign(static_cast<size_t>(N) * N * 3, 0);
  f.pi.assign(static_cast<size_t>(N) * N, 0);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < f.crop.size(); i += 3) {
    f.crop[i] = 200;
    f.crop[i + 1] = 150;
    f.crop[i + 2] = 130;
  }
  const int h = bandH(st), w = bandW(st);
  std::vector<uint8_t> band(static_cast<size_t>(h) * w * 3);
  paintBand(band.data(), h, w, teethRows, rng);
  // The band's origin in the canvas for a donor at the canonical position.
  const int y0 = st.window_y0 + st.band_r0 - st.shift_margin + sy;
  const int x0 = st.window_x0 + st.band_c0 - st.shift_margin + sx;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t at = static_cast<size_t>(y0 + y) * N + (x0 + x);
      std::copy_n(&band[(static_cast<size_t>(y) * w + x) * 3], 3, &f.crop[at * 3]);
      const bool edge = y == 0 || x == 0 || y == h - 1 || x == w - 1;
      f.pi[at] = edge ? 100 : 255;
    }
  return f;
}

// ---- References of the stages -------------------------------------------------------------

// Donor d's window at a live shift, as interleaved bytes (0 outside the stored band).
inline std::vector<uint8_t> refWindow(const BankData& b, int d, int sy, int sx) {
  const GeometryStamp& s = b.stamp;
  const int h = bandH(s), w = bandW(s);
  const int dy = static_cast<int>(std::nearbyint(b.cent[2 * d + 1] - b.c_canon[1]));
  const int dx = static_cast<int>(std::nearbyint(b.cent[2 * d] - b.c_canon[0]));
  const int py = std::clamp(s.pad + dy - sy, 0, 2 * s.pad);
  const int px = std::clamp(s.pad + dx - sx, 0, 2 * s.pad);
  const int orr = s.band_r0 + s.pad - s.shift_margin, oc = s.band_c0 + s.pad - s.shift_margin;
  std::vector<uint8_t> out(static_cast<size_t>(s.window_h) * s.window_w * 3, 0);
  for (int r = 0; r < s.window_h; ++r)
    for (int c = 0; c < s.window_w; ++c) {
      const int br = py + r - orr, bc = px + c - oc;
      if (br < 0 || br >= h || bc < 0 || bc >= w) continue;
      const uint8_t* p = b.bands.data() + ((static_cast<size_t>(d) * h + br) * w + bc) * 3;
      std::copy_n(p, 3, &out[(static_cast<size_t>(r) * s.window_w + c) * 3]);
    }
  return out;
}

// Sum of the striped partial sums in order (the documented accumulation of the terms).
inline float stripedSum(const std::vector<float>& terms) {
  float s[16] = {};
  for (size_t i = 0; i < terms.size(); ++i) s[i % 16] += terms[i];
  float t = s[0];
  for (int j = 1; j < 16; ++j) t += s[j];
  return t;
}

inline float q255(uint8_t v) { return refHalf(static_cast<float>(v) / 255.0f); }

// Per-pixel exact quantity h((|h(D - L)| summed over the channels) / 3) of two byte pixels.
inline float refExactPixel(const uint8_t* L, const uint8_t* D) {
  float s = 0.0f;
  for (int c = 0; c < 3; ++c) s += std::fabs(refHalf(q255(D[c]) - q255(L[c])));
  return refHalf(s / 3.0f);
}

}  // namespace pass_test
