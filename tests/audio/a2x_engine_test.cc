// The A2X engine on tiny transparent models (see make_a2x_fixtures.py). Every engine here
// shares one process-wide frontend: the short-window pair beside fixtures/window/w2v.onnx;
// legacy engines come from the internal create that ignores the pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "a2x_test_util.h"
#include "le/le.hpp"
#include "runtime/le_half.h"
#include "test_util.h"

namespace {

using a2x_test::fixture;
using a2x_test::Stream;

const bool kEnvReady = [] {
  setenv("W2V_ONNX", fixture("window/w2v.onnx").c_str(), 1);
  unsetenv("LE_A2X_W2V_WIN_ONNX");
  unsetenv("LE_A2X_W2V_HEAD_ONNX");
  unsetenv("LE_A2X_W2V_RIGHT");
  unsetenv("LE_A2X_SILENCE_PRIME");
  unsetenv("LE_A2X_CUDA");
  return true;
}();

using Engine = le::own::A2x;

Engine windowEngine(const std::string& dir = "a2x") {
  Engine e(le_a2x_create(fixture(dir).c_str(), 1));
  if (!e) ADD_FAILURE() << le_a2x_last_error();
  return e;
}

Engine legacyEngine(const std::string& dir = "a2x") {
  return Engine(le::a2x::create(fixture(dir).c_str(), 1, false));
}

float half(float x) {
  const uint16_t h = le::f32ToF16(x);
  float y;
  le::halfToFloat(&h, &y, 1);
  return y;
}

// Pushes the whole clip, finishes, then drains: every window sees the complete audio.
Stream wholeClip(le_a2x* e, const std::vector<float>& clip) {
  le_a2x_push(e, clip.data(), int(clip.size()));
  le_a2x_finish(e);
  return a2x_test::streamClip(e, {}, 1, 64);
}

TEST(A2xEngine, FrontendChoice) {
  ASSERT_TRUE(kEnvReady);
  Engine w = windowEngine();
  Engine l = legacyEngine();
  ASSERT_TRUE(w && l);
  EXPECT_TRUE(w->engine->config().shortWindow);
  EXPECT_EQ(w->engine->config().heldBack, 20);
  EXPECT_FALSE(l->engine->config().shortWindow);
  EXPECT_EQ(l->engine->config().heldBack, 12);
  EXPECT_EQ(w->engine->config().backLayers, 4);
  EXPECT_EQ(w->engine->config().aheadLayers, 2);
  EXPECT_EQ(le_a2x_nt(w.get()), 5);
  EXPECT_EQ(le_a2x_nt(nullptr), 0);
  EXPECT_EQ(le_a2x_total(w.get()), -1);
}

// The short-window frontend reads fixed blocks and the encoder sees each frame's whole context,
// so any slicing of the pushes gives the same frames, bit for bit.
TEST(A2xEngine, ShortWindowPushSizeInvariance) {
  const std::vector<float> clip = a2x_test::syntheticClip(61237);
  Engine e = windowEngine("a2x_wn");
  ASSERT_TRUE(e);
  le_a2x_reset(e.get(), 0, 1, 0);
  const Stream ref = a2x_test::streamClip(e.get(), clip, 640, 3);
  ASSERT_EQ(ref.frames(), 96);  // ceil(61237 / 640)
  for (size_t piece : {size_t(1), size_t(5119), size_t(5120), size_t(100000)}) {
    for (int pullMax : {1, 7, 64}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " pull " + std::to_string(pullMax));
      le_a2x_reset(e.get(), 0, 1, 0);
      const Stream s = a2x_test::streamClip(e.get(), clip, piece, pullMax);
      ASSERT_EQ(s.frames(), ref.frames());
      EXPECT_EQ(s.src, ref.src);
      EXPECT_EQ(0, std::memcmp(s.kp.data(), ref.kp.data(), s.kp.size() * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(s.wn.data(), ref.wn.data(), s.wn.size() * sizeof(float)));
    }
  }
}

// The legacy frontend re-runs its window as audio arrives, so offsets may move between
// slicings; frame counts, driver frames and rows once written may not.
TEST(A2xEngine, LegacySlicingKeepsFramesAndWrittenRows) {
  const std::vector<float> clip = a2x_test::syntheticClip(61237, 5);
  Engine e = legacyEngine();
  ASSERT_TRUE(e);
  const Stream ref = a2x_test::streamClip(e.get(), clip, 640, 3);
  ASSERT_EQ(ref.frames(), 96);
  for (size_t piece : {size_t(1), size_t(5119), size_t(5120), size_t(100000)}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    le_a2x_reset(e.get(), 0, 1, 1);
    // Stream by hand to watch the feature rows: a row, once written, never changes.
    std::vector<float> written;
    Stream s;
    std::vector<int> src(4);
    std::vector<float> base(4 * 63), kp(4 * 63);
    auto step = [&] {
      le_a2x_avail(e.get());
      const size_t had = written.size() / le::a2x::kRowFloats;
      for (size_t r = had; r < size_t(e->engine->utterance().filled); ++r)
        written.insert(written.end(), e->engine->utterance().feat.begin() + r * le::a2x::kRowFloats,
                       e->engine->utterance().feat.begin() + (r + 1) * le::a2x::kRowFloats);
      const int got = le_a2x_pull(e.get(), src.data(), base.data(), kp.data(), 4);
      for (int i = 0; i < got; ++i) {
        s.src.push_back(src[i]);
        s.kp.insert(s.kp.end(), kp.begin() + i * 63, kp.begin() + (i + 1) * 63);
      }
    };
    for (size_t at = 0; at < clip.size(); at += piece) {
      le_a2x_push(e.get(), clip.data() + at, int(std::min(piece, clip.size() - at)));
      step();
    }
    le_a2x_finish(e.get());
    while (s.frames() < le_a2x_total(e.get())) step();
    ASSERT_EQ(s.frames(), ref.frames());
    EXPECT_EQ(s.src, ref.src);
    ASSERT_LE(written.size(), e->engine->utterance().feat.size());
    EXPECT_EQ(0, std::memcmp(written.data(), e->engine->utterance().feat.data(),
                             written.size() * sizeof(float)));
    float moved = 0.0f;
    for (size_t i = 0; i < s.kp.size(); ++i)
      moved = std::max(moved, std::fabs(s.kp[i] - ref.kp[i]));
    RecordProperty("legacy_max_offset_move_piece_" + std::to_string(piece), std::to_string(moved));
    std::printf("legacy slicing %zu: largest offset move vs 640-sample pushes %.6g\n", piece,
                moved);
  }
}

TEST(A2xEngine, ReadyCounts) {
  // aheadLayers 0; held back 12 frames (legacy) or 20 (short window).
  Engine l = legacyEngine("a2x_ahead0");
  Engine w = windowEngine("a2x_ahead0");
  ASSERT_TRUE(l && w);
  struct Case {
    int samples, legacyReady, windowReady;
  } cases[] = {{25600, 28, 20}, {5119, 0, 0},  {5000, 0, 0},
               {4000, 0, 0},    {10240, 4, 0}, {20480 - 639, 20, 12}};
  const std::vector<float> clip = a2x_test::syntheticClip(25600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    le_a2x_reset(l.get(), 0, 1, 1);
    le_a2x_reset(w.get(), 0, 1, 1);
    le_a2x_push(l.get(), clip.data(), c.samples);
    le_a2x_push(w.get(), clip.data(), c.samples);
    EXPECT_EQ(l->engine->readyFrames(), c.legacyReady);
    EXPECT_EQ(w->engine->readyFrames(), c.windowReady);
    // One legacy avail step (64 frames) reaches every ready frame.
    EXPECT_EQ(le_a2x_avail(l.get()), c.legacyReady);
    // The short window advances 8 frames per call.
    for (int i = 0; i < 8; ++i) le_a2x_avail(w.get());
    EXPECT_EQ(le_a2x_avail(w.get()), c.windowReady);
  }
}

TEST(A2xEngine, ClipOf641SamplesGivesTwoFrames) {
  const std::vector<float> clip = a2x_test::syntheticClip(641, 9);
  for (bool shortWindow : {false, true}) {
    SCOPED_TRACE(shortWindow);
    Engine e = shortWindow ? windowEngine() : legacyEngine();
    ASSERT_TRUE(e);
    le_a2x_push(e.get(), clip.data(), 641);
    EXPECT_EQ(le_a2x_avail(e.get()), 0);
    le_a2x_finish(e.get());
    EXPECT_EQ(le_a2x_total(e.get()), 2);
    EXPECT_EQ(le_a2x_avail(e.get()), 2);
    int src[4];
    float base[4 * 63], kp[4 * 63];
    EXPECT_EQ(le_a2x_pull(e.get(), src, base, kp, 4), 2);
    EXPECT_EQ(le_a2x_pull(e.get(), src, base, kp, 4), 0);
    // Frame 1 holds a single real sample: its features come from zero-padded audio and differ
    // from frame 0's.
    ASSERT_GE(e->engine->utterance().feat.size(), size_t(2) * le::a2x::kRowFloats);
    EXPECT_NE(e->engine->utterance().feat[1], e->engine->utterance().feat[0]);
  }
}

TEST(A2xEngine, DriverFrameWalks) {
  struct Case {
    int nt, start, dir;
    bool loop;
    std::vector<int> want;
  } cases[] = {
      {5, 0, 1, false, {0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2}},
      {5, 0, 1, true, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0}},
      {5, 2, -1, true, {2, 1, 0, 4, 3, 2, 1, 0, 4, 3, 2}},
      {5, 1, -1, false, {1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1}},
      {2, 0, 1, false, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
      {1, 3, 1, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases)
    for (int k = 0; k < int(c.want.size()); ++k)
      EXPECT_EQ(le::a2x::driverFrame(k, c.start, c.dir, c.loop, c.nt), c.want[size_t(k)])
          << "nt " << c.nt << " start " << c.start << " dir " << c.dir << " k " << k;

  // Through the engine: NT = 5 ping-pong and loop, NT = 1; base is the driver frame's target row
  // (row idx holds idx * 1000 + j) and kp - base the frame's offsets.
  const std::vector<float> clip = a2x_test::syntheticClip(11 * 640, 2);
  for (const Case& c : {cases[0], cases[1], cases[5]}) {
    Engine e = legacyEngine(c.nt == 1 ? "a2x_nt1" : "a2x");
    ASSERT_TRUE(e);
    le_a2x_reset(e.get(), c.start, c.dir, c.loop);
    const Stream s = a2x_test::streamClip(e.get(), clip, 640, 4);
    ASSERT_EQ(s.src, c.want);
    for (int k = 0; k < s.frames(); ++k)
      for (int j = 0; j < 63; ++j) {
        ASSERT_EQ(s.base[size_t(k) * 63 + j], float(c.want[size_t(k)] * 1000 + j));
        ASSERT_EQ(s.kp[size_t(k) * 63 + j],
                  s.base[size_t(k) * 63 + j] + e->engine->utterance().deltas[size_t(k) * 63 + j]);
      }
  }
}

TEST(A2xEngine, ResetWithStartMinusOneContinuesTheWalk) {
  const std::vector<float> clip = a2x_test::syntheticClip(7 * 640, 4);
  Engine e = legacyEngine();
  ASSERT_TRUE(e);
  le_a2x_reset(e.get(), 3, 1, 0);
  Stream first = a2x_test::streamClip(e.get(), clip, 640, 2);
  ASSERT_EQ(first.src, (std::vector<int>{3, 4, 3, 2, 1, 0, 1}));
  le_a2x_reset(e.get(), -1, 1, 0);
  EXPECT_EQ(e->engine->utterance().start, 2);
  Stream second = a2x_test::streamClip(e.get(), clip, 640, 2);
  EXPECT_EQ(second.src, (std::vector<int>{2, 3, 4, 3, 2, 1, 0}));
  // Looping backwards from 1 after 3 frames: 1, 0, 4; the next utterance starts at 3.
  le_a2x_reset(e.get(), 1, -1, 1);
  a2x_test::streamClip(e.get(), std::vector<float>(clip.begin(), clip.begin() + 3 * 640), 640);
  le_a2x_reset(e.get(), -1, -1, 1);
  EXPECT_EQ(e->engine->utterance().start, 3);

  Engine one = legacyEngine("a2x_nt1");
  ASSERT_TRUE(one);
  a2x_test::streamClip(one.get(), clip, 640);
  le_a2x_reset(one.get(), -1, 1, 1);
  EXPECT_EQ(one->engine->utterance().start, 0);
}

TEST(A2xEngine, CreationRefusals) {
  le_test::TempDir tmp;
  auto copyDir = [&](const std::string& name) {
    const std::string d = tmp / name;
    std::system(("cp -r '" + fixture("a2x") + "' '" + d + "'").c_str());
    return d;
  };
  const std::string noMeta = copyDir("no_meta");
  ::unlink((noMeta + "/a2x_meta.json").c_str());
  const std::string emptyMeta = copyDir("empty_meta");
  le_test::writeFile(emptyMeta + "/a2x_meta.json", "");
  const std::string shortPos = copyDir("short_pos");
  le_test::writeFile(shortPos + "/a2x_pos.f32", std::string(15 * 4, '\0'));  // < 2 rows of 8
  const std::string shortNorm = copyDir("short_norm");
  le_test::writeFile(shortNorm + "/a2x_norm.f32", std::string(125 * 4, '\0'));
  const std::string noTarget = copyDir("no_target");
  ::unlink((noTarget + "/xs_target.bin").c_str());
  const std::string badEnc = copyDir("bad_enc");
  le_test::writeFile(badEnc + "/a2x_enc_stream.onnx", "not a model");

  const std::string readFailed = "le_a2x_create: pos/norm/xs_target read failed";
  struct Case {
    std::string dir, message;
  } cases[] = {
      {noMeta, "le_a2x_create: a2x_meta.json missing in " + noMeta},
      {emptyMeta, "le_a2x_create: a2x_meta.json missing in " + emptyMeta},
      {fixture("a2x_no_left"),
       "le_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
      {shortPos, readFailed},
      {shortNorm, readFailed},
      {noTarget, readFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(le_a2x_create(c.dir.c_str(), 1), nullptr);
    EXPECT_EQ(std::string(le_a2x_last_error()), c.message);
  }
  EXPECT_EQ(le_a2x_create(badEnc.c_str(), 1), nullptr);
  EXPECT_EQ(std::string(le_a2x_last_error()).rfind("le_a2x_create: ", 0), 0u);
  {
    le_test::ScopedEnv unset("W2V_ONNX", nullptr);
    EXPECT_EQ(le_a2x_create(fixture("a2x").c_str(), 1), nullptr);
    EXPECT_EQ(std::string(le_a2x_last_error()), "le_a2x_create: $W2V_ONNX not set");
  }
  // No entry point clears the text: a success leaves it in place.
  Engine ok = windowEngine();
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(le_a2x_last_error()), "le_a2x_create: $W2V_ONNX not set");
}

TEST(A2xEngine, WidthFlagDisagreeingWithTheGraph) {
  a2x_test::StderrCapture cap;
  Engine e = windowEngine("a2x_width_warn");
  cap.restore();
  ASSERT_TRUE(e);
  EXPECT_EQ(a2x_test::countOf(cap.text(),
                              "[le_a2x] WARNING: a2x_meta width=1 but the encoder declares 1 "
                              "output(s) \u2014 serving the GRAPH (width=0). Repackage this "
                              "bundle.\n"),
            1);
  EXPECT_EQ(le_a2x_width(e.get()), 0);

  // No wn output: pull_wn writes 0 for every frame; the offline wn variant refuses.
  const std::vector<float> clip = a2x_test::syntheticClip(20 * 640, 3);
  le_a2x_push(e.get(), clip.data(), int(clip.size()));
  le_a2x_finish(e.get());
  std::vector<int> src(20);
  std::vector<float> base(20 * 63), kp(20 * 63), wn(20, 99.0f);
  int got = 0;
  while (got < 20) {
    le_a2x_avail(e.get());
    got += le_a2x_pull_wn(e.get(), src.data() + got, base.data() + got * 63, kp.data() + got * 63,
                          wn.data() + got, 20 - got);
  }
  for (float v : wn) EXPECT_EQ(v, 0.0f);
  std::vector<float> out(20 * 63);
  EXPECT_EQ(le_a2x_deltas_wn(e.get(), clip.data(), int(clip.size()), out.data(), wn.data(), 20),
            -3);
  EXPECT_EQ(std::string(le_a2x_last_error()), "le_a2x_deltas_wn: encoder declares no wn output");

  Engine quiet;
  {
    a2x_test::StderrCapture none;
    quiet = windowEngine("a2x_wn");
    none.restore();
    EXPECT_EQ(none.text().find("WARNING"), std::string::npos);
  }
  EXPECT_EQ(le_a2x_width(quiet.get()), 1);
}

// Offline conversion runs the legacy windows over the whole clip; a legacy engine fed the whole
// clip before finish sees the same windows and encoder chunks, so both agree.
TEST(A2xEngine, OfflineDeltasMatchAWholeClipStream) {
  const std::vector<float> clip = a2x_test::syntheticClip(150 * 640 + 17, 6);
  const int F = 151;
  Engine e = legacyEngine("a2x_wn");
  ASSERT_TRUE(e);
  std::vector<float> out(size_t(F) * 63, 7.0f), wn(F + 1, 7.0f);
  EXPECT_EQ(le_a2x_deltas(e.get(), clip.data(), int(clip.size()), out.data(), F - 1), -2);
  for (float v : out) ASSERT_EQ(v, 7.0f);
  EXPECT_EQ(le_a2x_deltas(e.get(), clip.data(), 0, out.data(), 0), 0);
  ASSERT_EQ(le_a2x_deltas_wn(e.get(), clip.data(), int(clip.size()), out.data(), wn.data(), F), F);
  EXPECT_EQ(wn[F], 7.0f);

  const Stream s = wholeClip(e.get(), clip);
  ASSERT_EQ(s.frames(), F);
  ASSERT_EQ(e->engine->utterance().deltas.size(), out.size());
  EXPECT_EQ(
      0, std::memcmp(e->engine->utterance().deltas.data(), out.data(), out.size() * sizeof(float)));
  for (int i = 0; i < F; ++i) ASSERT_EQ(s.wn[size_t(i)], wn[size_t(i)]) << i;
  // The streaming state is untouched by an offline call in the middle of an utterance.
  le_a2x_reset(e.get(), 0, 1, 1);
  le_a2x_push(e.get(), clip.data(), 10240);
  const int before = e->engine->readyFrames();
  EXPECT_EQ(le_a2x_deltas(e.get(), clip.data(), 641, out.data(), 2), 2);
  EXPECT_EQ(e->engine->readyFrames(), before);
  EXPECT_EQ(e->engine->utterance().audio.size(), 10240u);
}

// Legacy rows: frames 0-199 from the window at 0, later frame f from the window at
// 100 (floor(f / 100) - 1), slot f - start; channel 0 of the fixture encoder is the slot and
// channel 1 the mean of the normalised window's samples of that slot.
TEST(A2xEngine, LegacyWindowsAndSlots) {
  const std::vector<float> clip = a2x_test::syntheticClip(300 * 640, 8);
  Engine e = legacyEngine();
  ASSERT_TRUE(e);
  wholeClip(e.get(), clip);
  ASSERT_GE(e->engine->utterance().filled, 300);
  auto row = [&](int f) {
    return e->engine->utterance().feat.data() + size_t(f) * le::a2x::kRowFloats;
  };
  for (int f = 0; f < 300; ++f) {
    const int start = f < 200 ? 0 : 100 * (f / 100 - 1);
    ASSERT_EQ(row(f)[0], float(f - start)) << f;
    ASSERT_EQ(row(f)[le::a2x::kGroupWidth * 11], float(f - start)) << f;  // group 11 too
  }
  EXPECT_EQ(row(250)[0], 150.0f);
  // Frame 250's mean from the window starting at frame 100.
  std::vector<float> win(le::a2x::kLegacyWindow, 0.0f);
  for (size_t i = 0; i < win.size() && 64000 + i < clip.size(); ++i) win[i] = clip[64000 + i];
  le::a2x::normaliseWindow(win.data(), win.size());
  double m = 0.0;
  for (int i = 0; i < 640; ++i) m += win[size_t(150 * 640 + i)];
  EXPECT_NEAR(row(250)[1], m / 640.0, 2e-3);
  EXPECT_EQ(row(250)[1], half(row(250)[1]));
}

// Short-window rows: channel 0 of the fixture trunk is the time step itself, so after the
// resampling each row carries its trunk position (rounded through binary16).
TEST(A2xEngine, ShortWindowTrunkPositions) {
  const std::vector<float> clip = a2x_test::syntheticClip(300 * 640, 8);
  Engine e = windowEngine();
  ASSERT_TRUE(e);
  wholeClip(e.get(), clip);
  ASSERT_GE(e->engine->utterance().filled, 300);
  auto row = [&](int f) {
    return e->engine->utterance().feat.data() + size_t(f) * le::a2x::kRowFloats;
  };
  for (int f = 0; f < 300; ++f) {
    const int b = f / 8 * 8;
    const int64_t w0 = int64_t(b + 8 + 12) * 640 - 32000;
    ASSERT_EQ(row(f)[0], half(float(le::a2x::trunkPosition(f, w0)))) << f;
  }
  // Frame 250: base 100, r = 150; block 248's window starts at sample (248 + 20) * 640 - 32000.
  EXPECT_DOUBLE_EQ(le::a2x::trunkPosition(250, 139520),
                   (100 * 640.0 - 139520) / 80.0 + 150 * 8.030150753768844);
  // The first block's window starts 19200 samples before sample 0: frame 0 sits at step 240
  // exactly, and its mean is over the first 80 real samples of the normalised window.
  EXPECT_EQ(row(0)[0], 240.0f);
  std::vector<float> win(le::a2x::kShortWindow, 0.0f);
  std::copy(clip.begin(), clip.begin() + 12800, win.begin() + 19200);
  le::a2x::normaliseWindow(win.data(), win.size());
  double m = 0.0;
  for (int i = 0; i < 80; ++i) m += win[size_t(19200 + i)];
  EXPECT_NEAR(row(0)[1], m / 80.0, 2e-3);
}

TEST(A2xEngine, TrunkPositionOutOfRangeStopsProduction) {
  Engine e;
  {
    le_test::ScopedEnv right("LE_A2X_W2V_RIGHT", "400");
    e = windowEngine();
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->engine->config().rightCtx, 400);
  const std::vector<float> clip = a2x_test::syntheticClip(3000);
  le_a2x_push(e.get(), clip.data(), int(clip.size()));
  le_a2x_finish(e.get());
  EXPECT_EQ(le_a2x_avail(e.get()), 0);
  EXPECT_EQ(std::string(le_a2x_last_error()), "le_a2x extend: w2v_win: trunk pos out of range");
  int src;
  float base[63], kp[63];
  EXPECT_EQ(le_a2x_pull(e.get(), &src, base, kp, 1), 0);

  le_test::ScopedEnv negative("LE_A2X_W2V_RIGHT", "-5");
  Engine zero = windowEngine();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->engine->config().rightCtx, 0);
  EXPECT_EQ(zero->engine->config().heldBack, 8);
}

TEST(A2xEngine, PositionalRowsCycleThroughTheSecondHalf) {
  const int P = 16;
  const int want[] = {0, 1, 15, 8, 9, 15, 8, 9};
  const int at[] = {0, 1, 15, 16, 17, 23, 24, 25};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(le::a2x::positionalRow(at[i], P), want[i]) << at[i];
  // Through the encoder: channel 3 of each positional row is its row number, so encOut shows
  // which row every frame used (the fixture table has 16 rows).
  const std::vector<float> clip = a2x_test::syntheticClip(100 * 640, 2);
  Engine e = windowEngine();
  ASSERT_TRUE(e);
  a2x_test::streamClip(e.get(), clip, 640, 9);
  ASSERT_GE(e->engine->utterance().encoded, 100);
  for (int f = 0; f < 100; ++f)
    ASSERT_EQ(e->engine->utterance().encOut[size_t(f) * 8 + 3], float(le::a2x::positionalRow(f, P)))
        << f;
}

TEST(A2xEngine, SilencePriming) {
  a2x_test::StderrCapture cap;
  Engine e = legacyEngine("a2x_prime");
  cap.restore();
  ASSERT_TRUE(e);
  EXPECT_EQ(a2x_test::countOf(cap.text(), "[le_a2x] silence-primed AR state cached (5 frames)\n"),
            1);
  ASSERT_EQ(e->engine->config().primedPrev.size(), 63u);
  ASSERT_EQ(e->engine->config().primedState.size(), 8u);
  EXPECT_EQ(0, std::memcmp(e->engine->utterance().prev, e->engine->config().primedPrev.data(),
                           63 * sizeof(float)));
  EXPECT_EQ(e->engine->utterance().state, e->engine->config().primedState);

  // The primed state is the decoder run over 5 silent frames from zeros: replay it by hand.
  const std::vector<float>& zero = le::a2x::silenceEmbedding(*e->engine->speechEncoder());
  std::vector<float> feat(5 * le::a2x::kRowFloats);
  for (int f = 0; f < 5; ++f)
    for (int g = 0; g < 12; ++g)
      for (int c = 0; c < 768; ++c)
        feat[size_t(f) * 9216 + g * 768 + c] = half(zero[(size_t(g) * 200 + f) * 768 + c]);
  // Encoder channel k < 3 = band sum of feature channel k; rows of silence: slot number, 0, 0.
  std::vector<float> state(8, 0.0f);
  for (int f = 0; f < 5; ++f) {
    float sum = 0.0f;
    for (int j = std::max(0, f - 2); j <= std::min(4, f + 1); ++j) sum += feat[size_t(j) * 9216];
    // h_out = 0.5 h + ctx, with ctx channel 0 the band sum and channel 3 the row number.
    state[0] = 0.5f * state[0] + sum;
  }
  EXPECT_FLOAT_EQ(e->engine->config().primedState[0], state[0]);

  le_test::ScopedEnv off("LE_A2X_SILENCE_PRIME", "0");
  Engine plain = legacyEngine("a2x_prime");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->engine->config().primedPrev.empty());
  for (float v : plain->engine->utterance().state) EXPECT_EQ(v, 0.0f);
}

// A decoder the engine cannot run: priming logs its failure and falls back to zeros; production
// records the error and hands out nothing.
TEST(A2xEngine, DecoderFailures) {
  a2x_test::StderrCapture cap;
  Engine e = legacyEngine("a2x_bad_dec");
  cap.restore();
  ASSERT_TRUE(e);
  const std::string text = cap.text();
  const std::string head = "[le_a2x] silence-prime failed (";
  const std::string tail = ") -- legacy zero state\n";
  const size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
  ASSERT_GT(line.size(), head.size() + tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(a2x_test::countOf(text, "silence-prime"), 1) << text;
  EXPECT_TRUE(e->engine->config().primedPrev.empty() && e->engine->config().primedState.empty());
  for (float v : e->engine->utterance().state) EXPECT_EQ(v, 0.0f);

  const std::vector<float> clip = a2x_test::syntheticClip(5 * 640);
  le_a2x_push(e.get(), clip.data(), int(clip.size()));
  le_a2x_finish(e.get());
  EXPECT_EQ(le_a2x_avail(e.get()), 0);
  const std::string err = le_a2x_last_error();
  EXPECT_EQ(err.rfind("le_a2x extend: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("le_a2x extend: ").size());
  int src[5];
  float base[5 * 63], kp[5 * 63];
  EXPECT_EQ(le_a2x_pull(e.get(), src, base, kp, 5), 0);
  std::vector<float> out(5 * 63);
  EXPECT_EQ(le_a2x_deltas(e.get(), clip.data(), int(clip.size()), out.data(), 5), -1);
  EXPECT_EQ(std::string(le_a2x_last_error()).rfind("le_a2x_deltas: ", 0), 0u);
}

// Engines on different threads run the shared frontend sessions at once, without locks, and
// each gets exactly what it gets alone.
TEST(A2xEngine, EnginesOnSeparateThreadsShareTheFrontend) {
  const std::vector<float> clip = a2x_test::syntheticClip(40 * 640 + 77, 12);
  Stream alone[2];
  {
    Engine w = windowEngine();
    Engine l = legacyEngine();
    ASSERT_TRUE(w && l);
    alone[0] = a2x_test::streamClip(w.get(), clip, 700, 3);
    alone[1] = a2x_test::streamClip(l.get(), clip, 700, 3);
  }
  Engine engines[4] = {windowEngine(), legacyEngine(), windowEngine(), legacyEngine()};
  Stream got[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = a2x_test::streamClip(engines[i].get(), clip, 700, 3); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(got[i].frames(), 41) << i;
    EXPECT_EQ(got[i].src, alone[i % 2].src) << i;
    EXPECT_EQ(got[i].kp, alone[i % 2].kp) << i;
  }
}

TEST(A2xEngine, BadArgumentsFailWithoutTouchingTheEngine) {
  Engine e = windowEngine();
  ASSERT_TRUE(e);
  EXPECT_EQ(le_a2x_push(nullptr, nullptr, 5), 0);
  EXPECT_EQ(std::string(le_a2x_last_error()), "le_a2x_push: bad args");
  EXPECT_EQ(le_a2x_push(e.get(), nullptr, 0), 1);
  EXPECT_EQ(le_a2x_push(e.get(), nullptr, -3), 1);
  EXPECT_EQ(le_a2x_pull(e.get(), nullptr, nullptr, nullptr, 4), 0);
  EXPECT_EQ(std::string(le_a2x_last_error()), "le_a2x_pull: bad args");
  EXPECT_EQ(le_a2x_avail(nullptr), 0);
  EXPECT_EQ(le_a2x_total(nullptr), -1);
  EXPECT_EQ(le_a2x_width(nullptr), 0);
  EXPECT_EQ(le_a2x_create(nullptr, 1), nullptr);
  le_a2x_destroy(nullptr);
  le_a2x_finish(nullptr);
  le_a2x_reset(nullptr, 0, 1, 1);
  le_a2x_set_eager(e.get(), 3);
  EXPECT_EQ(e->engine->utterance().eager, 3);
  EXPECT_TRUE(e->engine->utterance().audio.empty());
}

}  // namespace
