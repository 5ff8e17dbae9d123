// CPU kernel of com.corvadyn::GridSampleFast: bilinear sampling with border padding and
// align_corners = 0, NCHW input, grid of (x, y) pairs normalised to [-1, 1].
//
// One output pixel (x, y), the same for every channel:
//   gx, gy = grid[(y·outW + x)·2 + 0, 1]
//   ix = (1 + gx)·0.5·inW − 0.5,  iy = (1 + gy)·0.5·inH − 0.5
//   x0 = floor(ix), fx = ix − x0 (likewise y0, fy), from the unclamped coordinates
//   xa = clamp(x0, 0, inW−1), xb = clamp(x0+1, 0, inW−1) (likewise ya, yb)
//   out = ((fx(1−fy))·X[ya][xb] + ((1−fx)(1−fy))·X[ya][xa]) + ((1−fx)fy)·X[yb][xa]
//         + (fx·fy)·X[yb][xb], summed in that order.
// Clamping the tap indices while keeping the unclamped weights is the border rule: a
// coordinate outside the image reads the edge pixel. The one-at-a-time paths round every
// product and sum; the eight-wide path rounds the first product and adds the other three
// terms with fused multiply-adds, so it may differ from them in the last bit. A NaN coordinate
// reads pixel 0 with NaN weights.
//
// Loop orders inside a band of output rows: pixel-outer (the default: taps and weights of each
// pixel computed once and applied to every channel, eight pixels at a time with vector gathers
// where the processor has AVX2 and FMA) or channel-outer ("couter": coordinates recomputed per
// channel, always one pixel at a time, same results as the one-at-a-time pixel-outer path).
#pragma once

#include <cstdint>

namespace le {

// Sizes of one batch item: input [C, inH, inW], grid [outH, outW, 2], output [C, outH, outW].
struct GsGeometry {
  int64_t C = 0;
  int64_t inH = 0, inW = 0;
  int64_t outH = 0, outW = 0;
};

// Output rows [max(first, 0), min(end, H)) of one batch item for all channels, with the loop
// order of LE_GSF_ORDER; nothing when the range is empty. The grid has the input's size.
void gridsample_fast_band(const float* input, const float* grid, float* output, int64_t C,
                          int64_t H, int64_t W, int64_t first, int64_t end);
// All rows of one batch item on the calling thread.
void gridsample_fast(const float* input, const float* grid, float* output, int64_t C, int64_t H,
                     int64_t W);

// The same for a grid of any size (output rows of the grid's height). An empty input (inH or
// inW below 1) gives zero rows.
void gridSampleBand(const float* input, const float* grid, float* output, const GsGeometry& g,
                    int64_t first, int64_t end);

enum class GsOrder { kPixelOuter, kChannelOuter };

// LE_GSF_ORDER: "couter" exactly is channel-outer, anything else (or unset) pixel-outer.
GsOrder gsfParseOrder(const char* text);
// LE_GSF_BAND: a decimal integer; 16 when unset, unparsable or below 1.
int64_t gsfParseBand(const char* text);
// The process's values of the two variables, read once on first use.
GsOrder gsfOrder();
int64_t gsfBand();

// The loop orders themselves, on rows [first, end) already clipped to [0, outH).
// Pixel-outer, one pixel at a time.
void gsBandPixelOuterScalar(const float* input, const float* grid, float* output,
                            const GsGeometry& g, int64_t first, int64_t end);
// Channel-outer, one pixel at a time.
void gsBandChannelOuter(const float* input, const float* grid, float* output, const GsGeometry& g,
                        int64_t first, int64_t end);
// Pixel-outer, eight pixels at a time through the vector kernels' dynamic dispatch: on AVX2
// (with FMA) and wider targets with gathers and fused multiply-adds, the W mod 8 pixels of each
// row one at a time; on older targets, or for inputs too large for 32-bit gather offsets
// (inH·inW ≥ 2^31 or a side above 2^24), the one-at-a-time path.
void gs_avx2(const float* input, const float* grid, float* output, const GsGeometry& g,
             int64_t first, int64_t end);
// Pixels [xBegin, xEnd) of output row y, one at a time, all channels (the pixel-outer scalar
// step the eight-wide path uses for its remainder).
void gsRowScalar(const float* input, const float* grid, float* output, const GsGeometry& g,
                 int64_t y, int64_t xBegin, int64_t xEnd);

}  // namespace le
