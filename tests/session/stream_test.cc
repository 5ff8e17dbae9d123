// The stream session through the C interface on the generated demo kit: its frames against
// le_render_kp_crop + le_paste_crop for the same keypoints, the driver walk, the edge cases, and
// render or paste failures injected through the session's render and paste steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "le/le.hpp"
#include "le/le_fca.h"
#include "session/le_stream.h"
#include "test_util.h"
#include "wav_util.h"

namespace {

// Runs clips of the demo kit's speech through stream sessions and checks what reaches the frame
// callback, what reaches the render and paste steps, and which error text remains. Frames arrive
// in collect, which stores a number and a hash per frame in a Sink. Replacement steps installed by
// watched record their inputs in the global g_seam and can fail at a chosen call, so g_seam has to
// be reset between runs and before a failure is armed. Cases that need a short walk or a damaged
// bundle build one in a temporary directory with cutBundle.
const std::string kKit = LE_DEMO_KIT_DIR;
const std::string kBundle = kKit + "/bundle";
const std::string kEncoder = kKit + "/a2x/w2v.onnx";
constexpr int kThreads = 2;

// Read on first use and shared by all tests after that, so callers copy what they need, as clip
// does.
const std::vector<float>& speech() {
  static const std::vector<float> pcm = le_test::readWav16k(kKit + "/speech/speech.wav");
  return pcm;
}

// The first `frames` frames of the speech clip (the last one 100 samples short).
std::vector<float> clip(int frames) {
  // 640 samples make one frame, and a partial last frame counts as a whole one: clip(24) is 24 *
  // 640 - 100 = 15260 samples, 23.8 frames, and the session returns 24. The min keeps the range
  // inside a shorter recording. Pass at least 1, because the subtraction is unsigned.
  const size_t n = std::min(speech().size(), size_t(frames) * 640 - 100);
  return std::vector<float>(speech().begin(), speech().begin() + n);
}

// The product wraps modulo 2^64. Hashes are compared only with others made by this same function,
// so the constants matter to no stored value.
uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::vector<float> readFloats(const std::string& path) {
  const std::string b = le_test::readFile(path);
  // Bytes past the last whole float are ignored. The memcpy avoids reading floats through a char
  // pointer.
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

using StreamOwner = le::own::Stream;
using FcaOwner = le::own::Fca;

// ---- what the host sees ----------------------------------------------------------------

struct Sink {
  // Grows in step with hash, one entry per callback. Nothing clears either between runs, so a sink
  // used for two runs holds the frames of both.
  std::vector<int> index;
  std::vector<uint64_t> hash;
  std::vector<uint8_t> first;  // the first delivered frame
  int width = 0, height = 0;
  std::thread::id thread;
  bool otherThread = false;
  // A delay per callback, which makes the host slower than the render thread.
  int sleepMs = 0;
};

void collect(void* user, int frame, const uint8_t* rgb, int width, int height) {
  Sink& s = *static_cast<Sink*>(user);
  if (std::this_thread::get_id() != s.thread) s.otherThread = true;
  const size_t bytes = size_t(width) * size_t(height) * 3;
  // Only one frame is kept whole, since a 1280 x 720 frame takes 2,764,800 bytes; the others are
  // compared by hash.
  if (s.index.empty()) s.first.assign(rgb, rgb + bytes);
  s.index.push_back(frame);
  s.hash.push_back(fnv(rgb, bytes));
  s.width = width;
  s.height = height;
  if (s.sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.sleepMs));
}

int runInto(le_stream* s, const std::vector<float>& pcm, Sink& sink) {
  // Set before the run starts, because collect compares every callback's thread with it.
  sink.thread = std::this_thread::get_id();
  return le_stream_run(s, pcm.data(), int(pcm.size()), collect, &sink);
}

// ---- the render and paste steps, watched and failing on demand ----------------------------

struct Seam {
  // Filled without a lock while the session runs, so the tests read it only after le_stream_run
  // has returned.
  std::vector<int> si;  // driver frame of every render, in order (render thread)
  std::vector<std::vector<float>> kp;
  // Counted in calls since the last reset, starting at 0, and not in driver frames. The value -1
  // matches no call and so means no failure.
  int failRenderAt = -1, failPasteAt = -1;
  std::atomic<int> pastes{0};
  void reset() {
    si.clear();
    kp.clear();
    failRenderAt = failPasteAt = -1;
    pastes = 0;
  }
} g_seam;

const float* watchedRender(le_ctx* ctx, int si, const float* base, const float* kp) {
  const int r = int(g_seam.si.size());
  // Recorded before the failure check, so a render that is made to fail also appears in the lists.
  g_seam.si.push_back(si);
  g_seam.kp.emplace_back(kp, kp + 63);
  (void)base;
  // A null crop is how this step reports failure; the paste step does it by returning 0.
  if (r == g_seam.failRenderAt) return nullptr;
  return le_render_kp_crop(ctx, si, base, kp);
}

int watchedPaste(le_ctx* ctx, int si, const float* crop, uint8_t* rgb, size_t cap) {
  // The old count is compared and the counter advances on every call, so exactly one paste fails
  // after each reset.
  if (g_seam.pastes++ == g_seam.failPasteAt) return 0;
  return le_paste_crop(ctx, si, crop, rgb, cap);
}

// Passes a null session through, so it can wrap le_stream_create directly and leave the null check
// to the caller. On a session already watched it just clears the records and disarms the failures.
// Call it between runs only.
le_stream* watched(le_stream* s) {
  if (s) {
    s->renderCrop = watchedRender;
    s->pasteCrop = watchedPaste;
  }
  g_seam.reset();
  return s;
}

// ---- bundles cut from the kit's ------------------------------------------------------------

// A bundle in `dir` made of the kit bundle's first NT source frames: per-frame arrays cut to
// NT rows, the first NT JPEG frames, an idle loop of NT frames; members in `drop` left out.
std::string cutBundle(const le_test::TempDir& dir, int NT, const std::set<std::string>& drop = {},
                      const std::map<std::string, std::string>& replace = {}) {
  const std::string out = dir / "bundle";
  ::mkdir(out.c_str(), 0755);
  ::mkdir((out + "/drive").c_str(), 0755);
  ::mkdir((out + "/target_frames").c_str(), 0755);
  // Divisor for the row size of the per-frame arrays. xs_target.bin, for example, holds 48 * 63
  // floats, 12096 bytes, so a row is 252 bytes and NT = 5 keeps 1260.
  const int kitNT = 48;
  auto cut = [&](const std::string& name, size_t rowBytes) {
    if (drop.count(name)) return;
    const std::string b = le_test::readFile(kBundle + "/" + name);
    if (rowBytes == 0) rowBytes = b.size() / kitNT;
    le_test::writeFile(out + "/" + name, b.substr(0, rowBytes * size_t(NT)));
  };
  for (const char* name : {"M.f32", "P.f16", "pooled64.f16", "xs_target.bin"}) cut(name, 0);
  cut("drive/xs.f32", 63 * 4);
  cut("drive/xd.f32", 63 * 4);
  std::string si;
  // The idle loop visits source frames 0 to NT - 1 in order, stored as 32-bit integers in the
  // machine's byte order.
  for (int i = 0; i < NT; ++i) si.append(reinterpret_cast<const char*>(&i), 4);
  le_test::writeFile(out + "/drive/si.i32", si);
  for (const char* name : {"mask_512.u8", "model_render.onnx", "fca_stream.onnx"})
    if (!drop.count(name)) ::symlink((kBundle + "/" + name).c_str(), (out + "/" + name).c_str());
  for (int i = 0; i < NT; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/target_frames/frame_%06d.jpg", i);
    ::symlink((kBundle + name).c_str(), (out + name).c_str());
  }
  std::string manifest = le_test::readFile(kBundle + "/manifest.json");
  for (const char* key : {"\"NT\": 48", "\"frames\": 48"}) {
    // A manifest with different spacing or another count stops the test here instead of yielding a
    // bundle whose count disagrees with its arrays.
    const size_t at = manifest.find(key);
    if (at == std::string::npos) throw std::runtime_error(std::string("kit manifest lacks ") + key);
    std::string now = key;
    // Swaps the trailing two digits: with NT = 5, "NT": 48 becomes "NT": 5. With NT = 48 the
    // manifest stays as it was.
    now.replace(now.size() - 2, 2, std::to_string(NT));
    manifest.replace(at, std::strlen(key), now);
  }
  le_test::writeFile(out + "/manifest.json", manifest);
  // Comes last so that the replacement wins over the cut copy. Name only members that are copied
  // above, not those linked to the kit.
  for (const auto& [name, bytes] : replace) le_test::writeFile(out + "/" + name, bytes);
  return out;
}

// ---- tests -------------------------------------------------------------------------------

TEST(Stream, FramesEqualRenderAndPasteOfTheSameKeypoints) {
  const float gain = 1.5f;
  const std::vector<float> pcm = clip(24);  // F = 24: the ring of four wraps six times
  const int F = 24;
  StreamOwner s{le_stream_create(kBundle.c_str(), kEncoder.c_str(), kThreads, 0, gain)};
  ASSERT_NE(s.get(), nullptr) << le_stream_last_error();
  EXPECT_EQ(le_stream_width(s.get()), 1280);
  EXPECT_EQ(le_stream_height(s.get()), 720);
  Sink got;
  ASSERT_EQ(runInto(s.get(), pcm, got), F) << le_stream_last_error();
  EXPECT_FALSE(got.otherThread);  // the callback runs on the calling thread
  EXPECT_EQ(got.width, 1280);
  EXPECT_EQ(got.height, 720);
  for (int r = 0; r < F; ++r) ASSERT_EQ(got.index[size_t(r)], r);

  // The same frames by hand: offsets from an engine of its own, target keypoints plus gain
  // times the offsets on the looping walk, rendered and pasted one by one through the
  // session's context.
  FcaOwner fca{le_fca_create(kEncoder.c_str(), (kBundle + "/fca_stream.onnx").c_str(), 1)};
  ASSERT_NE(fca.get(), nullptr) << le_fca_last_error();
  std::vector<float> deltas(size_t(F) * 63);
  ASSERT_EQ(le_fca_deltas(fca.get(), pcm.data(), int(pcm.size()), deltas.data(), F), F);
  // Borrowed from the session, which still owns it. The run has returned, so these calls don't
  // overlap with its rendering.
  le_ctx* ctx = s.get()->ctx;
  const std::vector<float> target = readFloats(kBundle + "/xs_target.bin");
  const int NT = le_nt(ctx);
  std::vector<uint8_t> rgb(size_t(1280) * 720 * 3);
  std::vector<float> kp(63);
  int moved = 0;
  for (int f = 0; f < F; ++f) {
    // With 48 source frames and F = 24 the walk doesn't wrap here; DriverWalk covers wrapping.
    const int d = f % NT;
    const float* base = &target[size_t(d) * 63];
    // The hashes match only if every pixel does, so this sum has to give the same floats as the
    // session's own.
    for (int j = 0; j < 63; ++j) kp[size_t(j)] = base[j] + gain * deltas[size_t(f) * 63 + j];
    // Counts frames where the mouth really moves. Without it, offsets that were all zero would
    // pass the comparison too.
    moved += std::fabs(kp[3 * 12 + 1] - base[3 * 12 + 1]) > 1e-3f;  // a lower-lip keypoint
    const float* crop = le_render_kp_crop(ctx, d, base, kp.data());
    ASSERT_NE(crop, nullptr) << le_last_error();
    ASSERT_EQ(le_paste_crop(ctx, d, crop, rgb.data(), rgb.size()), 1) << le_last_error();
    ASSERT_EQ(got.hash[size_t(f)], fnv(rgb.data(), rgb.size())) << "frame " << f;
  }
  EXPECT_GT(moved, F / 3);  // the speech moves the lips in a good part of the frames
}

TEST(Stream, NothingToRender) {
  StreamOwner s{le_stream_create(kBundle.c_str(), kEncoder.c_str(), kThreads, 0, 1.f)};
  ASSERT_NE(s.get(), nullptr) << le_stream_last_error();
  Sink sink;
  // A null pointer is accepted along with a zero length; with a positive length it is refused as a
  // bad argument.
  EXPECT_EQ(le_stream_run(s.get(), nullptr, 0, collect, &sink), 0);  // n = 0
  EXPECT_TRUE(sink.index.empty());

  // skipFrames >= F: F frames are computed, none rendered.
  const std::vector<float> pcm = clip(12);
  // The clip has 12 frames, so 12 is the exact boundary and the other two lie beyond it.
  for (int skip : {12, 13, 100}) {
    SCOPED_TRACE(skip);
    s.get()->skipFrames = skip;  // as le_stream_create(..., skip, ...) would store it
    watched(s.get());
    EXPECT_EQ(runInto(s.get(), pcm, sink), 0);
    EXPECT_TRUE(sink.index.empty());
    // An empty sink alone would not show that the render step was never called.
    EXPECT_TRUE(g_seam.si.empty());
  }
  s.get()->skipFrames = 11;  // one frame left
  EXPECT_EQ(runInto(s.get(), pcm, sink), 1);
  // Delivered frames are numbered from 0 after the skip, while the driver frame still counts the
  // skipped ones, hence 0 here and 11 below.
  EXPECT_EQ(sink.index, std::vector<int>{0});
  EXPECT_EQ(g_seam.si, std::vector<int>{11});

  // No callback: the frames are still rendered and counted.
  s.get()->skipFrames = 0;
  EXPECT_EQ(le_stream_run(s.get(), pcm.data(), int(pcm.size()), nullptr, nullptr), 12);
}

TEST(Stream, DriverWalk) {
  const struct {
    const char* name;
    int NT;
    int skip;
    int frames;
    // Equals skip % NT: 3 % 5 = 3 and 7 % 5 = 2. In the last row frames 7, 8 and 9 are shown, on
    // driver frames 2, 3 and 4.
    int firstShown;  // driver frame of the first delivered frame
  } table[] = {
      {"NT = 1: always driver frame 0", 1, 0, 6, 0},
      {"skipFrames = 3, NT = 5", 5, 3, 12, 3},
      {"skipFrames = 7, NT = 5: the skipped frames advance the walk", 5, 7, 10, 2},
  };
  const std::vector<float> target = readFloats(kBundle + "/xs_target.bin");
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Declared before the session, so the session is destroyed first and its bundle outlives it.
    le_test::TempDir dir;
    const std::string bundle = cutBundle(dir, row.NT);
    StreamOwner s{
        watched(le_stream_create(bundle.c_str(), kEncoder.c_str(), kThreads, row.skip, 2.f))};
    ASSERT_NE(s.get(), nullptr) << le_stream_last_error();
    const std::vector<float> pcm = clip(row.frames);
    Sink sink;
    ASSERT_EQ(runInto(s.get(), pcm, sink), row.frames - row.skip) << le_stream_last_error();

    FcaOwner fca{le_fca_create(kEncoder.c_str(), (kBundle + "/fca_stream.onnx").c_str(), 1)};
    std::vector<float> deltas(size_t(row.frames) * 63);
    // Offsets are computed for the whole clip, skipped frames included, because the session also
    // feeds the skipped audio through. They are therefore indexed by f below, not by r.
    ASSERT_EQ(le_fca_deltas(fca.get(), pcm.data(), int(pcm.size()), deltas.data(), row.frames),
              row.frames);
    // Has to hold before the loop indexes the records.
    ASSERT_EQ(g_seam.si.size(), size_t(row.frames - row.skip));
    for (int r = 0; r < row.frames - row.skip; ++r) {
      const int f = r + row.skip, d = row.NT == 1 ? 0 : f % row.NT;
      ASSERT_EQ(g_seam.si[size_t(r)], d) << "frame " << r;
      for (int j = 0; j < 63; ++j)
        ASSERT_EQ(g_seam.kp[size_t(r)][size_t(j)],
                  target[size_t(d) * 63 + j] + 2.f * deltas[size_t(f) * 63 + j])
            << "frame " << r << " value " << j;
    }
    EXPECT_EQ(g_seam.si[0], row.firstShown);

    // Away from the face, the first frame shows its driver frame as it is.
    const uint8_t* driver = le_target_frame(s.get()->ctx, row.firstShown);
    ASSERT_NE(driver, nullptr);
    // Compares 1280 * 3 * 40 = 153600 bytes, which also shows that the right driver frame was used
    // as background.
    EXPECT_EQ(0, std::memcmp(driver, sink.first.data(), 1280 * 3 * 40));  // the top 40 rows
  }
}

TEST(Stream, RenderOrPasteFailureDeliversTheFramesBeforeIt) {
  StreamOwner s{watched(le_stream_create(kBundle.c_str(), kEncoder.c_str(), kThreads, 0, 1.f))};
  ASSERT_NE(s.get(), nullptr) << le_stream_last_error();
  const std::vector<float> pcm = clip(14);
  Sink whole;
  // An undisturbed run supplies the reference hashes for the partial runs and for the rerun at the
  // end.
  ASSERT_EQ(runInto(s.get(), pcm, whole), 14);
  const struct {
    const char* name;
    // A -1 leaves that step working. The last number is how many callbacks must happen before the
    // run gives up, equal to the index of the failing frame.
    int failRenderAt, failPasteAt, sleepMs, delivered;
  } table[] = {
      {"render fails at frame 10", 10, -1, 0, 10},
      // A slow host: the render thread fails while crops still wait in the ring.
      {"render fails at frame 10, slow host", 10, -1, 15, 10},
      {"render fails at frame 0", 0, -1, 0, 0},
      {"paste fails at frame 7", -1, 7, 0, 7},
      {"paste fails at frame 0", -1, 0, 0, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    for (int rep = 0; rep < (row.sleepMs > 0 ? 3 : 1); ++rep) {  // the race, more than once
      watched(s.get());
      // Armed after watched, whose reset would otherwise switch the failure off again.
      g_seam.failRenderAt = row.failRenderAt;
      g_seam.failPasteAt = row.failPasteAt;
      Sink sink;
      sink.sleepMs = row.sleepMs;
      // The result is -1 even when frames were delivered, so the host learns their number only
      // from its callbacks.
      EXPECT_EQ(runInto(s.get(), pcm, sink), -1);
      EXPECT_STREQ(le_stream_last_error(), "le_stream_run: render/paste failed");
      ASSERT_EQ(sink.index.size(), size_t(row.delivered));
      for (int r = 0; r < row.delivered; ++r) {
        EXPECT_EQ(sink.index[size_t(r)], r);
        EXPECT_EQ(sink.hash[size_t(r)], whole.hash[size_t(r)]) << "frame " << r;
      }
    }
  }
  // The session is usable again, and the walk restarts at frame 0.
  watched(s.get());
  Sink again;
  ASSERT_EQ(runInto(s.get(), pcm, again), 14);
  // Equal hashes for all 14 frames mean that neither audio state nor walk position is left over
  // from the failed runs.
  EXPECT_EQ(again.hash, whole.hash);
}

TEST(Stream, CreationFailuresNameTheStep) {
  le_test::TempDir dir;
  // The order matters: values from kDrop on need a bundle built by cutBundle, which the comparison
  // below relies on.
  enum Bundle { kKitBundle, kMissing, kDrop, kShort, kLong };
  const std::string noTarget = "le_stream_create: cannot read xs_target.bin (NT*63 f32)";
  const struct {
    const char* name;
    Bundle bundle;
    const char* member;  // the member dropped, cut short or made longer
    std::string encoder;
    int skip;
    float gain;
    std::string text;  // the whole message, or its beginning when it ends in ": "
  } table[] = {
      {"no model_render.onnx", kDrop, "model_render.onnx", kEncoder, 0, 1.f, "le_create: "},
      {"missing bundle", kMissing, "", kEncoder, 0, 1.f, "le_create: "},
      {"no fca_stream.onnx", kDrop, "fca_stream.onnx", kEncoder, 0, 1.f, "le_fca_create: "},
      {"missing encoder", kKitBundle, "", dir / "nope.onnx", 0, 1.f, "le_fca_create: "},
      {"no xs_target.bin", kDrop, "xs_target.bin", kEncoder, 0, 1.f, noTarget},
      {"short xs_target.bin", kShort, "xs_target.bin", kEncoder, 0, 1.f, noTarget},
      {"long xs_target.bin", kLong, "xs_target.bin", kEncoder, 0, 1.f, noTarget},
      {"negative skipFrames", kKitBundle, "", kEncoder, -1, 1.f,
       "le_stream_create: skipFrames < 0"},
      {"gain not finite", kKitBundle, "", kEncoder, 0, NAN, "le_stream_create: gain is not finite"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    le_test::TempDir scratch;
    // The path under scratch is never created, so it serves as the missing bundle; the cut cases
    // overwrite it.
    std::string bundle = row.bundle == kKitBundle ? kBundle : scratch / "nope";
    if (row.bundle >= kDrop) {
      const std::string bytes = le_test::readFile(kBundle + "/" + row.member);
      std::set<std::string> drop;
      std::map<std::string, std::string> replace;
      if (row.bundle == kDrop) drop.insert(row.member);
      // One float too few, and one too many in the next case: the file size must match exactly,
      // not just suffice.
      if (row.bundle == kShort) replace[row.member] = bytes.substr(0, bytes.size() - 4);
      if (row.bundle == kLong) replace[row.member] = bytes + std::string(4, '\0');
      bundle = cutBundle(scratch, 48, drop, replace);
    }
    le_stream* s = le_stream_create(bundle.c_str(), row.encoder.c_str(), 1, row.skip, row.gain);
    EXPECT_EQ(s, nullptr);
    // Also releases a session that was created against expectation. The error text is read
    // afterwards, so destroying null must leave it alone.
    le_stream_destroy(s);
    const std::string got = le_stream_last_error();
    // A trailing space marks a prefix, used where the rest of the message comes from the layer
    // below and isn't fixed here.
    if (row.text.back() == ' ') {
      EXPECT_EQ(got.rfind(row.text, 0), 0u) << got;
      // Requires at least 11 characters after the prefix, so a bare prefix without a reason fails.
      EXPECT_GT(got.size(), row.text.size() + 10) << got;
    } else {
      EXPECT_EQ(got, row.text);
    }
  }
  EXPECT_EQ(le_stream_create(nullptr, kEncoder.c_str(), 1, 0, 1.f), nullptr);
  EXPECT_STREQ(le_stream_last_error(), "le_stream_create: NULL bundle/encoderPath");
  EXPECT_EQ(le_stream_width(nullptr), 0);
  EXPECT_EQ(le_stream_height(nullptr), 0);
  le_stream_destroy(nullptr);
}

TEST(Stream, ContainerBundleAndBadRunArguments) {
  le_test::TempDir root;
  // Set before the session is created and, like the directory, declared ahead of it, so both stay
  // in place until the session is gone.
  le_test::ScopedEnv unwrap("LE_IMX_UNWRAP_ROOT", root.path().c_str());
  StreamOwner s{le_stream_create((kKit + "/bundle.imx").c_str(), kEncoder.c_str(), 1, 0, 1.f)};
  ASSERT_NE(s.get(), nullptr) << le_stream_last_error();
  const std::vector<float> pcm = clip(3);
  EXPECT_EQ(le_stream_run(s.get(), pcm.data(), int(pcm.size()), nullptr, nullptr), 3);

  EXPECT_EQ(le_stream_run(nullptr, pcm.data(), 640, nullptr, nullptr), -1);
  EXPECT_STREQ(le_stream_last_error(), "le_stream_run: bad args");
  EXPECT_EQ(le_stream_run(s.get(), nullptr, 640, nullptr, nullptr), -1);
  EXPECT_STREQ(le_stream_last_error(), "le_stream_run: bad args");
  // A negative length is refused even with a valid pointer.
  EXPECT_EQ(le_stream_run(s.get(), pcm.data(), -1280, nullptr, nullptr), -1);
  EXPECT_STREQ(le_stream_last_error(), "le_stream_run: bad args");
  // No function of the family clears the text.
  EXPECT_EQ(le_stream_run(s.get(), pcm.data(), 640, nullptr, nullptr), 1);
  // The old text survives a successful run, so callers must judge by the return value and read the
  // text only after a failure.
  EXPECT_STREQ(le_stream_last_error(), "le_stream_run: bad args");
}

}  // namespace
