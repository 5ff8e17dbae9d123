// Which corpus lip geometry a bank was built with: each row's canonical pi centroid over the
// bundle's own keypoint frames is compared with the bank's c_canon, and only a clear winner
// within the limit is accepted.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/le_kp.h"
#include "tessera/le_tessera_pi.h"

namespace le {
namespace tessera {
namespace {

// Finds which row of a small geometry table reproduces a bank's measured centroid. The factory
// parses the manifest, then tries each row's pads and down value on a copy, and that copy averages
// its mask centroids over the given frames. The distances to c_canon go to the selection function,
// whose row index decides the three values written into the returned object. A failed check
// throws, so no default geometry is ever returned.
std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// A row's position here is the index the selection returns. v2 and v3 differ only in their first
// number (0.10 against 0.14).
const CorpusGeom kCorpusGeom[kCorpusRows] = {
    {"v1", 0.05f, 0.08f, 0.015f},
    {"v2", 0.10f, 0.08f, 0.074f},
    {"v3", 0.14f, 0.08f, 0.074f},
};

// Averages per-frame centroids, so a frame with a large mask weighs no more than one with a small
// mask. A null xs or a count below 1 skips the loop and ends in the throw, with cx and cy
// unwritten.
void UnifiedPi::canonicalCentroid(const float* xs, int n_frames, double* cx, double* cy) const {
  double sx = 0, sy = 0;
  int found = 0;
  if (xs && n_frames > 0) {
    std::vector<uint8_t> mask(size_t(canvas) * canvas);
    for (int f = 0; f < n_frames; ++f) {
      const float* kp = xs + size_t(f) * kKpFloats;
      // The boxed mask equals the full one (it is zero outside the support box).
      piU8Boxed(kp, mask.data());
      double x = 0, y = 0;
      // A frame without a centroid is left out of the divisor too, so it does not pull the mean
      // towards zero.
      if (!piU8Centroid(mask.data(), supportBox(kp), &x, &y)) continue;
      sx += x;
      sy += y;
      ++found;
    }
  }
  if (found == 0)
    throw std::runtime_error(
        "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this "
        "bundle's frame is identified by");
  *cx = sx / found;
  *cy = sy / found;
}

// Distances of 2.0, 0.3 and 5.0 give the order 1, 0, 2: best is 0.3, the gap to the second is 1.7,
// and row 1 is returned if both thresholds hold.
int identifyCorpusRow(const double* distances, const double* c_canon) {
  // A NaN distance (a NaN c_canon) sorts last and never counts as a match.
  auto key = [&](int i) {
    return std::isnan(distances[i]) ? std::numeric_limits<double>::infinity() : distances[i];
  };
  int order[kCorpusRows];
  for (int i = 0; i < kCorpusRows; ++i) order[i] = i;
  std::stable_sort(order, order + kCorpusRows, [&](int a, int b) { return key(a) < key(b); });
  std::string summary;
  for (int i : order)
    summary += std::string(" ") + kCorpusGeom[i].name + "=" + fmt2(distances[i]) + "px";
  const double best = distances[order[0]];
  const double second = distances[order[1]];
  // The negated form also refuses a NaN best, which is what remains when all the distances are
  // NaN.
  if (!(best <= kCorpusLimitPx))
    throw std::runtime_error("teeth-pi: no corpus pi geometry matches this bank's c_canon (" +
                             fmt2(c_canon[0]) + "," + fmt2(c_canon[1]) + ") within " +
                             fmt2(kCorpusLimitPx) + "px —" + summary +
                             " — the bank's pi frame is unknown and donors will NOT be placed "
                             "against a frame nobody can name");
  if (!(second - best >= kCorpusMarginPx))
    throw std::runtime_error("teeth-pi: corpus pi geometry is AMBIGUOUS (best two within " +
                             fmt2(kCorpusMarginPx) + "px) —" + summary +
                             " — refusing to guess the bank frame");
  return order[0];
}

UnifiedPi UnifiedPi::corpusFromManifestJson(const std::string& manifest, int canvas,
                                            const float* xs, int n_frames, const double* c_canon,
                                            std::string* corpus_name) {
  if (!xs || n_frames < 1)
    throw std::runtime_error(
        "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was "
        "supplied — refusing to fall back to the stamped geometry, which is the GRAPH's compose "
        "field");
  if (!c_canon) throw std::runtime_error("teeth-pi: no c_canon was supplied for the corpus match");
  UnifiedPi pi = fromManifestJson(manifest, canvas);
  double dist[kCorpusRows];
  for (int r = 0; r < kCorpusRows; ++r) {
    // Working on a copy leaves pi as the manifest gave it until a row has won.
    UnifiedPi row = pi;
    row.pad_x = kCorpusGeom[r].pad_x;
    row.pad_y = kCorpusGeom[r].pad_y;
    row.down = kCorpusGeom[r].down;
    double cx = 0, cy = 0;
    row.canonicalCentroid(xs, n_frames, &cx, &cy);
    dist[r] =
        std::sqrt((cx - c_canon[0]) * (cx - c_canon[0]) + (cy - c_canon[1]) * (cy - c_canon[1]));
  }
  const int best = identifyCorpusRow(dist, c_canon);
  pi.pad_x = kCorpusGeom[best].pad_x;
  pi.pad_y = kCorpusGeom[best].pad_y;
  pi.down = kCorpusGeom[best].down;
  if (corpus_name) *corpus_name = kCorpusGeom[best].name;
  return pi;
}

}  // namespace tessera
}  // namespace le
