// The host owns the log: with a callback installed, every line a render and an utterance on
// the demo kit print reaches the callback, one line per call, and nothing reaches standard
// error; ONNX Runtime's own lines come the same way; without a callback the lines go to
// standard error again; the level drops lines below it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/le_ort.h"
#include "le/le.h"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kKit = LE_DEMO_KIT_DIR;

struct Line {
  int level;
  std::string text;
};

struct Collector {
  std::mutex mu;
  std::vector<Line> lines;

  static void receive(int level, const char* line, void* user) {
    auto* c = static_cast<Collector*>(user);
    std::lock_guard<std::mutex> lock(c->mu);
    c->lines.push_back({level, line});
  }
  std::vector<Line> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(lines);
  }
};

size_t countStarting(const std::vector<Line>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const Line& l : lines) n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::string joined(const std::vector<Line>& lines) {
  std::string all;
  for (const Line& l : lines) all += std::to_string(l.level) + " " + l.text + "\n";
  return all;
}

// One render and paste of an idle-loop frame on a fresh context, then the context closed.
void renderOnce(const char* model) {
  le_ctx* ctx = le_create((kKit + "/bundle").c_str(), model, 0, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  std::vector<uint8_t> rgba(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 4);
  EXPECT_EQ(le_render_drive_rgba(ctx, 0, rgba.data(), rgba.size()), 1) << le_last_error();
  le_destroy(ctx);
}

// A short utterance through the A2X engine: pushed in 20 ms pieces, ended, pulled until the
// ramp back to idle is over, then the session and its context closed.
void speakOnce() {
  le_ctx* ctx = le_create((kKit + "/bundle").c_str(), "b1", 0, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  le_utt* u = le_utt_open(ctx, (kKit + "/a2x").c_str());
  ASSERT_NE(u, nullptr) << le_utt_last_error();
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (le_utt_ready(u) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(le_utt_ready(u), 1) << le_utt_last_error();

  const std::vector<int16_t> pcm = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  const size_t n = std::min<size_t>(pcm.size(), 16000);  // one second
  std::vector<uint8_t> frame(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  le_utt_frame_info info{};
  for (size_t at = 0; at < n; at += 320) {
    le_utt_push_audio(u, pcm.data() + at, static_cast<int>(std::min<size_t>(320, n - at)));
    while (le_utt_pull_frame(u, frame.data(), frame.size(), &info) == 1) {
    }
  }
  le_utt_end_utterance(u);
  bool spoke = false, rampedBack = false;
  while (!rampedBack && Clock::now() < deadline) {
    if (le_utt_pull_frame(u, frame.data(), frame.size(), &info) != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    spoke = spoke || info.kind == LE_UTT_SPEECH;
    rampedBack = spoke && info.kind == LE_UTT_IDLE;
  }
  EXPECT_TRUE(rampedBack);
  le_utt_destroy(u);
  le_destroy(ctx);
}

class LogCallback : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* w2v = std::getenv("W2V_ONNX");
    if (!w2v || !*w2v) ::setenv("W2V_ONNX", (kKit + "/a2x/w2v.onnx").c_str(), 1);
    ::setenv("LE_UTT_STAGE_REPORT", "1", 1);
  }
  void TearDown() override {
    le_set_log_callback(nullptr, nullptr);
    le_set_log_level(LE_LOG_INFO);
  }
};

// Lines that went to standard error before a callback existed now reach the callback, whole,
// and standard error stays silent.
TEST_F(LogCallback, RenderAndUtteranceLinesReachTheHost) {
  Collector got;
  le_set_log_callback(&Collector::receive, &got);
  testing::internal::CaptureStderr();
  renderOnce("b1");
  speakOnce();
  const std::string stderrText = testing::internal::GetCapturedStderr();
  const std::vector<Line> lines = got.take();

  EXPECT_EQ(stderrText, "");
  const std::string all = joined(lines);
  struct Want {
    const char* prefix;
    size_t atLeast;
  } wants[] = {
      {"[le] director ep=cpu (ORT CPU EP)", 3},  // two contexts and the chunk renderer
      {"[le-driver] ", 2},                       // each context's driver video
      {"[le-paste] executor=cpu (", 1},          // once per process
      {"[le_a2x] live cadence: block-320", 1},   // once per process
      {"[le_a2x] short-window w2v frontend loaded (LT=", 1},
      {"[le-director-ort] ", 3},  // each renderer that rendered, at its end
      {"[le_utt-stage] pipe=0 jobsB=0 jobsC=", 1},
  };
  for (const Want& w : wants)
    EXPECT_GE(countStarting(lines, w.prefix), w.atLeast) << w.prefix << "\n" << all;
  for (const Line& l : lines) {
    EXPECT_EQ(l.text.find('\n'), std::string::npos) << l.text;  // one line per call
    EXPECT_EQ(l.text.rfind("[", 0), 0u) << l.text;              // its component prefix
    EXPECT_TRUE(l.level == LE_LOG_INFO || l.level == LE_LOG_WARN) << l.text;
  }
}

// ONNX Runtime's own warning (an initializer no node reads is removed while the graph is
// optimised) arrives through the same callback, at warning level.
TEST_F(LogCallback, RuntimeLinesReachTheHost) {
  Collector got;
  le_set_log_callback(&Collector::receive, &got);
  testing::internal::CaptureStderr();
  {
    Ort::SessionOptions opts = le::ort::sessionOptions(le::ort::SessionKind::kPlain, 1);
    Ort::Session session(le::ort::env(), LE_LOG_MODEL, opts);
  }
  const std::string stderrText = testing::internal::GetCapturedStderr();
  const std::vector<Line> lines = got.take();
  EXPECT_EQ(stderrText, "");
  size_t runtime = 0;
  for (const Line& l : lines) {
    if (l.text.rfind("[W:onnxruntime:", 0) != 0) continue;
    ++runtime;
    EXPECT_EQ(l.level, LE_LOG_WARN) << l.text;
  }
  EXPECT_GE(runtime, 1u) << joined(lines);
}

// Without a callback the lines go to standard error, one per line; the level drops the lines
// below it, and LE_LOG_OFF drops everything.
TEST_F(LogCallback, StandardErrorByDefaultAndLevels) {
  testing::internal::CaptureStderr();
  renderOnce("b1");
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("[le] director ep=cpu (ORT CPU EP)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[le-director-ort] 1 frames: "), std::string::npos) << text;

  struct Case {
    int level;
    bool infoSeen;
  } cases[] = {{LE_LOG_INFO, true}, {LE_LOG_WARN, false}, {LE_LOG_OFF, false}};
  for (const Case& c : cases) {
    Collector got;
    le_set_log_callback(&Collector::receive, &got);
    le_set_log_level(c.level);
    renderOnce("b1");
    const std::vector<Line> lines = got.take();
    EXPECT_EQ(countStarting(lines, "[le] director ep=") > 0, c.infoSeen) << c.level;
    for (const Line& l : lines) EXPECT_GE(l.level, c.level) << l.text;
  }
}

}  // namespace
