// The BlendHead(16) forward pass at half resolution: 2 x 2 pooling of the candidates and the
// live window, the cand branch (7 -> 16 -> 16 -> 1) per candidate and the syn branch
// (3 -> 16 -> 1) on the live window, bilinear upsampling of the n + 1 logit maps, the per-pixel
// softmax and the clamped blend. The convolutions, and the softmax with the blend, are
// dispatched kernels that give the same bits on every target (the exponential is their own), so
// the weights do not depend on the processor or the math library; pooling and upsampling along x
// are plain single-precision code.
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
                            float* weights_out, float* blend_out, const int32_t* sameAs) {
  const int h2 = wh_ / 2, w2 = ww_ / 2, S = w2 + 2;
  const size_t PS = simd::convPlaneStride(h2, w2);
  const size_t P = static_cast<size_t>(wh_) * ww_;
  const HeadWeights& hw = head_;
  int32_t* slot = hs_.slot.data();
  int32_t* source = hs_.source.data();
  int u = 0;
  {
    work::StageTimer t(&times_.head);
    for (int c = 0; c < 3; ++c) pool2Padded(live + c * P, wh_, ww_, hs_.liveIn.data() + c * PS);
    // The distinct candidates take images 0 .. u - 1 of the branch; a repeat shares its first's.
    u = 0;
    for (int k = 0; k < n; ++k) {
      const int j = sameAs ? sameAs[k] : k;
      if (j == k) source[u] = k;
      slot[k] = j == k ? u++ : slot[j];
    }
    work::forRange(static_cast<size_t>(u), 2, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const size_t k = static_cast<size_t>(source[i]);
        float* img = hs_.in7.data() + i * 7 * PS;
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
    conv3x3(hs_.in7.data(), u, 7, h2, w2, hw.cand0_w.data(), hw.cand0_b.data(), 16, hs_.h1.data(),
            true);
    conv3x3(hs_.h1.data(), u, 16, h2, w2, hw.cand2_w.data(), hw.cand2_b.data(), 16, hs_.h2.data(),
            true);
    conv3x3(hs_.h2.data(), u, 16, h2, w2, hw.cand4_w.data(), hw.cand4_b.data(), 1,
            hs_.logits.data(), false);
    conv3x3(hs_.liveIn.data(), 1, 3, h2, w2, hw.syn0_w.data(), hw.syn0_b.data(), 16,
            hs_.syn1.data(), true);
    conv3x3(hs_.syn1.data(), 1, 16, h2, w2, hw.syn2_w.data(), hw.syn2_b.data(), 1,
            hs_.synLogit.data(), false);
  }

  work::StageTimer t(&times_.blend);
  // Upsample the n + 1 logit maps (candidates first, the synth slot last) along x, row by row;
  // the taps are the same for every row and map.
  int32_t* colI0 = hs_.colI0.data();
  int32_t* colI1 = hs_.colI1.data();
  float* colF = hs_.colF.data();
  for (int c = 0; c < ww_; ++c) {
    const Tap tx = upTap(c, w2);
    colI0[c] = tx.i0;
    colI1[c] = tx.i1;
    colF[c] = tx.f;
  }
  for (int r = 0; r < wh_; ++r) {
    const Tap ty = upTap(r, h2);
    hs_.rowI0[r] = ty.i0;
    hs_.rowI1[r] = ty.i1;
    hs_.rowF[r] = ty.f;
  }
  const size_t perMap = static_cast<size_t>(h2) * ww_;
  work::forRange(static_cast<size_t>(n) + 1, 4, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const float* src =
          static_cast<int>(k) < n ? hs_.logits.data() + size_t(slot[k]) * PS : hs_.synLogit.data();
      float* dst = hs_.rowsUp.data() + k * perMap;
      for (int y = 0; y < h2; ++y) {
        const float* row = src + static_cast<size_t>(y + 1) * S + 1;
        for (int c = 0; c < ww_; ++c) {
          const float f = colF[c];
          dst[static_cast<size_t>(y) * ww_ + c] = (1.0f - f) * row[colI0[c]] + f * row[colI1[c]];
        }
      }
    }
  });

  // Then along y, the softmax over the maps and the clamped blend, row by row.
  simd::HeadBlendRows args;
  args.rowsUp = hs_.rowsUp.data();
  args.h2 = static_cast<size_t>(h2);
  args.rowI0 = hs_.rowI0.data();
  args.rowI1 = hs_.rowI1.data();
  args.rowF = hs_.rowF.data();
  args.wh = static_cast<size_t>(wh_);
  args.ww = static_cast<size_t>(ww_);
  args.n = static_cast<size_t>(n);
  args.cand = cand;
  // Each candidate's planes are read from the first of its kind.
  for (int k = 0; k < n; ++k) hs_.candOf[k] = source[slot[k]];
  args.candOf = hs_.candOf.data();
  args.live = live;
  args.mask = mask;
  args.envelope = hw.envelope;
  args.weights = weights_out;
  args.blend = blend_out;
  work::forRange(static_cast<size_t>(wh_), 4,
                 [&](size_t b, size_t e) { simd::headBlendRows(args, b, e); });
}

}  // namespace tessera
}  // namespace le
