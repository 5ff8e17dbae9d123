// Vector kernels of the teeth pass, dispatched per processor (tessera/le_tessera_simd.cc).
//
// Every target returns the same bits: the half-precision rounding points are explicit, sums
// follow one fixed order whatever the vector width, and the convolution fuses each product
// into its sum on every target (emulated lane by lane where the processor has no FMA).
//
// Retrieval sums are striped: element i of a range [start, end) is added to stripe
// (i - start) % kTermStripes in increasing i, and the term is the stripes added in order,
// ((s0 + s1) + s2) + ... + s15, in single precision.
#pragma once

#include <cstddef>
#include <cstdint>

namespace le {
namespace simd {

constexpr size_t kTermStripes = 16;

// out[c * plane_stride + i] = binary16(rgb[3i + c] / 255) for i < n and c < 3.
void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* out, size_t plane_stride, size_t n);

// Pooled retrieval term of three half planes (stride P) against three live ones with half
// weights w (P values): the striped sum over p < P of
//   h(h((|h(D0 - L0)| + |h(D1 - L1)| + |h(D2 - L2)|) / 3) * w_p)
// where h rounds to the nearest half.
float retrieveTermPooled(const uint16_t* donor, const uint16_t* live, const uint16_t* w, size_t P);

// Exact retrieval term over the pixels [start, end) of three half planes (stride P): the
// striped sum of w_i * h((|h(D0 - L0)| + |h(D1 - L1)| + |h(D2 - L2)|) / 3), w in floats.
float retrieveTermExactRange(const uint16_t* donor, const uint16_t* live, const float* w, size_t P,
                             size_t start, size_t end);
// The same over the whole planes [0, P).
float retrieveTermExact(const uint16_t* donor, const uint16_t* live, const float* w, size_t P);

// Planes with a one-pixel zero border, as the convolution reads and writes them: (H + 2) rows
// of (W + 2) floats, then kConvPlaneSlack floats, per plane.
constexpr size_t kConvPlaneSlack = 16;
inline size_t convPlaneStride(size_t H, size_t W) { return (H + 2) * (W + 2) + kConvPlaneSlack; }

// 3 x 3 convolution, zero padding, stride 1, over padded planes: `in` holds images of `cin`
// planes, `out` images of `cout` planes; computes output planes j in [begin, end), j = image *
// cout + output channel: out = bias + sum over input channels, kernel rows and columns (in that
// order, each product fused into the sum, taps on the zero border included) of weight * in; then
// max(0, .) when relu. Weights are output channel, input channel, row, column. Writes the
// interior of each output plane and zeros in the left and right border columns of its interior
// rows; the top and bottom border rows and the slack are not written.
void conv3x3Range(const float* in, size_t cin, size_t H, size_t W, const float* weight,
                  const float* bias, size_t cout, bool relu, float* out, size_t begin, size_t end);

// The head's last steps over whole output rows [r0, r1) of the wh x ww window: the vertical half
// of the bilinear upsampling, the softmax over the n + 1 maps and the clamped blend.
struct HeadBlendRows {
  const float* rowsUp;              // (n + 1) maps x h2 rows x ww: the logit rows upsampled along x
  size_t h2;                        // logit rows per map
  const int32_t* rowI0;             // wh: the upper logit row of each output row
  const int32_t* rowI1;             // wh: the lower logit row
  const float* rowF;                // wh: the lower row's weight
  size_t wh, ww, n;                 // window, candidates (maps n + 1 with the synth slot last)
  const float* cand;                // n x 3 x wh x ww
  const int32_t* candOf = nullptr;  // n: candidate k's planes are those of candOf[k] (null: k's)
  const float* live;                // 3 x wh x ww
  const uint8_t* mask;              // wh x ww: blend inside, live outside
  float envelope;                   // the clamp's margin around the candidates' range
  float* weights;                   // out: (n + 1) x wh x ww softmax weights
  float* blend;                     // out: 3 x wh x ww
};
// Per pixel, as plain single-precision code would in this order: logit = (1 - f) * upper +
// f * lower; m = the maximum over the maps (max(m, logit) keeping m on ties and NaN); weights
// e^(logit - m) by a fixed degree-7 polynomial with a power of two (0 below -87, NaN kept), their
// sum over the maps in order, each divided by the sum; then per channel v = sum over candidates
// in order of w * cand, plus w_synth * live, clamped to [min cand - envelope, max cand +
// envelope] when n > 0; live where the mask is 0. Every target gives the same bits.
void headBlendRows(const HeadBlendRows& a, size_t r0, size_t r1);

}  // namespace simd
}  // namespace le
