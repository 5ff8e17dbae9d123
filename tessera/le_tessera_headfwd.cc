// The BlendHead(16) forward pass at half resolution: 2 x 2 pooling of the candidates and the
// live window, the cand branch (7 -> 16 -> 16 -> 1) per candidate and the syn branch
// (3 -> 16 -> 1) on the live window, bilinear upsampling of the n + 1 logit maps, the per-pixel
// softmax and the clamped blend. The convolutions are the dispatched Conv3x3Range kernel; the
// rest is plain single-precision code (with its own exponential), so the weights do not depend
// on the processor or the math library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tessera/le_tessera.h"
#include "tessera/le_tessera_simd.h"
#include "tessera/le_tessera_work.h"

namespace le {
namespace tessera {

namespace {

// e^x for x <= 0, as the softmax needs it after subtracting the maximum: 2^n times a degree-7
// polynomial of the reduced argument (|r| <= ln 2 / 2), about one unit in the last place.
inline float expNonPositive(float x) {
  if (x != x) return x;
  if (x < -87.0f) return 0.0f;
  const float n = std::floor(x * 1.44269504f + 0.5f);
  const float r = (x - n * 0.693145752f) - n * 1.42860677e-6f;  // Cody-Waite ln 2
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// One plane of H x W pooled 2 x 2 into the interior of a padded plane.
void pool2Padded(const float* src, int H, int W, float* dst) {
  const int h2 = H / 2, w2 = W / 2, S = w2 + 2;
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x) {
      const float* a = src + static_cast<size_t>(2 * y) * W + 2 * x;
      float s = 0.0f;
      s += a[0];
      s += a[1];
      s += a[W];
      s += a[W + 1];
      dst[static_cast<size_t>(y + 1) * S + x + 1] = s * 0.25f;
    }
}

// Source index pair and weight of output index i for a x2 bilinear upsampling from `size`.
struct Tap {
  int32_t i0, i1;
  float f;
};

Tap upTap(int i, int size) {
  const float s = std::max((static_cast<float>(i) + 0.5f) * 0.5f - 0.5f, 0.0f);
  const int i0 = static_cast<int>(std::floor(s));
  return {i0, std::min(i0 + 1, size - 1), s - static_cast<float>(i0)};
}

}  // namespace

void conv3x3(const float* in, int n, int cin, int H, int W, const float* weight, const float* bias,
             int cout, float* out, bool relu) {
  const size_t planes = static_cast<size_t>(n) * static_cast<size_t>(cout);
  work::forRange(planes, 4, [&](size_t b, size_t e) {
    simd::conv3x3Range(in, static_cast<size_t>(cin), static_cast<size_t>(H), static_cast<size_t>(W),
                       weight, bias, static_cast<size_t>(cout), relu, out, b, e);
  });
}

void TeethPass::headForward(const float* cand, int n, const float* live, const uint8_t* mask,
                            float* weights_out, float* blend_out) {
  const int h2 = wh_ / 2, w2 = ww_ / 2, S = w2 + 2;
  const size_t PS = simd::convPlaneStride(h2, w2);
  const size_t P = static_cast<size_t>(wh_) * ww_;
  const HeadWeights& hw = head_;
  {
    work::StageTimer t(&times_.head);
    for (int c = 0; c < 3; ++c) pool2Padded(live + c * P, wh_, ww_, hs_.liveIn.data() + c * PS);
    work::forRange(static_cast<size_t>(n), 2, [&](size_t b, size_t e) {
      for (size_t k = b; k < e; ++k) {
        float* img = hs_.in7.data() + k * 7 * PS;
        for (int c = 0; c < 3; ++c) {
          pool2Padded(cand + (k * 3 + c) * P, wh_, ww_, img + c * PS);
          std::memcpy(img + (3 + c) * PS, hs_.liveIn.data() + c * PS, PS * sizeof(float));
        }
        for (int y = 1; y <= h2; ++y)
          for (int x = 1; x <= w2; ++x) {
            const size_t i = static_cast<size_t>(y) * S + x;
            const float d0 = std::fabs(img[i] - img[3 * PS + i]);
            const float d1 = std::fabs(img[PS + i] - img[4 * PS + i]);
            const float d2 = std::fabs(img[2 * PS + i] - img[5 * PS + i]);
            img[6 * PS + i] = ((d0 + d1) + d2) / 3.0f;
          }
      }
    });
    conv3x3(hs_.in7.data(), n, 7, h2, w2, hw.cand0_w.data(), hw.cand0_b.data(), 16, hs_.h1.data(),
            true);
    conv3x3(hs_.h1.data(), n, 16, h2, w2, hw.cand2_w.data(), hw.cand2_b.data(), 16, hs_.h2.data(),
            true);
    conv3x3(hs_.h2.data(), n, 16, h2, w2, hw.cand4_w.data(), hw.cand4_b.data(), 1,
            hs_.logits.data(), false);
    conv3x3(hs_.liveIn.data(), 1, 3, h2, w2, hw.syn0_w.data(), hw.syn0_b.data(), 16,
            hs_.syn1.data(), true);
    conv3x3(hs_.syn1.data(), 1, 16, h2, w2, hw.syn2_w.data(), hw.syn2_b.data(), 1,
            hs_.synLogit.data(), false);
  }

  work::StageTimer t(&times_.blend);
  // Upsample the n + 1 logit maps (candidates first, the synth slot last); the column taps are
  // the same for every row and map.
  int32_t* colI0 = hs_.colI0.data();
  int32_t* colI1 = hs_.colI1.data();
  float* colF = hs_.colF.data();
  for (int c = 0; c < ww_; ++c) {
    const Tap tx = upTap(c, w2);
    colI0[c] = tx.i0;
    colI1[c] = tx.i1;
    colF[c] = tx.f;
  }
  work::forRange(static_cast<size_t>(n) + 1, 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const float* src = static_cast<int>(k) < n ? hs_.logits.data() + k * PS : hs_.synLogit.data();
      float* dst = weights_out + k * P;
      for (int r = 0; r < wh_; ++r) {
        const Tap ty = upTap(r, h2);
        const float* top = src + static_cast<size_t>(ty.i0 + 1) * S + 1;
        const float* bot = src + static_cast<size_t>(ty.i1 + 1) * S + 1;
        for (int c = 0; c < ww_; ++c) {
          const float f = colF[c];
          const float a = (1.0f - f) * top[colI0[c]] + f * top[colI1[c]];
          const float z = (1.0f - f) * bot[colI0[c]] + f * bot[colI1[c]];
          dst[static_cast<size_t>(r) * ww_ + c] = (1.0f - ty.f) * a + ty.f * z;
        }
      }
    }
  });

  // Softmax over the maps and the clamped blend, pixel by pixel in blocks of 256.
  const float env = hw.envelope;
  work::forRange(P, 256, [&](size_t b, size_t e) {
    constexpr size_t kBlock = 256;
    float mx[kBlock], sum[kBlock], acc[kBlock], lo[kBlock], hi[kBlock];
    for (size_t i0 = b; i0 < e; i0 += kBlock) {
      const size_t len = std::min(kBlock, e - i0);
      for (size_t j = 0; j < len; ++j) mx[j] = weights_out[i0 + j];
      for (int k = 1; k <= n; ++k) {
        const float* m = weights_out + static_cast<size_t>(k) * P + i0;
        for (size_t j = 0; j < len; ++j) mx[j] = std::max(mx[j], m[j]);
      }
      std::fill(sum, sum + len, 0.0f);
      for (int k = 0; k <= n; ++k) {
        float* m = weights_out + static_cast<size_t>(k) * P + i0;
        for (size_t j = 0; j < len; ++j) {
          m[j] = expNonPositive(m[j] - mx[j]);
          sum[j] += m[j];
        }
      }
      for (int k = 0; k <= n; ++k) {
        float* m = weights_out + static_cast<size_t>(k) * P + i0;
        for (size_t j = 0; j < len; ++j) m[j] = m[j] / sum[j];
      }
      const float* ws = weights_out + static_cast<size_t>(n) * P + i0;
      for (int ch = 0; ch < 3; ++ch) {
        std::fill(acc, acc + len, 0.0f);
        std::fill(lo, lo + len, std::numeric_limits<float>::infinity());
        std::fill(hi, hi + len, -std::numeric_limits<float>::infinity());
        for (int k = 0; k < n; ++k) {
          const float* w = weights_out + static_cast<size_t>(k) * P + i0;
          const float* cv = cand + (static_cast<size_t>(k) * 3 + ch) * P + i0;
          for (size_t j = 0; j < len; ++j) {
            acc[j] += w[j] * cv[j];
            lo[j] = std::min(lo[j], cv[j]);
            hi[j] = std::max(hi[j], cv[j]);
          }
        }
        const float* lv = live + ch * P + i0;
        float* out = blend_out + ch * P + i0;
        for (size_t j = 0; j < len; ++j) {
          if (!mask[i0 + j]) {
            out[j] = lv[j];
            continue;
          }
          float v = acc[j] + ws[j] * lv[j];
          if (n > 0) v = std::min(std::max(v, lo[j] - env), hi[j] + env);
          out[j] = v;
        }
      }
    }
  });
}

}  // namespace tessera
}  // namespace le
