// The utterance session through the C interface, on the generated demo kit.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "demo_kit.h"
#include "le/le.h"
#include "le/le.hpp"
#include "session/le_utt.h"
#include "test_util.h"
#include "utt_host.h"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace demo_kit;

// The tests share one le_ctx, which is created once for the suite and destroyed after the last
// test. Each fixture test opens its own session on that context and drives it through a Host: it
// waits for the warm-up, pushes samples, ends or interrupts the utterance, pulls frames, and then
// checks the recorded frame infos. A session must be gone before the context is destroyed, so it
// lives in a local owner or is destroyed inside the test body.
class Utt : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The A2X engine finds its speech encoder through W2V_ONNX, as a host sets it.
    const char* w2v = std::getenv("W2V_ONNX");
    // The overwrite flag is 1 because this branch also covers a variable that is set but empty;
    // with 0 that empty value would stay in place.
    if (!w2v || !*w2v) ::setenv("W2V_ONNX", (kA2x + "/w2v.onnx").c_str(), 1);
    ctx_ = le_create(kBundle.c_str(), "b1", 0, nullptr);
    ASSERT_NE(ctx_, nullptr) << le_last_error();
    ASSERT_GT(speech().size(), 16000u * 2);
  }
  static void TearDownTestSuite() {
    le_destroy(ctx_);
    ctx_ = nullptr;
  }
  static le_ctx* ctx_;
};
le_ctx* Utt::ctx_ = nullptr;

// The session's host, with frames of the bundle's size.
struct Host : utt_test::UttHost {
  // The cast applies to the width before the multiplications, so the byte count is computed in
  // size_t and not in int.
  Host(le_ctx* ctx, le_utt* utt)
      : UttHost(utt, static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3) {}
};

using UttOwner = le::own::Utt;

// Opens a session with the options the tests vary and leaves the others zero. The caller owns the
// returned pointer. motion_dir points into dir's own buffer, so it is valid until this call
// returns, even for a temporary string.
le_utt* open(le_ctx* ctx, const std::string& dir, double timeout = 0,
             const char* steady = nullptr) {
  le_utt_opts o{};
  o.motion_dir = dir.c_str();
  o.silence_timeout = timeout;
  o.steady_model = steady;
  return le_utt_create(ctx, &o);
}

TEST(UttRules, Table) {
  // The switch is off for an unset variable, an empty one and exactly "0". Other text turns it on,
  // even "00" or "no".
  EXPECT_FALSE(le::utt::hybridFromEnv(nullptr));
  EXPECT_FALSE(le::utt::hybridFromEnv(""));
  EXPECT_FALSE(le::utt::hybridFromEnv("0"));
  EXPECT_TRUE(le::utt::hybridFromEnv("00"));
  EXPECT_TRUE(le::utt::hybridFromEnv("1"));
  EXPECT_TRUE(le::utt::hybridFromEnv("no"));
  // Zero selects the default of 600 ms, a positive value is seconds turned into milliseconds, and
  // a negative value or NaN gives -1, which stands for no timeout.
  EXPECT_EQ(le::utt::timeoutMs(0), 600);
  EXPECT_EQ(le::utt::timeoutMs(1.5), 1500);
  EXPECT_EQ(le::utt::timeoutMs(-0.1), -1);
  EXPECT_EQ(le::utt::timeoutMs(std::nan("")), -1);
  // The expected weight is (L - 1) / 6: L = 6 gives 5/6 and L = 1 gives 0. The ramp therefore
  // starts one step below full weight and its last frame has none left.
  const float want[] = {5 / 6.0f, 4 / 6.0f, 3 / 6.0f, 2 / 6.0f, 1 / 6.0f, 0.0f};
  for (int L = 6, k = 0; L >= 1; --L, ++k) EXPECT_FLOAT_EQ(le::utt::rampWeight(6, L), want[k]);
}

// The error text is read straight after each refusal, before another call can replace it.
TEST_F(Utt, CreateRefusals) {
  le_utt_opts o{};
  EXPECT_EQ(le_utt_create(nullptr, &o), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: NULL ctx/opts");
  EXPECT_EQ(le_utt_create(ctx_, nullptr), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: NULL ctx/opts");
  EXPECT_EQ(le_utt_create(ctx_, &o), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: opts.motion_dir required");
  // Without a session the readiness query reports failure (-1), while the counting and frame calls
  // return 0.
  EXPECT_EQ(le_utt_ready(nullptr), -1);
  EXPECT_EQ(le_utt_frames_available(nullptr), 0);
  EXPECT_EQ(le_utt_push_audio(nullptr, nullptr, 1), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_push_audio: bad args");
  EXPECT_EQ(le_utt_pull_frame(nullptr, nullptr, 0, nullptr), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: bad args");
  EXPECT_EQ(le_utt_render_status(nullptr, nullptr, 0, nullptr), 0);
  // Reaching the end of the test is the check here: destroying a null session must simply return.
  le_utt_destroy(nullptr);
}

TEST_F(Utt, FailedWarmUpKeepsIdleFramesFlowing) {
  // Declared before the session so that it outlives it; locals are destroyed in reverse order.
  le_test::TempDir empty;
  UttOwner u{open(ctx_, empty.path())};
  // Creation succeeds although the directory holds no engine. The failure shows up later, through
  // readiness and the error text, so a host has to check both places.
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  Host h(ctx_, u.get());
  EXPECT_FALSE(h.waitReady());
  EXPECT_EQ(le_utt_ready(u.get()), -1);
  EXPECT_STRNE(le_utt_last_error(), "");
  ASSERT_TRUE(h.pullCount(5));
  for (const auto& f : h.frames) EXPECT_EQ(f.kind, LE_UTT_IDLE);
}

TEST_F(Utt, AudioBeforeReadyIsDroppedAndIdleFlows) {
  UttOwner u{open(ctx_, kA2x)};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  Host h(ctx_, u.get());
  // Readiness 0 means the warm-up is still running. If it has already finished, no audio is pushed
  // and the test checks just the continuity of the idle frames.
  const bool early = le_utt_ready(u.get()) == 0;
  if (early) h.push(speech(), 0, 16000);
  ASSERT_TRUE(h.waitReady());
  // One second of audio makes 25 frames, so 30 pulls would reach speech if the early samples had
  // been kept.
  ASSERT_TRUE(h.pullCount(30));
  const int NT = le_nt(ctx_);
  for (size_t i = 1; i < h.frames.size(); ++i) {
    EXPECT_EQ(h.frames[i].index, h.frames[i - 1].index + 1);
    // The driver frame wraps from NT - 1 to 0, while the output index keeps counting up.
    EXPECT_EQ(h.frames[i].srcIdx, (h.frames[i - 1].srcIdx + 1) % NT);
  }
  if (early) {
    for (const auto& f : h.frames) EXPECT_EQ(f.kind, LE_UTT_IDLE) << "audio before ready spoke";
  }
}

TEST_F(Utt, HostThatNeverPullsSeesAtMostEight) {
  UttOwner u{open(ctx_, kA2x)};
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady());
  // Three seconds of audio make far more than eight frames, so it is the limit and not a lack of
  // input that stops the count.
  h.push(speech(), 0, 16000 * 3);
  le_utt_end_utterance(u.get());
  int most = 0;
  // The bound only stops a stuck session; the ring fills within a second on a plain build,
  // and sanitized builds on a busy machine take several.
  const auto end = Clock::now() + std::chrono::seconds(60);
  // The loop leaves as soon as eight frames are waiting; a count above eight fails at once.
  while (Clock::now() < end && most < 8) {
    most = std::max(most, le_utt_frames_available(u.get()));
    ASSERT_LE(most, 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A pause after the ring has filled gives the session time to overrun it. The count must still
  // be exactly eight.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(le_utt_frames_available(u.get()), 8);
}

TEST_F(Utt, SpeechThenRampThenIdleInOrder) {
  le_utt_opts o{};
  o.motion_dir = kA2x.c_str();
  // Six differs from the four ramp frames a session makes when this option is zero, so the count
  // below shows that the option is honoured.
  o.ramp_frames = 6;
  UttOwner u{le_utt_create(ctx_, &o)};
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady());
  const size_t n = 16000 * 2;  // 50 speech frames
  h.push(speech(), 0, n);
  le_utt_end_utterance(u.get());
  // Idle frames flow before the first speech frame as well. Without this latch the pull would stop
  // at the first of them, before the utterance was heard.
  bool speechSeen = false;
  ASSERT_TRUE(h.pullUntil(
      [&](const le_utt_frame_info& f) {
        speechSeen |= f.kind == LE_UTT_SPEECH;
        return speechSeen && f.kind == LE_UTT_IDLE;
      },
      60));
  int speechCount = 0, ramps = 0;
  int expectSeq = 0;
  const int NT = le_nt(ctx_);
  for (size_t i = 0; i < h.frames.size(); ++i) {
    const auto& f = h.frames[i];
    if (i) {
      EXPECT_EQ(f.index, h.frames[i - 1].index + 1);
      EXPECT_EQ(f.srcIdx, (h.frames[i - 1].srcIdx + 1) % NT) << "frame " << i;
    }
    if (f.kind == LE_UTT_SPEECH) {
      // A speech frame after a ramp frame would mean that the fade began too early or that speech
      // resumed after it.
      EXPECT_EQ(ramps, 0);
      // Within the utterance seq runs from 0 without a gap; ramp and idle frames carry -1.
      EXPECT_EQ(f.seq, expectSeq++);
      ++speechCount;
    } else {
      EXPECT_EQ(f.seq, -1);
      if (f.kind == LE_UTT_RAMP) ++ramps;
    }
  }
  EXPECT_EQ(speechCount, 50);
  EXPECT_EQ(ramps, 6);
  le_utt_stats st{};
  le_utt_get_stats(u.get(), &st);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_EQ(st.speech_frames_pulled, 50u);
  // The session's count covers idle and ramp frames too, so it must match all that the host
  // recorded.
  EXPECT_EQ(st.frames_pulled, h.frames.size());
  EXPECT_GT(st.first_frame_latency_ms, 0.0);
  EXPECT_GT(st.render_ms, 0.0);
  char why[256];
  // Starts at 1 so that reading 0 afterwards proves that the call wrote the count.
  uint64_t failures = 1;
  EXPECT_EQ(le_utt_render_status(u.get(), why, sizeof why, &failures), 0);
  EXPECT_EQ(failures, 0u) << why;
}

TEST_F(Utt, InterruptMidSpeechResumesAfterLastPulled) {
  UttOwner u{open(ctx_, kA2x)};
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady());
  h.push(speech(), 0, 16000 * 4);
  int pulledSpeech = 0;
  ASSERT_TRUE(h.pullUntil(
      [&](const le_utt_frame_info& f) { return (pulledSpeech += f.kind == 1) >= 10; }, 60));
  // Let the session run ahead so undelivered frames exist, then cut it short.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A copy and not a reference, because later pulls grow the vector and may move its elements.
  const le_utt_frame_info last = h.frames.back();
  le_utt_interrupt(u.get());
  // The interrupt drops the undelivered frames before it returns, so the count is zero without
  // waiting.
  EXPECT_EQ(le_utt_frames_available(u.get()), 0);
  const size_t cut = h.frames.size();
  ASSERT_TRUE(h.pullCount(8));
  const int NT = le_nt(ctx_);
  // Playback continues from the last frame the host pulled, not from the last one rendered. If
  // driver frame 20 was pulled and 21 to 28 were waiting, the next one is 21 again; otherwise the
  // picture would jump.
  EXPECT_EQ(h.frames[cut].srcIdx, (last.srcIdx + 1) % NT);
  // open() leaves ramp_frames at zero, which gives a ramp of four frames, and the fifth is idle.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(h.frames[cut + k].kind, LE_UTT_RAMP) << k;
  EXPECT_EQ(h.frames[cut + 4].kind, LE_UTT_IDLE);
  for (size_t i = cut + 1; i < h.frames.size(); ++i)
    EXPECT_EQ(h.frames[i].srcIdx, (h.frames[i - 1].srcIdx + 1) % NT);
}

TEST_F(Utt, InterruptWhileIdleHasNoRamp) {
  UttOwner u{open(ctx_, kA2x)};
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady());
  ASSERT_TRUE(h.pullCount(5));
  const int s = h.frames.back().srcIdx;
  le_utt_interrupt(u.get());
  ASSERT_TRUE(h.pullCount(3));
  // Five frames were pulled before the interrupt, so number 5 is the first one after it. With no
  // speech to fade out it must be idle and follow on from the previous driver frame.
  EXPECT_EQ(h.frames[5].kind, LE_UTT_IDLE);
  EXPECT_EQ(h.frames[5].srcIdx, (s + 1) % le_nt(ctx_));
}

TEST_F(Utt, SilenceTimeoutEndsUtterance) {
  // Zero uses the default timeout and must end the utterance by itself; a negative value turns the
  // timeout off.
  for (const double timeout : {0.0, -1.0}) {
    UttOwner u{open(ctx_, kA2x, timeout)};
    Host h(ctx_, u.get());
    ASSERT_TRUE(h.waitReady());
    h.push(speech(), 0, 16000);  // 25 frames, and then no more pushes and no end
    bool speechSeen = false;
    // With the timeout off the expected result is that the limit runs out, so that limit is kept
    // short.
    const bool ended = h.pullUntil(
        [&](const le_utt_frame_info& f) {
          speechSeen |= f.kind == LE_UTT_SPEECH;
          return speechSeen && f.kind == LE_UTT_IDLE;
        },
        timeout < 0 ? 3 : 30);
    if (timeout < 0) {
      EXPECT_FALSE(ended) << "the utterance ended without its end and with the timeout off";
      // An explicit end must still work with the timeout off, and the session must come back to
      // idle.
      le_utt_end_utterance(u.get());
      EXPECT_TRUE(
          h.pullUntil([](const le_utt_frame_info& f) { return f.kind == LE_UTT_IDLE; }, 30));
    } else {
      EXPECT_TRUE(ended);
    }
  }
}

TEST_F(Utt, ShortPullBufferKeepsTheFrame) {
  UttOwner u{open(ctx_, kA2x)};
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady());
  const auto end = Clock::now() + std::chrono::seconds(10);
  // Waits until a frame is queued; on an empty queue the refusal below could not show that a
  // waiting frame is kept.
  while (le_utt_frames_available(u.get()) == 0 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  le_utt_frame_info a{}, b{};
  EXPECT_EQ(le_utt_pull_frame(u.get(), h.buf.data(), h.buf.size() - 1, &a), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: buffer too small");
  EXPECT_EQ(le_utt_pull_frame(u.get(), h.buf.data(), h.buf.size(), &b), 1);
  // Index 0 shows that the refused pull did not consume the first frame.
  EXPECT_EQ(b.index, 0u);
}

// Several utterances and interrupts in one session: indices are consecutive, the driver frame
// advances by one except right after an interrupt, and seq counts within each utterance.
TEST_F(Utt, ContinuityAcrossUtterancesAndInterrupts) {
  UttOwner u{open(ctx_, kA2x)};
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady());
  std::vector<size_t> interruptedAt;
  for (int round = 0; round < 4; ++round) {
    // Each round speaks the next second of the clip. Rounds 0 and 2 end normally; rounds 1 and 3
    // are interrupted after five speech frames.
    h.push(speech(), 16000 * round, 16000 * (round + 1));
    if (round % 2 == 0) {
      le_utt_end_utterance(u.get());
      bool speechSeen = false;
      ASSERT_TRUE(h.pullUntil(
          [&](const le_utt_frame_info& f) {
            speechSeen |= f.kind == LE_UTT_SPEECH;
            return speechSeen && f.kind == LE_UTT_IDLE;
          },
          60));
    } else {
      int n = 0;
      ASSERT_TRUE(
          h.pullUntil([&](const le_utt_frame_info& f) { return (n += f.kind == 1) >= 5; }, 60));
      le_utt_interrupt(u.get());
      interruptedAt.push_back(h.frames.size());
      // Pulls past the ramp, so that the next round starts from idle.
      ASSERT_TRUE(
          h.pullUntil([](const le_utt_frame_info& f) { return f.kind == LE_UTT_IDLE; }, 30));
    }
  }
  const int NT = le_nt(ctx_);
  int expectSeq = 0;
  for (size_t i = 0; i < h.frames.size(); ++i) {
    const auto& f = h.frames[i];
    if (i) {
      EXPECT_EQ(f.index, h.frames[i - 1].index + 1) << i;
      // This holds across the interrupts too, since the session resumes right after the last
      // pulled driver frame.
      EXPECT_EQ(f.srcIdx, (h.frames[i - 1].srcIdx + 1) % NT) << i;
    }
    if (f.kind == LE_UTT_SPEECH)
      EXPECT_EQ(f.seq, expectSeq++) << i;
    else
      expectSeq = 0;
  }
  EXPECT_EQ(interruptedAt.size(), 2u);
}

TEST_F(Utt, MotionEngineWithInlinePaste) {
  // Set up before the session opens, so that it is in effect when the session is created.
  le_test::ScopedEnv env("LE_UTT_PIPELINE_PASTE", nullptr);
  UttOwner u{open(ctx_, kMotion)};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady()) << le_utt_last_error();
  h.push(speech(), 0, 16000 * 2);
  le_utt_end_utterance(u.get());
  const int speechFrames = h.pullUtterance(60);
  EXPECT_EQ(speechFrames, 50);
}

// The names of this process's live threads.
std::set<std::string> liveThreadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  // Without /proc the set is empty, and the caller's name checks then fail.
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // Skips the "." and ".." entries, and threads that exited between the listing and the read,
    // for which no name can be read. Equal names collapse into one entry.
    if (e->d_name[0] != '.' && std::getline(comm, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

// Per-thread tools (top -H, perf, a soak's CPU table) tell the session's stages apart by name.
TEST_F(Utt, ThreadsCarryTheirStageNames) {
  // The paste stage has a thread of its own in this mode, which the list of names below expects.
  le_test::ScopedEnv env("LE_UTT_PIPELINE_PASTE", "1");
  UttOwner u{open(ctx_, kMotion)};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady()) << le_utt_last_error();
  ASSERT_TRUE(h.pullCount(1));
  const std::set<std::string> names = liveThreadNames();
  for (const char* stage : {"le-utt-render", "le-utt-engine", "le-utt-paste", "le-driver"})
    EXPECT_EQ(names.count(stage), 1u) << stage;
}

TEST_F(Utt, SingleFrameRenderingWithoutChunkRenderer) {
  // The "-" goes in as steady_model. The frame count must not depend on that choice: one second
  // still gives 25 speech frames.
  UttOwner u{open(ctx_, kA2x, 0, "-")};
  Host h(ctx_, u.get());
  ASSERT_TRUE(h.waitReady());
  h.push(speech(), 0, 16000);
  le_utt_end_utterance(u.get());
  const int speechFrames = h.pullUtterance(60);
  EXPECT_EQ(speechFrames, 25);
}

TEST_F(Utt, StageReportMeasuredNothingWithInlinePaste) {
  le_test::ScopedEnv report("LE_UTT_STAGE_REPORT", "1");
  le_test::ScopedEnv inlinePaste("LE_UTT_PIPELINE_PASTE", "0");
  // A raw pointer, because the session has to be destroyed at a chosen point, while stderr is
  // being captured.
  le_utt* u = open(ctx_, kA2x);
  ASSERT_NE(u, nullptr);
  Host h(ctx_, u);
  ASSERT_TRUE(h.waitReady());
  ASSERT_TRUE(h.pullCount(3));
  // The report is written during destruction, so the capture starts just before it and leaves out
  // earlier output.
  testing::internal::CaptureStderr();
  le_utt_destroy(u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[le_utt-stage] MEASURED NOTHING \u2014 the stage report was asked for"),
            std::string::npos)
      << err;
}

TEST_F(Utt, DestroyDuringSpeechAndBeforeReady) {
  le_utt* early = open(ctx_, kA2x);
  ASSERT_NE(early, nullptr);
  le_utt_destroy(early);  // warm-up may still be loading

  // A second session on the same context shows that the early destroy left the context usable.
  le_utt* u = open(ctx_, kA2x);
  Host h(ctx_, u);
  ASSERT_TRUE(h.waitReady());
  h.push(speech(), 0, 16000 * 3);
  int n = 0;
  ASSERT_TRUE(h.pullUntil([&](const le_utt_frame_info& f) { return (n += f.kind == 1) >= 3; }, 60));
  // Destroyed with speech still in progress and no end or interrupt sent; the call must return.
  le_utt_destroy(u);
}

}  // namespace
