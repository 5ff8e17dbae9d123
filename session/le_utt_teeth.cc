// The teeth stage: every rendered crop passes through a StreamBorrow on its way to the paste
// step, which replaces the crop's mouth window with borrowed teeth. The pass finishes a frame
// when the next one arrives, so the stage holds one crop-bearing frame back and hands it on
// with the next crop-bearing frame or before the next idle frame; the order never changes.
//
// Two modes, fixed by the session: inline (the main loop runs the stage inside enqueue and
// composes into the ring) and pipelined (the teeth thread takes frames from a two-job queue
// and hands finished ones to the paste thread's queue).
//
// A failure while frames flow (a pass or write-back exception, an empty flush, and in inline
// mode a skipped frame) marks the stage failed: enqueue refuses every frame from then on, so
// the session stops delivering until the host attaches again or destroys the session.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/le_file.h"
#include "base/le_thread_name.h"
#include "session/le_utt_session.h"
#include "tessera/le_bundle_tessera.h"

using le::tessera::FrameResult;
using le::tessera::StreamBorrow;
using le::utt::nowMs;

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(2);
constexpr const char* kEmptyFlush =
    "flush: the pass held no pending frame while a crop was held \u2014 refusing to deliver it "
    "uncomposed";

// A fresh result (capacity kept: no allocation per frame).
void clearResult(FrameResult& r) {
  r.rgb.clear();
  r.skipped = false;
  r.reason.clear();
  r.n_candidates = 0;
  r.synth_w_mean = r.synth_w_max = -1.0f;
}

// At most len - 1 bytes of `text` and a terminating 0; nothing for a null or empty buffer.
void copyText(const std::string& text, char* buf, int len) {
  if (!buf || len <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(len - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
}

void copyJobFields(le_utt::PasteJob& dst, const le_utt::PasteJob& src) {
  dst.hasCrop = src.hasCrop;
  dst.releaseOnly = src.releaseOnly;
  dst.kind = src.kind;
  dst.srcIdx = src.srcIdx;
  dst.seq = src.seq;
  std::memcpy(dst.kp, src.kp, sizeof dst.kp);
  dst.generation = src.generation;
  dst.enqueuedAt = src.enqueuedAt;
}

}  // namespace

// ---- shared bookkeeping (main mutex) ----

uint64_t le_utt::tessSync(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (tess.useEpoch != tess.epoch) {
    // A new attach: the old borrow's pending frame and the hold go with it. The old borrow is
    // released here, by the stage itself, once no step of the stage uses it any more.
    tess.use = tess.borrow;
    tess.useEpoch = tess.epoch;
    tess.holding = false;
    tess.seenGeneration = tess.attachGeneration;
  }
  return tess.useEpoch;
}

// Failures and counts of a step that ran on a replaced borrow are not the new stage's.
void le_utt::tessFail(uint64_t ep, const std::string& text) {
  std::lock_guard<std::mutex> lock(mtx);
  if (ep != tess.epoch) return;
  tess.failed = true;
  tess.text = text;
}

void le_utt::tessCount(uint64_t ep, bool borrowedOne, const FrameResult* skippedOne) {
  std::lock_guard<std::mutex> lock(mtx);
  if (ep != tess.epoch) return;
  if (borrowedOne) ++tess.borrowed;
  if (skippedOne) {
    ++tess.skipped;
    tess.text = skippedOne->reason;
  }
}

// The pass's synth-weight statistics, mirrored under the main mutex for the C query (the
// pass itself is used outside the mutex).
void le_utt::tessSynth(uint64_t ep, const StreamBorrow& b) {
  const auto& s = b.pass().synthStats();
  std::lock_guard<std::mutex> lock(mtx);
  if (ep != tess.epoch) return;
  tess.synthFrames = s.frames;
  tess.synthSum = s.sum_mean;
  tess.synthMax = s.max;
}

// ---- delivery ----

// The teeth branch of enqueue: false when the frame is refused. Without a stage the frame goes
// straight to composition.
bool le_utt::enqueueTeeth(const float* cropData, int kind, int srcIdx, int seq, const float* kp) {
  std::shared_ptr<StreamBorrow> b;
  uint64_t ep;
  bool inlineStage;
  {
    std::unique_lock<std::mutex> lock(mtx);
    if (!tess.borrow) {
      lock.unlock();
      return enqueueRaw(cropData, kind, srcIdx, seq, kp);
    }
    if (tess.failed) {
      // The session delivers nothing more; a short wait keeps the loop from spinning while it
      // still answers interrupt and destroy.
      cv.wait_for(lock, kWaitStep);
      return false;
    }
    inlineStage = !tess.pipelined;
    if (!inlineStage) ep = 0;
    if (inlineStage) {
      ep = tessSync(lock);
      b = tess.use;
    }
  }
  if (!inlineStage) return enqueueTess(cropData, kind, srcIdx, seq, kp);
  return tessInline(b.get(), ep, cropData, kind, srcIdx, seq, kp);
}

// Inline mode, one frame.
bool le_utt::tessInline(StreamBorrow* b, uint64_t ep, const float* cropData, int kind, int srcIdx,
                        int seq, const float* kp) {
  if (!cropData) {
    // An idle frame first pushes out what the stage holds, right before it.
    if (!tessDrain(b, ep)) return false;
    return enqueueRaw(nullptr, kind, srcIdx, seq, kp);
  }
  const float* kpIn = kp ? kp : zeroKp.data();
  FrameResult& r = tess.result;
  clearResult(r);
  bool got;
  try {
    got = b->push(cropData, kpIn, &r);
  } catch (const std::exception& ex) {
    tessFail(ep, ex.what());
    return false;
  }
  tessSynth(ep, *b);
  bool outcome = true;
  if (got && tess.holding) {
    tess.holding = false;
    if (r.skipped) {
      tessCount(ep, false, &r);
      tessFail(ep, r.reason);
      outcome = false;
    } else {
      try {
        StreamBorrow::writeWindowDelta(tess.held.crop.data(), crop, r, b->stamp());
        tessCount(ep, true, nullptr);
        outcome = enqueueRaw(tess.held.crop.data(), tess.held.kind, tess.held.srcIdx, tess.held.seq,
                             tess.held.kp);
      } catch (const std::exception& ex) {
        tessFail(ep, ex.what());
        outcome = false;
      }
    }
  }
  // A refused frame is produced again by the caller, so it is not held: holding it too would
  // deliver it twice. (The pass has it pending; the next push finishes that copy into nothing.)
  if (!outcome) return false;
  std::memcpy(tess.held.crop.data(), cropData, tess.held.crop.size() * sizeof(float));
  tess.held.kind = kind;
  tess.held.srcIdx = srcIdx;
  tess.held.seq = seq;
  std::memcpy(tess.held.kp, kpIn, sizeof tess.held.kp);
  tess.holding = true;
  return true;
}

// Inline mode: pushes out the held frame (true when nothing is held).
bool le_utt::tessDrain(StreamBorrow* b, uint64_t ep) {
  if (!b || !tess.holding) return true;
  FrameResult& r = tess.result;
  clearResult(r);
  bool got;
  try {
    got = b->flush(&r);
  } catch (const std::exception& ex) {
    tessFail(ep, ex.what());
    return false;
  }
  tess.holding = false;
  if (!got) {
    tessFail(ep, kEmptyFlush);
    return false;
  }
  if (r.skipped) {
    tessCount(ep, false, &r);
    tessFail(ep, r.reason);
    return false;
  }
  try {
    StreamBorrow::writeWindowDelta(tess.held.crop.data(), crop, r, b->stamp());
  } catch (const std::exception& ex) {
    tessFail(ep, ex.what());
    return false;
  }
  tessCount(ep, true, nullptr);
  return enqueueRaw(tess.held.crop.data(), tess.held.kind, tess.held.srcIdx, tess.held.seq,
                    tess.held.kp);
}

// Interrupt recovery on the main loop: the inline stage drops its held frame unseen.
void le_utt::tessInterrupt() {
  std::shared_ptr<StreamBorrow> b;
  {
    std::unique_lock<std::mutex> lock(mtx);
    if (!tess.borrow || tess.pipelined) return;
    tessSync(lock);
    b = tess.use;
  }
  tess.holding = false;
  clearResult(tess.scratch);
  try {
    b->flush(&tess.scratch);
  } catch (...) {
    // The discarded frame's fate does not matter; the next push starts a new hold.
  }
}

// The main loop found nothing to do and no crop-bearing frame due soon (the end of a ramp, an
// utterance that listens, the stream going idle): the frame the stage holds is handed on now
// rather than with the next frame, which may be a second or more away. Inline, the stage
// drains here; pipelined, a release job asks the teeth thread to. Nothing happens without a
// stage, with a failed one or with nothing held.
void le_utt::tessRelease() {
  std::shared_ptr<StreamBorrow> b;
  uint64_t ep;
  {
    std::unique_lock<std::mutex> lock(mtx);
    if (!tess.borrow || tess.failed) return;
    if (tess.pipelined) {
      if (!tess.sentCrop) return;
      lock.unlock();
      tess.in.releaseOnly = true;
      const bool queued = enqueueTess(nullptr, LE_UTT_IDLE, 0, -1, nullptr);
      tess.in.releaseOnly = false;
      if (queued) tess.sentCrop = false;
      return;
    }
    ep = tessSync(lock);
    b = tess.use;
  }
  tessDrain(b.get(), ep);
}

// ---- pipelined mode ----

// Queues a frame for the teeth thread (crop copied once into the loop's own job, then swapped
// into the queue); waits in 2 ms steps while two jobs are queued.
bool le_utt::enqueueTess(const float* cropData, int kind, int srcIdx, int seq, const float* kp) {
  const double t0 = nowMs();
  PasteJob& j = tess.in;
  j.hasCrop = cropData != nullptr;
  if (cropData) std::memcpy(j.crop.data(), cropData, j.crop.size() * sizeof(float));
  j.kind = kind;
  j.srcIdx = srcIdx;
  j.seq = seq;
  std::memcpy(j.kp, kp ? kp : zeroKp.data(), sizeof j.kp);
  j.generation = seenGeneration;
  j.enqueuedAt = t0;
  {
    std::unique_lock<std::mutex> lock(mtx);
    if (stop) return false;
    for (;;) {
      if (generation != j.generation) return false;
      if (tess.qCount < Teeth::kQueueCap) break;
      cv.wait_for(lock, kWaitStep);
      if (stop) return false;
    }
    PasteJob& slot = tess.queue[(tess.qHead + tess.qCount) % Teeth::kQueueCap];
    slot.crop.swap(j.crop);
    copyJobFields(slot, j);
    ++tess.qCount;
  }
  tess.sentCrop = cropData != nullptr;
  tess.cv.notify_one();
  deliverMs += nowMs() - t0;
  return true;
}

// The teeth thread. Jobs still queued at stop are dropped.
void le_utt::tessLoop() {
  le::nameThisThread("le-utt-teeth");
  std::unique_lock<std::mutex> lock(mtx);
  for (;;) {
    tess.cv.wait(lock, [this] { return tess.stop || stop || tess.qCount > 0; });
    if (tess.stop || stop) return;
    PasteJob& slot = tess.queue[tess.qHead];
    tess.work.crop.swap(slot.crop);
    copyJobFields(tess.work, slot);
    tess.qHead = (tess.qHead + 1) % Teeth::kQueueCap;
    --tess.qCount;
    cv.notify_all();
    if (tess.work.generation != generation) continue;  // made before an interrupt
    lock.unlock();
    tessStage(tess.work);
    lock.lock();
    ++tess.jobsDone;
  }
}

// One job on the teeth thread.
void le_utt::tessStage(PasteJob& job) {
  std::shared_ptr<StreamBorrow> b;
  uint64_t ep;
  bool failed;
  {
    std::unique_lock<std::mutex> lock(mtx);
    ep = tessSync(lock);
    b = tess.use;
    failed = tess.failed;
  }
  if (job.generation != tess.seenGeneration) {
    // A frame held from before an interrupt is dropped.
    tess.holding = false;
    clearResult(tess.scratch);
    try {
      b->flush(&tess.scratch);
    } catch (...) {
    }
    tess.seenGeneration = job.generation;
  }
  if (failed) return;
  if (!job.hasCrop) {
    if (tessDrainP(b.get(), ep) && !job.releaseOnly) pushPaste(job);
    return;
  }
  FrameResult& r = tess.result;
  clearResult(r);
  const double t0 = nowMs();
  bool got;
  try {
    got = b->push(job.crop.data(), job.kp, &r);
  } catch (const std::exception& ex) {
    tessFail(ep, ex.what());
    return;
  }
  tess.ms += nowMs() - t0;
  tessSynth(ep, *b);
  if (got && !tessEmitHeldP(b.get(), ep, r)) return;
  tess.held.crop.swap(job.crop);
  copyJobFields(tess.held, job);
  tess.holding = true;
}

// Finishes the held job with `r` and hands it to paste; false when the write-back failed (the
// stage is then failed and the job dropped). A skipped frame goes on as rendered.
bool le_utt::tessEmitHeldP(StreamBorrow* b, uint64_t ep, const FrameResult& r) {
  if (!tess.holding) return true;
  tess.holding = false;
  if (r.skipped) {
    tessCount(ep, false, &r);
  } else {
    const double t0 = nowMs();
    try {
      StreamBorrow::writeWindowDelta(tess.held.crop.data(), crop, r, b->stamp());
    } catch (const std::exception& ex) {
      tessFail(ep, ex.what());
      return false;
    }
    tess.ms += nowMs() - t0;
    tessCount(ep, true, nullptr);
  }
  pushPaste(tess.held);
  return true;
}

// Pipelined mode: flushes the pass and hands the held job on (true when nothing is held).
bool le_utt::tessDrainP(StreamBorrow* b, uint64_t ep) {
  if (!tess.holding) return true;
  FrameResult& r = tess.result;
  clearResult(r);
  bool got;
  try {
    got = b->flush(&r);
  } catch (const std::exception& ex) {
    tessFail(ep, ex.what());
    return false;
  }
  if (got) return tessEmitHeldP(b, ep, r);
  tess.holding = false;
  pushPaste(tess.held);
  return true;
}

// Hands a job to the paste thread (its crop buffer is exchanged with the queue slot's); waits
// in 2 ms steps while two or more paste jobs are queued. Dropped on stop or a stale generation.
bool le_utt::pushPaste(PasteJob& job) {
  {
    std::unique_lock<std::mutex> lock(mtx);
    for (;;) {
      if (stop || tess.stop || generation != job.generation) return false;
      if (pasteCount < 2) break;
      tess.cv.wait_for(lock, kWaitStep);
    }
    PasteJob& slot = pasteQ[(pasteHead + pasteCount) % kPasteQueueCap];
    if (job.hasCrop) slot.crop.swap(job.crop);
    copyJobFields(slot, job);
    ++pasteCount;
  }
  pasteCv.notify_all();
  return true;
}

// Destruction: the teeth thread stops (held and queued frames are not delivered) and joins
// before the paste thread and the main loop.
void le_utt::tessStop() {
  {
    std::lock_guard<std::mutex> lock(mtx);
    tess.stop = true;
  }
  tess.cv.notify_all();
  if (tess.thread.joinable()) tess.thread.join();
}

// ---- C interface ----

namespace {

// The attach once its arguments are checked: the bank checked against the render crop, the head
// and serve configuration read, the corpus geometry identified, and the stage's state replaced
// under the main mutex (starting the teeth thread when pipelined). Throws on failure.
void attach(le_utt* u, const uint8_t* bands, int n_donors, const double* cent,
            const double* c_canon, const double* aperture, const int32_t* stamp,
            const uint8_t* head_pt, int head_pt_len, const char* head_json,
            const char* manifest_json) {
  namespace tt = le::tessera;
  tt::BankData bank;
  bank.stamp = tt::GeometryStamp::fromInts(stamp);
  bank.stamp.validate();
  const tt::GeometryStamp& st = bank.stamp;
  if (st.canvas_w != u->crop || st.canvas_h != u->crop)
    throw std::runtime_error("bank canvas " + std::to_string(st.canvas_w) + "x" +
                             std::to_string(st.canvas_h) + " != this bundle's render crop " +
                             std::to_string(u->crop));
  const size_t n = static_cast<size_t>(n_donors);
  bank.bands.assign(bands, bands + tt::bankBandBytes(st, n_donors));
  bank.cent.assign(cent, cent + 2 * n);
  bank.c_canon = {c_canon[0], c_canon[1]};
  bank.aperture.assign(aperture, aperture + n);
  bank.n_donors = n_donors;
  tt::requireFiniteMeasures(bank);
  const tt::ServeConfig cfg = tt::ServeConfig::fromHeadMemberJson(head_json);
  if (head_pt_len < 0) throw std::runtime_error("head_pt_len < 0");
  const tt::HeadWeights head = tt::loadHeadPt(head_pt, static_cast<size_t>(head_pt_len));
  if (u->target.size() != static_cast<size_t>(u->NT) * le_utt::kKp || u->NT < 1)
    throw std::invalid_argument(
        "xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot "
        "be identified \u2014 refusing to arm the borrow against the manifest's compose-field "
        "geometry");
  std::string corpus;
  const tt::UnifiedPi pi = tt::UnifiedPi::corpusFromManifestJson(
      manifest_json, st.canvas_w, u->target.data(), u->NT, c_canon, &corpus);
  auto borrow = std::make_shared<tt::StreamBorrow>(bank, head, cfg, pi);

  std::shared_ptr<tt::StreamBorrow> old;
  {
    std::lock_guard<std::mutex> lock(u->mtx);
    le_utt::Teeth& t = u->tess;
    if (!t.sized) {
      const size_t cropLen = static_cast<size_t>(u->crop) * u->crop * 3;
      t.held.crop.resize(cropLen);
      if (u->pipelined) {
        for (le_utt::PasteJob& j : t.queue) j.crop.resize(cropLen);
        t.in.crop.resize(cropLen);
        t.work.crop.resize(cropLen);
      }
      t.sized = true;
    }
    old = std::move(t.borrow);  // released below, unless a stage step still uses it
    t.borrow = std::move(borrow);
    ++t.epoch;
    t.attachGeneration = u->generation;
    t.pipelined = u->pipelined;
    t.corpus = corpus;
    t.failed = false;
    t.borrowed = t.skipped = 0;
    t.text.clear();
    t.synthFrames = 0;
    t.synthSum = t.synthMax = 0;
    if (t.pipelined && !t.thread.joinable()) t.thread = std::thread([u] { u->tessLoop(); });
  }
}

}  // namespace

void le_utt::attachBundleTeeth() {
  const le::TesseraAttachInputs in = le::loadTesseraMembers(ctx->manifest);
  const std::string track = le::readFile(in.bank_track_path);
  const std::vector<int> order(in.track_order.begin(), in.track_order.end());
  const std::vector<uint8_t> bands =
      le::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), track.size(),
                                   in.n_donors, in.band_h, in.band_w, order);
  attach(this, bands.data(), in.n_donors, in.cent.data(), in.c_canon.data(), in.aperture.data(),
         in.stamp.data(), in.head_pt.data(), static_cast<int>(in.head_pt.size()),
         in.head_json.c_str(), in.manifest_json.c_str());
}

extern "C" {

LE_API int le_utt_tessera_attach(le_utt* utt, const uint8_t* bands, int n_donors,
                                 const double* cent, const double* c_canon, const double* aperture,
                                 const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                                 const char* head_json, const char* manifest_json, char* err,
                                 int err_len) {
  std::string msg;
  if (!utt) {
    msg = "le_utt_tessera_attach: null session";
  } else if (!bands || !cent || !c_canon || !aperture || !stamp || !head_pt || !head_json ||
             !manifest_json) {
    msg =
        "le_utt_tessera_attach: a required member is null \u2014 this ABI has no partial-attach "
        "state";
  } else if (n_donors < 1) {
    msg = "le_utt_tessera_attach: n_donors <= 0";
  } else if (n_donors > le::tessera::kMaxDonors) {
    msg = "le_utt_tessera_attach: n_donors=" + std::to_string(n_donors) + " (at most " +
          std::to_string(le::tessera::kMaxDonors) + ")";
  } else {
    try {
      attach(utt, bands, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json,
             manifest_json);
      return 0;
    } catch (const std::exception& ex) {
      msg = std::string("le_utt_tessera_attach: ") + ex.what();
    } catch (...) {
      msg = "le_utt_tessera_attach: unknown failure";
    }
  }
  copyText(msg, err, err_len);
  return 1;
}

LE_API int le_utt_tessera_stats(le_utt* utt, uint64_t* n_borrowed, uint64_t* n_skipped, char* text,
                                int text_len) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lock(utt->mtx);
  const le_utt::Teeth& t = utt->tess;
  if (n_borrowed) *n_borrowed = t.borrowed;
  if (n_skipped) *n_skipped = t.skipped;
  if (text && text_len >= 1) copyText(t.text, text, text_len);
  if (!t.borrow) return 0;
  return t.failed ? -1 : 1;
}

LE_API int le_utt_tessera_synth_w(le_utt* utt, double* mean, double* max, uint64_t* n_frames) {
  if (!utt) return 0;
  std::lock_guard<std::mutex> lock(utt->mtx);
  const le_utt::Teeth& t = utt->tess;
  if (!t.borrow || t.synthFrames == 0) return 0;
  if (mean) *mean = t.synthSum / static_cast<double>(t.synthFrames);
  if (max) *max = t.synthMax;
  if (n_frames) *n_frames = t.synthFrames;
  return 1;
}

LE_API int le_utt_tessera_geometry(le_utt* utt, char* buf, int buf_len) {
  if (!utt || !buf || buf_len <= 0) return 0;
  std::lock_guard<std::mutex> lock(utt->mtx);
  const le_utt::Teeth& t = utt->tess;
  copyText(t.borrow ? t.corpus : std::string(), buf, buf_len);
  return t.borrow ? 1 : 0;
}

}  // extern "C"
