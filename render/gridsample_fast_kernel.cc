// The one-at-a-time paths of the GridSampleFast kernel, the band entry points and the two
// cached environment settings. Compiled with -ffp-contract=off: every product and sum below is
// rounded on its own, as the stated order requires.
#include "render/gridsample_fast_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace le {
namespace {

constexpr int64_t kDefaultBand = 16;

// Index of a floored coordinate clamped into [0, n−1]; NaN gives 0.
inline int64_t clampIndex(float v, int64_t n) {
  // The negated test is true for NaN as well as for zero and negatives, so none of them reaches
  // the integer cast, which is undefined for NaN.
  if (!(v > 0.0f)) return 0;
  // The cast below is defined only for values that fit int64_t. 1e18 lies under that limit of
  // about 9.2e18, and +infinity leaves here too.
  if (v >= 1e18f) return n - 1;
  return std::min(static_cast<int64_t>(v), n - 1);
}

// Taps (offsets inside one channel) and weights of one output pixel, in summation order.
struct PixelTaps {
  int64_t t0, t1, t2, t3;
  float w0, w1, w2, w3;
};

inline PixelTaps pixelTaps(float gx, float gy, const GsGeometry& g) {
  const float ix = (1.0f + gx) * 0.5f * static_cast<float>(g.inW) - 0.5f;
  const float iy = (1.0f + gy) * 0.5f * static_cast<float>(g.inH) - 0.5f;
  // With gx = -1 and inW = 4, ix = -0.5, x0 = -1 and fx = 0.5: both column taps clamp to 0 and
  // share the weight equally, which gives the edge column. With gx = 0, ix = 1.5 and the taps are
  // columns 1 and 2.
  const float x0 = std::floor(ix);
  const float y0 = std::floor(iy);
  const float fx = ix - x0;
  const float fy = iy - y0;
  const int64_t xa = clampIndex(x0, g.inW), xb = clampIndex(x0 + 1.0f, g.inW);
  const int64_t ya = clampIndex(y0, g.inH), yb = clampIndex(y0 + 1.0f, g.inH);
  PixelTaps t;
  // The taps run upper right, upper left, lower left, lower right. The weights below and the sum
  // in sample() use the same numbering, so a reorder has to change all three.
  t.t0 = ya * g.inW + xb;
  t.t1 = ya * g.inW + xa;
  t.t2 = yb * g.inW + xa;
  t.t3 = yb * g.inW + xb;
  t.w0 = fx * (1.0f - fy);
  t.w1 = (1.0f - fx) * (1.0f - fy);
  t.w2 = (1.0f - fx) * fy;
  t.w3 = fx * fy;
  return t;
}

inline float sample(const float* channel, const PixelTaps& t) {
  const float p0 = t.w0 * channel[t.t0];
  const float p1 = t.w1 * channel[t.t1];
  const float p2 = t.w2 * channel[t.t2];
  const float p3 = t.w3 * channel[t.t3];
  // Float addition is not associative, so the brackets are part of the result: another grouping
  // can change the last bit.
  return ((p0 + p1) + p2) + p3;
}

}  // namespace

void gsRowScalar(const float* input, const float* grid, float* output, const GsGeometry& g,
                 int64_t y, int64_t xBegin, int64_t xEnd) {
  const int64_t inPlane = g.inH * g.inW;
  const int64_t outPlane = g.outH * g.outW;
  const float* row = grid + y * g.outW * 2;
  for (int64_t x = xBegin; x < xEnd; ++x) {
    const PixelTaps t = pixelTaps(row[2 * x], row[2 * x + 1], g);
    const float* in = input;
    // Taps are offsets inside one plane, so stepping both pointers by a whole plane lets every
    // channel reuse t.
    float* out = output + y * g.outW + x;
    for (int64_t c = 0; c < g.C; ++c, in += inPlane, out += outPlane) *out = sample(in, t);
  }
}

void gsBandPixelOuterScalar(const float* input, const float* grid, float* output,
                            const GsGeometry& g, int64_t first, int64_t end) {
  for (int64_t y = first; y < end; ++y) gsRowScalar(input, grid, output, g, y, 0, g.outW);
}

void gsBandChannelOuter(const float* input, const float* grid, float* output, const GsGeometry& g,
                        int64_t first, int64_t end) {
  const int64_t inPlane = g.inH * g.inW;
  const int64_t outPlane = g.outH * g.outW;
  for (int64_t c = 0; c < g.C; ++c) {
    const float* in = input + c * inPlane;
    for (int64_t y = first; y < end; ++y) {
      const float* row = grid + y * g.outW * 2;
      float* out = output + c * outPlane + y * g.outW;
      for (int64_t x = 0; x < g.outW; ++x) {
        // These are the helpers gsRowScalar uses, which is why both loop orders agree bit for bit;
        // here the taps are worked out again for each channel.
        out[x] = sample(in, pixelTaps(row[2 * x], row[2 * x + 1], g));
      }
    }
  }
}

void gridSampleBand(const float* input, const float* grid, float* output, const GsGeometry& g,
                    int64_t first, int64_t end) {
  // Callers may pass a band that runs past the last row: 20 rows in bands of 16 give [16, 32),
  // which is cut to [16, 20) here.
  first = std::max<int64_t>(first, 0);
  end = std::min(end, g.outH);
  if (first >= end || g.C <= 0 || g.outW <= 0) return;
  if (g.inH < 1 || g.inW < 1) {
    // Nothing to sample from: the rows are zero.
    for (int64_t c = 0; c < g.C; ++c) {
      std::fill_n(output + c * g.outH * g.outW + first * g.outW, (end - first) * g.outW, 0.0f);
    }
    return;
  }
  if (gsfOrder() == GsOrder::kChannelOuter) {
    gsBandChannelOuter(input, grid, output, g, first, end);
  } else {
    gs_avx2(input, grid, output, g, first, end);
  }
}

void gridsample_fast_band(const float* input, const float* grid, float* output, int64_t C,
                          int64_t H, int64_t W, int64_t first, int64_t end) {
  GsGeometry g;
  g.C = C;
  g.inH = g.outH = H;
  g.inW = g.outW = W;
  gridSampleBand(input, grid, output, g, first, end);
}

void gridsample_fast(const float* input, const float* grid, float* output, int64_t C, int64_t H,
                     int64_t W) {
  gridsample_fast_band(input, grid, output, C, H, W, 0, H);
}

GsOrder gsfParseOrder(const char* text) {
  return text != nullptr && std::strcmp(text, "couter") == 0 ? GsOrder::kChannelOuter
                                                             : GsOrder::kPixelOuter;
}

int64_t gsfParseBand(const char* text) {
  if (text == nullptr) return kDefaultBand;
  // Parsing stops at the first non-digit, so "32abc" gives 32, while text without a leading number
  // gives 0 and falls back to the default.
  const long long v = std::strtoll(text, nullptr, 10);
  return v < 1 ? kDefaultBand : static_cast<int64_t>(v);
}

GsOrder gsfOrder() {
  // A function-local static is initialised once even when several threads arrive together; later
  // changes to the environment have no effect.
  static const GsOrder order = gsfParseOrder(std::getenv("LE_GSF_ORDER"));
  return order;
}

int64_t gsfBand() {
  static const int64_t band = gsfParseBand(std::getenv("LE_GSF_BAND"));
  return band;
}

}  // namespace le
