// What a host on a 25 fps clock sees while an utterance of the A2X engine waits for its first
// speech frame, through the C interface on the demo kit. By default the session delivers
// nothing then (the picture stands still for the engine's look-ahead); with
// idle_while_listening every tick has a frame, consecutive frames show neighbouring driver
// frames all the way into speech, and the first speech frame reaches the host at most one
// tick later than the library finished it plus the one idle frame ahead of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "le/le.hpp"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(40);

const std::string kKit = LE_DEMO_KIT_DIR;

struct Pulled {
  le_utt_frame_info info;
  int64_t tick;
  double msSinceFirstPush;
};

struct ClockRun {
  std::vector<Pulled> frames;
  int emptyListening = 0;     // ticks without a frame while the session still listened
  double hostLatencyMs = -1;  // first push to the pull of the first speech frame
  double libraryLatencyMs = -1;
};

// Pulls at most one frame per 40 ms tick (taking it as soon as one is ready within the tick);
// from tick 10 pushes the clip in real time, one tick's audio per tick; ends the utterance
// after the clip and stops once idle frames follow its speech.
ClockRun hostOnAClock(le_ctx* ctx, int idleWhileListening) {
  ClockRun run;
  le_utt_config cfg;
  le_utt_config_init(&cfg);
  const std::string a2x = kKit + "/a2x", w2v = a2x + "/w2v.onnx";
  cfg.opts.motion_dir = a2x.c_str();
  cfg.opts.steady_model = "-";
  cfg.speech_encoder = w2v.c_str();
  cfg.idle_while_listening = idleWhileListening;
  const le::own::Utt owner(le_utt_create_with(ctx, &cfg));
  EXPECT_TRUE(owner) << le_utt_last_error();
  if (!owner) return run;
  le_utt* u = owner.get();
  for (auto end = Clock::now() + std::chrono::seconds(120);
       le_utt_ready(u) == 0 && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(le_utt_ready(u), 1) << le_utt_last_error();

  const std::vector<int16_t> pcm = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  const size_t clip = 16000 * 2, perTick = 640;
  std::vector<uint8_t> buf(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  const auto t0 = Clock::now();
  Clock::time_point firstPush;
  size_t pushed = 0;
  bool spoke = false;
  for (int64_t tick = 0; tick < 2000; ++tick) {
    const auto start = t0 + tick * kTick, next = start + kTick;
    if (tick >= 10 && pushed < clip) {
      if (pushed == 0) firstPush = Clock::now();
      le_utt_push_audio(u, pcm.data() + pushed, static_cast<int>(perTick));
      pushed += perTick;
      if (pushed >= clip) le_utt_end_utterance(u);
    }
    const int waitMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
    le_utt_frame_info info{};
    const bool got = le_utt_pull_frame_wait(u, buf.data(), buf.size(), &info, waitMs) == 1;
    const double since =
        pushed ? std::chrono::duration<double, std::milli>(Clock::now() - firstPush).count() : -1;
    if (got) {
      run.frames.push_back({info, tick, since});
      if (info.kind == LE_UTT_SPEECH && !spoke) {
        spoke = true;
        run.hostLatencyMs = since;
        le_utt_stats st{};
        le_utt_get_stats(u, &st);
        run.libraryLatencyMs = st.first_frame_latency_ms;
      }
      if (spoke && info.kind == LE_UTT_IDLE) break;
    } else if (pushed && !spoke) {
      le_utt_stats st{};
      le_utt_get_stats(u, &st);
      run.emptyListening += st.state == 1;
    }
    std::this_thread::sleep_until(next);
  }
  return run;
}

int circularDistance(int a, int b, int nt) {
  const int d = ((a - b) % nt + nt) % nt;
  return d < nt - d ? d : nt - d;
}

class UttListen : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctx_ = le_create((kKit + "/bundle").c_str(), "b1", 0, nullptr);
    ASSERT_NE(ctx_, nullptr) << le_last_error();
  }
  static void TearDownTestSuite() {
    le_destroy(ctx_);
    ctx_ = nullptr;
  }
  static le_ctx* ctx_;
};
le_ctx* UttListen::ctx_ = nullptr;

// The default: nothing comes while the utterance listens (the engine looks half a second or
// more ahead: a dozen ticks at least).
TEST_F(UttListen, ByDefaultThePictureStandsStillUntilSpeech) {
  const ClockRun run = hostOnAClock(ctx_, 0);
  ASSERT_GE(run.hostLatencyMs, 0) << "no speech frame";
  EXPECT_GE(run.emptyListening, 12);
  std::printf("default: %d empty ticks while listening, first speech frame after %.0f ms\n",
              run.emptyListening, run.hostLatencyMs);
}

TEST_F(UttListen, IdleWhileListeningKeepsThePictureMovingWithoutAJump) {
  const ClockRun run = hostOnAClock(ctx_, 1);
  ASSERT_GE(run.hostLatencyMs, 0) << "no speech frame";
  EXPECT_EQ(run.emptyListening, 0);
  // Frames came while the utterance listened: at least the engine's look-ahead in ticks.
  int listening = 0;
  for (const Pulled& p : run.frames)
    listening += p.msSinceFirstPush >= 0 && p.msSinceFirstPush < run.hostLatencyMs;
  EXPECT_GE(listening, 12);
  // Neighbouring driver frames throughout: idle, the walk, speech, ramp, idle.
  const int nt = le_nt(ctx_);
  for (size_t i = 1; i < run.frames.size(); ++i) {
    EXPECT_LE(circularDistance(run.frames[i].info.srcIdx, run.frames[i - 1].info.srcIdx, nt), 1)
        << "frames " << i - 1 << " and " << i << ": driver frames " << run.frames[i - 1].info.srcIdx
        << " and " << run.frames[i].info.srcIdx;
  }
  // The first speech frame: one tick for the idle frame ahead of it and one for its own pull,
  // past the moment the library finished it (a little slack for the host's own wake-ups).
  EXPECT_LE(run.hostLatencyMs - run.libraryLatencyMs, 2 * 40 + 20)
      << "host " << run.hostLatencyMs << " ms, library " << run.libraryLatencyMs << " ms";
  std::printf(
      "idle while listening: %d frames while listening, first speech frame after %.0f ms "
      "(library %.0f ms)\n",
      listening, run.hostLatencyMs, run.libraryLatencyMs);
}

}  // namespace
