// The integer convolution kernels of the Int8ConvVNNI operator, one set per instruction set.
//
// Every kernel writes exact int32 sums of uint8 activations times int8 weights, so all sets
// produce the same accumulators and the operator's output does not depend on which one runs:
//   - kAvx512Vnni: AVX-512 VNNI on 512-bit vectors (16 output channels x 4 input channels per
//     dot product), render/int8conv_avx512.cc, compiled with the AVX-512 flags;
//   - kAvxVnni: the VEX-encoded 256-bit AVX-VNNI dot product, render/int8conv_avxvnni.cc,
//     compiled with -mavxvnni;
//   - kAvx2: no byte dot product: vpmaddubsw multiplies the bytes and sums them in pairs into
//     16 bits, vpmaddwd with ones sums those pairs into 32 bits. The 16-bit pair sum saturates
//     unless the pair's weights are small enough, so the weight blocks holding a pair that
//     could saturate run on activations widened to 16 bits instead, vpmaddwd on pairs of
//     int16, which cannot (see MixedWeights), render/int8conv_avx2.cc, the library's AVX2
//     baseline;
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
// Quantised activations of one batch item: H x W pixels (NHWC), each a record of
// `pixelStride` bytes: the `cinPad` channel bytes, channels past C holding the zero point; for
// the AVX2 set a longer record (kAvx2Record) that also holds them reordered and widened.
// Weights, by slices of 16 output channels (b = m / 16, mm = m % 16), t = i * kw + j the tap:
//   packedW (vector sets): entry (((b * kh * kw + t) * cinGroups + g) * 16 + mm) * 4 + jj
//     = Wt[m][4g + jj][t], zero for padded channels and padded output channels;
//   the AVX2 set takes the same 64-byte (tap, group) blocks of a slice, sorted (MixedWeights).
// wCopy (scalar set): the weights as stored, OIHW.
struct Geometry {
  int32_t C, H, W;            // activation channels and size
  int32_t M, kh, kw;          // output channels, kernel height and width
  int32_t cinPad, cinGroups;  // C rounded up to a multiple of 4, and C / 4 rounded up
  int32_t coutPad;            // M rounded up to a multiple of 16
  int32_t sH, sW, dH, dW;     // strides and dilations
  int32_t padT, padL;         // leading pads
  int32_t pixelStride;        // bytes of one pixel's record in the activations
};

// The AVX2 set's pixel record: kAvx2Record · cinPad bytes per pixel. Bytes [0, cinPad) hold
// the channels in order; the next two stretches of cinPad bytes hold them again with the four
// channels of each group reordered, byte k of group g holding channel 4g + kByteOrders[o][k] in
// stretch o (o = 0 is the plain order); the last 2 · cinPad bytes hold the channels as int16.
constexpr int32_t kAvx2Record = 5;
constexpr int32_t kByteOrders[3][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}};

// The weights of the AVX2 set. vpmaddubsw sums the products of byte pairs (bytes 2h and 2h + 1
// of a four-byte group, for one output channel) in int16, exactly only while 255 times the sum
// of the pair's positive weights stays within 32767 and 255 times the sum of its negative
// weights' magnitudes within 32768: both sums at most 128. Each 64-byte (tap, group) block of a
// slice (16 output channels x 4 input channels) is sorted at load: it runs on bytes in the
// first channel order (kByteOrders) under which all of its 32 pairs stay within that, else on
// the int16 values, where vpmaddwd sums pairs of int16 products into int32 exactly. Both cost
// two multiplies per 16 channels x 4 products; the byte blocks need fewer of the other
// instructions and read half the bytes. For slice b and tap t (bt = b · kh · kw + t):
//   byte blocks: entries e from byteStart[bt] to byteStart[bt + 1] - 1: the record bytes from
//     byteAt[e] (the order's stretch plus 4g) against the 64 bytes at byteW + 64 · e, byte
//     mm · 4 + k = Wt[m][4g + order[k]][t];
//   wide blocks: entries e from wideStart[bt] to wideStart[bt + 1] - 1: the record's int16 from
//     byte wideAt[e] (3 · cinPad + 8g) against the 64 int16 at wideW + 64 · e, for each of the
//     group's two channel pairs h, 16 output channels x 2: entry (h · 16 + mm) · 2 + jj =
//     Wt[m][4g + 2h + jj][t].
struct MixedWeights {
  const int32_t* byteStart;
  const int32_t* byteAt;
  const int8_t* byteW;
  const int32_t* wideStart;
  const int32_t* wideAt;
  const int16_t* wideW;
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
    px[c] = iw >= 0 && iw < g.W ? row + static_cast<size_t>(iw) * static_cast<size_t>(g.pixelStride)
                                : zero;
  }
}

// Output columns [ow0, ow1) of output row oh, all coutPad output channels: acc[ow * S + m] for
// ow0 <= ow < ow1, m < coutPad (acc points at column 0). `q` is the quantised batch item, `w`
// the set's weights (packedW for the VNNI sets, a MixedWeights for AVX2), `zero` a record of
// zeros, read for taps outside the image (they add nothing).
typedef void (*RowFn)(const Geometry& g, const uint8_t* q, const void* w, const void* zero,
                      int32_t oh, int32_t ow0, int32_t ow1, int32_t* acc, size_t S);

void rowAvx512Vnni(const Geometry& g, const uint8_t* q, const void* w, const void* zero, int32_t oh,
                   int32_t ow0, int32_t ow1, int32_t* acc, size_t S);
void rowAvxVnni(const Geometry& g, const uint8_t* q, const void* w, const void* zero, int32_t oh,
                int32_t ow0, int32_t ow1, int32_t* acc, size_t S);
void rowAvx2(const Geometry& g, const uint8_t* q, const void* w, const void* zero, int32_t oh,
             int32_t ow0, int32_t ow1, int32_t* acc, size_t S);
// One general column over the weights in their stored order (wCopy) and byte activations:
// acc[m] for m < M.
void columnScalar(const Geometry& g, const uint8_t* q, const void* w, int32_t oh, int32_t ow,
                  int32_t* acc);

}  // namespace int8
}  // namespace le

#endif  // LE_RENDER_INT8CONV_KERNELS_H_
