// The motion engine: windows of audio to conditioning rows, 80-frame chunks of motion codes,
// and per-frame keypoints from the driver frame's own pose with the lips moved.
#include "audio/le_motion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/le_file.h"
#include "base/le_ort.h"
#include "bundle/le_target_kp.h"
#include "runtime/le_pool.h"

namespace le {

using namespace motion;

namespace {

// Exactly `expected` little-endian floats, the whole file.
std::vector<float> readFloats(const std::string& path, size_t expected) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + path);
  // The size is taken first so that a file that is too long is refused as well as one that is too
  // short.
  if (fseeko(f.get(), 0, SEEK_END) != 0) throw std::runtime_error("short read " + path);
  const off_t bytes = ftello(f.get());
  if (bytes < 0 || fseeko(f.get(), 0, SEEK_SET) != 0)
    throw std::runtime_error("short read " + path);
  if (static_cast<uint64_t>(bytes) != expected * sizeof(float))
    throw std::runtime_error(path + ": " + std::to_string(bytes / sizeof(float)) +
                             " floats, expected " + std::to_string(expected));
  std::vector<float> v(expected);
  if (expected && std::fread(v.data(), sizeof(float), expected, f.get()) != expected)
    throw std::runtime_error("short read " + path);
  return v;
}

// The number after the colon that follows the first occurrence of "key"; `def` when the key
// is absent and not required.
double metaNumber(const std::string& text, const std::string& key, bool required, double def) {
  // The quotes are part of the search, so the key nt does not match inside a longer key such as
  // "count". The text is searched flat, without regard to nesting.
  const std::string quoted = "\"" + key + "\"";
  const size_t at = text.find(quoted);
  if (at == std::string::npos) {
    if (required) throw std::runtime_error("meta.json: missing " + key);
    return def;
  }
  const size_t colon = text.find(':', at + quoted.size());
  if (colon == std::string::npos) throw std::runtime_error("meta.json: bad " + key);
  const char* s = text.c_str() + colon + 1;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  // strtod leaves end at s when it finds no number, and it also accepts words such as "nan" and
  // "inf", which the second test refuses. An optional key that is present but malformed therefore
  // still throws instead of taking def.
  if (end == s || !std::isfinite(v)) throw std::runtime_error("meta.json: bad " + key);
  return v;
}

// A count key: a whole number of at least `min`.
int metaCount(const std::string& text, const std::string& key, int min) {
  const double v = metaNumber(text, key, true, 0.0);
  // 3.0 passes and 2.5 does not. The upper bound keeps the cast to int in range.
  if (v != std::floor(v) || v < min || v > 1e8) throw std::runtime_error("meta.json: bad " + key);
  return static_cast<int>(v);
}

// Expected angle in degrees of 66 logits of 3-degree bins.
double bin66(const float* logits) {
  // Subtracting the largest logit makes the largest exponent 0, so exp cannot overflow and the sum
  // is at least 1. Equal logits give a mean index of 32.5 and so 3 * 32.5 - 97.5 = 0 degrees; all
  // weight on bin 0 gives -97.5.
  float mx = logits[0];
  for (int i = 1; i < 66; ++i) mx = std::max(mx, logits[i]);
  double sum = 0.0, acc = 0.0;
  for (int i = 0; i < 66; ++i) {
    const double e = std::exp(static_cast<double>(logits[i]) - mx);
    sum += e;
    acc += e * i;
  }
  return 3.0 * (acc / sum) - 97.5;
}

// Rotation of pitch, yaw, roll in degrees.
void poseToR(double pitch, double yaw, double roll, double m[3][3]) {
  // The matrix is laid out for a row vector on its left, which is how emitFrame multiplies it.
  // Using it with a column vector would apply the inverse rotation.
  const double p = pitch * M_PI / 180.0, y = yaw * M_PI / 180.0, r = roll * M_PI / 180.0;
  const double cp = std::cos(p), sp = std::sin(p), cy = std::cos(y), sy = std::sin(y);
  const double cr = std::cos(r), sr = std::sin(r);
  m[0][0] = cy * cr, m[0][1] = cy * sr, m[0][2] = -sy;
  m[1][0] = sp * sy * cr - cp * sr, m[1][1] = cp * cr + sp * sy * sr, m[1][2] = sp * cy;
  m[2][0] = cp * sy * cr + sp * sr, m[2][1] = cp * sy * sr - sp * cr, m[2][2] = cp * cy;
}

// Keypoints 6, 12, 14, 17, 19 and 20 are the lips.
bool lipValue(int j) {
  // Values come three to a keypoint, so j = 18, 19 and 20 all belong to keypoint 6.
  const int k = j / 3;
  return k == 6 || k == 12 || k == 14 || k == 17 || k == 19 || k == 20;
}

}  // namespace

Motion::Motion(const std::string& dir, int threads, const std::string& ep) : dir_(dir) {
  auto member = [&](const char* name) { return resolveMember(dir, name); };

  const std::string meta = readText(member("meta.json"));
  nt_ = metaCount(meta, "nt", 1);
  const int nSrc = metaCount(meta, "n_src", 1);
  nEmo_ = metaCount(meta, "n_emo", 1);
  sBridge_ = static_cast<float>(metaNumber(meta, "s_bridge", true, 0.0));
  deltaPitch_ = static_cast<float>(metaNumber(meta, "delta_pitch", false, 0.0));
  if (nSrc != nt_) throw std::runtime_error("le_motion: n_src != nt unsupported");

  std::vector<float> window = readFloats(member("hubert_stft_window.bin"), kFft);
  std::vector<float> binmat = readFloats(member("hubert_stft_binmat.bin"), kBins * kMels);
  stft_ = std::make_unique<Stft>(std::move(window), std::move(binmat));
  fmean_ = readFloats(member("hubert_fmean.bin"), kFeat);
  fstd_ = readFloats(member("hubert_fstd.bin"), kFeat);
  emo_ = readFloats(member("emo.bin"), static_cast<size_t>(nEmo_) * 8);
  chInfo_ = readFloats(member("ch_xs_info.bin"), kInfo);
  chSc_ = readFloats(member("ch_sc.bin"), kKp);
  eyeOpen_ = readFloats(member("ch_eye_open.bin"), 2);
  eyeBall_ = readFloats(member("ch_eye_ball.bin"), 6);
  // The first kCode values are the lower limits and the next kCode the upper ones; frameCode and
  // buildFinal clamp each code to them.
  std::vector<float> vmm = readFloats(member("v_min_max.bin"), 2 * kCode);
  vMin_.assign(vmm.begin(), vmm.begin() + kCode);
  vMax_.assign(vmm.begin() + kCode, vmm.end());
  srcInfo_ = readFloats(member("src_xs_info.bin"), static_cast<size_t>(nSrc) * kInfo);
  target_ = readTargetKeypoints(dir, nt_);

  // Initial code in the motion-code layout.
  initCode_[0] = chInfo_[258] - 1.f;
  // The two layouts order their fields differently. An info row has exp at 0, canonical keypoints
  // at 63, pitch at 126, roll at 192, scale at 258, t at 259 and yaw at 262, while a code has yaw
  // between pitch and roll and exp last.
  std::copy(chInfo_.begin() + 126, chInfo_.begin() + 192, initCode_.begin() + 1);    // pitch
  std::copy(chInfo_.begin() + 262, chInfo_.begin() + 328, initCode_.begin() + 67);   // yaw
  std::copy(chInfo_.begin() + 192, chInfo_.begin() + 258, initCode_.begin() + 133);  // roll
  std::copy(chInfo_.begin() + 259, chInfo_.begin() + 262, initCode_.begin() + 199);  // t
  std::copy(chInfo_.begin(), chInfo_.begin() + kKp, initCode_.begin() + 202);        // exp
  // One ratio serves the whole clip, taken from the scale of source frame 0. With scales 1.5 and
  // 1.2 it is 1.25, so a lip change of 0.04 in the codes becomes 0.05 in emitFrame.
  ratio_ = chInfo_[258] / srcInfo_[258];

  const char* dump = std::getenv("LE_MOTION_DUMP");
  // An unset or empty variable leaves dump_ empty, which turns each dumpWrite into a no-op and
  // lets finish() return early.
  if (dump && *dump) {
    dump_ = dump;
    path::mkdirs(dump_);
  }

  if (threads < 1) threads = pool::threads();
  const std::string cache = coremlCacheDir(dir);
  hubert_.open(member("hubert_student.onnx"), threads, ep, cache);
  lmdm_.open(member("lmdm.onnx"), threads, ep, cache);
  stitch_.open(member("stitch.onnx"), threads, ep, cache);
  auto inputs = [](const Net& n, const char* name, size_t want) {
    if (n.inputCount() != want)
      throw std::runtime_error(std::string(name) + " takes " + std::to_string(want) +
                               " inputs, the model declares " + std::to_string(n.inputCount()));
  };
  inputs(hubert_, "hubert_student.onnx", 1);
  inputs(lmdm_, "lmdm.onnx", 2);
  inputs(stitch_, "stitch.onnx", 2);

  feat_.assign(static_cast<size_t>(kFeatFrames) * kFeat, 0.f);
  window_.assign(static_cast<size_t>(kChunk) * kCond, 0.f);
  pred_.assign(static_cast<size_t>(kChunk) * kCode, 0.f);
  // The seam smoothing in runChunk covers kOverlap + 1 frames and reads one neighbour on each
  // side, hence kOverlap + 3. Only the first chunk and buildFinal may need more room.
  smoothTmp_.reserve(static_cast<size_t>(kOverlap + 3) * kPose);
  saved_.assign(static_cast<size_t>(kOverlap) * kCode, 0.f);
  // For rows_ and codes_, size() is only the allocated room; nRows_ and nCodes_ say how much of it
  // is valid. Code that reads them must go by the counts.
  rows_.reserve(static_cast<size_t>(1500) * kCond);
  codes_.reserve(static_cast<size_t>(1500) * kCode);

  // Warm-up on zeros.
  {
    std::vector<float> mel(static_cast<size_t>(kMels) * kMelFrames, 0.f);
    const float* in1[] = {mel.data()};
    const size_t s1[] = {mel.size()};
    hubert_.run(in1, s1, feat_.data(), feat_.size());
    std::array<float, kCode> kp{};
    const float* in2[] = {kp.data(), window_.data()};
    const size_t s2[] = {kp.size(), window_.size()};
    lmdm_.run(in2, s2, pred_.data(), pred_.size());
    const float* in3[] = {xs_.data(), xd_.data()};
    const size_t s3[] = {xs_.size(), xd_.size()};
    stitch_.run(in3, s3, y_.data(), y_.size());
  }
  // This has to come after initCode_ and nt_ are set, because reset copies the one and clamps the
  // start frame with the other.
  reset(0, 1, 0);
}

Motion::~Motion() = default;

// Starts a new clip with the models and buffers kept: the counts drop to zero and old contents are
// simply overwritten. The eager_ setting is not touched, so it carries over. The start frame is
// clamped, so 25 with nt_ = 10 becomes 9.
void Motion::reset(int start, int dir, int loop) {
  audio_.clear();
  finished_ = false;
  total_ = -1;
  nextWin_ = 0;
  nRows_ = 0;
  provisional_ = 0;
  nCodes_ = 0;
  nextChunk_ = 0;
  kpCond_ = initCode_;
  final_.clear();
  finalBuilt_ = false;
  pulled_ = 0;
  haveRef_ = false;
  cursor_ = std::min(std::max(start, 0), nt_ - 1);
  dir_step_ = dir < 0 ? -1 : 1;
  loop_ = loop != 0;
  eagerLastA_ = 0;
  frontier_ = -1;
  chunkSince_ = false;
  savedLen_ = -1;
  passMs_ = 0.0;
  havePassMs_ = false;
}

// Only stores the samples; the models run later, from advance() or from finish() when dumping. The
// audio is kept for the whole clip, since windows are addressed from its beginning.
void Motion::push(const float* pcm, int n) { audio_.insert(audio_.end(), pcm, pcm + n); }

void Motion::dumpWrite(const char* name, const float* p, size_t n, bool append) const {
  if (dump_.empty()) return;
  const std::string path = dump_ + "/" + name;
  // Files written once per frame are opened for appending, so they keep growing over later clips
  // dumped to the same directory.
  File f(std::fopen(path.c_str(), append ? "ab" : "wb"));
  if (!f) throw std::runtime_error("cannot open " + path);
  if (n && std::fwrite(p, sizeof(float), n, f.get()) != n)
    throw std::runtime_error("short write " + path);
}

// ------------------------------------------------------------------------------- windows

void Motion::processWindow(int w) {
  thread_local std::vector<float> x(kWinSamples), mel(static_cast<size_t>(kMels) * kMelFrames);
  Stft::gather(audio_.data(), audio_.size(), w, x.data());
  stft_->logMel(x.data(), mel.data());
  const float* in[] = {mel.data()};
  const size_t sz[] = {mel.size()};
  hubert_.run(in, sz, feat_.data(), feat_.size());
  // The model's output is in normalised units; this brings each feature back to its own scale and
  // mean before rows are built from it.
  for (int f = 0; f < kFeatFrames; ++f) {
    float* row = feat_.data() + static_cast<size_t>(f) * kFeat;
    for (int d = 0; d < kFeat; ++d) row[d] = row[d] * fstd_[d] + fmean_[d];
  }
  if (w == 0) {
    dumpWrite("mel0.bin", mel.data(), mel.size(), false);
    dumpWrite("feat0.bin", feat_.data(), feat_.size(), false);
  }
  // Room at least doubles when it runs out, so a long clip does not reallocate for each window.
  const size_t need = static_cast<size_t>(nRows_ + 5) * kCond;
  if (rows_.size() < need) rows_.resize(std::max(need, rows_.size() * 2));
  for (int i = 0; i < 5; ++i) {
    float* row = rows_.data() + static_cast<size_t>(nRows_) * kCond;
    // Row i averages feature frames 6 + 2i and 7 + 2i, so the five rows use frames 6 to 15 and the
    // frames around them serve only as context.
    const float* a = feat_.data() + static_cast<size_t>(6 + 2 * i) * kFeat;
    const float* b = a + kFeat;
    for (int d = 0; d < kFeat; ++d) row[d] = 0.5f * (a[d] + b[d]);
    // nextWin_ and nRows_ advance and roll back together, so w + i is the row's frame number. The
    // emotion rows repeat over the clip: with nEmo_ = 4, frame 7 takes row 3.
    const float* e = emo_.data() + static_cast<size_t>((w + i) % nEmo_) * 8;
    std::copy(e, e + 8, row + 1024);
    std::copy(eyeOpen_.begin(), eyeOpen_.end(), row + 1032);
    std::copy(eyeBall_.begin(), eyeBall_.end(), row + 1034);
    std::copy(chSc_.begin(), chSc_.end(), row + 1040);
    ++nRows_;
  }
}

void Motion::processWindows() {
  if (!finished_) {
    // While audio may still arrive, a window waits until its last needed sample is there. Windows
    // move by 5 because each one yields five rows.
    while (static_cast<size_t>(kHop) * nextWin_ + 4480 <= audio_.size()) {
      processWindow(nextWin_);
      nextWin_ += 5;
    }
  } else {
    while (nextWin_ < total_) {
      processWindow(nextWin_);
      nextWin_ += 5;
    }
    // The last window may run past the end: with total_ = 12, windows 0, 5 and 10 give 15 rows, of
    // which 12 are kept.
    nRows_ = std::min(nRows_, total_);
  }
}

// -------------------------------------------------------------------------------- chunks

void Motion::smoothRange(std::vector<float>& codes, int count, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, count - 1);
  if (from > to) return;
  const int lo = std::max(from - 1, 0), hi = std::min(to + 1, count - 1);
  // The original values are copied aside first, with one neighbour at each end. Averaging in place
  // would feed already smoothed frames into the next frame's mean.
  smoothTmp_.resize(static_cast<size_t>(hi - lo + 1) * kPose);
  for (int f = lo; f <= hi; ++f)
    std::copy_n(codes.data() + static_cast<size_t>(f) * kCode, kPose,
                smoothTmp_.data() + static_cast<size_t>(f - lo) * kPose);
  for (int f = from; f <= to; ++f) {
    // At the ends of the sequence a neighbour is missing, so the mean is over two frames, or one
    // when count is 1.
    const int a = std::max(f - 1, 0), b = std::min(f + 1, count - 1);
    const float inv = 1.f / static_cast<float>(b - a + 1);
    float* dst = codes.data() + static_cast<size_t>(f) * kCode;
    for (int d = 0; d < kPose; ++d) {
      float s = 0.f;
      for (int g = a; g <= b; ++g) s += smoothTmp_[static_cast<size_t>(g - lo) * kPose + d];
      dst[d] = s * inv;
    }
  }
}

void Motion::runChunk(int start, int limit, float* kpCond) {
  const int last = std::min(limit, nRows_) - 1;
  if (last < 0) throw std::runtime_error("le_motion: chunk without conditioning rows");
  for (int i = 0; i < kChunk; ++i) {
    // Slots past the last allowed row repeat that row. With start 0 and limit 50, slots 50 to 79
    // all hold row 49, so the model gets a full chunk even from a short stretch of audio.
    const int r = std::min(start + i, last);
    std::copy_n(rows_.data() + static_cast<size_t>(r) * kCond, kCond,
                window_.data() + static_cast<size_t>(i) * kCond);
  }
  const float* in[] = {kpCond, window_.data()};
  const size_t sz[] = {static_cast<size_t>(kCode), window_.size()};
  lmdm_.run(in, sz, pred_.data(), pred_.size());
  if (start == 0) {
    dumpWrite("lmdm0_kp.bin", kpCond, kCode, false);
    dumpWrite("lmdm0_aud.bin", window_.data(), window_.size(), false);
    dumpWrite("lmdm0_pred.bin", pred_.data(), pred_.size(), false);
  }
  const int n = nCodes_;
  const size_t need = static_cast<size_t>(n + kChunk) * kCode;
  if (codes_.size() < need) codes_.resize(std::max(need, codes_.size() * 2));
  if (n == 0) {
    std::copy(pred_.begin(), pred_.end(), codes_.begin());
    nCodes_ = kChunk;
    smoothRange(codes_, nCodes_, 0, nCodes_ - 1);
  } else {
    for (int i = 0; i < kOverlap; ++i) {
      // The weight of the new chunk rises from 0 in the first shared frame, which stays wholly
      // old, to one half in the middle and just under 1 at the last, so there is no jump where
      // chunks meet.
      const float t = static_cast<float>(i) / kOverlap;
      float* old = codes_.data() + static_cast<size_t>(n - kOverlap + i) * kCode;
      const float* nw = pred_.data() + static_cast<size_t>(i) * kCode;
      for (int d = 0; d < kCode; ++d) old[d] = (1.f - t) * old[d] + t * nw[d];
    }
    std::copy(pred_.begin() + static_cast<size_t>(kOverlap) * kCode, pred_.end(),
              codes_.begin() + static_cast<size_t>(n) * kCode);
    // The copy above adds kChunk - kOverlap frames, so kStride must equal that difference for the
    // count to match the data.
    nCodes_ = n + kStride;
    // Only the blended frames and the first new one are smoothed here; smoothing from the start
    // would blur earlier frames again with each chunk.
    smoothRange(codes_, nCodes_, n - kOverlap, n);
  }
  std::copy(initCode_.begin(), initCode_.end(), kpCond);
  // The next chunk is conditioned on the pose part of frame nCodes_ - 11, frame 69 after a first
  // chunk of 80, while the other values go back to initCode_. Chunks therefore form a chain and
  // must run in order.
  std::copy_n(codes_.data() + static_cast<size_t>(nCodes_ - 11) * kCode, kPose, kpCond);
}

bool Motion::chunkDue(int c) const {
  // During streaming a chunk waits for a full window of settled rows, so provisional rows are left
  // out of the count. After finish() any chunk that starts before the last row is due, and
  // runChunk pads it.
  if (!finished_) return nRows_ - provisional_ >= kStride * c + kChunk;
  return kStride * c < std::min(nRows_, total_);
}

void Motion::runDueChunks() {
  while (chunkDue(nextChunk_)) {
    // A settled chunk must blend onto settled codes, so speculative ones are removed first.
    // chunkSince_ then tells advance() that the eager tail is gone and has to be rebuilt.
    undoSpeculative();
    runChunk(kStride * nextChunk_, nRows_ - provisional_, kpCond_.data());
    ++nextChunk_;
    chunkSince_ = true;
  }
}

void Motion::saveSpeculative() {
  savedLen_ = nCodes_;
  // Chunks only alter codes from nCodes_ - kOverlap onward, so saving that tail and the length is
  // enough to undo any number of speculative chunks. A saved length of 0 is valid; -1 means
  // nothing is saved.
  const int keep = std::min(nCodes_, kOverlap);
  std::copy_n(codes_.data() + static_cast<size_t>(nCodes_ - keep) * kCode,
              static_cast<size_t>(keep) * kCode, saved_.data());
}

void Motion::undoSpeculative() {
  if (savedLen_ < 0) return;
  nCodes_ = savedLen_;
  const int keep = std::min(nCodes_, kOverlap);
  std::copy_n(saved_.data(), static_cast<size_t>(keep) * kCode,
              codes_.data() + static_cast<size_t>(nCodes_ - keep) * kCode);
  savedLen_ = -1;
}

void Motion::buildFinal() {
  undoSpeculative();
  // Chunks have a fixed length and may run past the clip, so the surplus is cut before smoothing.
  // The last frame is then averaged with its one real neighbour and not with a discarded frame.
  const int n = std::min(total_, nCodes_);
  final_.assign(codes_.begin(), codes_.begin() + static_cast<size_t>(n) * kCode);
  smoothRange(final_, n, 0, n - 1);
  dumpWrite("res_post.bin", final_.data(), final_.size(), false);
  for (int f = 0; f < n; ++f) {
    float* c = final_.data() + static_cast<size_t>(f) * kCode;
    // Clamping comes after smoothing, the same order as in frameCode, which does both for a single
    // frame while the clip is still open.
    for (int d = 0; d < kCode; ++d) c[d] = std::min(std::max(c[d], vMin_[d]), vMax_[d]);
  }
  dumpWrite("final.bin", final_.data(), final_.size(), false);
  finalBuilt_ = true;
}

// ------------------------------------------------------------------------ availability

void Motion::eagerPass(int A) {
  const auto t0 = std::chrono::steady_clock::now();
  while (nextWin_ < A) {
    processWindow(nextWin_);
    nextWin_ += 5;
    // These rows come from windows whose audio is still incomplete. Counting them lets the next
    // advance() or finish() drop them and compute them again.
    provisional_ += 5;
  }
  undoSpeculative();
  if (A > kStride * nextChunk_) {
    saveSpeculative();
    // Speculative chunks advance a copy of the condition, so kpCond_ still belongs to the last
    // settled chunk and the real chain is unaffected.
    std::array<float, kCode> kp = kpCond_;
    for (int c = nextChunk_; kStride * c < A; ++c) runChunk(kStride * c, A, kp.data());
  }
  // With A = 6 the frontier is 5 and ready() offers frames 0 to 4. The newest frame is held back,
  // and it serves as the right-hand neighbour when frameCode smooths frame 4.
  frontier_ = std::max(frontier_, A - 1);
  eagerLastA_ = A;
  chunkSince_ = false;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The first pass sets the average outright; after that, a 40 ms average followed by a 60 ms pass
  // gives 46 ms. advance() derives its automatic step from this.
  passMs_ = havePassMs_ ? 0.7 * passMs_ + 0.3 * ms : ms;
  havePassMs_ = true;
}

void Motion::advance() {
  const bool eagerOn = eager_ != 0 && !finished_;
  // Provisional rows are dropped before anything else, so that processWindows computes them again
  // from the audio that has arrived since. In eager mode the speculative codes stay in place, so
  // frames already offered remain readable if no new pass is due.
  if (provisional_) {
    nRows_ -= provisional_;
    nextWin_ -= provisional_;
    provisional_ = 0;
  }
  if (!eagerOn) undoSpeculative();
  processWindows();
  runDueChunks();
  // The final codes are built once, when the input has ended and no chunk is left to run.
  if (finished_ && !finalBuilt_ && !chunkDue(nextChunk_)) buildFinal();
  if (eagerOn) {
    const int A = static_cast<int>((audio_.size() + kHop - 1) / kHop);
    int step;
    // A positive eager_ is the step itself. Otherwise the step is 1 until a frame has been pulled,
    // then follows the cost of a pass: an average of 100 ms gives 100 / 40 + 0.999 = 3.499, cut to
    // 3 new frames, within 1 to 8.
    if (eager_ > 0)
      step = eager_;
    else if (pulled_ == 0)
      step = 1;
    else
      step = std::min(std::max(static_cast<int>(passMs_ / 40.0 + 0.999), 1), 8);
    if (chunkSince_ || A - eagerLastA_ >= step || (eager_ > 0 && pulled_ == 0)) eagerPass(A);
  }
}

int Motion::ready() const {
  // In plain streaming the last row and the last 11 codes are held back: 80 rows and 80 codes give
  // min(79, 69) = 69 frames. Once the final codes exist nothing is held back. A negative
  // difference is reported as 0.
  int r;
  if (finalBuilt_)
    r = static_cast<int>(final_.size() / kCode) - pulled_;
  else if (eager_ != 0 && !finished_)
    r = std::min(nCodes_ - 1, frontier_) - pulled_;
  else
    r = std::min(nRows_ - 1, nCodes_ - 11) - pulled_;
  return std::max(r, 0);
}

int Motion::avail() {
  advance();
  return ready();
}

void Motion::finish() {
  if (finished_) return;
  finished_ = true;
  total_ = static_cast<int>((audio_.size() + kHop - 1) / kHop);
  // Without a dump directory the remaining work is left to the next advance(). With one it is done
  // here, so cond.bin and the final codes are written even if no further frame is pulled.
  if (dump_.empty()) return;
  if (provisional_) {
    nRows_ -= provisional_;
    nextWin_ -= provisional_;
    provisional_ = 0;
  }
  undoSpeculative();
  processWindows();
  runDueChunks();
  dumpWrite("cond.bin", rows_.data(), static_cast<size_t>(nRows_) * kCond, false);
  if (!finalBuilt_) buildFinal();
}

// --------------------------------------------------------------------------------- pulls

void Motion::frameCode(int f, float* code) const {
  const float* c = codes_.data() + static_cast<size_t>(f) * kCode;
  // This is a second smoothing on top of the one in runChunk, matching what buildFinal does to the
  // whole clip. codes_ itself is not changed, so later chunks still blend onto the stored values.
  const int a = std::max(f - 1, 0), b = std::min(f + 1, nCodes_ - 1);
  const float inv = 1.f / static_cast<float>(b - a + 1);
  for (int d = 0; d < kPose; ++d) {
    float s = 0.f;
    for (int g = a; g <= b; ++g) s += codes_[static_cast<size_t>(g) * kCode + d];
    code[d] = s * inv;
  }
  std::copy(c + kPose, c + kCode, code + kPose);
  for (int d = 0; d < kCode; ++d) code[d] = std::min(std::max(code[d], vMin_[d]), vMax_[d]);
}

void Motion::emitFrame(const float* code, int s, float* base, float* kp) {
  const float* R = srcInfo_.data() + static_cast<size_t>(s) * kInfo;
  const float* exp = R;
  const float* canon = R + kKp;
  // The first frame emitted after a reset becomes the reference, so its lip change is zero and it
  // shows the driver frame's own expression. Later lips move by their difference from it.
  if (!haveRef_) {
    std::copy(code + 202, code + 265, refExp_.begin());
    haveRef_ = true;
  }
  float ed[kKp];
  for (int j = 0; j < kKp; ++j)
    ed[j] = lipValue(j) ? exp[j] + ratio_ * (code[202 + j] - refExp_[j]) : exp[j];

  const double pitch = bin66(R + 126), yaw = bin66(R + 262), roll = bin66(R + 192);
  double rs[3][3], rd[3][3];
  poseToR(pitch, yaw, roll, rs);
  // Both poses come from the source frame, and only the pitch offset separates them, so the head
  // follows the driver and not the generated pose.
  poseToR(pitch + deltaPitch_, yaw, roll, rd);
  const double scale = R[258];
  // The depth translation is set to 0 for both keypoint sets instead of being read from R[261].
  const double t[3] = {R[259], R[260], 0.0};
  for (int k = 0; k < 21; ++k) {
    const float* c = canon + 3 * k;
    for (int j = 0; j < 3; ++j) {
      const double ps = c[0] * rs[0][j] + c[1] * rs[1][j] + c[2] * rs[2][j];
      const double pd = c[0] * rd[0][j] + c[1] * rd[1][j] + c[2] * rd[2][j];
      xs_[3 * k + j] = static_cast<float>((ps + exp[3 * k + j]) * scale + t[j]);
      xd_[3 * k + j] = static_cast<float>((pd + ed[3 * k + j]) * scale + t[j]);
    }
  }
  const float* in[] = {xs_.data(), xd_.data()};
  const size_t sz[] = {xs_.size(), xd_.size()};
  stitch_.run(in, sz, y_.data(), y_.size());
  dumpWrite("xsla.bin", xs_.data(), xs_.size(), true);
  dumpWrite("xdla.bin", y_.data(), y_.size(), true);
  const float* tg = target_.data() + static_cast<size_t>(s) * kKp;
  for (int j = 0; j < kKp; ++j) {
    base[j] = tg[j];
    // Only the difference between the stitched and the source keypoints is added to the target
    // ones. If the two are equal, kp equals base.
    kp[j] = tg[j] + sBridge_ * (y_[j] - xs_[j]);
  }
}

int Motion::pull(int* srcIdx, float* base, float* kp, int max) {
  advance();
  const int n = std::min(max, ready());
  for (int i = 0; i < n; ++i) {
    const int f = pulled_;
    const float* code;
    if (finalBuilt_) {
      code = final_.data() + static_cast<size_t>(f) * kCode;
    } else {
      frameCode(f, code_.data());
      code = code_.data();
    }
    const int s = cursor_;
    int next;
    if (loop_) {
      // The extra nt_ keeps the result non-negative, since % follows the sign in C++: stepping
      // back from 0 with nt_ = 10 gives (-1 + 10) % 10 = 9.
      next = ((s + dir_step_) % nt_ + nt_) % nt_;
    } else if (nt_ == 1) {
      next = 0;
    } else {
      // Without looping the cursor bounces and shows each end once: nt_ = 4 gives 0, 1, 2, 3, 2,
      // 1, 0, 1. A single frame is handled above because nt_ - 2 would be -1. dir_step_ is a
      // member, so the direction carries over to the next pull.
      next = s + dir_step_;
      if (next >= nt_) {
        dir_step_ = -1;
        next = nt_ - 2;
      } else if (next < 0) {
        dir_step_ = 1;
        next = 1;
      }
    }
    cursor_ = next;
    float* b = base + static_cast<size_t>(i) * kKp;
    float* k = kp + static_cast<size_t>(i) * kKp;
    emitFrame(code, s, b, k);
    if (srcIdx) srcIdx[i] = s;
    ++pulled_;
    dumpWrite("xs.bin", b, kKp, true);
    dumpWrite("xd.bin", k, kKp, true);
  }
  return n;
}

}  // namespace le
