// Retrieval: the frame's shift, the live window's teeth weights and pooled descriptor, pooled
// scores over every donor, exact scores over the short list, and the aperture-narrowed
// selection of the frame's K candidates.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/le_half.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_simd.h"
#include "tessera/le_tessera_work.h"

namespace le {
namespace tessera {

// ---- Shift ------------------------------------------------------------------------------------

bool TeethPass::deriveShift(const uint8_t* pi, const int* shift, int* sy, int* sx,
                            std::string* reason) const {
  // An explicit shift is read as {sy, sx} and pi is not looked at, but it still has to pass the
  // range check below.
  if (shift) {
    *sy = shift[0];
    *sx = shift[1];
  } else {
    const int W = st_.canvas_w, H = st_.canvas_h;
    double sumX = 0.0, sumY = 0.0;
    uint64_t count = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (pi[static_cast<size_t>(y) * W + x] >= 128) {
          sumX += x;
          sumY += y;
          ++count;
        }
    // An empty mask has no centroid to divide out, so sy and sx are left unwritten here; the range
    // failure below returns with both already set.
    if (count == 0) {
      *reason = "empty-pi";
      return false;
    }
    // The shift moves the canonical centre onto the mask's centroid. canon_ holds x first, then y:
    // with cx = 130.5 and canon_[0] = 128, the difference 2.5 rounds half to even, so sx is 2.
    const double cx = sumX / static_cast<double>(count), cy = sumY / static_cast<double>(count);
    *sy = roundHalfEven(cy - canon_[1]);
    *sx = roundHalfEven(cx - canon_[0]);
  }
  // Beyond the padding the donors have nothing stored; a live window shifted off the canvas
  // has no pixels to compare.
  const int64_t y0 = int64_t(st_.window_y0) + *sy, x0 = int64_t(st_.window_x0) + *sx;
  // retrievePrepare indexes crop and pi from this window origin without bounds checks, so it
  // relies on a shift accepted here.
  if (std::llabs(*sy) > st_.pad || std::llabs(*sx) > st_.pad || y0 < 0 || x0 < 0 ||
      y0 + wh_ > st_.canvas_h || x0 + ww_ > st_.canvas_w) {
    *reason = "shift-out-of-range";
    return false;
  }
  return true;
}

// ---- The live window --------------------------------------------------------------------------

void TeethPass::retrievePrepare(const uint8_t* crop, const uint8_t* pi, int sy, int sx) {
  RetrieveWork& w = work_;
  const size_t P = static_cast<size_t>(wh_) * ww_;
  const int W = st_.canvas_w;
  w.y0 = st_.window_y0 + sy;
  w.x0 = st_.window_x0 + sx;

  // Teeth pixels: inside the pi mask, bright and not reddened.
  int64_t teeth = 0;
  for (int r = 0; r < wh_; ++r)
    for (int c = 0; c < ww_; ++c) {
      // crop and pi are indexed on the whole canvas (at), while weights and colour planes are
      // indexed within the window (i).
      const size_t at = static_cast<size_t>(w.y0 + r) * W + (w.x0 + c);
      const size_t i = static_cast<size_t>(r) * ww_ + c;
      const uint8_t R = crop[3 * at], G = crop[3 * at + 1], B = crop[3 * at + 2];
      w.colour[i] = static_cast<float>(R) / 255.0f;
      w.colour[P + i] = static_cast<float>(G) / 255.0f;
      w.colour[2 * P + i] = static_cast<float>(B) / 255.0f;
      // Same cut as the >= 128 test in deriveShift: 128/255 is about 0.502 and passes, 127/255 is
      // about 0.498 and does not.
      const bool inPi = static_cast<float>(pi[at]) / 255.0f > 0.5f;
      const double luma = 0.299 * R + 0.587 * G + 0.114 * B;
      const bool isTeeth =
          inPi && luma >= cfg_.teeth_luma_min &&
          std::fabs(static_cast<double>(G) - static_cast<double>(R)) < cfg_.teeth_gr_max;
      w.weights[i] = isTeeth ? 1.0f : 0.0f;
      teeth += isTeeth;
    }
  // Too few teeth pixels: the pi mask alone.
  if (teeth < cfg_.min_teeth_px)
    for (int r = 0; r < wh_; ++r)
      for (int c = 0; c < ww_; ++c) {
        const size_t at = static_cast<size_t>(w.y0 + r) * W + (w.x0 + c);
        w.weights[static_cast<size_t>(r) * ww_ + c] =
            static_cast<float>(pi[at]) / 255.0f > 0.5f ? 1.0f : 0.0f;
      }
  // The previous frame's map, decayed, keeps its pixels in play.
  if (havePrev_)
    for (size_t i = 0; i < P; ++i)
      w.weights[i] = std::max(static_cast<float>(cfg_.weight_decay * prevMap_[i]), w.weights[i]);
  // The merged map is stored, not the fresh one, so a pixel that drops out fades step by step:
  // with a decay of 0.5 its weight goes 1, 0.5, 0.25. Each call ages the map once, so a second
  // call on the same frame would change the weights.
  prevMap_ = w.weights;
  havePrev_ = true;

  float sum = 0.0f;
  // [r0, r1) spans the rows with a nonzero weight, which lets exactScores skip the rest. With no
  // weight at all it stays empty.
  w.r0 = w.r1 = 0;
  bool any = false;
  for (int r = 0; r < wh_; ++r) {
    bool rowAny = false;
    for (int c = 0; c < ww_; ++c) {
      const float v = w.weights[static_cast<size_t>(r) * ww_ + c];
      sum += v;
      rowAny = rowAny || v != 0.0f;
    }
    if (rowAny) {
      if (!any) w.r0 = r;
      w.r1 = r + 1;
      any = true;
    }
  }
  // The floor keeps the division in exactScores defined when the weights sum to less than one.
  w.wsum = std::max(1.0f, sum);

  for (int r = 0; r < wh_; ++r)
    simd::rgb8ToPlanarF16(crop + (static_cast<size_t>(w.y0 + r) * W + w.x0) * 3,
                          w.liveF16.data() + static_cast<size_t>(r) * ww_, P,
                          static_cast<size_t>(ww_));

  // The pooled descriptor (pooled colours in the live scratch, then narrowed to halves).
  const size_t PP = static_cast<size_t>(ph_) * pw_;
  // The scratch is used twice, so the pooled colours must be narrowed into w.pooled before the
  // pooled weights overwrite them.
  float* pooled = liveF_.data();  // free until emit
  avgPool(w.colour.data(), 3, wh_, ww_, 4, pooled);
  simd::f32ToF16(pooled, w.pooled.data(), 3 * PP);
  avgPool(w.weights.data(), 1, wh_, ww_, 4, pooled);
  simd::f32ToF16(pooled, w.pooledW.data(), PP);
  // Sums the weights after narrowing to halves, the same values pooledScores multiplies by.
  float psum = 0.0f;
  for (size_t p = 0; p < PP; ++p) psum += work::halfValue(w.pooledW[p]);
  w.pooledWsum = std::max(0.0001f, psum);
}

// ---- Scores -----------------------------------------------------------------------------------

void TeethPass::pooledScores(float* scores) const {
  const size_t PP = static_cast<size_t>(ph_) * pw_;
  work::forRange(static_cast<size_t>(n_), 32, [&](size_t b, size_t e) {
    for (size_t d = b; d < e; ++d) {
      // index_ holds 3 * PP halves per donor, one plane per channel, laid out like work_.pooled.
      const float term = simd::retrieveTermPooled(index_.data() + d * 3 * PP, work_.pooled.data(),
                                                  work_.pooledW.data(), PP);
      scores[d] = work::roundHalf(term) / work_.pooledWsum;
    }
  });
}

// Needs the live window from retrievePrepare. scores[k] belongs to donors[k], not to donor number
// k.
void TeethPass::exactScores(const int32_t* donors, int n, float* scores) const {
  const size_t P = static_cast<size_t>(wh_) * ww_;
  const int r0 = work_.r0, r1 = work_.r1;
  uint16_t* windows = partWindows_.data();
  work::forParts(static_cast<size_t>(n), 8, [&](size_t part, size_t b, size_t e) {
    // Each part rebuilds donors in its own 3 * P scratch, so parallel parts don't overwrite one
    // another.
    uint16_t* win = windows + part * 3 * P;
    for (size_t k = b; k < e; ++k) {
      canonicalWindowF16Rows(donors[k], r0, r1, win);
      const float term = simd::retrieveTermExactRange(
          win, work_.liveF16.data(), work_.weights.data(), P, static_cast<size_t>(r0) * ww_,
          static_cast<size_t>(r1) * ww_);
      scores[k] = term / work_.wsum;
    }
  });
}

// Scores one donor from 8-bit pixels, through a table indexed by live value * 256 + donor value,
// instead of building a half-float window. Returns the raw term, not yet divided by the weight sum
// as exactScores does.
float TeethPass::exactTermFromBand(int d, const uint8_t* crop, int y0, int x0, int stride,
                                   const float* weights, int r0, int r1) const {
  const float* T = dTable();
  const DonorOrigin o = donorOrigin(d, 0, 0);
  const uint8_t* band = bands_.data() + static_cast<size_t>(d) * bandH_ * bandW_ * 3;
  float stripes[simd::kTermStripes] = {};
  const size_t start = static_cast<size_t>(r0) * ww_;
  for (int r = r0; r < r1; ++r)
    for (int c = 0; c < ww_; ++c) {
      const size_t i = static_cast<size_t>(r) * ww_ + c;
      const float w = weights[i];
      if (w == 0.0f) continue;
      const uint8_t* L =
          crop + static_cast<size_t>(y0 + r) * stride + static_cast<size_t>(x0 + c) * 3;
      uint8_t D[3] = {0, 0, 0};
      // A pixel the band does not hold is compared as black.
      if (hasBandPixel(o, r, c)) {
        const uint8_t* p =
            band + (static_cast<size_t>(o.py + r - oR_) * bandW_ + (o.px + c - oC_)) * 3;
        D[0] = p[0], D[1] = p[1], D[2] = p[2];
      }
      const float e = work::roundHalf(
          ((T[L[0] * 256 + D[0]] + T[L[1] * 256 + D[1]]) + T[L[2] * 256 + D[2]]) / 3.0f);
      // The stripe follows from the pixel's position, not from how many pixels were added, so
      // skipping zero weights shifts nothing. Pixel start + 17 goes to stripe 1, as in the simd
      // kernel; float sums depend on this grouping.
      stripes[(i - start) % simd::kTermStripes] += w * e;
    }
  float term = stripes[0];
  for (size_t j = 1; j < simd::kTermStripes; ++j) term += stripes[j];
  return term;
}

// ---- Selection --------------------------------------------------------------------------------

void TeethPass::retrieveSelect(const int32_t* donors, const float* exact, int kc,
                               std::vector<int32_t>* list) const {
  list->clear();
  if (kc < 1) return;
  int32_t* order = exactOrder_.data();
  std::vector<int32_t> local;
  // Falls back to a local buffer when the caller passes more candidates than the shared scratch
  // holds.
  if (static_cast<size_t>(kc) > exactOrder_.size()) {
    local.resize(kc);
    order = local.data();
  }
  stableArgsort(exact, kc, order);
  const int32_t best = donors[order[0]];
  const double a0 = aperture_[best];
  // The tolerance is relative to the best donor's aperture: with a0 = 10 and aperture_tol = 0.2,
  // apertures from 8 to 12 are kept. The 1e-6 floor stops it collapsing to zero at a0 = 0.
  const double tol = std::max(a0, 1e-6) * cfg_.aperture_tol;
  const int walk = std::min(cfg_.cut, kc);
  for (int k = 0; k < walk && static_cast<int>(list->size()) < cfg_.K; ++k) {
    const int32_t d = donors[order[k]];
    if (std::fabs(aperture_[d] - a0) <= tol) list->push_back(d);
  }
  // The best donor stands in if the walk kept none, which also gives the padding below an element
  // to repeat. With K = 4, {7, 3} becomes {7, 3, 3, 3}.
  if (list->empty()) list->push_back(best);
  while (static_cast<int>(list->size()) < cfg_.K) list->push_back(list->back());
}

// Ranks all donors by the cheap pooled score, then rescores only the first kc exactly. The stages
// must run in this order, since both scorers read what retrievePrepare leaves in work_.
void TeethPass::retrieve(const uint8_t* crop, const uint8_t* pi, int sy, int sx,
                         std::vector<int32_t>* list) {
  {
    work::StageTimer t(&times_.prepare);
    retrievePrepare(crop, pi, sy, sx);
  }
  // With no donors kc is 0 and retrieveSelect returns an empty list, without padding to K.
  const int kc = std::min(n_, cfg_.kshort);
  {
    work::StageTimer t(&times_.pooled);
    pooledScores(pooledScore_.data());
    stableArgsort(pooledScore_.data(), n_, order_.data());
    std::copy_n(order_.begin(), kc, shortList_.begin());
  }
  {
    work::StageTimer t(&times_.exact);
    exactScores(shortList_.data(), kc, exactScore_.data());
    retrieveSelect(shortList_.data(), exactScore_.data(), kc, list);
  }
  ++times_.retrieved;
}

}  // namespace tessera
}  // namespace le
