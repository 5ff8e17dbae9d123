// The integer convolution kernels of the Int8ConvVNNI operator, one set per instruction set.
//
// Every kernel writes exact int32 sums of uint8 activations times int8 weights, so all sets
// produce the same accumulators and the operator's output does not depend on which one runs:
//   - kAvx512Vnni: AVX-512 VNNI on 512-bit vectors (16 output channels x 4 input channels per
//     dot product), render/int8conv_avx512.cc, compiled with the AVX-512 flags;
//   - kAvxVnni: the VEX-encoded 256-bit AVX-VNNI dot product, render/int8conv_avxvnni.cc,
//     compiled with -mavxvnni;
//   - kAvx2: no byte dot product: activations and weights widened to 16 bits and summed in
//     pairs (vpmaddwd, exact), render/int8conv_avx2.cc, the library's AVX2 baseline;
//   - kScalar: the plain bounds-tested column over the weights in their stored order, used only
//     when a test forces it.
// Which set runs is decided once per kernel (int8conv_vnni.cc), from the processor's feature
// flags, capped by a test seam.
//
// The per-set files include nothing but this header and <immintrin.h>: they are compiled with
// instruction-set flags above the library's baseline, so they must not emit inline functions
// that the linker could pick for callers on other processors.
#ifndef LE_RENDER_INT8CONV_KERNELS_H_
#define LE_RENDER_INT8CONV_KERNELS_H_

#include <stddef.h>
#include <stdint.h>

namespace le {
namespace int8 {

enum class Isa : int { kScalar = 0, kAvx2 = 1, kAvxVnni = 2, kAvx512Vnni = 3 };

// Shapes and attributes of one convolution, and the layout of its operands.
//
// Quantised activations of one batch item: H x W pixels, each `cinPad` bytes (NHWC), channels
// past C holding the zero point.
// packedW (VNNI sets): entry ((t * cinGroups + g) * coutPad + m) * 4 + j = Wt[m][4g + j][t],
//   t = i * kw + j the tap; zero for padded channels and padded output channels.
// packedW16 (AVX2 set): entry ((t * cinGroups * 2 + p) * coutPad + m) * 2 + j = Wt[m][2p + j][t]
//   as int16, the same zero padding.
// wCopy (scalar set): the weights as stored, OIHW.
struct Geometry {
  int32_t C, H, W;            // activation channels and size
  int32_t M, kh, kw;          // output channels, kernel height and width
  int32_t cinPad, cinGroups;  // C rounded up to a multiple of 4, and C / 4 rounded up
  int32_t coutPad;            // M rounded up to a multiple of 16
  int32_t sH, sW, dH, dW;     // strides and dilations
  int32_t padT, padL;         // leading pads
};

// The interior tile: output columns ow .. ow+cols-1 (cols a multiple of 4) of output row oh,
// whose taps all lie inside the image horizontally (the caller guarantees it); tap rows outside
// the image are skipped. All coutPad output channels: acc[c * S + m] for c < cols,
// m < coutPad. `q` is the quantised batch item, `w` the packed weights of the set. A set works
// on four (or eight) adjacent columns at a time, channel slice by channel slice.
typedef void (*TileFn)(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                       int32_t cols, int32_t* acc, size_t S);

// The general column, four at a time: output columns ows[0..3] of row oh (any columns, repeats
// allowed) with bounds-tested taps; taps outside the image contribute nothing (they read
// `zero`, a pixel of cinPad zero bytes). acc[ows[c] * S + m] for c < 4, m < coutPad.
typedef void (*GeneralFn)(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                          int32_t oh, const int32_t* ows, int32_t* acc, size_t S);

void tileAvx512Vnni(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                    int32_t cols, int32_t* acc, size_t S);
void generalAvx512Vnni(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                       int32_t oh, const int32_t* ows, int32_t* acc, size_t S);
void tileAvxVnni(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                 int32_t cols, int32_t* acc, size_t S);
void generalAvxVnni(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                    int32_t oh, const int32_t* ows, int32_t* acc, size_t S);
void tileAvx2(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
              int32_t cols, int32_t* acc, size_t S);
void generalAvx2(const Geometry& g, const uint8_t* q, const void* w, const uint8_t* zero,
                 int32_t oh, const int32_t* ows, int32_t* acc, size_t S);
// One general column over the weights in their stored order (wCopy): acc[m] for m < M.
void columnScalar(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                  int32_t* acc);

}  // namespace int8
}  // namespace le

#endif  // LE_RENDER_INT8CONV_KERNELS_H_
