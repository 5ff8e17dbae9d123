// The driver cursor: ring, look-ahead, history, dirty slots, seeks, sticky failures, and the
// choice of the bundle member it plays.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/le_bundle.h"
#include "driver/le_driver.h"
#include "test_util.h"
#include "video_fixtures.h"

namespace {

using le_test::throwText;

// Counts what the cursor asks of it. Frame i is frameBytes() bytes of value (i * 7 + 1) mod 256
// followed by its index in the first 4 bytes, so a frame identifies itself. `length` frames
// exist (less than NT for a short member); `failAt` >= 0 throws when that frame is decoded.
struct Counters {
  // Atomic because the cursor's decode thread counts while the test reads. They are shared by
  // pointer because the cursor owns the source, and the test still needs the counts.
  std::atomic<int> nexts{0}, rewinds{0}, seeks{0};
};

class FakeSource final : public le::driver::Source {
 public:
  FakeSource(int nt, int length, std::shared_ptr<Counters> c, int failAt = -1)
      : nt(nt), length(length), failAt(failAt), c(std::move(c)) {}
  int NT() const override { return nt; }
  int W() const override { return 8; }
  int H() const override { return 2; }
  bool next(uint8_t* out) override {
    // The source reports its end and does not wrap, so looping depends on the cursor calling
    // rewind(). A faulty frame throws before anything is written or counted.
    if (pos >= length) return false;
    if (pos == failAt) throw std::runtime_error("fake fault at " + std::to_string(pos));
    fill(out, pos);
    ++pos;
    ++c->nexts;
    return true;
  }
  void rewind() override {
    pos = 0;
    ++c->rewinds;
  }
  void seek(int i) override {
    // The range is checked against nt and not length, so a seek into the missing part of a short
    // member succeeds and the following next() returns false.
    if (i < 0 || i >= nt) throw std::runtime_error("le_driver: seek outside the member");
    pos = i;
    ++c->seeks;
  }
  std::string name() const override { return "fake"; }
  size_t residentBytes() const override { return 100; }

  // Frame 5 gets the byte 36 and frame 0 the byte 1. The value repeats after 256 frames, and the
  // index written over the first bytes still tells such frames apart.
  static void fill(uint8_t* out, int i) {
    std::memset(out, (i * 7 + 1) & 0xFF, 16);
    std::memcpy(out, &i, sizeof(i));
  }
  static bool holds(const uint8_t* p, int i) {
    std::vector<uint8_t> want(16);
    fill(want.data(), i);
    return std::memcmp(p, want.data(), 16) == 0;
  }

 private:
  const int nt, length, failAt;
  int pos = 0;
  std::shared_ptr<Counters> c;
};

// A negative `length` means the member is complete, and a negative `failAt` means no frame fails,
// since the position is never below zero.
std::unique_ptr<le::DriverCursor> fakeCursor(int nt, int lookahead, int history,
                                             std::shared_ptr<Counters> c, int length = -1,
                                             int failAt = -1) {
  return le::DriverCursor::over(
      std::make_unique<FakeSource>(nt, length < 0 ? nt : length, std::move(c), failAt), lookahead,
      history);
}

TEST(DriverCursor, LoopsDecodingEachFrameOncePerLoop) {
  auto c = std::make_shared<Counters>();
  auto cur = fakeCursor(5, 2, 3, c);
  EXPECT_EQ(cur->NT, 5);
  EXPECT_EQ(cur->W, 8);
  EXPECT_EQ(cur->H, 2);
  EXPECT_EQ(cur->frameBytes, 48u);
  EXPECT_EQ(cur->name, "fake");
  // The ring has look-ahead + history + 1 slots, the extra one being for the frame just taken.
  // Here that is 6 slots of 8 * 2 * 3 = 48 bytes, plus the 100 the source reports for itself, 388
  // in all.
  EXPECT_EQ(cur->residentBytes(), (2 + 3 + 1) * 48u + 100);
  std::vector<uint8_t> out(cur->frameBytes);
  const int want[] = {0, 1, 2, 3, 4, 0, 1};
  for (int w : want) {
    EXPECT_EQ(cur->pull(out.data()), w);
    EXPECT_TRUE(FakeSource::holds(out.data(), w)) << w;
    EXPECT_EQ(cur->position(), (w + 1) % 5);
  }
  // One rewind is certain and a second is impossible: after 7 pulls at most 9 frames have been
  // decoded, and the second loop ends only with the tenth.
  EXPECT_EQ(c->rewinds.load(), 1);
  EXPECT_EQ(c->seeks.load(), 0);
  EXPECT_EQ(cur->seeks(), 0u);
  // 7 frames read; the decoder runs at most `lookahead` frames ahead.
  EXPECT_GE(c->nexts.load(), 7);
  EXPECT_LE(c->nexts.load(), 7 + 2);
}

TEST(DriverCursor, HistoryAndLookAheadHitsCostNoSeek) {
  auto c = std::make_shared<Counters>();
  auto cur = fakeCursor(50, 2, 11, c);
  int idx = -1;
  // Given an int pointer, pull() returns a pointer to the frame and stores its index there; given
  // a byte buffer, it fills the buffer and returns the index.
  for (int i = 0; i <= 10; ++i) ASSERT_TRUE(FakeSource::holds(cur->pull(&idx), i));
  EXPECT_EQ(idx, 10);

  const uint8_t* p8 = cur->pullAt(8, &idx);
  EXPECT_EQ(idx, 8);
  EXPECT_TRUE(FakeSource::holds(p8, 8));
  EXPECT_EQ(cur->seeks(), 0u);
  // The same frame twice: the slot just taken.
  EXPECT_EQ(cur->pullAt(8, &idx), p8);
  EXPECT_EQ(cur->seeks(), 0u);
  // Forward again through frames still in the ring, then into the look-ahead.
  std::vector<uint8_t> out(cur->frameBytes);
  // After frame 8 is taken again, 9 and 10 are still in the ring from the first pass, while 11 and
  // 12 come from decoding that simply goes on.
  for (int i : {9, 10, 11, 12}) {
    EXPECT_EQ(cur->pullAt(i, out.data()), i);
    EXPECT_TRUE(FakeSource::holds(out.data(), i));
  }
  EXPECT_EQ(cur->seeks(), 0u);
  EXPECT_EQ(c->seeks.load(), 0);

  // The last frame taken is 12 and the look-ahead is 2, so 40 cannot be in the ring and needs a
  // real seek. Decoding continues from there, which is why 41 costs no second one.
  EXPECT_EQ(cur->pullAt(40, out.data()), 40);
  EXPECT_TRUE(FakeSource::holds(out.data(), 40));
  EXPECT_EQ(cur->seeks(), 1u);
  EXPECT_EQ(cur->position(), 41);
  EXPECT_EQ(cur->pull(out.data()), 41);
  EXPECT_EQ(cur->seeks(), 1u);
  EXPECT_EQ(c->seeks.load(), 1);
}

TEST(DriverCursor, WritableFramesAreNotServedAgain) {
  auto c = std::make_shared<Counters>();
  auto cur = fakeCursor(20, 2, 6, c);
  int idx = -1;
  uint8_t* m = cur->pullMutAt(7, &idx);
  ASSERT_EQ(idx, 7);
  ASSERT_TRUE(FakeSource::holds(m, 7));
  // Reaching frame 7 from the start may already have cost a seek, so the test counts from here
  // instead of assuming a number.
  const uint64_t before = cur->seeks();
  std::memset(m, 0xAB, cur->frameBytes);
  // Frame 7 is only one step back and within the history of 6, so without the exclusion this would
  // return the 0xAB bytes at no cost.
  const uint8_t* again = cur->pullAt(7, &idx);
  EXPECT_EQ(idx, 7);
  EXPECT_TRUE(FakeSource::holds(again, 7));  // decoded again, not the modified slot
  EXPECT_EQ(cur->seeks(), before + 1);

  // pullMut: the next frame, writable, likewise excluded.
  uint8_t* n = cur->pullMut(&idx);
  EXPECT_EQ(idx, 8);
  std::memset(n, 0xCD, cur->frameBytes);
  // The same one-step return as for frame 7, now after pullMut(); the second added seek shows that
  // this slot was skipped as well.
  const uint8_t* n2 = cur->pullAt(8, &idx);
  EXPECT_TRUE(FakeSource::holds(n2, 8));
  EXPECT_EQ(cur->seeks(), before + 2);
}

TEST(DriverCursor, SeekMakesTheNextFrameAndChecksRange) {
  auto c = std::make_shared<Counters>();
  auto cur = fakeCursor(30, 3, 4, c);
  std::vector<uint8_t> out(cur->frameBytes);
  // position() changes at once, before a frame is decoded, and the next pull() delivers the frame
  // sought and not the one after it.
  cur->seek(17);
  EXPECT_EQ(cur->position(), 17);
  EXPECT_EQ(cur->pull(out.data()), 17);
  EXPECT_TRUE(FakeSource::holds(out.data(), 17));
  EXPECT_EQ(cur->pull(out.data()), 18);
  // 30 equals NT and is the first index outside, as the range is half open. pullAt() goes through
  // the same check and reports the same text.
  for (int bad : {-1, 30, 1000})
    EXPECT_EQ(throwText([&] { cur->seek(bad); }),
              "le_driver: seek(" + std::to_string(bad) + ") outside [0,30)");
  EXPECT_EQ(throwText([&] { cur->pullAt(30, out.data()); }), "le_driver: seek(30) outside [0,30)");
  EXPECT_EQ(cur->pull(out.data()), 19);  // failed seeks changed nothing
}

TEST(DriverCursor, ShortMemberFailsStickily) {
  auto c = std::make_shared<Counters>();
  auto cur = fakeCursor(5, 2, 3, c, /*length=*/3);
  std::vector<uint8_t> out(cur->frameBytes);
  // With a look-ahead of 2 the decode thread may meet the end while frames are still waiting to be
  // read. The three good frames must be handed out before the failure shows.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cur->pull(out.data()), i);
  const std::string text =
      "le_driver: fake ended after 3 frames, the manifest says NT=5 \u2014 a short driver is a "
      "session that stops part way through the loop, refusing";
  EXPECT_EQ(throwText([&] { cur->pull(out.data()); }), text);
  EXPECT_EQ(throwText([&] { cur->pull(out.data()); }), text);
  // Frames 0 and 1 were decoded and might still be in the ring, but once the cursor has failed,
  // stepping back and seeking are refused with the same text too.
  EXPECT_EQ(throwText([&] { cur->pullAt(0, out.data()); }), text);
  EXPECT_EQ(throwText([&] { cur->seek(1); }), text);
}

TEST(DriverCursor, SourceFaultsArePrefixedAndSticky) {
  auto c = std::make_shared<Counters>();
  auto cur = fakeCursor(10, 1, 2, c, -1, /*failAt=*/2);
  std::vector<uint8_t> out(cur->frameBytes);
  EXPECT_EQ(cur->pull(out.data()), 0);
  EXPECT_EQ(cur->pull(out.data()), 1);
  EXPECT_EQ(throwText([&] { cur->pull(out.data()); }), "le_driver: fake fault at 2");
  // Frame 1 was delivered just before, yet the stored fault takes precedence over a history hit.
  EXPECT_EQ(throwText([&] { cur->pullAt(1, out.data()); }), "le_driver: fake fault at 2");
}

// A source whose seek fails: the cursor reports it with its own prefix.
TEST(DriverCursor, FailedSourceSeekIsReported) {
  // The member has 100 frames so that 60 passes the range check and lies far beyond the look-ahead
  // of 2. The cursor then has to call the source's seek(), and the error comes from there.
  class NoSeek final : public le::driver::Source {
   public:
    int NT() const override { return 100; }
    int W() const override { return 2; }
    int H() const override { return 2; }
    bool next(uint8_t* out) override {
      std::memset(out, pos++, frameBytes());
      return true;
    }
    void rewind() override { pos = 0; }
    void seek(int) override { throw std::runtime_error("no seeking here"); }
    std::string name() const override { return "noseek"; }
    size_t residentBytes() const override { return 0; }

   private:
    int pos = 0;
  };
  auto cur = le::DriverCursor::over(std::make_unique<NoSeek>(), 2, 2);
  std::vector<uint8_t> out(cur->frameBytes);
  EXPECT_EQ(throwText([&] { cur->pullAt(60, out.data()); }),
            "le_driver: seek failed: no seeking here");
}

// A source whose next() of one frame and whose seek() wait at a gate the test opens, so the
// test can act while the decode thread is inside them.
class GatedSource final : public le::driver::Source {
 public:
  // Both flags stay set once raised. A waiter that arrives late therefore does not block, and a
  // pass() after release() goes straight through.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    void pass() {
      std::unique_lock<std::mutex> l(m);
      entered = true;
      cv.notify_all();
      // The wait gives up the mutex, so the test thread can see `entered` and later set `open`.
      // The condition guards against spurious wake-ups.
      cv.wait(l, [&] { return open; });
    }
    void awaitEntered() {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return entered; });
    }
    void release() {
      std::lock_guard<std::mutex> l(m);
      open = true;
      cv.notify_all();
    }
  };
  GatedSource(int nt, int gatedFrame, Gate* nextGate, Gate* seekGate)
      : nt(nt), gatedFrame(gatedFrame), nextGate(nextGate), seekGate(seekGate) {}
  int NT() const override { return nt; }
  int W() const override { return 8; }
  int H() const override { return 2; }
  bool next(uint8_t* out) override {
    FakeSource::fill(out, pos);
    if (pos == gatedFrame) nextGate->pass();  // the slot is already written
    ++pos;
    return true;
  }
  void rewind() override { pos = 0; }
  void seek(int i) override {
    // Only the first seek stops at the gate, since the pointer is cleared afterwards.
    if (seekGate) seekGate->pass();
    seekGate = nullptr;
    pos = i;
  }
  std::string name() const override { return "gated"; }
  size_t residentBytes() const override { return 0; }

 private:
  const int nt, gatedFrame;
  int pos = 0;
  Gate* nextGate;
  Gate* seekGate;
};

// A frame decoded into a slot and then dropped by a seek leaves that slot overwritten; stepping
// back through history must not find the slot's former frame there.
TEST(DriverCursor, DroppedFrameSlotIsNotServedFromHistory) {
  // The gates are declared before the cursor so that they are destroyed after it; its source keeps
  // pointers to them.
  GatedSource::Gate nextGate, seekGate;
  // look-ahead 1, history 3: five slots.
  auto cur =
      le::DriverCursor::over(std::make_unique<GatedSource>(20, 5, &nextGate, &seekGate), 1, 3);
  std::vector<uint8_t> out(cur->frameBytes);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cur->pull(out.data()), i);
  // Without this wait the seek could come before frame 5 is started, and the slot of frame 0 would
  // keep its old bytes, so the test would prove nothing.
  nextGate.awaitEntered();  // frame 5 is being written into the slot of frame 0
  cur->seek(12);            // a real seek: frame 5 will be dropped
  nextGate.release();
  // Waiting here makes sure frame 5 is already dropped when the test steps back. The gate also
  // holds the decode thread, so it cannot decode anything new in the meantime.
  seekGate.awaitEntered();  // the decode thread has dropped frame 5 and is seeking to 12
  cur->seek(2);             // history hit
  cur->seek(0);             // two steps back: frame 0's slot now holds frame 5's bytes
  // The seeks to 12 and 0 count and the step back to 2 does not. Had frame 0 been taken for a
  // history hit, the count would be 1 and the bytes below would be 36, those of frame 5, instead
  // of 1.
  EXPECT_EQ(cur->seeks(), 2u);
  seekGate.release();
  EXPECT_EQ(cur->pullAt(0, out.data()), 0);
  EXPECT_TRUE(FakeSource::holds(out.data(), 0));
}

// Several readers on one cursor: each read is whole (no interleaved seek/take), and every
// frame handed out is the one its index names.
TEST(DriverCursor, ConcurrentReadersGetConsistentFrames) {
  auto c = std::make_shared<Counters>();
  auto cur = fakeCursor(37, 2, 11, c);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> out(cur->frameBytes);
      for (int k = 0; k < 200; ++k) {
        // Each thread jumps on every third round, in a different round from the others; thread 1
        // at k = 4 asks for (52 + 1) % 37 = 16.
        if (k % 3 == t % 3) {
          const int i = (k * 13 + t) % 37;
          if (cur->pullAt(i, out.data()) != i || !FakeSource::holds(out.data(), i)) ++bad;
        } else {
          // The other threads move the shared position, so the index cannot be predicted. What can
          // be checked is that the bytes belong to the index returned.
          const int i = cur->pull(out.data());
          if (!FakeSource::holds(out.data(), i)) ++bad;
        }
        (void)cur->position();
        (void)cur->residentBytes();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(DriverCursor, DestroyedWhileDecoding) {
  // There is nothing to assert: the test passes if the destructor returns while the decode thread
  // may still be filling its look-ahead or, in odd rounds, handling a seek. Repeating it varies
  // the moment of destruction.
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_shared<Counters>();
    auto cur = fakeCursor(1000, 4, 2, c);
    if (i % 2) cur->seek(500);
  }
}

// ---------------------------------------------------------------------------------------------
// Member choice, over real files.

constexpr int kW = 32, kH = 24, kNT = 4;

struct Bundle {
  le_test::TempDir dir;
  le::Manifest m;
  Bundle() {
    // The fields are set by hand because manifest.json here holds little more than the format and
    // would be refused by loadManifest(). The cursor takes sizes from these fields and member
    // names from the file.
    m.dir = dir.path();
    m.NT = kNT;
    m.W = kW;
    m.H = kH;
    m.crop = 32;
  }
  // `extra` follows the format entry directly, so it has to start with its own comma.
  void manifest(const std::string& extra) {
    le_test::writeFile(dir / "manifest.json", "{\"format\": \"le-bundle-v0\"" + extra + "}");
  }
  void jpgs(const std::string& name, int count) {
    std::system(("mkdir -p '" + (dir / name) + "'").c_str());
    // Numbering has to start at 0, as ffmpeg would otherwise name the first image 1. Four frames
    // give frame_000000.jpg to frame_000003.jpg.
    le_test::ffmpeg(le_test::testsrc(kW, kH, count) + " -start_number 0 '" + (dir / name) +
                    "/frame_%06d.jpg'");
  }
  void mp4(const std::string& name, int frames = kNT) {
    // ffmpeg picks the container from the suffix of the name. The 4:2:0 format needs an even width
    // and height, which 32x24 satisfies.
    le_test::ffmpeg(le_test::testsrc(kW, kH, frames) + " -c:v libx264 -pix_fmt yuv420p '" +
                    (dir / name) + "'");
  }
};

std::string openAndCapture(const le::Manifest& m, std::unique_ptr<le::DriverCursor>* out) {
  testing::internal::CaptureStderr();
  try {
    *out = le::DriverCursor::open(m, 2, 11);
  } catch (...) {
    // The capture must be ended before the exception goes on, because googletest allows only one
    // at a time and the next CaptureStderr() would abort.
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

TEST(DriverCursorOpen, PrefersPopulatedJpgDirUnlessAskedForMp4) {
  Bundle b;
  b.manifest("");
  b.jpgs("target_frames", kNT);
  b.mp4("target_frames.mp4");
  const std::string jpgDir = b.dir / "target_frames";
  std::unique_ptr<le::DriverCursor> cur;
  {
    // Only "1" turns the preference on, so "true" still plays the images.
    le_test::ScopedEnv env("LE_DRIVER_PREFER_MP4", "true");
    const std::string err = openAndCapture(b.m, &cur);
    EXPECT_EQ(cur->name, "jpg/stb");
    EXPECT_NE(err.find("[le-driver] " + jpgDir +
                       "/ (raw jpg, 4 frames) \u2014 read one frame per pull\n"),
              std::string::npos)
        << err;
  }
  {
    le_test::ScopedEnv env("LE_DRIVER_PREFER_MP4", "1");
    const std::string err = openAndCapture(b.m, &cur);
    // rfind() with position 0 can match only at the start, so this is a prefix test; what follows
    // in the name is left open.
    EXPECT_EQ(cur->name.rfind("mp4/libavcodec ", 0), 0u) << cur->name;
    EXPECT_NE(err.find("[le-driver] LE_DRIVER_PREFER_MP4=1 \u2014 " + jpgDir +
                       "/ is populated and NOT used; target_frames.mp4 is the member this "
                       "consumer reads\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[le-driver] target_frames.mp4 decoded IN PLACE (" + cur->name +
                       ", 4 frames 32x24, look-ahead 2, history 11) \u2014 no frame of the driver "
                       "is expanded ahead of the paste\n"),
              std::string::npos)
        << err;
    std::vector<uint8_t> out(cur->frameBytes);
    // Six pulls on four frames give 0, 1, 2, 3, 0, 1, so real decoding is also taken once across
    // the end of the video.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cur->pull(out.data()), i % kNT);
  }
}

TEST(DriverCursorOpen, UnpopulatedJpgDirFallsBackToMp4) {
  Bundle b;
  b.manifest(", \"target_frames\": \"jpgs\", \"target_frames_mp4\": \"drv.mp4\"");
  // Three images for NT = 4 lack frame_000003.jpg, so the directory does not count as populated
  // and the named video is used.
  b.jpgs("jpgs", kNT - 1);  // the last frame is missing
  b.mp4("drv.mp4");
  std::unique_ptr<le::DriverCursor> cur;
  openAndCapture(b.m, &cur);
  EXPECT_EQ(cur->name.rfind("mp4/libavcodec ", 0), 0u) << cur->name;
}

TEST(DriverCursorOpen, NamedJpgDirIsPlayed) {
  Bundle b;
  b.manifest(", \"target_frames\": \"jpgs\"");
  b.jpgs("jpgs", kNT);
  std::unique_ptr<le::DriverCursor> cur;
  openAndCapture(b.m, &cur);
  EXPECT_EQ(cur->name, "jpg/stb");
  std::vector<uint8_t> out(cur->frameBytes);
  // Index 3 is the last of the four images, so this also needs the file numbering to start at
  // zero.
  EXPECT_EQ(cur->pullAt(3, out.data()), 3);
}

TEST(DriverCursorOpen, RefusesABundleWithoutDriver) {
  Bundle b;  // no manifest file at all: defaults
  b.jpgs("target_frames", kNT - 1);
  std::unique_ptr<le::DriverCursor> cur;
  // A missing manifest.json is not an error here: the default member names apply, and the refusal
  // quotes them.
  EXPECT_EQ(throwText([&] { openAndCapture(b.m, &cur); }),
            "this bundle carries neither a populated " + (b.dir / "target_frames") +
                "/ nor target_frames.mp4 (" + (b.dir / "target_frames.mp4") +
                ") \u2014 there is no driver video to play. REFUSING to create a session.");
}

TEST(DriverCursorOpen, ShortMp4DriverFailsWithTheShortDriverText) {
  Bundle b;
  b.manifest(", \"target_frames_mp4\": \"short.mkv\"");
  le_test::ffmpeg(le_test::testsrc(kW, kH, 3) + " -c:v libx264 -pix_fmt yuv420p '" +
                  (b.dir / "short.mkv") + "'");
  std::unique_ptr<le::DriverCursor> cur;
  // Opening succeeds although the video is one frame short; the shortage shows only when the
  // fourth frame is pulled, and then it sticks.
  openAndCapture(b.m, &cur);
  std::vector<uint8_t> out(cur->frameBytes);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cur->pull(out.data()), i);
  const std::string text = "le_driver: " + cur->name +
                           " ended after 3 frames, the manifest says NT=4 \u2014 a short driver "
                           "is a session that stops part way through the loop, refusing";
  EXPECT_EQ(throwText([&] { cur->pull(out.data()); }), text);
  EXPECT_EQ(throwText([&] { cur->pull(out.data()); }), text);
}

TEST(DriverCursorOpenPrior, PlaysTheNamedVideoOrRefuses) {
  Bundle b;
  b.manifest(", \"P_hevc\": \"prior.mov\"");
  std::unique_ptr<le::DriverCursor> cur;
  // The manifest names the video but the file has not been made yet. The same bundle is opened
  // again below once it exists.
  EXPECT_EQ(throwText([&] { cur = le::DriverCursor::openPrior(b.m, 2, 11); }),
            "this bundle carries neither a raw P.f16 nor prior.mov (" + (b.dir / "prior.mov") +
                ") \u2014 there is no warp prior to play. REFUSING to create a session.");
  // The prior is square, 32x32, matching the manifest's crop and not its 32x24 canvas.
  le_test::ffmpeg(le_test::testsrc(32, 32, kNT) +
                  " -c:v libx265 -x265-params log-level=error -pix_fmt yuv444p '" +
                  (b.dir / "prior.mov") + "'");
  testing::internal::CaptureStderr();
  // Out-of-range settings are raised and not refused: the log below shows look-ahead 0 becoming 1
  // and history -3 becoming 0.
  cur = le::DriverCursor::openPrior(b.m, 0, -3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[le-prior] prior.mov decoded IN PLACE (" + cur->name +
                     ", 4 frames 32x32 f16 CHW, look-ahead 1, history 0) \u2014 no P.f16 is "
                     "expanded or mapped\n"),
            std::string::npos)
      << err;
  // Three channels of two-byte half floats make 6 bytes per pixel, 6144 for the frame.
  EXPECT_EQ(cur->frameBytes, 32u * 32 * 6);
  int idx = -1;
  // With no history kept, the skip to 3 and the step back to 2 must still deliver the frame asked
  // for.
  for (int i : {0, 1, 3, 2}) {
    cur->pullAt(i, &idx);
    EXPECT_EQ(idx, i);
  }
}

TEST(DriverCursorOpenPrior, DefaultNameAndCanonicalSpelling) {
  Bundle b;
  b.manifest("");
  // The container is forced to mov because ffmpeg would write a bare HEVC stream for the suffix
  // .hevc.
  le_test::ffmpeg(le_test::testsrc(32, 32, kNT) +
                  " -c:v libx265 -x265-params log-level=error -pix_fmt yuv444p -f mov '" +
                  (b.dir / "source_frames.hevc") + "'");
  testing::internal::CaptureStderr();
  auto cur = le::DriverCursor::openPrior(b.m, 2, 11);
  const std::string err = testing::internal::GetCapturedStderr();
  // The log names the member by its default, P_hevc.mov, although the file found on disk is
  // source_frames.hevc.
  EXPECT_NE(err.find("[le-prior] P_hevc.mov decoded IN PLACE"), std::string::npos) << err;
}

}  // namespace
