// Int8ConvVNNI, the int8 convolution operator of the "com.corvadyn.int8" domain.
//
// A node takes float activations X [N, C, H, W], int8 weights Wt [M, C, kh, kw] (OIHW), one
// float scale per output channel ws [M] and a float bias b [M], and returns float Y [N, M, Ho,
// Wo]; attributes "strides", "pads" (top, left, bottom, right), "dilations" and "group" (stored,
// not applied: the convolution is ungrouped). Each run quantises X to uint8 with one scale and
// zero point from the tensor's own range (which always includes 0), convolves in exact int32
// sums and requantises:
//   Y[n][m][oh][ow] = float(Σ Wt·q − zp·Σ Wt) · (scale · ws[m]) + b[m]
// over the taps inside the image. The weights are read, summed and packed on the first run of
// each kernel and kept: a later run with different weight bytes still uses the first ones, and
// a later run whose weight shape differs is refused.
//
// The integer work uses the best instruction set of the processor that LE_SIMD_TARGET allows
// (runtime/le_simd.h): AVX-512 VNNI, else AVX-VNNI (VEX), else AVX2 with 16-bit pair products,
// else the plain scalar column; all give the same bytes. Large loops run on the
// calling thread's worker pool (runtime/le_pool.h). With LE_INT8_PROF starting with '1', the
// process prints one "[int8 prof]" line of phase totals at exit.
//
// Errors: shapes the operator cannot compute (X's channels differ from Wt's second dimension,
// an output size below 1, a tensor of rank other than 4, a scale or bias of another length than
// M, a stride or dilation below 1, a negative pad, sums that could leave int32, weights whose
// shape changed after the first run) fail the run with an "Int8ConvVNNI: " message.
#ifndef LE_RENDER_INT8CONV_VNNI_H_
#define LE_RENDER_INT8CONV_VNNI_H_

#include "render/int8conv_kernels.h"

namespace Ort {
struct SessionOptions;
}

namespace le {

// Adds the "com.corvadyn.int8" domain (created once per process, holding Int8ConvVNNI) to the
// options. Errors of the runtime propagate as its exception.
void registerInt8ConvVNNI(Ort::SessionOptions& options);

namespace int8 {
namespace detail {

// The best set this processor supports under LE_SIMD_TARGET (le::simd::int8Kernels).
Isa bestIsa();
// "scalar", "avx2", "avx-vnni", "avx512-vnni".
const char* isaName(Isa isa);
// Test seam: kernels created from now on use at most `cap` (kScalar forces the bounds-tested
// general column everywhere); kAvx512Vnni lifts the cap. Process-wide.
void setIsaCapForTest(Isa cap);

}  // namespace detail
}  // namespace int8
}  // namespace le

#endif  // LE_RENDER_INT8CONV_VNNI_H_
