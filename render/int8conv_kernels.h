// The integer convolution kernels of the Int8ConvVNNI operator, one set per instruction set.
//
// Every kernel writes exact int32 sums of uint8 activations times int8 weights, so all sets
// produce the same accumulators and the operator's output does not depend on which one runs:
//   - kAvx512Vnni: AVX-512 VNNI on 512-bit vectors (16 output channels x 4 input channels per
//     dot product), render/int8conv_avx512.cc, compiled with the AVX-512 flags;
//   - kAvxVnni: the VEX-encoded 256-bit AVX-VNNI dot product, render/int8conv_avxvnni.cc,
//     compiled with -mavxvnni;
//   - kAvx2: no byte dot product: activations stored widened to 16 bits, weights pre-widened,
//     summed in pairs (vpmaddwd, exact: every product fits 16 x 16 bits and every pair sum 32
//     bits; the byte form vpmaddubsw saturates its pair sums), render/int8conv_avx2.cc, the
//     library's AVX2 baseline;
//   - kScalar: the plain bounds-tested column over the weights in their stored order, the
//     reference the others are tested against and the set below AVX2.
// Which set runs is decided once per kernel (int8conv_vnni.cc): the processor's best, capped
// by LE_SIMD_TARGET as every vector kernel family is (runtime/le_simd.h), and by a test seam.
//
// The vector sets share one shape, a register-blocked micro-kernel: a tile of several adjacent
// output columns of one row times one slice of output channels is held in accumulators while
// the taps and input-channel groups stream past; the weights of a slice are packed contiguously
// in the order the tile reads them, and a row is covered slice by slice, so a slice's weights
// stay in the first-level cache from one tile to the next. Taps outside the image read a pixel
// of zeros, so the same tile serves the border columns.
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
// Quantised activations of one batch item: H x W pixels, each `cinPad` values (NHWC), channels
// past C holding the zero point; bytes for the VNNI sets and the scalar column, the same values
// widened to int16 for the AVX2 set.
// Weights, by slices of 16 output channels (b = m / 16, mm = m % 16), t = i * kw + j the tap:
//   packedW (VNNI sets): entry (((b * kh * kw + t) * cinGroups + g) * 16 + mm) * 4 + jj
//     = Wt[m][4g + jj][t];
//   packedW16 (AVX2 set): entry (((b * kh * kw + t) * cinGroups * 2 + p) * 16 + mm) * 2 + jj
//     = Wt[m][2p + jj][t] as int16;
//   zero for padded channels and padded output channels.
// wCopy (scalar set): the weights as stored, OIHW.
struct Geometry {
  int32_t C, H, W;            // activation channels and size
  int32_t M, kh, kw;          // output channels, kernel height and width
  int32_t cinPad, cinGroups;  // C rounded up to a multiple of 4, and C / 4 rounded up
  int32_t coutPad;            // M rounded up to a multiple of 16
  int32_t sH, sW, dH, dW;     // strides and dilations
  int32_t padT, padL;         // leading pads
};

// The input pixel under tap column j for each of COLS output columns from ow, in activation
// row `row`, or `zero` where the tap falls outside the image. Internal linkage: each kernel file
// compiles it with its own instruction set.
template <int COLS, typename T>
static inline void tapPixels(const Geometry& g, const T* row, const T* zero, int32_t ow, int32_t j,
                             const T* (&px)[COLS]) {
#pragma GCC unroll 12
  for (int c = 0; c < COLS; ++c) {
    const int32_t iw = (ow + c) * g.sW - g.padL + j * g.dW;
    px[c] =
        iw >= 0 && iw < g.W ? row + static_cast<size_t>(iw) * static_cast<size_t>(g.cinPad) : zero;
  }
}

// Output columns [ow0, ow1) of output row oh, all coutPad output channels: acc[ow * S + m] for
// ow0 <= ow < ow1, m < coutPad (acc points at column 0). `q` is the quantised batch item in the
// set's element type, `w` the packed weights of the set, `zero` a pixel of cinPad zero values
// of that type, read for taps outside the image (they add nothing).
typedef void (*RowFn)(const Geometry& g, const void* q, const void* w, const void* zero, int32_t oh,
                      int32_t ow0, int32_t ow1, int32_t* acc, size_t S);

void rowAvx512Vnni(const Geometry& g, const void* q, const void* w, const void* zero, int32_t oh,
                   int32_t ow0, int32_t ow1, int32_t* acc, size_t S);
void rowAvxVnni(const Geometry& g, const void* q, const void* w, const void* zero, int32_t oh,
                int32_t ow0, int32_t ow1, int32_t* acc, size_t S);
void rowAvx2(const Geometry& g, const void* q, const void* w, const void* zero, int32_t oh,
             int32_t ow0, int32_t ow1, int32_t* acc, size_t S);
// One general column over the weights in their stored order (wCopy) and byte activations:
// acc[m] for m < M.
void columnScalar(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                  int32_t* acc);

}  // namespace int8
}  // namespace le

#endif  // LE_RENDER_INT8CONV_KERNELS_H_
