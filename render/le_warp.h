// CPU kernel of com.corvadyn::WarpDirector: the director's curvature-corrected warp of its
// 3-channel RGB source, computed directly from the source and the warp grid.
//
// One output pixel (x, y), the same weights for all three channels:
//   gx, gy = grid[(y·W + x)·2 + 0, 1]
//   ix = ((1 + gx)·W − 1)·0.5,  iy = ((1 + gy)·H − 1)·0.5
//   tx = ix − floor(ix), cx = 0.5·tx·(1 − tx) (likewise ty, cy), from the unclamped coordinates
//   bilinear taps from the clamped coordinates: ixc = clamp(ix, 0, W−1), x0 = floor(ixc),
//   x1 = min(x0 + 1, W−1), wx = ixc − x0 (likewise y0, y1, wy); tap weights (1−wx)(1−wy),
//   wx(1−wy), (1−wx)wy, wx·wy
//   each tap's 3×3 neighbourhood a b c / d e f / g h i, indices clamped into the image:
//   e, Dxx = d − 2e + f, Dyy = b − 2e + h, Dxxyy = (a − 2b + c) − 2(d − 2e + f) + (g − 2h + i)
//   out = S(e) − cx·S(Dxx) − cy·S(Dyy) + cx·cy·S(Dxxyy), S = the tap-weighted sum.
// Inside the image this is separable cubic convolution with the Catmull-Rom kernel (a = −0.5):
// where the whole 4×4 neighbourhood of the taps lies inside the image (1 ≤ ix < W−2 and
// 1 ≤ iy < H−2) the kernel reads it directly with the four Catmull-Rom weights per axis, eight
// or sixteen pixels at a time through the vector kernels' dynamic dispatch; every other pixel
// (borders, coordinates outside the image, NaN) takes the clamped form above one at a time.
#pragma once

#include <cstdint>

namespace le {

// Rows [max(first, 0), min(end, H)) of one batch item: source [3, H, W], grid [H, W, 2],
// output [3, H, W]. Nothing when the range or the image is empty.
void warpDirectorBand(const float* source, const float* grid, float* output, int64_t W, int64_t H,
                      int64_t first, int64_t end);
// All rows of one batch item on the calling thread.
void warpDirector(const float* source, const float* grid, float* output, int64_t W, int64_t H);

// LE_WARP_BAND: a decimal integer; 16 when unset, unparsable or below 1.
int64_t warpParseBand(const char* text);
// The process's value, read once on first use.
int64_t warpBand();

// The paths themselves, on rows already clipped to [0, H).
// Pixels [xBegin, xEnd) of row y one at a time (interior or clamped form per pixel).
void warpRowScalar(const float* source, const float* grid, float* output, int64_t W, int64_t H,
                   int64_t y, int64_t xBegin, int64_t xEnd);
// Rows [first, end) through the vector dispatch: whole vectors of interior pixels at once, the
// other pixels of a vector and the W mod lanes pixels of a row through warpRowScalar. Images
// beyond 32-bit gather offsets (H·W ≥ 2^31 or a side above 2^24) go one pixel at a time.
void warpBandVector(const float* source, const float* grid, float* output, int64_t W, int64_t H,
                    int64_t first, int64_t end);

}  // namespace le
