// The one-at-a-time paths of the WarpDirector kernel, the band entry points and the cached band
// height. The vector path is render/le_warp_simd.cc.
#include "render/le_warp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace le {
namespace {

constexpr int64_t kDefaultBand = 16;

// Clamps a coordinate into [0, hi]; NaN gives 0.
inline float clampCoord(float v, float hi) {
  if (!(v > 0.0f)) return 0.0f;
  return v < hi ? v : hi;
}

// The Catmull-Rom weights of the four pixels around a sample at fraction t of its cell, from
// c = t(1 − t)/2: each bilinear tap filtered with [−c, 1 + 2c, −c].
inline void cubicWeights(float t, float c, float w[4]) {
  const float u = 1.0f - t;
  w[0] = -c * u;
  w[1] = u + c * (2.0f * u - t);
  w[2] = t + c * (2.0f * t - u);
  w[3] = -c * t;
}

// One pixel whose 4×4 neighbourhood lies inside the image (1 ≤ ix < W−2, 1 ≤ iy < H−2).
inline void pixelInterior(const float* source, int64_t W, int64_t plane, float ix, float iy,
                          float* out) {
  const float fx = std::floor(ix), fy = std::floor(iy);
  const float tx = ix - fx, ty = iy - fy;
  float wx[4], wy[4];
  cubicWeights(tx, 0.5f * tx * (1.0f - tx), wx);
  cubicWeights(ty, 0.5f * ty * (1.0f - ty), wy);
  const float* base = source + (static_cast<int64_t>(fy) - 1) * W + (static_cast<int64_t>(fx) - 1);
  for (int c = 0; c < 3; ++c, base += plane) {
    float acc = 0.0f;
    for (int j = 0; j < 4; ++j) {
      const float* r = base + j * W;
      acc += wy[j] * (wx[0] * r[0] + wx[1] * r[1] + wx[2] * r[2] + wx[3] * r[3]);
    }
    out[c * plane] = acc;
  }
}

// One pixel anywhere: bilinear taps at the clamped coordinates, each with its clamped 3×3
// neighbourhood, corrected by the second differences with the unclamped coefficients.
inline void pixelClamped(const float* source, int64_t W, int64_t H, float ix, float iy,
                         float* out) {
  const int64_t plane = W * H;
  const float tx = ix - std::floor(ix), ty = iy - std::floor(iy);
  const float cx = 0.5f * tx * (1.0f - tx), cy = 0.5f * ty * (1.0f - ty);
  const float ixc = clampCoord(ix, static_cast<float>(W - 1));
  const float iyc = clampCoord(iy, static_cast<float>(H - 1));
  const int64_t x0 = std::min(static_cast<int64_t>(ixc), W - 1);
  const int64_t y0 = std::min(static_cast<int64_t>(iyc), H - 1);
  const int64_t x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
  const float wx = ixc - static_cast<float>(x0), wy = iyc - static_cast<float>(y0);
  struct Tap {
    int64_t x, y;
    float w;
  };
  const Tap taps[4] = {{x0, y0, (1.0f - wx) * (1.0f - wy)},
                       {x1, y0, wx * (1.0f - wy)},
                       {x0, y1, (1.0f - wx) * wy},
                       {x1, y1, wx * wy}};
  const auto col = [W](int64_t x) { return std::min(std::max<int64_t>(x, 0), W - 1); };
  const auto row = [H, W](int64_t y) { return std::min(std::max<int64_t>(y, 0), H - 1) * W; };
  for (int c = 0; c < 3; ++c) {
    const float* p = source + c * plane;
    float se = 0.0f, sxx = 0.0f, syy = 0.0f, sxy = 0.0f;
    for (const Tap& t : taps) {
      const int64_t xm = col(t.x - 1), xp = col(t.x + 1);
      const int64_t ym = row(t.y - 1), yc = row(t.y), yp = row(t.y + 1);
      const float a = p[ym + xm], b = p[ym + t.x], cc = p[ym + xp];
      const float d = p[yc + xm], e = p[yc + t.x], f = p[yc + xp];
      const float g = p[yp + xm], h = p[yp + t.x], i = p[yp + xp];
      const float dxx = d - 2.0f * e + f;
      se += t.w * e;
      sxx += t.w * dxx;
      syy += t.w * (b - 2.0f * e + h);
      sxy += t.w * ((a - 2.0f * b + cc) - 2.0f * dxx + (g - 2.0f * h + i));
    }
    out[c * plane] = se - cx * sxx - cy * syy + cx * cy * sxy;
  }
}

}  // namespace

void warpRowScalar(const float* source, const float* grid, float* output, int64_t W, int64_t H,
                   int64_t y, int64_t xBegin, int64_t xEnd) {
  const int64_t plane = W * H;
  const float fW = static_cast<float>(W), fH = static_cast<float>(H);
  const float xHi = static_cast<float>(W - 2), yHi = static_cast<float>(H - 2);
  const float* g = grid + y * W * 2;
  float* out = output + y * W;
  for (int64_t x = xBegin; x < xEnd; ++x) {
    const float ix = ((1.0f + g[2 * x]) * fW - 1.0f) * 0.5f;
    const float iy = ((1.0f + g[2 * x + 1]) * fH - 1.0f) * 0.5f;
    if (ix >= 1.0f && ix < xHi && iy >= 1.0f && iy < yHi) {
      pixelInterior(source, W, plane, ix, iy, out + x);
    } else {
      pixelClamped(source, W, H, ix, iy, out + x);
    }
  }
}

void warpDirectorBand(const float* source, const float* grid, float* output, int64_t W, int64_t H,
                      int64_t first, int64_t end) {
  first = std::max<int64_t>(first, 0);
  end = std::min(end, H);
  if (first >= end || W < 1) return;
  warpBandVector(source, grid, output, W, H, first, end);
}

void warpDirector(const float* source, const float* grid, float* output, int64_t W, int64_t H) {
  warpDirectorBand(source, grid, output, W, H, 0, H);
}

int64_t warpParseBand(const char* text) {
  if (text == nullptr) return kDefaultBand;
  const long long v = std::strtoll(text, nullptr, 10);
  return v < 1 ? kDefaultBand : static_cast<int64_t>(v);
}

int64_t warpBand() {
  static const int64_t band = warpParseBand(std::getenv("LE_WARP_BAND"));
  return band;
}

}  // namespace le
