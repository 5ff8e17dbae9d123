// The Int8ConvVNNI computation without the inference runtime: weight preparation, the
// activation range and quantisation, and the integer convolution with its requantisation.
// render/int8conv_vnni.cc wraps it into the runtime's custom-operator kernel.
#ifndef LE_RENDER_INT8CONV_CORE_H_
#define LE_RENDER_INT8CONV_CORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/int8conv_kernels.h"

namespace le {
namespace int8 {

// The weights of one kernel, prepared on its first run and kept for its life.
struct PreparedWeights {
  int32_t cin = 0, cinPad = 0, cinGroups = 0;
  int32_t cout = 0, coutPad = 0;
  int32_t kh = 0, kw = 0, kSize = 0;
  std::vector<int8_t> packedW;     // slices in dot-product order, VNNI sets only
  std::vector<int16_t> packedW16;  // slices in pair order, widened, AVX2 set only
  std::vector<int32_t> tapSum;     // [kh·kw][M]: Σ_c Wt[m][c][t]
  std::vector<int32_t> wSum;       // [M]: Σ of all weights of m
  std::vector<int8_t> wCopy;       // OIHW copy
  std::vector<uint8_t> zeroPixel;  // 2·cinPad zero bytes: a pixel of zeros of either width
};

// Largest kh·C·kw whose sums of 255 · 128 per product stay exact in int32.
constexpr int64_t kMaxKSize = 65793;

// Fills `out` from OIHW weights [M, C, kh, kw]; the packed layouts for `isa` only.
void prepareWeights(const int8_t* wt, int32_t M, int32_t C, int32_t kh, int32_t kw, Isa isa,
                    PreparedWeights& out);

// The scan of one stretch: running minimum and maximum start at 0, so lo <= 0 <= hi. NaN values
// are skipped.
void minmax_avx2(const float* x, size_t n, float& lo, float& hi);
// The same over ranges of at least 4096 values on the calling thread's worker pool.
void minmax_par(const float* x, size_t n, float& lo, float& hi);

struct QuantParams {
  float scale;
  int32_t zp;
};
// scale = (hi − lo) / 255 (1 when not positive); zp = −lo / scale rounded to nearest even,
// clamped to [0, 255].
QuantParams quantParams(float lo, float hi);

// One quantised value: x / scale rounded to nearest even, plus zp, clamped to [0, 255]; NaN
// reads as 0 (the zero point).
uint8_t quantise1(float x, QuantParams p);

// X [N, C, H, W] into N·H·W pixels of cinPad bytes (NHWC), padded channels holding zp; in
// parallel over pixels. When q16 is not null it receives the same values widened to 16 bits.
void quantise(const float* x, int32_t N, int32_t C, int32_t H, int32_t W, int32_t cinPad,
              QuantParams p, uint8_t* q, uint16_t* q16 = nullptr);

// Rows [ohLo, ohHi) and columns [owLo, owHi) whose taps all lie inside the image.
struct Interior {
  int32_t ohLo, ohHi, owLo, owHi;
};
Interior interiorOf(const Geometry& g, int32_t Ho, int32_t Wo);

// Nanosecond totals of the phases, summed over all kernels and runs of the process.
struct Prof {
  std::atomic<uint64_t> minmax{0}, transpose{0}, gemm{0}, requant{0};
  bool enabled = false;
};
Prof& prof();

// Whether the kernel set of `isa` reads the activations widened to 16 bits.
inline bool readsWide(Isa isa) { return isa == Isa::kAvx2; }

// The convolution of quantised activations `q` (N items of H·W·cinPad values: uint16 when
// readsWide(isa), else bytes) into out [N, M, Ho, Wo]: accumulation with the kernel set of
// `isa`, then out = float(acc − zp·Σw) · (scale·ws[m]) + b[m]. In parallel over output rows on
// the calling thread's worker pool.
void convolve(const Geometry& g, const PreparedWeights& pw, Isa isa, int32_t N, int32_t Ho,
              int32_t Wo, const void* q, QuantParams p, const float* ws, const float* bias,
              float* out);

}  // namespace int8
}  // namespace le

#endif  // LE_RENDER_INT8CONV_CORE_H_
