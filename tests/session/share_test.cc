// Contexts and utterance sessions used from several threads at once, through the C interface:
// a host that keeps calling its context's render, paste and frame functions while a session
// speaks on that context, and two contexts with a session each on two threads. Run under
// ThreadSanitizer in CI (label "threaded").
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "le/le.hpp"
#include "test_util.h"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kKit = LE_DEMO_KIT_DIR;
const std::string kBundle = kKit + "/bundle";

const std::vector<int16_t>& speech() {
  static const std::vector<int16_t> pcm = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  return pcm;
}

void useKitEncoder() {
  const char* w2v = std::getenv("W2V_ONNX");
  if (!w2v || !*w2v) ::setenv("W2V_ONNX", (kKit + "/a2x/w2v.onnx").c_str(), 1);
}

size_t rgbBytes(const le_ctx* ctx) {
  return static_cast<size_t>(le_width(ctx)) * static_cast<size_t>(le_height(ctx)) * 3;
}

size_t cropFloats(const le_ctx* ctx) {
  return static_cast<size_t>(le_crop(ctx)) * static_cast<size_t>(le_crop(ctx)) * 3;
}

int maxByteDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  int m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

float maxAbsDiff(const float* a, const float* b, size_t n) {
  float m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// One utterance of `seconds` of the kit's speech on a fresh session: pushes it in 20 ms
// pieces, ends it, and pulls until idle frames resume. `between` runs after every pull
// attempt (the host's other work). Returns the speech frames pulled, or -1 on a timeout.
template <class Between>
int speakOnce(le_ctx* ctx, le_utt* u, double seconds, Between between) {
  std::vector<uint8_t> buf(rgbBytes(ctx));
  const auto until = Clock::now() + std::chrono::seconds(300);
  while (le_utt_ready(u) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (le_utt_ready(u) != 1) {
    ADD_FAILURE() << "not ready: " << le_utt_last_error();
    return -1;
  }
  const std::vector<int16_t>& pcm = speech();
  const size_t n = std::min(pcm.size(), static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < n; i += 320)
    if (le_utt_push_audio(u, pcm.data() + i, static_cast<int>(std::min<size_t>(320, n - i))) != 1)
      return -1;
  le_utt_end_utterance(u);
  int speechFrames = 0;
  le_utt_frame_info info{};
  while (Clock::now() < until) {
    if (le_utt_pull_frame(u, buf.data(), buf.size(), &info) == 1) {
      speechFrames += info.kind == LE_UTT_SPEECH;
      if (speechFrames > 0 && info.kind == LE_UTT_IDLE) return speechFrames;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    between();
  }
  return -1;
}

le::own::Ctx openCtx(int threads) {
  return le::own::Ctx(le_create(kBundle.c_str(), "b1", threads, nullptr));
}

using Utt = le::own::Utt;

// Every single-frame render of the session goes through the context's renderer (no chunk
// renderer), so the host's calls meet the session's renders as often as they can.
le_utt* openSingleFrameSession(le_ctx* ctx, const std::string& motionDir) {
  le_utt_opts o{};
  o.motion_dir = motionDir.c_str();
  o.steady_model = "-";
  return le_utt_create(ctx, &o);
}

// The host renders, pastes and reads frames on its own context while a session speaks on it.
// Every crop and frame it is handed stays what it was rendered or read as, however many
// frames the session renders meanwhile, and the session delivers its speech without a render
// failure.
TEST(ContextSharing, HostCallsWhileASessionSpeaksOnTheContext) {
  useKitEncoder();
  le::own::Ctx ctx = openCtx(2);
  ASSERT_NE(ctx.get(), nullptr) << le_last_error();
  const int drive = le_drive_frames(ctx.get());
  ASSERT_GT(drive, 2);
  const size_t nCrop = cropFloats(ctx.get()), nRgb = rgbBytes(ctx.get());

  // References, before any session exists.
  std::vector<std::vector<float>> refCrop(2);
  std::vector<std::vector<uint8_t>> refPaste(2), refTarget(2);
  for (int i = 0; i < 2; ++i) {
    const float* c = le_render_drive_crop(ctx.get(), i);
    ASSERT_NE(c, nullptr) << le_last_error();
    refCrop[i].assign(c, c + nCrop);
    refPaste[i].resize(nRgb);
    ASSERT_EQ(le_paste_crop(ctx.get(), i, c, refPaste[i].data(), nRgb), 1) << le_last_error();
    const uint8_t* t = le_target_frame(ctx.get(), 5 + i);
    ASSERT_NE(t, nullptr) << le_last_error();
    refTarget[i].assign(t, t + nRgb);
  }

  Utt u{openSingleFrameSession(ctx.get(), kKit + "/motion")};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();

  // The host's own thread: render, paste, read, and check after the session had time to
  // render over anything shared.
  std::atomic<bool> done{false};
  std::atomic<int> hostRounds{0};
  std::string hostFailure;
  std::thread host([&] {
    std::vector<uint8_t> pasted(nRgb);
    while (!done.load() && hostFailure.empty()) {
      const int i = hostRounds.load() % 2;
      const float* c = le_render_drive_crop(ctx.get(), i);
      if (!c) {
        hostFailure = std::string("render: ") + le_last_error();
        break;
      }
      if (le_paste_crop(ctx.get(), i, c, pasted.data(), nRgb) != 1) {
        hostFailure = std::string("paste: ") + le_last_error();
        break;
      }
      const uint8_t* t = le_target_frame(ctx.get(), 5 + i);
      if (!t) {
        hostFailure = std::string("target: ") + le_last_error();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the session renders on
      if (maxAbsDiff(c, refCrop[i].data(), nCrop) > 1e-4f)
        hostFailure = "crop " + std::to_string(i) + " changed under the host";
      else if (maxByteDiff(pasted.data(), refPaste[i].data(), nRgb) > 1)
        hostFailure = "paste " + std::to_string(i) + " differs from the reference";
      else if (std::memcmp(t, refTarget[i].data(), nRgb) != 0)
        hostFailure = "driver frame " + std::to_string(5 + i) + " changed under the host";
      hostRounds.fetch_add(1);
    }
  });

  const int spoken = speakOnce(ctx.get(), u.get(), 0.8, [] {});
  done = true;
  host.join();
  EXPECT_GT(spoken, 0);
  EXPECT_EQ(hostFailure, "");
  EXPECT_GT(hostRounds.load(), 2);
  uint64_t failures = 0;
  char text[512] = {};
  EXPECT_EQ(le_utt_render_status(u.get(), text, sizeof text, &failures), 0);
  EXPECT_EQ(failures, 0u) << text;

  // le_paste_last still pastes the host's latest crop, not the session's.
  const float* c = le_render_drive_crop(ctx.get(), 1);
  ASSERT_NE(c, nullptr);
  const uint8_t* last = le_paste_last(ctx.get(), 1);
  ASSERT_NE(last, nullptr) << le_last_error();
  EXPECT_LE(maxByteDiff(last, refPaste[1].data(), nRgb), 1);
}

// Two contexts, each with a session (one per engine), speak at once on two threads while
// each host thread also renders and pastes on its own context between pulls.
TEST(ContextSharing, TwoContextsAndTwoSessionsOnTwoThreads) {
  useKitEncoder();
  const std::string dirs[2] = {kKit + "/a2x", kKit + "/motion"};
  int spoken[2] = {-1, -1};
  int hostRenders[2] = {0, 0};
  std::string failure[2];
  auto side = [&](int k) {
    le::own::Ctx ctx = openCtx(1);
    if (!ctx.get()) {
      failure[k] = std::string("le_create: ") + le_last_error();
      return;
    }
    le_utt_opts o{};
    o.motion_dir = dirs[k].c_str();
    Utt u{le_utt_create(ctx.get(), &o)};
    if (!u.get()) {
      failure[k] = std::string("le_utt_create: ") + le_utt_last_error();
      return;
    }
    std::vector<uint8_t> rgba(rgbBytes(ctx.get()) / 3 * 4);
    int tick = 0;
    spoken[k] = speakOnce(ctx.get(), u.get(), 0.6, [&] {
      if (++tick % 16 != 0 || !failure[k].empty()) return;
      if (le_render_drive_rgba(ctx.get(), tick / 16 % le_drive_frames(ctx.get()), rgba.data(),
                               rgba.size()) != 1)
        failure[k] = std::string("le_render_drive_rgba: ") + le_last_error();
      else
        ++hostRenders[k];
    });
    uint64_t failures = 0;
    char text[512] = {};
    le_utt_render_status(u.get(), text, sizeof text, &failures);
    if (failures && failure[k].empty()) failure[k] = std::string("render status: ") + text;
  };
  std::thread a(side, 0), b(side, 1);
  a.join();
  b.join();
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(failure[k], "") << dirs[k];
    EXPECT_GT(spoken[k], 0) << dirs[k];
    EXPECT_GT(hostRenders[k], 0) << dirs[k];
  }
}

}  // namespace
