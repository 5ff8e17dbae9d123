// The teeth borrow's blend network and its per-frame pass: the ten BlendHead(16) parameters
// read from the bundle's head_weights member (a saved state dictionary: a stored ZIP archive
// holding a pickle program and raw float32 storages), the serve-time settings read from its
// head_config member, and the teeth pass that retrieves donor teeth from the decoded bank,
// blends them with the head network and writes the mouth window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/le_tessera_pi.h"

namespace le {
namespace tessera {

// BlendHead(16): `cand` (7 -> 16 -> 16 -> 1) scores each candidate, `syn` (3 -> 16 -> 1) the
// synth slot. Convolution weights are output channel, input channel, kernel row, kernel column.
struct HeadWeights {
  std::vector<float> cand0_w;       // "cand.0.weight" 16 x 7 x 3 x 3
  std::vector<float> cand0_b;       // "cand.0.bias"   16
  std::vector<float> cand2_w;       // "cand.2.weight" 16 x 16 x 3 x 3
  std::vector<float> cand2_b;       // "cand.2.bias"   16
  std::vector<float> cand4_w;       // "cand.4.weight" 1 x 16 x 3 x 3
  std::vector<float> cand4_b;       // "cand.4.bias"   1
  std::vector<float> syn0_w;        // "syn.0.weight"  16 x 3 x 3 x 3
  std::vector<float> syn0_b;        // "syn.0.bias"    16
  std::vector<float> syn2_w;        // "syn.2.weight"  1 x 16 x 3 x 3
  std::vector<float> syn2_b;        // "syn.2.bias"    1
  float envelope = 12.0f / 255.0f;  // blend clamp around the candidates; never read from a file

  // Sum of the ten array lengths: 4,082 for a valid head.
  uint32_t params() const;
};

// The ten parameters in field order, with their names and shapes, for readers and writers.
struct HeadParam {
  const char* name;
  std::vector<float> HeadWeights::*field;
  int rank;
  int64_t shape[4];
};
constexpr int kHeadParamCount = 10;
constexpr uint32_t kHeadParamTotal = 4082;
const HeadParam* headParams();

// Reads a head weights file (the whole member's bytes). Throws std::runtime_error with a
// "teeth: ..." text on any archive, pickle, shape or storage fault; nothing is returned partly.
HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes);
HeadWeights loadHeadPt(const uint8_t* data, size_t size);

// Serve-time settings. The first six come from the head configuration ("tessera_head.v1");
// the last five are fixed.
struct ServeConfig {
  int32_t kshort = 512;           // retrieval.kshort: short-list length of the exact stage
  double aperture_tol = 0.3;      // retrieval.aperture_tol
  int32_t cut = 96;               // retrieval.cut: exact-stage depth
  int32_t K = 64;                 // retrieval.K: candidates per frame
  int32_t hysteresis = 8;         // temporal.hysteresis: donors carried to the next frame
  int32_t lookahead = 8;          // temporal.lookahead: donors taken from the next frame
  double teeth_luma_min = 100.0;  // minimum luma of a teeth pixel
  double teeth_gr_max = 25.0;     // largest green-red difference of a teeth pixel
  int32_t min_teeth_px = 32;      // teeth pixels needed before the pi mask alone is used
  double weight_decay = 0.6;      // decay of the previous frame's weight map
  bool use_lookahead = true;      // the next frame's candidates join the pool

  static ServeConfig fromHeadMemberJson(const std::string& text);
};

// ---- The teeth pass ---------------------------------------------------------------------------

// The decoded bank, owned by the caller.
struct BankData {
  std::vector<uint8_t> bands;       // n_donors bands of band_h x band_w RGB, donor-slot order
  std::vector<double> cent;         // 2 x n_donors: each donor's mouth centroid (x, y), pixels
  std::array<double, 2> c_canon{};  // the bank's canonical centroid (x, y)
  std::vector<double> aperture;     // n_donors: each donor's mouth opening
  GeometryStamp stamp;
  int32_t n_donors = 0;
};

// Donors a bank may hold: the build-time cap of every bank. The members loader and every entry
// point that takes a count refuse one outside 1..kMaxDonors.
constexpr int32_t kMaxDonors = 1024;

// A stored band side beyond this is no mouth band; refusing it keeps every byte count of a
// bank countable (the members loader's 1024 donors x 65536^2 x 3 stay below 2^63).
constexpr int64_t kMaxBandSide = 65536;

// The stored band's sides (rows, columns) of a stamp, computed in 64 bits. Throws "teeth stamp
// yields a non-positive stored patch (WxH)" or "teeth stamp yields an implausible stored patch
// (WxH) — larger than 65536 on a side".
void storedBandSides(const GeometryStamp& st, int32_t* h, int32_t* w);

// Bytes of n donor bands of the stamp's stored size; throws as storedBandSides, and when n is
// below 1 or the count does not fit in memory.
size_t bankBandBytes(const GeometryStamp& st, int32_t n);

// A coordinate or aperture that is not a finite number (nan, inf) turns every distance the
// retrieval measures against it into NaN, and the donor choice into whatever the comparisons
// happen to do. Throws "<what>[i] is <value> — a donor measure that is not a finite number
// poisons every retrieval distance, refusing" for the first such value of v (indexed [d][k]
// when per > 1).
void requireFinite(const double* v, size_t count, const std::string& what, int per);

// requireFinite over the bank's centroids, apertures and canonical centroid ("teeth: cent" ...).
void requireFiniteMeasures(const BankData& bank);

// One finished frame.
struct FrameResult {
  std::vector<uint8_t> rgb;  // the mouth window, window_h x window_w RGB; empty when skipped
  bool skipped = false;      // the borrow did not run on this frame
  std::string reason;        // why ("empty-pi", "shift-out-of-range")
  int32_t n_candidates = 0;
  float synth_w_mean = -1.0f, synth_w_max = -1.0f;  // over the blend mask; -1 when not counted
};

// Replaces the mouth interior of rendered crops with donor teeth. Frames are processed with a
// delay of one: push() holds each frame until the next one arrives (whose candidates then join
// the held frame's pool) and returns the previous frame; flush() returns the last one. One
// thread drives an instance; the work inside is spread over that thread's worker pool.
// Donor choice and output bytes do not depend on the processor or the thread count.
class TeethPass {
 public:
  // Throws std::runtime_error when the stamp is incoherent, the bank's byte count or arrays
  // disagree with the stamp and n_donors, or the settings cannot be served.
  TeethPass(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg);

  // `crop`: canvas_w x canvas_h RGB; `pi`: the frame's pi mask (canvas bytes); `shift`: null
  // (derived from the pi centroid) or (sy, sx). True when `out` received the previous frame.
  // Never fails on frame content: such a frame comes out skipped with its reason.
  bool push(int frame, const uint8_t* crop, const uint8_t* pi, const int* shift, FrameResult* out);
  // Emits the held frame, if any (true), and returns to idle.
  bool flush(FrameResult* out);

  const GeometryStamp& stamp() const { return st_; }
  const ServeConfig& config() const { return cfg_; }
  int32_t nDonors() const { return n_; }

  // Synth-weight statistics of the emitted frames whose blend mask was not empty.
  struct SynthStats {
    uint64_t frames = 0;
    double sum_mean = 0.0;  // sum of per-frame means
    double max = 0.0;       // largest per-frame maximum
  };
  const SynthStats& synthStats() const { return synth_; }

  // Time spent per stage since construction (milliseconds): preparing the live window and its
  // pooled descriptor, pooled scores with their ordering, exact scores with the selection,
  // the head network (candidate windows, pooling, convolutions), and the blend (upsampling,
  // softmax, blend, ranking, write-out).
  struct StageTimes {
    double prepare = 0, pooled = 0, exact = 0, head = 0, blend = 0;
    uint64_t retrieved = 0, emitted = 0;  // frames through retrieval / through the head
  };
  const StageTimes& stageTimes() const { return times_; }

  // Records of the last steps: the held frame's candidate list (empty when nothing is held or
  // it is skipped), the candidate pool of the last emitted frame, and the selection carried to
  // the next frame with the frame number it belongs to (-2 before the first).
  const std::vector<int32_t>& heldCandidates() const;
  const std::vector<int32_t>& lastPool() const { return lastPool_; }
  const std::vector<int32_t>& previousSelection() const { return prevSel_; }
  int64_t previousSelectionFrame() const { return prevSelFrame_; }

  // ---- The steps push and flush run, reachable for tests and diagnostics ----------------

  // A frame waiting for its successor.
  struct Pending {
    int64_t frame = 0;
    std::vector<uint8_t> crop;  // canvas_w x canvas_h x 3
    std::vector<uint8_t> pi;    // canvas_w x canvas_h
    std::vector<int32_t> list;  // retrieved candidates (K donor indices, repeats allowed)
    int sy = 0, sx = 0;         // alignment shift
    bool ok = false;
    std::string reason;
  };

  // The live window of the frame being retrieved.
  struct RetrieveWork {
    std::vector<float> weights;     // wh x ww: teeth-pixel weights (the previous map after)
    std::vector<uint16_t> pooled;   // 3 x ph x pw half: 4 x 4 pooled live colours
    std::vector<uint16_t> pooledW;  // ph x pw half: pooled weights
    float wsum = 1.0f;              // max(1, sum of weights)
    float pooledWsum = 0.0001f;     // max(0.0001, sum of the pooled weights)
    int32_t r0 = 0, r1 = 0;         // rows holding a non-zero weight
    int32_t y0 = 0, x0 = 0;         // live window origin in the crop
    std::vector<uint16_t> liveF16;  // 3 x wh x ww half: the live window, value / 255
    std::vector<float> colour;      // 3 x wh x ww: the live window, value / 255
  };
  const RetrieveWork& retrieveWork() const { return work_; }

  // The frame's shift: the given one, or from the pi centroid; false with the reason
  // ("empty-pi", "shift-out-of-range") when the frame cannot be borrowed.
  bool deriveShift(const uint8_t* pi, const int* shift, int* sy, int* sx,
                   std::string* reason) const;
  // Fills retrieveWork() for the live window at the shift, and updates the previous map.
  void retrievePrepare(const uint8_t* crop, const uint8_t* pi, int sy, int sx);
  // Per donor h(term) / pooled weight sum, from the prepared work (n_donors values).
  void pooledScores(float* scores) const;
  // Exact scores (term / weight sum) of the listed donors against the prepared live window.
  void exactScores(const int32_t* donors, int n, float* scores) const;
  // The exact term of donor d from its stored bytes and the 256 x 256 difference table:
  // window rows [r0, r1), live pixel (r, c) at crop (y0 + r, x0 + c), `stride` bytes a row.
  float exactTermFromBand(int d, const uint8_t* crop, int y0, int x0, int stride,
                          const float* weights, int r0, int r1) const;
  // The candidate list from kc short-listed donors and their exact scores.
  void retrieveSelect(const int32_t* donors, const float* exact, int kc,
                      std::vector<int32_t>* list) const;
  // The whole retrieval: prepare, pooled scores, short list, exact scores, selection.
  void retrieve(const uint8_t* crop, const uint8_t* pi, int sy, int sx, std::vector<int32_t>* list);

  // Donor windows: the canonical one (shift 0) as three wh x ww half planes (all rows, or
  // rows [r0, r1) of them), and interleaved RGB windows of listed donors at a shift.
  void canonicalWindowF16(int d, uint16_t* out) const;
  void canonicalWindowF16Rows(int d, int r0, int r1, uint16_t* out) const;
  void gatherWindowsU8(const int32_t* list, int n, int sy, int sx, uint8_t* out) const;

  // BlendHead(16) on n candidates (n x 3 x wh x ww planes, value / 255) and the live window
  // (3 x wh x ww): weights_out gets n + 1 maps (the synth slot last), blend_out three planes.
  // n is at most K. `sameAs`, when given, names for each candidate k an index j <= k whose
  // planes are identical to k's (k itself for the first of its kind): the cand branch then runs
  // once per distinct candidate, repeats take its logits, and only the first of each kind's
  // planes are read.
  void headForward(const float* cand, int n, const float* live, const uint8_t* mask,
                   float* weights_out, float* blend_out, const int32_t* sameAs = nullptr);
  // Finishes a held frame; `next` is the following frame's candidate list (lookahead) or null.
  void emit(Pending& pending, const std::vector<int32_t>* next, FrameResult* out);

  // n_donors x 3 x ph x pw half floats.
  const std::vector<uint16_t>& pooledIndex() const { return index_; }
  // wh x ww: 1 inside the band.
  const std::vector<uint8_t>& bandMask() const { return bandMask_; }

 private:
  struct DonorOrigin {
    int py, px;  // window origin inside the padded window
  };
  DonorOrigin donorOrigin(int d, int sy, int sx) const;
  bool hasBandPixel(const DonorOrigin& o, int r, int c) const;
  void buildIndex();
  void newPending(Pending& p, int frame, const uint8_t* crop, const uint8_t* pi, const int* shift);
  void buildPool(const Pending& p, const std::vector<int32_t>* next);
  void blendMask(const Pending& p);
  void rankAndCarry(const Pending& p);
  void writeOut(const Pending& p, FrameResult* out) const;

  GeometryStamp st_;
  ServeConfig cfg_;
  HeadWeights head_;
  int32_t n_ = 0;
  std::vector<uint8_t> bands_;
  std::vector<int32_t> dy_, dx_;
  std::vector<double> aperture_;
  std::array<double, 2> canon_{};
  int wh_ = 0, ww_ = 0, ph_ = 0, pw_ = 0;
  int bandH_ = 0, bandW_ = 0, oR_ = 0, oC_ = 0;
  std::vector<uint16_t> index_;
  std::vector<uint8_t> bandMask_;
  bool havePrev_ = false;
  std::vector<int32_t> prevSel_;
  int64_t prevSelFrame_ = -2;
  Pending held_, next_;
  bool holding_ = false;
  SynthStats synth_;
  StageTimes times_;
  std::vector<int32_t> lastPool_;

  // Scratch, sized at construction.
  RetrieveWork work_;
  std::vector<float> prevMap_;
  std::vector<float> pooledScore_, exactScore_;
  std::vector<int32_t> order_, shortList_;
  mutable std::vector<int32_t> exactOrder_;
  mutable std::vector<uint16_t> partWindows_;  // per pool part: 3 x wh x ww half
  int parts_ = 1;
  std::vector<uint8_t> candU8_;  // K x wh x ww x 3
  std::vector<float> candF_;     // K x 3 x wh x ww
  std::vector<float> liveF_;     // 3 x wh x ww
  std::vector<uint8_t> mask_;    // wh x ww: the blend mask
  std::vector<float> weights_;   // (K + 1) x wh x ww
  std::vector<float> blend_;     // 3 x wh x ww
  std::vector<double> rankScore_;
  std::vector<int32_t> rankOrder_;
  struct HeadScratch {
    std::vector<float> in7, h1, h2, logits;  // padded planes at half resolution
    std::vector<float> liveIn, syn1, synLogit;
    std::vector<float> pooledLive;      // 3 x h2 x w2
    std::vector<int32_t> colI0, colI1;  // ww: the upsampling's column taps
    std::vector<float> colF;
    std::vector<int32_t> rowI0, rowI1;  // wh: the upsampling's row taps
    std::vector<float> rowF;
    std::vector<float> rowsUp;    // (K + 1) x h2 x ww: logit rows upsampled along x
    std::vector<int32_t> sameAs;  // K: the first pool entry holding the same donor
    std::vector<int32_t> slot;    // K: each candidate's image in in7 .. logits
    std::vector<int32_t> source;  // K: the candidate each image is made from
    std::vector<int32_t> candOf;  // K: the candidate whose planes each candidate reads
  } hs_;
};

// The per-channel half-precision difference table, built once per process: 256 x 256 floats,
// T[a][b] = |h(q[b] - q[a])| with q[i] = h(i / 255).
const float* dTable();
// C x (H/k) x (W/k): each value the sum of its k x k block (rows, then columns) times
// 1/(k*k); rows and columns beyond a whole block are dropped.
void avgPool(const float* in, int C, int H, int W, int k, float* out);
// Indices of v sorted by value ascending, equal values in index order (NaN last).
void stableArgsort(const float* v, int n, int32_t* order);
void stableArgsort(const double* v, int n, int32_t* order);
// 3 x 3 convolution (zero padding, stride 1) of n images of cin planes into cout planes, over
// planes with a one-pixel zero border (simd::convPlaneStride(H, W) floats each); max(0, .)
// when relu. Spread over the worker pool by (image, output channel).
void conv3x3(const float* in, int n, int cin, int H, int W, const float* weight, const float* bias,
             int cout, float* out, bool relu = false);

}  // namespace tessera
}  // namespace le
