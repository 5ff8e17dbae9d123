// An audio-to-motion engine that fails never stalls the utterance session: a speech encoder
// that is recognisably wrong is refused when the engine loads; one that fails when it runs,
// and an engine model that fails part-way through an utterance, end the utterance (ramp, then
// idle frames) and leave the failure in le_utt_render_status. The fault models come from
// make_engine_fault_models.py.
//
// The speech encoder is process-wide and never released, so each test that loads one runs in
// its own process (as ctest runs every test of this file).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kKit = LE_DEMO_KIT_DIR;
const std::string kFaults = LE_FAULT_MODELS;
const std::string kBundle = kKit + "/bundle";
const std::string kA2x = kKit + "/a2x";
const std::string kMotion = kKit + "/motion";

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Session {
  le_ctx* ctx = nullptr;
  le_utt* utt = nullptr;
  std::vector<uint8_t> buf;
  std::vector<le_utt_frame_info> frames;

  Session(const std::string& motionDir, const std::string& w2v) {
    ::setenv("W2V_ONNX", w2v.c_str(), 1);
    ctx = le_create(kBundle.c_str(), "b1", 0, nullptr);
    if (!ctx) return;
    buf.resize(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
    utt = le_utt_open(ctx, motionDir.c_str());
  }
  ~Session() {
    le_utt_destroy(utt);
    le_destroy(ctx);
  }

  int waitReady() {
    const auto end = Clock::now() + std::chrono::seconds(60);
    int r = 0;
    while ((r = le_utt_ready(utt)) == 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return r;
  }
  // Pulls every frame that is ready.
  void drain() {
    le_utt_frame_info info{};
    while (le_utt_pull_frame(utt, buf.data(), buf.size(), &info) == 1) frames.push_back(info);
  }
  // Pulls until at least `n` frames have arrived or `limit` has passed (a sanitizer build may
  // take far longer than one tick for its first frame).
  void drainUntil(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    for (drain(); frames.size() < n && Clock::now() < end; drain())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int count(int kind) const {
    return static_cast<int>(std::count_if(
        frames.begin(), frames.end(), [&](const le_utt_frame_info& f) { return f.kind == kind; }));
  }
  // Pushes pcm in 20 ms pieces at the speed it plays, pulling as a host does, then ends the
  // utterance.
  void speak(const std::vector<int16_t>& pcm) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < pcm.size(); i += 320) {
      le_utt_push_audio(utt, pcm.data() + i,
                        static_cast<int>(std::min<size_t>(320, pcm.size() - i)));
      drain();
      std::this_thread::sleep_until(t0 + std::chrono::microseconds((i + 320) * 1000000 / 16000));
    }
    le_utt_end_utterance(utt);
  }
  // Milliseconds from now until the session is idle again with the failure recorded and an
  // idle frame pulled after that; -1 when that takes longer than `limitMs`.
  double msUntilIdleWithFailure(double limitMs) {
    const auto t0 = Clock::now();
    bool failed = false;
    while (msSince(t0) < limitMs) {
      uint64_t n = 0;
      failed = failed || le_utt_render_status(utt, nullptr, 0, &n) == -1;
      le_utt_frame_info info{};
      while (le_utt_pull_frame(utt, buf.data(), buf.size(), &info) == 1) {
        frames.push_back(info);
        le_utt_stats st{};
        le_utt_get_stats(utt, &st);
        if (failed && info.kind == LE_UTT_IDLE && st.state == 0) return msSince(t0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }
  std::string failureText() {
    char text[1024];
    uint64_t n = 0;
    le_utt_render_status(utt, text, sizeof text, &n);
    return text;
  }
};

const std::vector<int16_t>& speech() {
  static const std::vector<int16_t> pcm = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  return pcm;
}

// Speech encoders that declare the wrong inputs or outputs are refused at load, by name; idle
// frames go on and a later load may still succeed.
TEST(UttFault, WrongSpeechEncoderIsRefusedAtLoad) {
  struct Row {
    std::string model, says;
  };
  const Row rows[] = {
      {kA2x + "/a2x_dec.onnx", "it declares inputs ctx_t, prev, h"},
      {kFaults + "/w2v_wrong_names.onnx", "it declares inputs audio"},
      {kFaults + "/w2v_short_input.onnx", "input_values is [1, 16000] float"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    Session s(kA2x, r.model);
    ASSERT_NE(s.utt, nullptr) << le_utt_last_error();
    EXPECT_EQ(s.waitReady(), -1);
    const std::string err = le_utt_last_error();
    EXPECT_EQ(err.rfind("le_a2x_create: W2V_ONNX model " + r.model + " is not a speech encoder", 0),
              0u)
        << err;
    EXPECT_NE(err.find(r.says), std::string::npos) << err;
    s.drainUntil(1);
    ASSERT_GT(s.frames.size(), 0u);
    EXPECT_EQ(s.count(LE_UTT_IDLE), static_cast<int>(s.frames.size()));
  }
}

// A speech encoder that loads but returns the wrong output: the utterance ends at its first
// failure, the rest of its audio is dropped, and idle frames follow within a second of the
// end of the audio with the failure recorded. A second utterance fails the same way.
TEST(UttFault, SpeechEncoderFailingWhenItRunsEndsTheUtterance) {
  Session s(kA2x, kFaults + "/w2v_wrong_output.onnx");
  ASSERT_NE(s.utt, nullptr) << le_utt_last_error();
  ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
  const std::vector<int16_t> clip(speech().begin(), speech().begin() + 16000 * 2);
  for (int utterance = 1; utterance <= 2; ++utterance) {
    SCOPED_TRACE(utterance);
    s.speak(clip);
    const double ms = s.msUntilIdleWithFailure(5000);
    EXPECT_GE(ms, 0) << "still not idle 5 s after the end of the audio";
    EXPECT_LE(ms, 1000);
    std::printf(
        "utterance %d: idle with the failure recorded %.0f ms after the end of the "
        "audio\n",
        utterance, ms);
    EXPECT_EQ(s.count(LE_UTT_SPEECH), 0);
    uint64_t failures = 0;
    EXPECT_EQ(le_utt_render_status(s.utt, nullptr, 0, &failures), -1);
    EXPECT_EQ(failures, static_cast<uint64_t>(utterance));
    EXPECT_NE(s.failureText().find(" engine: le_a2x extend: w2v: audio_emb is not 12 x 200 x 768"),
              std::string::npos)
        << s.failureText();
  }
}

// Engine models that fail part-way through an utterance (each fails once sound follows the
// utterance's opening silence): the frames made before the failure are shown, a ramp eases
// back, idle frames follow, and the failure is recorded. Both engines. The engine runs only
// as far ahead of rendering as the motion buffer allows, so on a machine that renders slower
// than real time (a shared or sanitizer build) it meets the failing audio late: the bound here
// is generous, and the time is printed.
void failsMidUtterance(const std::string& motionDir, const std::string& w2v, const char* says) {
  Session s(motionDir, w2v);
  ASSERT_NE(s.utt, nullptr) << le_utt_last_error();
  ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
  std::vector<int16_t> clip(16000 * 8 / 5, 0);  // 1.6 s of silence, then 1.6 s of speech
  clip.insert(clip.end(), speech().begin(), speech().begin() + 16000 * 8 / 5);
  s.speak(clip);
  const double ms = s.msUntilIdleWithFailure(60000);
  le_utt_stats st{};
  le_utt_get_stats(s.utt, &st);
  EXPECT_GE(ms, 0) << "still not idle 60 s after the end of the audio: state " << st.state << ", "
                   << s.frames.size() << " frames pulled";
  std::printf(
      "idle with the failure recorded %.0f ms after the end of the audio (%d speech, "
      "%d ramp frames; render %.1f ms/frame)\n",
      ms, s.count(LE_UTT_SPEECH), s.count(LE_UTT_RAMP), st.render_ms);
  EXPECT_GT(s.count(LE_UTT_SPEECH), 0);
  EXPECT_GT(s.count(LE_UTT_RAMP), 0);
  // Speech, then the ramp, then idle: nothing of the failed utterance after its ramp.
  size_t firstSpeech = s.frames.size(), lastSpeech = 0, firstRamp = s.frames.size(), lastRamp = 0;
  for (size_t i = 0; i < s.frames.size(); ++i) {
    if (s.frames[i].kind == LE_UTT_SPEECH) {
      firstSpeech = std::min(firstSpeech, i);
      lastSpeech = i;
    } else if (s.frames[i].kind == LE_UTT_RAMP) {
      firstRamp = std::min(firstRamp, i);
      lastRamp = i;
    }
  }
  EXPECT_LT(lastSpeech, firstRamp);
  for (size_t i = firstSpeech; i < lastRamp; ++i) EXPECT_NE(s.frames[i].kind, LE_UTT_IDLE) << i;
  EXPECT_EQ(s.frames.back().kind, LE_UTT_IDLE);
  EXPECT_NE(s.failureText().find(says), std::string::npos) << s.failureText();
}

TEST(UttFault, A2xSpeechEncoderFailsMidUtterance) {
  failsMidUtterance(kA2x, kFaults + "/w2v_fails_on_sound.onnx", " engine: le_a2x extend: ");
}

TEST(UttFault, MotionModelFailsMidUtterance) {
  failsMidUtterance(kFaults + "/motion_fails_on_sound", kA2x + "/w2v.onnx", " engine: le_motion_");
}

}  // namespace
