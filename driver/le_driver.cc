/*
 * Serves video frames in an endless loop, decoded ahead of the reader by a background thread. The
 * thread in Impl::run() fills a ring of slots at writeIdx while Impl::take() hands them out at
 * readIdx, both under stateMutex. A seek moves readIdx when the wanted frame is still in the ring
 * or about to be decoded, and otherwise sends the thread to another place in the source.
 * DriverCursor::open() chooses between numbered jpgs and an mp4, and openPrior() plays the prior
 * video through the same cursor.
 */
#include "driver/le_driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/le_file.h"
#include "base/le_log.h"
#include "base/le_thread_name.h"
#include "bundle/le_bundle.h"
#include "bundle/le_expand.h"
#include "driver/le_image.h"

namespace le {
namespace driver {
namespace {

// Numbers start at 0 and are padded to six digits, so index 7 gives frame_000007.jpg.
std::string framePath(const std::string& dir, int i) {
  char buf[1088];
  std::snprintf(buf, sizeof(buf), "%s/frame_%06d.jpg", dir.c_str(), i);
  return buf;
}

// Reads one file per frame and checks each against the manifest's size. `pos` is the next file to
// read, and NT means the end.
class JpgDirSource final : public Source {
 public:
  JpgDirSource(std::string dir, int nt, int w, int h) : dir(std::move(dir)), nt(nt), w(w), h(h) {}

  int NT() const override { return nt; }
  int W() const override { return w; }
  int H() const override { return h; }

  // Passing exactly one frame of room, without the spare byte, selects the path that copies.
  bool next(uint8_t* out) override { return nextInto(out, frameBytes()); }
  // The image reader writes one byte of fill past the last pixel it outputs: with room for it,
  // the frame is decoded straight into `out`.
  bool nextInto(uint8_t* out, size_t room) override {
    if (pos >= nt) return false;
    const std::string path = framePath(dir, pos);
    int iw = 0, ih = 0;
    const bool inPlace = room > frameBytes();
    const uint8_t* rgb =
        decoder.decodeRGB(path, &iw, &ih, inPlace ? out : nullptr, inPlace ? room : 0);
    // Must come before the copy, which reads a full manifest-sized frame and would run past a
    // smaller picture.
    if (iw != w || ih != h)
      throw std::runtime_error("le_driver: " + path + " is " + std::to_string(iw) + "x" +
                               std::to_string(ih) + ", the manifest says " + std::to_string(w) +
                               "x" + std::to_string(h) + " \u2014 refusing");
    if (rgb != out) std::memcpy(out, rgb, frameBytes());  // decoded into its own memory
    // Moves on only after a delivered frame, so after a throw `pos` still names the file that
    // failed.
    ++pos;
    return true;
  }
  void rewind() override { pos = 0; }
  void seek(int i) override {
    if (i < 0 || i >= nt) throw std::runtime_error("le_driver: seek outside the member");
    pos = i;
  }
  std::string name() const override { return "jpg/stb"; }
  size_t residentBytes() const override { return 0; }

 private:
  std::string dir;
  int nt, w, h;
  int pos = 0;
  ImageDecoder decoder;
};

}  // namespace

std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H) {
  return std::make_unique<JpgDirSource>(dir, NT, W, H);
}

}  // namespace driver

// ---------------------------------------------------------------------------------------------
// DriverCursor

struct DriverCursor::Impl {
  // Declared first because the constructor fills the members in this order: the sizes come from
  // the source, `slots` from the two counts after them, and the ring from `slots`.
  std::unique_ptr<driver::Source> src;
  int NT, W, H;
  size_t frameBytes;
  // The slots hold the look-ahead, the frame taken last and `history` frames before it. With 2 +
  // 11 + 1 = 14 slots and readIdx 20, the decoder writes index 21 at most, which replaces index 7,
  // so 8 to 19 stay.
  int lookahead, history, slots;
  std::vector<std::vector<uint8_t>> ring;
  // Frame number held by each slot; -1 marks a slot without a usable frame.
  std::vector<int> slotFrame;
  // stateMutex guards the shared fields below, while apiMutex keeps one whole public read
  // together. When both are needed, apiMutex is taken first.
  std::mutex stateMutex, apiMutex;
  std::condition_variable wakeDecoder, frameReady;
  // Running counts, reduced modulo `slots` to find a slot. Entries from readIdx up to but not
  // including writeIdx are decoded and unread. writeIdx only grows, but a seek may move readIdx
  // back.
  uint64_t readIdx = 0, writeIdx = 0;
  // Entries below this index may have been changed by a caller of pullMut, so a seek does not
  // serve them again.
  uint64_t dirtyUpTo = 0;
  // True while the slot at writeIdx is being filled without the lock.
  bool decoding = false;
  // The frame the decode thread produces next, whereas `position` is the one the reader gets next.
  int nextFrame = 0;
  int position = 0;
  int srcPos = 0;  // touched by the decode thread only
  int pendingSeek = -1;
  // Raised by a seek that leaves the ring, so that a decode already under way can tell its result
  // is no longer wanted.
  uint64_t epoch = 0;
  bool stop = false;
  std::string error;
  // A reader has been handed `error`: from then on every take and seek throws it. Until then,
  // frames decoded before the failure are still served.
  bool errorDelivered = false;
  // Counts only seeks that restart the source elsewhere, not those answered from the ring.
  uint64_t seeks = 0;
  std::thread thread;

  Impl(std::unique_ptr<driver::Source> s, int la, int hist)
      : src(std::move(s)),
        NT(src->NT()),
        W(src->W()),
        H(src->H()),
        frameBytes(src->frameBytes()),
        lookahead(std::max(1, la)),
        history(std::max(0, hist)),
        slots(lookahead + history + 1),
        ring(slots, std::vector<uint8_t>(frameBytes + driver::kFrameTail)),
        slotFrame(slots, -1) {}

  // Stores the first failure only; wakes every reader. Caller holds stateMutex.
  void failLocked(const std::string& text) {
    if (error.empty()) error = text;
    frameReady.notify_all();
  }
  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    failLocked(text);
  }

  // Holds stateMutex except while it calls the source, so readers are not held up by a slow
  // decode. A failure ends the thread for good.
  void run() {
    le::nameThisThread("le-driver");
    std::unique_lock<std::mutex> lock(stateMutex);
    for (;;) {
      if (stop) return;
      if (pendingSeek >= 0) {
        nextFrame = pendingSeek;
        pendingSeek = -1;
        const int target = nextFrame;
        lock.unlock();
        try {
          src->seek(target);
        } catch (const std::exception& e) {
          // fail() locks stateMutex itself, so it may only be called while this thread has
          // released it.
          fail(std::string("le_driver: seek failed: ") + e.what());
          return;
        }
        srcPos = target;
        lock.lock();
        // Starts over instead of decoding at once, because a stop or a newer seek may have arrived
        // while the lock was free.
        continue;
      }
      // Sleeps once `lookahead` unread frames are ready. The wait has no condition of its own:
      // after any wake-up the loop checks stop, seek and fill level again.
      if (writeIdx - readIdx >= static_cast<uint64_t>(lookahead)) {
        wakeDecoder.wait(lock);
        continue;
      }
      const uint64_t myEpoch = epoch;
      decoding = true;
      const int frame = nextFrame;
      const int slot = static_cast<int>(writeIdx % static_cast<uint64_t>(slots));
      lock.unlock();
      try {
        // The source does not loop by itself. With NT = 100, srcPos is 100 after frame 99, and the
        // rewind comes just before frame 0 is needed.
        if (srcPos == NT) {
          src->rewind();
          srcPos = 0;
        }
        // Writing without the lock works because take() stops below writeIdx and seek() leaves out
        // the old entry in this slot while `decoding` is set.
        if (!src->nextInto(ring[slot].data(), ring[slot].size())) {
          fail("le_driver: " + src->name() + " ended after " + std::to_string(srcPos) +
               " frames, the manifest says NT=" + std::to_string(NT) +
               " \u2014 a short driver is a session that stops part way through the loop, "
               "refusing");
          // `decoding` stays true here, so seek() goes on treating the partly overwritten slot as
          // lost.
          return;
        }
      } catch (const std::exception& e) {
        fail(std::string("le_driver: ") + e.what());
        return;
      }
      // Counted even when the frame is dropped below, since the source has moved on either way.
      ++srcPos;
      lock.lock();
      decoding = false;
      if (epoch == myEpoch) {
        slotFrame[slot] = frame;
        ++writeIdx;
        nextFrame = (frame + 1) % NT;
        frameReady.notify_all();
      } else {
        // Dropped: the slot no longer holds the frame its label names, and must not be found
        // by a later step back into history.
        slotFrame[slot] = -1;
      }
    }
  }

  // Caller holds stateMutex and `error` is set.
  [[noreturn]] void throwError() {
    errorDelivered = true;
    throw std::runtime_error(error);
  }

  uint8_t* take(int* idx, bool markDirty) {
    std::unique_lock<std::mutex> lock(stateMutex);
    frameReady.wait(lock, [&] { return !error.empty() || readIdx < writeIdx; });
    // The wait also ends on an error, yet frames decoded before it are still handed out. Reaching
    // the throw with nothing to read means `error` is set.
    if (errorDelivered || readIdx >= writeIdx) throwError();
    const int slot = static_cast<int>(readIdx % static_cast<uint64_t>(slots));
    ++readIdx;
    // Set after the increment, so the range includes the frame being handed out now.
    if (markDirty) dirtyUpTo = readIdx;
    wakeDecoder.notify_one();
    *idx = slotFrame[slot];
    position = (*idx + 1) % NT;
    // The pointer is used after the lock is gone. While reads run forward, the slot is left alone
    // for at least `history` further takes; a seek that skips ahead can shorten that.
    return ring[slot].data();
  }

  void seek(int i) {
    if (i < 0 || i >= NT)
      throw std::runtime_error("le_driver: seek(" + std::to_string(i) + ") outside [0," +
                               std::to_string(NT) + ")");
    std::lock_guard<std::mutex> lock(stateMutex);
    if (errorDelivered) throwError();
    position = i;
    const uint64_t S = static_cast<uint64_t>(slots);
    // The frame take() would deliver if nothing were changed. In plain forward reading it equals
    // `i`, so the seek that comes before each pull costs nothing.
    int upcoming;
    if (readIdx < writeIdx)
      upcoming = slotFrame[readIdx % S];
    else if (pendingSeek >= 0)
      upcoming = pendingSeek;
    else
      upcoming = nextFrame;
    if (upcoming == i) return;
    // With a seek still pending, nextFrame names the old place, so the shortcuts are skipped and
    // the new target replaces the pending one.
    if (pendingSeek < 0) {
      // With 14 slots and writeIdx 21, the ring holds entries 7 to 20. If entry 21 is being
      // decoded, it is overwriting the slot of entry 7, so the search starts at 8.
      uint64_t oldest = writeIdx < S ? 0 : writeIdx - S + (decoding ? 1 : 0);
      oldest = std::max(oldest, dirtyUpTo);
      const uint64_t horizon = static_cast<uint64_t>(history) + 1;
      // Limits a step back to the frame taken last and the `history` frames before it, even when
      // the ring still holds older ones.
      if (readIdx > horizon) oldest = std::max(oldest, readIdx - horizon);
      for (uint64_t k = oldest; k < writeIdx; ++k) {
        if (slotFrame[k % S] == i) {
          // Works in both directions: going back serves the following entries again without
          // decoding, and going forward skips unread ones, which makes room for the decoder.
          readIdx = k;
          wakeDecoder.notify_one();
          return;
        }
      }
      // The wanted frame is the one being decoded or next in line. Unread frames are dropped, but
      // the epoch stays, so that decode is kept.
      if (nextFrame == i) {
        readIdx = writeIdx;
        wakeDecoder.notify_one();
        return;
      }
    }
    if (!error.empty()) throwError();  // the decode thread is gone: nothing will arrive
    ++epoch;
    ++seeks;
    // Empties the unread range, so the next take waits for the new target.
    readIdx = writeIdx;
    pendingSeek = i;
    wakeDecoder.notify_one();
  }
};

DriverCursor::DriverCursor(std::unique_ptr<driver::Source> source, int lookahead, int history)
    : impl(std::make_unique<Impl>(std::move(source), lookahead, history)),
      NT(impl->NT),
      W(impl->W),
      H(impl->H),
      frameBytes(impl->frameBytes),
      name(impl->src->name()) {
  // Started last, because the initialisers above use the source without a lock.
  impl->thread = std::thread([this] { impl->run(); });
}

DriverCursor::~DriverCursor() {
  {
    std::lock_guard<std::mutex> lock(impl->stateMutex);
    impl->stop = true;
    impl->wakeDecoder.notify_all();
    impl->frameReady.notify_all();
  }
  // A decode in progress finishes first; joining here keeps the ring and the source alive until
  // the thread is done with them.
  if (impl->thread.joinable()) impl->thread.join();
}

std::unique_ptr<DriverCursor> DriverCursor::over(std::unique_ptr<driver::Source> source,
                                                 int lookahead, int history) {
  return std::make_unique<DriverCursor>(std::move(source), lookahead, history);
}

int DriverCursor::pull(uint8_t* out) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  // position() and Impl::seek() each lock stateMutex for themselves. apiMutex stays held through
  // the copy, so no other reader can move on and let the decoder reuse this slot.
  impl->seek(position());
  int idx = -1;
  const uint8_t* p = impl->take(&idx, false);
  std::memcpy(out, p, frameBytes);
  return idx;
}

const uint8_t* DriverCursor::pull(int* idx) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(position());
  return impl->take(idx, false);
}

uint8_t* DriverCursor::pullMut(int* idx) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(position());
  return impl->take(idx, true);
}

namespace {
// Stops a caller from pairing its data with the wrong frame if the ring's order were ever broken.
void checkTaken(int taken, int i) {
  if (taken != i)
    throw std::runtime_error("le_driver: cursor yielded frame " + std::to_string(taken) +
                             " for si=" + std::to_string(i));
}
}  // namespace

int DriverCursor::pullAt(int i, uint8_t* out) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(i);
  int idx = -1;
  const uint8_t* p = impl->take(&idx, false);
  checkTaken(idx, i);
  std::memcpy(out, p, frameBytes);
  return i;
}

const uint8_t* DriverCursor::pullAt(int i, int* idx) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(i);
  const uint8_t* p = impl->take(idx, false);
  checkTaken(*idx, i);
  return p;
}

uint8_t* DriverCursor::pullMutAt(int i, int* idx) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(i);
  uint8_t* p = impl->take(idx, true);
  checkTaken(*idx, i);
  return p;
}

void DriverCursor::seek(int i) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seek(i);
}

int DriverCursor::position() const {
  std::lock_guard<std::mutex> lock(impl->stateMutex);
  return impl->position;
}

uint64_t DriverCursor::seeks() const {
  std::lock_guard<std::mutex> lock(impl->stateMutex);
  return impl->seeks;
}

size_t DriverCursor::residentBytes() const {
  // The source is owned by the decode thread; its estimate depends only on fields fixed at
  // open and the largest packet seen, which is read here without decoding.
  std::lock_guard<std::mutex> lock(impl->stateMutex);
  return static_cast<size_t>(impl->slots) * impl->frameBytes + impl->src->residentBytes();
}

// ---------------------------------------------------------------------------------------------
// Member choice

namespace {

// The manifest text; "" when it cannot be read (the defaults then apply).
std::string manifestText(const Manifest& m) {
  try {
    return readText(m.dir + "/manifest.json");
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string orDefault(std::string v, const char* def) { return v.empty() ? def : v; }

}  // namespace

std::unique_ptr<DriverCursor> DriverCursor::open(const Manifest& m, int lookahead, int history) {
  const std::string text = manifestText(m);
  const std::string jpgName =
      orDefault(manifestOptionalString(text, "target_frames"), "target_frames");
  const std::string mp4Name =
      orDefault(manifestOptionalString(text, "target_frames_mp4"), "target_frames.mp4");
  const std::string jpgDir = m.dir + "/" + jpgName;
  // Only the last frame is looked for: with NT = 250 the folder counts as populated when
  // frame_000249.jpg exists.
  const bool populated = path::exists(driver::framePath(jpgDir, m.NT - 1));
  const std::string mp4Path = resolveMember(m.dir, mp4Name);
  const bool haveMp4 = path::exists(mp4Path);
  const char* prefer = std::getenv("LE_DRIVER_PREFER_MP4");
  // Any value other than "1" is ignored, and so is the preference when there is no mp4 to read.
  const bool preferMp4 = prefer && std::strcmp(prefer, "1") == 0 && haveMp4;
  if (preferMp4 && populated)
    logf(
        "[le-driver] LE_DRIVER_PREFER_MP4=1 \u2014 %s/ is populated and NOT used; %s is the "
        "member this consumer reads",
        jpgDir.c_str(), mp4Name.c_str());
  if (!preferMp4 && populated) {
    // The cursor allocates look-ahead + history frames of the manifest's W x H before it
    // decodes anything: check that size against the first frame's header first, so a manifest
    // that lies about the canvas is refused with the size refusal rather than an allocation.
    const std::string first = driver::framePath(jpgDir, 0);
    int fw = 0, fh = 0;
    if (!imageSize(first, &fw, &fh)) throw std::runtime_error("le_driver: decode failed: " + first);
    if (fw != m.W || fh != m.H)
      throw std::runtime_error("le_driver: " + first + " is " + std::to_string(fw) + "x" +
                               std::to_string(fh) + ", the manifest says " + std::to_string(m.W) +
                               "x" + std::to_string(m.H) + " \u2014 refusing");
    logf("[le-driver] %s/ (raw jpg, %d frames) \u2014 read one frame per pull", jpgDir.c_str(),
         m.NT);
    return over(driver::openJpgDir(jpgDir, m.NT, m.W, m.H), lookahead, history);
  }
  if (!haveMp4)
    throw std::runtime_error("this bundle carries neither a populated " + jpgDir + "/ nor " +
                             mp4Name + " (" + mp4Path +
                             ") \u2014 there is no driver video to play. REFUSING to create a "
                             "session.");
  auto src = driver::openMp4(mp4Path, m.NT, m.W, m.H);
  // Read before the source is moved into the cursor on the next line.
  const std::string srcName = src->name();
  auto cursor = over(std::move(src), lookahead, history);
  logf(
      "[le-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) "
      "\u2014 no frame of the driver is expanded ahead of the paste",
      mp4Name.c_str(), srcName.c_str(), m.NT, m.W, m.H, std::max(1, lookahead),
      std::max(0, history));
  return cursor;
}

std::unique_ptr<DriverCursor> DriverCursor::openPrior(const Manifest& m, int lookahead,
                                                      int history) {
  const WarpPrior prior = findWarpPrior(m);
  if (!path::exists(prior.video)) refuseMissingWarpPrior(PriorNeed::kPlayback, prior);
  // The frames are square, with crop as both width and height.
  auto src = driver::openPriorHevc(prior.video, m.NT, m.crop);
  const std::string srcName = src->name();
  auto cursor = over(std::move(src), lookahead, history);
  logf(
      "[le-prior] %s decoded IN PLACE (%s, %d frames %dx%d f16 CHW, look-ahead %d, history %d) "
      "\u2014 no P.f16 is expanded or mapped",
      prior.videoName.c_str(), srcName.c_str(), m.NT, m.crop, m.crop, std::max(1, lookahead),
      std::max(0, history));
  return cursor;
}

// ---------------------------------------------------------------------------------------------
// The identity's prior player

namespace {

// Presents a cursor over the prior video as a PriorPlayer, reading its bytes as 16-bit values. The
// returned pointer leads into the cursor's ring, so it is only good until that slot is reused.
class CursorPriorPlayer final : public PriorPlayer {
 public:
  explicit CursorPriorPlayer(std::unique_ptr<DriverCursor> cursor) : cursor_(std::move(cursor)) {}
  const uint16_t* frame(int i) override {
    int idx = -1;
    return reinterpret_cast<const uint16_t*>(cursor_->pullAt(i, &idx));
  }
  const std::string& name() const override { return cursor_->name; }
  size_t residentBytes() const override { return cursor_->residentBytes(); }
  uint64_t seeks() const override { return cursor_->seeks(); }

 private:
  std::unique_ptr<DriverCursor> cursor_;
};

}  // namespace

std::unique_ptr<PriorPlayer> openPriorPlayer(const Manifest& m) {
  // Look-ahead 2 and history 11 make 14 slots, so a frame pointer survives 11 further reads in
  // forward order.
  return std::make_unique<CursorPriorPlayer>(DriverCursor::openPrior(m, 2, 11));
}

}  // namespace le
