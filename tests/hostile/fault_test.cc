// Faults injected through the C interface: a driver video that stops decoding part way through
// its loop, a director that fails inside ONNX Runtime on some frames, and a director whose
// hoisted source cone fails to prepare a source frame. Neither the context nor the session may
// hang or crash, the host must see the failure through the documented calls, and interrupt
// and destroy must still answer promptly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "test_util.h"
#include "wav_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kKit = LE_DEMO_KIT_DIR;

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A session on ctx with the motion directory, its engine ready (the steady model off); nullptr
// (with the failure recorded) when it does not become ready.
le_utt* readySession(le_ctx* ctx, const std::string& motion) {
  le_utt_opts o{};
  o.motion_dir = motion.c_str();
  o.steady_model = "-";
  le_utt* u = le_utt_create(ctx, &o);
  if (!u) {
    ADD_FAILURE() << le_utt_last_error();
    return nullptr;
  }
  const auto readyBy = Clock::now() + std::chrono::seconds(120);
  while (le_utt_ready(u) == 0 && Clock::now() < readyBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (le_utt_ready(u) == 1) return u;
  ADD_FAILURE() << "engine not ready: " << le_utt_last_error();
  le_utt_destroy(u);
  return nullptr;
}

// Pulls frames into `got` until `done` returns true for one (true) or 120 s pass (false).
bool pullFrames(le_utt* u, std::vector<uint8_t>& buf, std::vector<le_utt_frame_info>& got,
                const std::function<bool(const le_utt_frame_info&)>& done) {
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    le_utt_frame_info info{};
    if (le_utt_pull_frame(u, buf.data(), buf.size(), &info) != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    got.push_back(info);
    if (done(got.back())) return true;
  }
  return false;
}

// No speech or ramp frame shows a driver frame `unrenderable` names, and the driver frames
// advance one by one.
void checkShown(const std::vector<le_utt_frame_info>& got, int NT,
                const std::function<bool(int)>& unrenderable) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].kind != LE_UTT_IDLE) {
      EXPECT_FALSE(unrenderable(got[i].srcIdx)) << "frame " << i;
    }
    if (i > 0) {
      EXPECT_EQ(got[i].srcIdx, (got[i - 1].srcIdx + 1) % NT) << "frame " << i;
    }
  }
}

// Destroys the session, which must answer within 10 s, then the context.
void destroyPromptly(le_utt* u, le_ctx* ctx) {
  const auto t0 = Clock::now();
  le_utt_destroy(u);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
  le_destroy(ctx);
}

// The demo bundle as hard links, with the JPEG driver removed and the MP4 driver cut to
// `frames` frames in a container that does not declare its frame count, so the context opens
// and the driver ends mid-loop.
std::string shortDriverBundle(const le_test::TempDir& t, int frames) {
  const std::string b = t / "bundle";
  fs::copy(kKit + "/bundle", b, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  fs::remove_all(b + "/target_frames");
  const std::string src = t / "src.mp4", out = b + "/target_frames.mp4";
  fs::rename(out, src);
  run("ffmpeg -nostdin -v error -y -i '" + src + "' -frames:v " + std::to_string(frames) +
      " -c copy -f matroska '" + out + "'");
  return b;
}

// A driver that stops decoding at frame 20 of 48: the idle frames before it arrive in order,
// then delivery stops; the failure is counted and described in the render status (not
// fatal: the session stays alive), le_target_frame reports the same driver failure, and
// interrupt and destroy return at once.
TEST(InjectedFault, DriverVideoStopsDecodingMidStream) {
  le_test::TempDir t;
  const std::string b = shortDriverBundle(t, 20);
  le_ctx* ctx = le_create(b.c_str(), "b1", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  le_utt_opts o{};
  const std::string motion = kKit + "/motion";
  o.motion_dir = motion.c_str();
  o.steady_model = "-";
  le_utt* u = le_utt_create(ctx, &o);
  ASSERT_NE(u, nullptr) << le_utt_last_error();

  std::vector<uint8_t> buf(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  std::vector<int> shown;
  uint64_t failures = 0;
  char text[1024] = {};
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    le_utt_frame_info info{};
    if (le_utt_pull_frame(u, buf.data(), buf.size(), &info) == 1) {
      shown.push_back(info.srcIdx);
      continue;
    }
    le_utt_render_status(u, text, sizeof text, &failures);
    if (failures > 0 && le_utt_frames_available(u) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(failures, 0u) << "the driver failure never reached the render status";
  // Every idle frame before the cut, in order, and nothing after it.
  ASSERT_EQ(shown.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(shown[i], i);
  const std::string status = text;
  EXPECT_EQ(status.rfind("ep=", 0), 0u) << status;
  EXPECT_NE(status.find(" paste: le_driver: "), std::string::npos) << status;
  EXPECT_NE(status.find("ended after 20 frames, the manifest says NT=48"), std::string::npos)
      << status;
  EXPECT_EQ(le_utt_render_status(u, nullptr, 0, nullptr), 0) << "a driver failure is not fatal";

  // The host's own frame read fails with the same driver text.
  EXPECT_EQ(le_target_frame(ctx, 30), nullptr);
  EXPECT_NE(std::string(le_last_error()).find("ended after 20 frames"), std::string::npos)
      << le_last_error();

  // No frame appears later, and the session still answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(le_utt_frames_available(u), 0);
  const auto t0 = Clock::now();
  le_utt_interrupt(u);
  le_utt_destroy(u);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
  le_destroy(ctx);
}

// ---- a director that fails inside ONNX Runtime on some frames -------------------------------

// Replaces `path` (never writing through a hard link to the kit).
void replaceWith(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  le_test::writeFile(path, bytes);
}

bool failsOn(int si) { return si % 4 == 1; }

// The kit's bundle with a director that refuses its run whenever the first source keypoint's
// x exceeds 5, and the kit's motion directory with that keypoint moved to x = 9 in the target
// keypoints of every frame failsOn() names: speech and ramp frames shown on those driver frames
// fail inside ONNX Runtime, every other frame renders as usual.
void failingDirectorKit(const le_test::TempDir& t, std::string* bundle, std::string* motion) {
  *bundle = t / "bundle";
  *motion = t / "motion";
  const auto links = fs::copy_options::recursive | fs::copy_options::create_hard_links;
  fs::copy(kKit + "/bundle", *bundle, links);
  fs::copy(kKit + "/motion", *motion, links);
  const std::string model = *bundle + "/model_b1.onnx", made = t / "failing.onnx";
  run(std::string(LE_PYTHON3) + " '" + LE_TEST_SOURCE_DIR +
      "/tests/hostile/make_failing_director.py' '" + model + "' '" + made + "' 5");
  fs::remove(model);
  fs::rename(made, model);
  std::string target = le_test::readFile(*motion + "/xs_target.bin");
  const size_t rows = target.size() / (63 * sizeof(float));
  for (size_t si = 0; si < rows; ++si) {
    if (!failsOn(static_cast<int>(si))) continue;
    const float x = 9.0f;
    std::memcpy(&target[si * 63 * sizeof(float)], &x, sizeof x);
  }
  replaceWith(*motion + "/xs_target.bin", target);
}

// A director failing in ONNX Runtime on some frames: each failure is counted and described in
// the render status (fatal, as render failures are), the frames that render are delivered in
// order, the utterance still ends and idle frames continue after it; the session does not
// stall on the frame that cannot be rendered.
TEST(InjectedFault, DirectorFailsInOrtOnSomeFrames) {
  le_test::TempDir t;
  std::string bundle, motion;
  failingDirectorKit(t, &bundle, &motion);
  le_ctx* ctx = le_create(bundle.c_str(), "b1", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  le_utt* u = readySession(ctx, motion);
  ASSERT_NE(u, nullptr);

  const std::vector<int16_t> pcm = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  const size_t n = std::min<size_t>(pcm.size(), 2 * 16000);
  for (size_t i = 0; i < n; i += 320)
    ASSERT_EQ(le_utt_push_audio(u, pcm.data() + i, static_cast<int>(std::min<size_t>(320, n - i))),
              1);
  le_utt_end_utterance(u);

  std::vector<uint8_t> buf(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  std::vector<le_utt_frame_info> got;
  int speech = 0, idleAfter = 0;
  pullFrames(u, buf, got, [&](const le_utt_frame_info& info) {
    speech += info.kind == LE_UTT_SPEECH;
    if (speech > 0 && info.kind == LE_UTT_IDLE) ++idleAfter;
    return idleAfter == 10;
  });
  uint64_t failures = 0;
  char text[1024] = {};
  const int fatal = le_utt_render_status(u, text, sizeof text, &failures);
  le_utt_stats st{};
  le_utt_get_stats(u, &st);
  ASSERT_EQ(idleAfter, 10) << "the stream stalled: " << got.size() << " frames, " << speech
                           << " speech, " << failures << " failures, latest: " << text;
  EXPECT_GT(speech, 0);
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(fatal, -1);
  const std::string status = text;
  EXPECT_EQ(status.rfind("ep=", 0), 0u) << status;
  EXPECT_TRUE(status.find(" render: ") != std::string::npos ||
              status.find(" ramp: ") != std::string::npos)
      << status;
  EXPECT_NE(status.find("out of data bounds"), std::string::npos) << status;
  EXPECT_GE(st.utterances, 1u);
  EXPECT_EQ(st.speech_frames_pulled, static_cast<uint64_t>(speech));
  // No speech or ramp frame shows a driver frame whose render fails, and the driver frames
  // still advance one by one.
  checkShown(got, le_nt(ctx), failsOn);
  destroyPromptly(u, ctx);
}

// ---- a hoisted source cone that fails to prepare a source frame ------------------------------

constexpr int kPoisonedSource = 4;
const char kConeFailure[] = "Renderer: the hoisted source cone failed in ORT \xE2\x80\x94 ";

// The kit's bundle with a director whose source cone (the part the renderer prepares once per
// source frame) fails inside ONNX Runtime when the first value of the frame's prior exceeds 5,
// and that value set to 9 in the prior of source frame kPoisonedSource: preparing that frame
// fails, every other frame renders exactly as before.
std::string failingConeBundle(const le_test::TempDir& t) {
  const std::string bundle = t / "bundle";
  fs::copy(kKit + "/bundle", bundle,
           fs::copy_options::recursive | fs::copy_options::create_hard_links);
  const std::string model = bundle + "/model_b1.onnx", made = t / "failing.onnx";
  run(std::string(LE_PYTHON3) + " '" + LE_TEST_SOURCE_DIR +
      "/tests/hostile/make_failing_director.py' '" + model + "' '" + made + "' 5 prior");
  fs::remove(model);
  fs::rename(made, model);
  std::string prior = le_test::readFile(bundle + "/P.f16");
  const size_t frame = prior.size() / 48;  // the kit's NT
  const uint16_t nine = 0x4880;            // 9.0 as a half float
  std::memcpy(&prior[kPoisonedSource * frame], &nine, sizeof nine);
  replaceWith(bundle + "/P.f16", prior);
  return bundle;
}

// The text of a failure without the name of the C function it came through.
std::string failure(const std::string& lastError) {
  const size_t colon = lastError.find(": ");
  return colon == std::string::npos ? lastError : lastError.substr(colon + 2);
}

std::vector<float> sourceKeypoints() {
  const std::string bytes = le_test::readFile(kKit + "/bundle/xs_target.bin");
  std::vector<float> kp(bytes.size() / sizeof(float));
  std::memcpy(kp.data(), bytes.data(), kp.size() * sizeof(float));
  return kp;
}

// Direct renders: frames before the poisoned one render as on the kit's own bundle; preparing
// the poisoned frame fails with the renderer's cone text and ONNX Runtime's; from then on every
// render fails with that same text (the failure is sticky, frames already prepared included),
// and the context still closes promptly.
TEST(InjectedFault, HoistedConePrepFailsAndEveryLaterRenderReportsIt) {
  le_test::TempDir t;
  const std::string bundle = failingConeBundle(t);
  const std::vector<float> kp = sourceKeypoints();
  le_ctx* kit = le_create((kKit + "/bundle").c_str(), "b1", 1, nullptr);
  le_ctx* ctx = le_create(bundle.c_str(), "b1", 1, nullptr);
  ASSERT_NE(kit, nullptr) << le_last_error();
  ASSERT_NE(ctx, nullptr) << le_last_error();
  ASSERT_EQ(le_nt(ctx), 48);
  const size_t n = static_cast<size_t>(3) * le_crop(ctx) * le_crop(ctx);
  for (int si = 0; si < kPoisonedSource - 1; ++si) {
    const float* xs = &kp[63 * si];
    const float* want = le_render_kp_crop(kit, si, xs, xs);
    ASSERT_NE(want, nullptr) << le_last_error();
    const std::vector<float> expected(want, want + n);
    const float* got = le_render_kp_crop(ctx, si, xs, xs);
    ASSERT_NE(got, nullptr) << si << ": " << le_last_error();
    float worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
    EXPECT_LE(worst, 1e-6f) << si;
  }
  const float* xs = &kp[63 * kPoisonedSource];
  ASSERT_EQ(le_render_kp_crop(ctx, kPoisonedSource, xs, xs), nullptr);
  const std::string first = failure(le_last_error());
  ASSERT_EQ(first.rfind(kConeFailure, 0), 0u) << le_last_error();
  EXPECT_NE(first.find("Gather"), std::string::npos) << first;
  std::vector<uint8_t> rgba(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 4);
  for (int si : {0, 1, kPoisonedSource, 2}) {
    EXPECT_EQ(le_render_kp_crop(ctx, si, &kp[63 * si], &kp[63 * si]), nullptr) << si;
    EXPECT_EQ(failure(le_last_error()), first) << si;
    EXPECT_EQ(le_render_drive_crop(ctx, si), nullptr) << si;
    EXPECT_EQ(failure(le_last_error()), first) << si;
    EXPECT_EQ(le_render_kp_rgba(ctx, si, &kp[63 * si], &kp[63 * si], rgba.data(), rgba.size()), 0);
    EXPECT_EQ(failure(le_last_error()), first) << si;
  }
  const auto t0 = Clock::now();
  le_destroy(ctx);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
  le_destroy(kit);
}

// Under an utterance session: speech is never shown on the poisoned source frame, the failure
// is fatal in the render status with the cone text, the frames keep coming in driver order
// through this utterance and the next (whose speech cannot render any more and is shown as
// plain driver frames), and destroy answers promptly.
TEST(InjectedFault, HoistedConePrepFailsUnderAnUtterance) {
  le_test::TempDir t;
  const std::string bundle = failingConeBundle(t);
  le_ctx* ctx = le_create(bundle.c_str(), "b1", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  le_utt* u = readySession(ctx, kKit + "/motion");
  ASSERT_NE(u, nullptr);

  const std::vector<int16_t> pcm = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  std::vector<uint8_t> buf(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  std::vector<le_utt_frame_info> got;
  // Two utterances of 2.5 s (more than one loop of the 48 driver frames each); each is pulled
  // until ten idle frames follow its end.
  int speech[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const size_t n = std::min<size_t>(pcm.size(), 40000);
    for (size_t i = 0; i < n; i += 320)
      le_utt_push_audio(u, pcm.data() + i, static_cast<int>(std::min<size_t>(320, n - i)));
    le_utt_end_utterance(u);
    int idleAfter = 0;
    bool started = false;
    pullFrames(u, buf, got, [&](const le_utt_frame_info& info) {
      speech[k] += info.kind == LE_UTT_SPEECH;
      le_utt_stats now{};
      le_utt_get_stats(u, &now);
      // Ten idle frames once the session is idle again after the utterance (its speech
      // rendered or not).
      started |= now.state != 0;
      if (started && now.state == 0 && info.kind == LE_UTT_IDLE) ++idleAfter;
      return idleAfter == 10;
    });
    ASSERT_EQ(idleAfter, 10) << "utterance " << k << " stalled after " << got.size() << " frames";
  }
  uint64_t failures = 0;
  char text[1024] = {};
  EXPECT_EQ(le_utt_render_status(u, text, sizeof text, &failures), -1);
  EXPECT_GT(failures, 0u);
  const std::string status = text;
  EXPECT_EQ(status.rfind("ep=", 0), 0u) << status;
  EXPECT_NE(status.find(kConeFailure), std::string::npos) << status;
  EXPECT_EQ(speech[1], 0) << "a speech frame rendered after the cone had failed";
  checkShown(got, le_nt(ctx), [](int si) { return si == kPoisonedSource; });
  destroyPromptly(u, ctx);
}

}  // namespace
