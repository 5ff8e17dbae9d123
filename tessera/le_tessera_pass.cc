// The teeth pass: construction (checks, donor offsets, band mask, pooled index), donor windows,
// the one-frame delay of push and flush, and the module's small shared functions (the
// difference table, average pooling, the stable argsort).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/le_half.h"
#include "runtime/le_pool.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_simd.h"
#include "tessera/le_tessera_work.h"

namespace le {
namespace tessera {

namespace {

// Sets up the pass from a bank, a head and a configuration, and runs it with a delay of one frame.
// Construction checks the inputs, derives the donor offsets, sizes the scratch buffers and finally
// pools each donor's canonical window into an index. A push prepares the new frame, emits the held
// one with the new frame's candidates as lookahead, and then swaps the two. A flush emits the last
// frame without lookahead. The donor window readers share one mapping from window pixels to stored
// band pixels, and read zero outside the band.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The largest K the pass sizes its buffers for (the bank's own donor cap).
constexpr int32_t kMaxK = 1024;

// K sizes the candidate buffers, so it needs an upper bound as well as a lower one. A hysteresis
// or lookahead of 0 is valid and simply adds no donors to the pool from that source.
void checkServeConfig(const ServeConfig& c) {
  if (c.K < 1 || c.K > kMaxK || c.kshort < 1 || c.cut < 1 || c.hysteresis < 0 || c.lookahead < 0)
    fail("teeth: serve configuration cannot be served (K=" + std::to_string(c.K) +
         ", kshort=" + std::to_string(c.kshort) + ", cut=" + std::to_string(c.cut) +
         ", hysteresis=" + std::to_string(c.hysteresis) + ", lookahead=" +
         std::to_string(c.lookahead) + ") — K must lie in [1," + std::to_string(kMaxK) +
         "], kshort and cut must be at least 1, hysteresis and lookahead at least 0");
}

// The convolutions receive these weights as raw pointers without lengths, so a vector of the wrong
// size has to be caught here.
void checkHead(const HeadWeights& h) {
  const HeadParam* p = headParams();
  for (int i = 0; i < kHeadParamCount; ++i) {
    int64_t count = 1;
    for (int k = 0; k < p[i].rank; ++k) count *= p[i].shape[k];
    // For syn.0.weight the required count is 16 * 3 * 3 * 3 = 432.
    if (static_cast<int64_t>((h.*(p[i].field)).size()) != count)
      fail(std::string("teeth: head weights '") + p[i].name + "' hold " +
           std::to_string((h.*(p[i].field)).size()) + " values, not the " + std::to_string(count) +
           " of BlendHead(16)");
  }
}

}  // namespace

// ---- Module functions -------------------------------------------------------------------------

const float* dTable() {
  // Built once, on the first call, and safe under concurrent first calls because it is a
  // function-local static. Entry a * 256 + b holds the absolute difference of the two byte levels,
  // with rounding applied to both levels and again to their difference.
  static const std::vector<float> table = [] {
    float q[256];
    for (int i = 0; i < 256; ++i) q[i] = work::roundHalf(static_cast<float>(i) / 255.0f);
    std::vector<float> t(256 * 256);
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) t[a * 256 + b] = std::fabs(work::roundHalf(q[b] - q[a]));
    return t;
  }();
  return table.data();
}

// Averages whole k x k blocks and drops what is left over at the right and bottom. With H = 10 and
// k = 4 there are 2 output rows, and input rows 8 and 9 are not read.
void avgPool(const float* in, int C, int H, int W, int k, float* out) {
  const int ho = H / k, wo = W / k;
  const float scale = 1.0f / static_cast<float>(k * k);
  for (int c = 0; c < C; ++c) {
    const float* src = in + static_cast<size_t>(c) * H * W;
    float* dst = out + static_cast<size_t>(c) * ho * wo;
    for (int y = 0; y < ho; ++y)
      for (int x = 0; x < wo; ++x) {
        float s = 0.0f;
        // Row by row within the block: float sums depend on their order, so reordering these loops
        // can change the result's last bits.
        for (int dy = 0; dy < k; ++dy)
          for (int dx = 0; dx < k; ++dx) s += src[static_cast<size_t>(y * k + dy) * W + x * k + dx];
        dst[y * wo + x] = s * scale;
      }
  }
}

namespace {

// The index tie-break gives each input exactly one valid order, which is why the unstable
// std::sort is enough. The values 2, NaN, 1, 2 give the order 2, 0, 3, 1.
template <class T>
void argsortImpl(const T* v, int n, int32_t* order) {
  std::iota(order, order + n, 0);
  // A strict weak order: NaN after every number, equal values by index.
  std::sort(order, order + n, [v](int32_t a, int32_t b) {
    const bool na = std::isnan(v[a]), nb = std::isnan(v[b]);
    // When just one of the two is NaN, a comes first only if b is the NaN. Plain comparison with
    // NaN would break the ordering std::sort requires.
    if (na != nb) return nb;
    if (!na && v[a] != v[b]) return v[a] < v[b];
    return a < b;
  });
}

}  // namespace

void stableArgsort(const float* v, int n, int32_t* order) { argsortImpl(v, n, order); }
void stableArgsort(const double* v, int n, int32_t* order) { argsortImpl(v, n, order); }

// ---- Bank checks ------------------------------------------------------------------------------

void storedBandSides(const GeometryStamp& st, int32_t* h, int32_t* w) {
  // The sides are computed in 64 bits, so extreme stamp values cannot overflow before the checks
  // below. Band rows 20 to 60 with a shift margin of 6 give 40 + 12 = 52 stored rows.
  const int64_t bandH = int64_t(st.band_r1) - st.band_r0 + 2 * int64_t(st.shift_margin);
  const int64_t bandW = int64_t(st.band_c1) - st.band_c0 + 2 * int64_t(st.shift_margin);
  const std::string sides = "(" + std::to_string(bandW) + "x" + std::to_string(bandH) + ")";
  if (bandH < 1 || bandW < 1) fail("teeth stamp yields a non-positive stored patch " + sides);
  if (bandH > kMaxBandSide || bandW > kMaxBandSide)
    fail("teeth stamp yields an implausible stored patch " + sides + " — larger than " +
         std::to_string(kMaxBandSide) + " on a side");
  *h = static_cast<int32_t>(bandH);
  *w = static_cast<int32_t>(bandW);
}

// Gives the byte size of the donor bands at three bytes per pixel, and throws if the stamp or the
// donor count is unusable.
size_t bankBandBytes(const GeometryStamp& st, int32_t n) {
  int32_t h = 0, w = 0;
  storedBandSides(st, &h, &w);
  if (n < 1) fail("teeth: the bank holds n_donors=" + std::to_string(n) + " — nothing to borrow");
  const size_t band = static_cast<size_t>(h) * static_cast<size_t>(w) * 3;
  // Dividing the limit avoids the overflow that the product itself could cause. The divisor is not
  // zero, as both sides are at least 1 by now.
  if (static_cast<size_t>(n) > std::numeric_limits<size_t>::max() / band)
    fail("teeth: " + std::to_string(n) + " donor bands of " + std::to_string(w) + "x" +
         std::to_string(h) + " do not fit in memory — refusing");
  return static_cast<size_t>(n) * band;
}

void requireFinite(const double* v, size_t count, const std::string& what, int per) {
  for (size_t k = 0; k < count; ++k) {
    if (std::isfinite(v[k])) continue;
    // Paired arrays are reported by donor and component: with per = 2, element 5 appears as
    // [2][1].
    const std::string at =
        per > 1 ? std::to_string(k / per) + "][" + std::to_string(k % per) : std::to_string(k);
    char value[32];
    std::snprintf(value, sizeof value, "%g", v[k]);
    fail(what + "[" + at + "] is " + value +
         " — a donor measure that is not a finite number poisons every retrieval distance, "
         "refusing");
  }
}

void requireFiniteMeasures(const BankData& bank) {
  requireFinite(bank.cent.data(), bank.cent.size(), "teeth: cent", 2);
  requireFinite(bank.aperture.data(), bank.aperture.size(), "teeth: aperture", 1);
  requireFinite(bank.c_canon.data(), bank.c_canon.size(), "teeth: c_canon", 1);
}

// ---- Construction -----------------------------------------------------------------------------

TeethPass::TeethPass(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg)
    : st_(bank.stamp), cfg_(cfg), head_(head), n_(bank.n_donors) {
  // The stamp is validated before any size is derived from it, and the later checks and
  // allocations build on those sizes.
  st_.validate();
  storedBandSides(st_, &bandH_, &bandW_);
  if (n_ < 1) fail("teeth: the bank holds n_donors=" + std::to_string(n_) + " — nothing to borrow");
  const uint64_t expected = static_cast<uint64_t>(bandH_) * static_cast<uint64_t>(n_) *
                            static_cast<uint64_t>(bandW_) * 3u;
  // The window readers compute byte positions from the stamp and donor number alone, so the size
  // must match exactly.
  if (bank.bands.size() != expected)
    fail("teeth: reference track is " + std::to_string(bank.bands.size()) +
         " bytes, the stamp requires " + std::to_string(expected) +
         " (n * stored_h * stored_w * 3) — a decoder that delivered a different pixel format "
         "would land here");
  if (bank.aperture.size() != static_cast<size_t>(n_) ||
      bank.cent.size() != 2 * static_cast<size_t>(n_))
    fail("teeth: bank sidecar arrays disagree with n_donors");
  // This has to precede the offset rounding below, which needs finite centroids.
  requireFiniteMeasures(bank);
  checkServeConfig(cfg_);
  checkHead(head_);
  // The head works at half resolution. A side of 1 would pool to 0 and leave the upsampling
  // without a source pixel.
  if (st_.window_w < 2 || st_.window_h < 2)
    fail("teeth: mouth window " + std::to_string(st_.window_w) + "x" +
         std::to_string(st_.window_h) + " is too small for the blend head (at least 2x2)");

  bands_ = bank.bands;
  aperture_ = bank.aperture;
  canon_ = bank.c_canon;
  dy_.resize(n_);
  dx_.resize(n_);
  for (int d = 0; d < n_; ++d) {
    // Centroids are stored as x, y pairs. A donor at x = 83.2 against a canonical 80.0 gets an
    // offset of 3 whole pixels.
    dx_[d] = roundHalfEven(bank.cent[2 * d] - canon_[0]);
    dy_[d] = roundHalfEven(bank.cent[2 * d + 1] - canon_[1]);
  }
  wh_ = st_.window_h;
  ww_ = st_.window_w;
  // The divisor must match the pooling factor of 4 used when the index is built.
  ph_ = wh_ / 4;
  pw_ = ww_ / 4;
  // These origins convert window coordinates to stored ones as br = py + r - oR_. With band_r0 =
  // 20, pad = 8 and a margin of 6, oR_ is 22, so a donor with py = 8 shows window row 20 from
  // stored row 6, just past the margin.
  oR_ = st_.band_r0 + st_.pad - st_.shift_margin;
  oC_ = st_.band_c0 + st_.pad - st_.shift_margin;
  bandMask_.assign(static_cast<size_t>(wh_) * ww_, 0);
  for (int r = st_.band_r0; r < st_.band_r1; ++r)
    for (int c = st_.band_c0; c < st_.band_c1; ++c) bandMask_[static_cast<size_t>(r) * ww_ + c] = 1;

  // Scratch for every frame, sized once.
  const size_t P = static_cast<size_t>(wh_) * ww_;
  const size_t K = static_cast<size_t>(cfg_.K);
  const size_t canvas = static_cast<size_t>(st_.canvas_w) * st_.canvas_h;
  // Both slots get the same capacity because they trade places on each push.
  for (Pending* p : {&held_, &next_}) {
    p->crop.reserve(canvas * 3);
    p->pi.reserve(canvas);
    p->list.reserve(K);
    p->reason.reserve(32);
  }
  work_.weights.assign(P, 0.0f);
  work_.pooled.assign(3 * static_cast<size_t>(ph_) * pw_, 0);
  work_.pooledW.assign(static_cast<size_t>(ph_) * pw_, 0);
  work_.liveF16.assign(3 * P, 0);
  work_.colour.assign(3 * P, 0.0f);
  prevMap_.assign(P, 0.0f);
  pooledScore_.assign(n_, 0.0f);
  order_.assign(n_, 0);
  // The short list cannot be longer than the number of donors.
  const size_t kc = static_cast<size_t>(std::min(n_, cfg_.kshort));
  exactScore_.assign(kc, 0.0f);
  exactOrder_.assign(kc, 0);
  shortList_.assign(kc, 0);
  // Each part gets its own window slice, so at least one must exist whatever the thread count
  // reported.
  parts_ = std::max(1, pool::threads());
  partWindows_.assign(static_cast<size_t>(parts_) * 3 * P, 0);
  candU8_.assign(K * P * 3, 0);
  candF_.assign(K * 3 * P, 0.0f);
  liveF_.assign(3 * P, 0.0f);
  mask_.assign(P, 0);
  // One plane per candidate plus one for the synth slot, which follows the last candidate in use.
  weights_.assign((K + 1) * P, 0.0f);
  blend_.assign(3 * P, 0.0f);
  rankScore_.assign(K, 0.0);
  rankOrder_.assign(K, 0);
  lastPool_.reserve(K);
  prevSel_.reserve(K);
  const size_t h2 = static_cast<size_t>(wh_ / 2), w2 = static_cast<size_t>(ww_ / 2);
  // The forward pass computes the same stride for its planes, so the two must change together.
  const size_t PS = simd::convPlaneStride(h2, w2);
  hs_.in7.assign(K * 7 * PS, 0.0f);
  hs_.h1.assign(K * 16 * PS, 0.0f);
  hs_.h2.assign(K * 16 * PS, 0.0f);
  hs_.logits.assign(K * PS, 0.0f);
  hs_.liveIn.assign(3 * PS, 0.0f);
  hs_.syn1.assign(16 * PS, 0.0f);
  hs_.synLogit.assign(PS, 0.0f);
  hs_.pooledLive.assign(3 * h2 * w2, 0.0f);
  hs_.colI0.assign(static_cast<size_t>(ww_), 0);
  hs_.colI1.assign(static_cast<size_t>(ww_), 0);
  hs_.colF.assign(static_cast<size_t>(ww_), 0.0f);
  hs_.rowI0.assign(static_cast<size_t>(wh_), 0);
  hs_.rowI1.assign(static_cast<size_t>(wh_), 0);
  hs_.rowF.assign(static_cast<size_t>(wh_), 0.0f);
  hs_.rowsUp.assign((K + 1) * h2 * static_cast<size_t>(ww_), 0.0f);
  hs_.sameAs.assign(K, 0);
  hs_.slot.assign(K, 0);
  hs_.source.assign(K, 0);
  hs_.candOf.assign(K, 0);
  // Comes last because it uses the offsets, origins, window sizes and per-part scratch set above.
  buildIndex();
}

// Each donor's window at shift 0 is widened to float, averaged over 4 x 4 blocks and stored again
// as half floats, 3 * PP values per donor.
void TeethPass::buildIndex() {
  const size_t P = static_cast<size_t>(wh_) * ww_;
  const size_t PP = static_cast<size_t>(ph_) * pw_;
  index_.assign(static_cast<size_t>(n_) * 3 * PP, 0);
  std::vector<float> planes(static_cast<size_t>(parts_) * 3 * P);
  std::vector<float> pooled(static_cast<size_t>(parts_) * 3 * PP);
  // Parts write to separate scratch slices and separate donor rows of the index, so they need no
  // locking.
  work::forParts(static_cast<size_t>(n_), 4, [&](size_t part, size_t b, size_t e) {
    uint16_t* win = partWindows_.data() + part * 3 * P;
    float* f = planes.data() + part * 3 * P;
    float* pl = pooled.data() + part * 3 * PP;
    for (size_t d = b; d < e; ++d) {
      canonicalWindowF16(static_cast<int>(d), win);
      simd::f16ToF32(win, f, 3 * P);
      avgPool(f, 3, wh_, ww_, 4, pl);
      simd::f32ToF16(pl, index_.data() + d * 3 * PP, 3 * PP);
    }
  });
}

// ---- Donor windows ----------------------------------------------------------------------------

TeethPass::DonorOrigin TeethPass::donorOrigin(int d, int sy, int sx) const {
  // The shift is subtracted from the donor's offset and the result is held within 0 to 2 * pad.
  // With pad = 8 and dy = 3, a shift of -2 gives 13, while a shift of -7 would give 18 and is
  // clamped to 16.
  const int64_t pad = st_.pad;
  const int64_t py = std::clamp<int64_t>(pad + dy_[d] - static_cast<int64_t>(sy), 0, 2 * pad);
  const int64_t px = std::clamp<int64_t>(pad + dx_[d] - static_cast<int64_t>(sx), 0, 2 * pad);
  return {static_cast<int>(py), static_cast<int>(px)};
}

// Must use the same mapping as the window readers, since the blend mask relies on it to tell
// stored pixels from zero fill.
bool TeethPass::hasBandPixel(const DonorOrigin& o, int r, int c) const {
  const int br = o.py + r - oR_, bc = o.px + c - oC_;
  return br >= 0 && br < bandH_ && bc >= 0 && bc < bandW_;
}

void TeethPass::canonicalWindowF16(int d, uint16_t* out) const {
  canonicalWindowF16Rows(d, 0, wh_, out);
}

// Writes planar rows r0 to r1 - 1. The out pointer is the start of the whole window, not of the
// requested rows, so separate calls can fill different rows of one buffer.
void TeethPass::canonicalWindowF16Rows(int d, int r0, int r1, uint16_t* out) const {
  const DonorOrigin o = donorOrigin(d, 0, 0);
  const size_t P = static_cast<size_t>(wh_) * ww_;
  // The window columns that the stored band covers. With oC_ = 22, px = 8 and bandW_ = 52 they run
  // from 14 up to, but not including, 66, clipped to the window.
  const int cLo = std::clamp(oC_ - o.px, 0, ww_);
  const int cHi = std::clamp(bandW_ + oC_ - o.px, cLo, ww_);
  const uint8_t* band = bands_.data() + static_cast<size_t>(d) * bandH_ * bandW_ * 3;
  for (int r = r0; r < r1; ++r) {
    const int br = o.py + r - oR_;
    uint16_t* row = out + static_cast<size_t>(r) * ww_;
    const bool inside = br >= 0 && br < bandH_;
    // For a row outside the band both bounds become ww_, so the first fill clears the whole row
    // and the second is empty.
    const int lo = inside ? cLo : ww_, hi = inside ? cHi : ww_;
    for (int c = 0; c < 3; ++c) {
      std::fill(row + c * P, row + c * P + lo, uint16_t(0));
      std::fill(row + c * P + hi, row + c * P + ww_, uint16_t(0));
    }
    // The test also keeps br from being used as an index when the row lies outside the band.
    if (hi > lo)
      simd::rgb8ToPlanarF16(band + (static_cast<size_t>(br) * bandW_ + (o.px + lo - oC_)) * 3,
                            row + lo, P, static_cast<size_t>(hi - lo));
  }
}

// The interleaved byte counterpart of the canonical reader, at an arbitrary shift. Windows follow
// one another in list order, and repeated donors are simply written again.
void TeethPass::gatherWindowsU8(const int32_t* list, int n, int sy, int sx, uint8_t* out) const {
  const size_t S = static_cast<size_t>(wh_) * ww_ * 3;
  for (int k = 0; k < n; ++k) {
    const DonorOrigin o = donorOrigin(list[k], sy, sx);
    const int cLo = std::clamp(oC_ - o.px, 0, ww_);
    const int cHi = std::clamp(bandW_ + oC_ - o.px, cLo, ww_);
    const uint8_t* band = bands_.data() + static_cast<size_t>(list[k]) * bandH_ * bandW_ * 3;
    uint8_t* win = out + k * S;
    for (int r = 0; r < wh_; ++r) {
      uint8_t* row = win + static_cast<size_t>(r) * ww_ * 3;
      const int br = o.py + r - oR_;
      // Rows without stored pixels are cleared whole, because the buffer still holds an earlier
      // frame's windows.
      if (br < 0 || br >= bandH_ || cHi <= cLo) {
        std::fill(row, row + ww_ * 3, uint8_t(0));
        continue;
      }
      std::fill(row, row + cLo * 3, uint8_t(0));
      std::copy_n(band + (static_cast<size_t>(br) * bandW_ + (o.px + cLo - oC_)) * 3,
                  (cHi - cLo) * 3, row + cLo * 3);
      std::fill(row + cHi * 3, row + ww_ * 3, uint8_t(0));
    }
  }
}

// ---- The one-frame delay ----------------------------------------------------------------------

const std::vector<int32_t>& TeethPass::heldCandidates() const {
  // A shared empty vector lets the function return a reference when nothing usable is held.
  // Otherwise the reference is to the held frame's own list, which the next push replaces.
  static const std::vector<int32_t> none;
  return holding_ && held_.ok ? held_.list : none;
}

// The crop and mask are copied because the frame is emitted on a later call, when the caller's
// buffers may have changed.
void TeethPass::newPending(Pending& p, int frame, const uint8_t* crop, const uint8_t* pi,
                           const int* shift) {
  const size_t canvas = static_cast<size_t>(st_.canvas_w) * st_.canvas_h;
  p.frame = frame;
  p.crop.assign(crop, crop + canvas * 3);
  p.pi.assign(pi, pi + canvas);
  p.list.clear();
  p.reason.clear();
  p.sy = p.sx = 0;
  // Without a shift there is no retrieval: the list stays empty, and emission reports the frame as
  // skipped with the reason recorded here.
  p.ok = deriveShift(p.pi.data(), shift, &p.sy, &p.sx, &p.reason);
  if (p.ok) retrieve(p.crop.data(), p.pi.data(), p.sy, p.sx, &p.list);
}

// Returns whether a frame was emitted, and the result belongs to the previous push. Pushing frames
// 1, 2 and 3 returns false, then emits 1, then 2, and frame 3 waits for the next push or a flush.
bool TeethPass::push(int frame, const uint8_t* crop, const uint8_t* pi, const int* shift,
                     FrameResult* out) {
  if (!crop || !pi) fail("teeth: push needs a crop and its pi mask");
  newPending(next_, frame, crop, pi, shift);
  bool emitted = false;
  if (holding_) {
    FrameResult discard;
    // A null out still runs the full emission into a discarded result, so the carried donors and
    // statistics advance as usual. The call must precede the swap, while held_ is still the older
    // frame.
    emit(held_, next_.ok ? &next_.list : nullptr, out ? out : &discard);
    emitted = true;
  }
  std::swap(held_, next_);
  holding_ = true;
  return emitted;
}

// A second flush in a row returns false. The carried donors are not cleared, so a later push that
// continues the frame numbering can still use them.
bool TeethPass::flush(FrameResult* out) {
  if (!holding_) return false;
  FrameResult discard;
  emit(held_, nullptr, out ? out : &discard);
  holding_ = false;
  return true;
}

}  // namespace tessera
}  // namespace le
