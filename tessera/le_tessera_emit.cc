// Emission of a held frame: the candidate pool (hysteresis and lookahead), the candidates'
// windows at the frame's shift, the blend mask, the head network, the synth statistics, the
// ranking that carries the best donors to the next frame, and the write-out under the pi mask.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"
#include "tessera/le_tessera_work.h"

namespace le {
namespace tessera {

namespace {

// Turns one pending frame into an RGB mouth window. The pool of donor indices is built first,
// because the windows, the blend mask and the head's inputs are laid out in pool order. The head
// then fills the shared weight and blend planes, which feed the statistics, the ranking and the
// final mix. The ranking stores its best donors for the following frame, so frames must be emitted
// in order and the pool must be built before the ranking replaces the previous selection.
bool contains(const int32_t* v, size_t n, int32_t x) { return std::find(v, v + n, x) != v + n; }

}  // namespace

// Earlier groups have priority: the carried donors, then the next frame's, then this frame's own.
// With K=4, a lookahead of 2, carried {7,2}, next {2,9} and current {7,5,9,1}, the pool grows to
// 7,2,9,5,1 and is cut to 7,2,9,5.
void TeethPass::buildPool(const Pending& p, const std::vector<int32_t>* next) {
  const size_t K = static_cast<size_t>(cfg_.K);
  const int32_t* cur = p.list.data();
  const size_t nCur = std::min(K, p.list.size());
  const int32_t* nxt = nullptr;
  size_t nNxt = 0;
  if (cfg_.use_lookahead && next) {
    nxt = next->data();
    nNxt = std::min(static_cast<size_t>(cfg_.lookahead), next->size());
  }
  std::vector<int32_t>& M = lastPool_;
  M.clear();
  // The carried donors count only when they were ranked on the directly preceding frame number. A
  // skipped frame never reaches the ranking, so the frame after it takes the other branch.
  if (prevSelFrame_ == p.frame - 1) {
    const int32_t* prev = prevSel_.data();
    const size_t nPrev = prevSel_.size();
    M.insert(M.end(), prev, prev + nPrev);
    for (size_t i = 0; i < nNxt; ++i)
      if (!contains(prev, nPrev, nxt[i])) M.push_back(nxt[i]);
    for (size_t i = 0; i < nCur; ++i)
      if (!contains(nxt, nNxt, cur[i]) && !contains(prev, nPrev, cur[i])) M.push_back(cur[i]);
  } else {
    M.insert(M.end(), nxt, nxt + nNxt);
    for (size_t i = 0; i < nCur; ++i)
      if (!contains(nxt, nNxt, cur[i])) M.push_back(cur[i]);
  }
  // The scratch buffers hold K candidates, so the cut must come before the windows are gathered.
  if (M.size() > K) M.resize(K);
}

// Starts from the fixed band and adds pixels above it, within the band's columns, where pi is
// nonzero and each pooled donor has a stored pixel. One donor lacking the pixel keeps it out, as
// that donor's window holds zero there.
void TeethPass::blendMask(const Pending& p) {
  mask_ = bandMask_;
  const std::vector<int32_t>& M = lastPool_;
  for (int r = 0; r < st_.band_r0; ++r)
    for (int c = st_.band_c0; c < st_.band_c1; ++c) {
      const size_t at = static_cast<size_t>(st_.window_y0 + r) * st_.canvas_w + st_.window_x0 + c;
      if (p.pi[at] == 0) continue;
      bool stored = true;
      for (size_t k = 0; k < M.size() && stored; ++k)
        stored = hasBandPixel(donorOrigin(M[k], p.sy, p.sx), r, c);
      if (stored) mask_[static_cast<size_t>(r) * ww_ + c] = 1;
    }
}

// Scores are negated weight sums because the argsort is ascending. Sums of 120, 300 and 45 give
// the order 1, 0, 2, so a hysteresis of 2 carries M[1] and then M[0]. The synth plane lies after
// the m candidate planes and is not ranked.
void TeethPass::rankAndCarry(const Pending& p) {
  const std::vector<int32_t>& M = lastPool_;
  const int m = static_cast<int>(M.size());
  const size_t P = static_cast<size_t>(wh_) * ww_;
  work::forRange(static_cast<size_t>(m), 4, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const float* w = weights_.data() + k * P;
      double s = 0.0;
      for (size_t i = 0; i < P; ++i) s += w[i];
      rankScore_[k] = -s;
    }
  });
  stableArgsort(rankScore_.data(), m, rankOrder_.data());
  prevSel_.clear();
  const int keep = std::min(m, cfg_.hysteresis);
  for (int k = 0; k < keep; ++k) prevSel_.push_back(M[rankOrder_[k]]);
  prevSelFrame_ = p.frame;
}

// Mixes planar floats into interleaved bytes, with pi / 255 as the share of the blend. For pi = 51
// the share is 0.2, so live 0.5 and blend 0.75 give 0.55. Where pi is 0, the live value stays.
void TeethPass::writeOut(const Pending& p, FrameResult* out) const {
  const size_t P = static_cast<size_t>(wh_) * ww_;
  out->rgb.resize(P * 3);
  uint8_t* rgb = out->rgb.data();
  work::forRange(static_cast<size_t>(wh_), 8, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r)
      for (int c = 0; c < ww_; ++c) {
        const size_t i = r * ww_ + c;
        const size_t at = (st_.window_y0 + r) * st_.canvas_w + st_.window_x0 + c;
        const float a = static_cast<float>(p.pi[at]) / 255.0f;
        for (int ch = 0; ch < 3; ++ch) {
          const float v = (1.0f - a) * liveF_[ch * P + i] + a * blend_[ch * P + i];
          rgb[i * 3 + ch] = quantizeU8(v);
        }
      }
  });
}

void TeethPass::emit(Pending& p, const std::vector<int32_t>* next, FrameResult* out) {
  // The caller may reuse the result object, so old values are cleared first. The -1 statistics
  // remain if the frame is skipped or its blend mask is empty.
  out->rgb.clear();
  out->skipped = false;
  out->reason.clear();
  out->n_candidates = 0;
  out->synth_w_mean = out->synth_w_max = -1.0f;
  if (!p.ok) {
    out->skipped = true;
    out->reason = p.reason;
    return;
  }
  const size_t P = static_cast<size_t>(wh_) * ww_;
  int m = 0;
  {
    work::StageTimer t(&times_.head);
    buildPool(p, next);
    m = static_cast<int>(lastPool_.size());
    // A donor listed twice has the same window at this shift.
    for (int k = 0; k < m; ++k)
      hs_.sameAs[k] = static_cast<int32_t>(
          std::find(lastPool_.begin(), lastPool_.begin() + k, lastPool_[k]) - lastPool_.begin());
    // The candidates' windows at the frame's shift, as planes of value / 255 (the first of each
    // kind: the head reads no other).
    work::forRange(static_cast<size_t>(m), 2, [&](size_t b, size_t e) {
      gatherWindowsU8(lastPool_.data() + b, static_cast<int>(e - b), p.sy, p.sx,
                      candU8_.data() + b * P * 3);
      for (size_t k = b; k < e; ++k) {
        // A repeat gets no float planes here, so its part of candF_ may hold an older frame's
        // data. The head must therefore be given sameAs.
        if (hs_.sameAs[k] != static_cast<int32_t>(k)) continue;
        const uint8_t* src = candU8_.data() + k * P * 3;
        float* dst = candF_.data() + k * 3 * P;
        for (size_t i = 0; i < P; ++i)
          for (int ch = 0; ch < 3; ++ch)
            dst[ch * P + i] = static_cast<float>(src[i * 3 + ch]) / 255.0f;
      }
    });
    // The live window at the stamp position.
    for (int r = 0; r < wh_; ++r)
      for (int c = 0; c < ww_; ++c) {
        const size_t i = static_cast<size_t>(r) * ww_ + c;
        const uint8_t* px =
            p.crop.data() +
            (static_cast<size_t>(st_.window_y0 + r) * st_.canvas_w + st_.window_x0 + c) * 3;
        for (int ch = 0; ch < 3; ++ch) liveF_[ch * P + i] = static_cast<float>(px[ch]) / 255.0f;
      }
    blendMask(p);
  }
  headForward(candF_.data(), m, liveF_.data(), mask_.data(), weights_.data(), blend_.data(),
              hs_.sameAs.data());
  {
    work::StageTimer t(&times_.blend);
    // Synth statistics over the blend mask.
    const float* synth = weights_.data() + static_cast<size_t>(m) * P;
    double sum = 0.0;
    float mx = 0.0f;
    uint64_t count = 0;
    for (size_t i = 0; i < P; ++i)
      if (mask_[i]) {
        sum += synth[i];
        // The first masked pixel seeds the maximum, so the result does not depend on the starting
        // 0.
        mx = count == 0 ? synth[i] : std::max(mx, synth[i]);
        ++count;
      }
    if (count > 0) {
      const double mean = sum / static_cast<double>(count);
      out->synth_w_mean = static_cast<float>(mean);
      out->synth_w_max = mx;
      synth_.max = synth_.frames == 0 ? mx : std::max(synth_.max, static_cast<double>(mx));
      synth_.sum_mean += mean;
      ++synth_.frames;
    }
    rankAndCarry(p);
    writeOut(p, out);
  }
  out->n_candidates = m;
  ++times_.emitted;
}

}  // namespace tessera
}  // namespace le
