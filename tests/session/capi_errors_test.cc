// Every failing C call leaves a non-empty last-error text that names the function, and the
// pointer a *_last_error function returned before the failure still reads the new text (the
// text's storage never moves, so a host holding it never reads freed memory; run under
// AddressSanitizer by scripts/sanitize). One table over the failure paths of every C function
// that has one; the tessera family, which reports into the caller's buffer, is checked the
// same way for its two buffer-taking functions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "base/le_json.h"
#include "driver/video_fixtures.h"
#include "le/le.h"
#include "le/le_a2x.h"
#include "le/le_fca.h"
#include "le/le_motion.h"
#include "test_util.h"

namespace {

const std::string kKit = LE_DEMO_KIT_DIR;
const std::string kBundle = kKit + "/bundle";
const std::string kA2x = kKit + "/a2x";
const std::string kMotion = kKit + "/motion";

enum class Family { kCore, kUtt, kA2x, kMotion, kFca, kStream };

const char* lastError(Family f) {
  switch (f) {
    case Family::kCore:
      return le_last_error();
    case Family::kUtt:
      return le_utt_last_error();
    case Family::kA2x:
      return le_a2x_last_error();
    case Family::kMotion:
      return le_motion_last_error();
    case Family::kFca:
      return le_fca_last_error();
    case Family::kStream:
      return le_stream_last_error();
  }
  return "";
}

// A failing call of each family whose text is long enough to live on the heap: the text a
// host might still hold when the next failure comes.
void seedLongError(Family f) {
  const std::string missing = "/nonexistent/" + std::string(200, 'x');
  switch (f) {
    case Family::kCore:
      EXPECT_EQ(le_create(missing.c_str(), "b1", 1, nullptr), nullptr);
      break;
    case Family::kUtt:
      EXPECT_EQ(le_utt_create(nullptr, nullptr), nullptr);
      break;
    case Family::kA2x:
      EXPECT_EQ(le_a2x_create(missing.c_str(), 1), nullptr);
      break;
    case Family::kMotion:
      EXPECT_EQ(le_motion_create(missing.c_str(), 1, nullptr), nullptr);
      break;
    case Family::kFca:
      EXPECT_EQ(le_fca_create(missing.c_str(), missing.c_str(), 1), nullptr);
      break;
    case Family::kStream:
      EXPECT_EQ(le_stream_create(missing.c_str(), missing.c_str(), 1, 0, 1.0f), nullptr);
      break;
  }
  ASSERT_GT(std::strlen(lastError(f)), 15u);  // beyond what a std::string keeps inline
}

struct Case {
  const char* what;
  Family family;
  const char* prefix;           // the text begins with this (the function's name and ": ")
  std::function<bool()> fails;  // runs the call; true when it reported failure
};

class CApiErrors : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("W2V_ONNX", (kA2x + "/w2v.onnx").c_str(), 1);
    ctx_ = le_create(kBundle.c_str(), "b1", 1, nullptr);
    ASSERT_NE(ctx_, nullptr) << le_last_error();
  }
  static void TearDownTestSuite() {
    le_destroy(ctx_);
    ctx_ = nullptr;
  }
  static le_ctx* ctx_;
};
le_ctx* CApiErrors::ctx_ = nullptr;

TEST_F(CApiErrors, EveryFailureLeavesItsTextWhereTheHostHoldsIt) {
  le_ctx* ctx = ctx_;
  const int NT = le_nt(ctx), W = le_width(ctx), H = le_height(ctx);
  const size_t rgb = static_cast<size_t>(W) * H * 3;
  std::vector<uint8_t> frame(rgb * 4 / 3 + 16);
  std::vector<float> kp(63, 0.0f);
  std::vector<int16_t> pcm(640, 0);
  std::vector<float> pcmF(16000, 0.0f), out(64 * 63), wn(64);
  std::vector<int> src(8);
  std::vector<float> base(8 * 63), kps(8 * 63);
  char path[4096];
  const float* crop = le_render_drive_crop(ctx, 0);
  ASSERT_NE(crop, nullptr) << le_last_error();

  // A bundle with a prior video for the prior rows: the kit's manifest naming one.
  le_test::TempDir priorDir;
  {
    std::string m = le_test::readFile(kBundle + "/manifest.json");
    m.insert(m.find('{') + 1, "\"P_hevc\": \"prior.mov\", ");
    le_test::writeFile(priorDir / "manifest.json", m);
    le_test::ffmpeg(le_test::testsrc(le_crop(ctx), le_crop(ctx), NT) +
                    " -c:v libx265 -x265-params log-level=error -pix_fmt yuv444p '" +
                    (priorDir / "prior.mov") + "'");
  }
  le_prior* prior = le_prior_open(priorDir.path().c_str(), 0, 0);
  ASSERT_NE(prior, nullptr) << le_last_error();
  std::vector<uint16_t> row(le_prior_row_bytes(prior) / 2 + 1);
  le_utt* utt = le_utt_open(ctx, kMotion.c_str());
  ASSERT_NE(utt, nullptr) << le_utt_last_error();
  le_motion* motion = le_motion_create(kMotion.c_str(), 1, nullptr);
  ASSERT_NE(motion, nullptr) << le_motion_last_error();
  le_a2x* a2x = nullptr;  // made by its row, after the speech-encoder preload rows

  le_utt_opts noDir{};
  const std::string notEncoder = kA2x + "/a2x_dec.onnx";
  const std::vector<Case> cases = {
      // core: bundle queries
      {"resolve_member NULL", Family::kCore, "le_bundle_resolve_member: ",
       [&] { return le_bundle_resolve_member(nullptr, "P.f16", path, sizeof path) == -1; }},
      {"resolve_member short buffer", Family::kCore, "le_bundle_resolve_member: ",
       [&] { return le_bundle_resolve_member(kBundle.c_str(), "P.f16", path, 4) == -1; }},
      {"resolve_handle NULL", Family::kCore, "le_bundle_resolve_handle: ",
       [&] { return le_bundle_resolve_handle(nullptr, path, sizeof path) == -1; }},
      {"resolve_handle short buffer", Family::kCore, "le_bundle_resolve_handle: ",
       [&] { return le_bundle_resolve_handle(kBundle.c_str(), path, 2) == -1; }},
      // core: context
      {"create NULL", Family::kCore,
       "le_create: ", [&] { return le_create(nullptr, "b1", 1, nullptr) == nullptr; }},
      {"create missing bundle", Family::kCore,
       "le_create: ", [&] { return le_create("/nonexistent", "b1", 1, nullptr) == nullptr; }},
      {"render_kp_crop si = NT", Family::kCore, "le_render_kp_crop: ",
       [&] { return le_render_kp_crop(ctx, NT, kp.data(), kp.data()) == nullptr; }},
      {"render_kp_crop NULL", Family::kCore, "le_render_kp_crop: ",
       [&] { return le_render_kp_crop(nullptr, 0, kp.data(), kp.data()) == nullptr; }},
      {"render_drive_crop -1", Family::kCore,
       "le_render_drive_crop: ", [&] { return le_render_drive_crop(ctx, -1) == nullptr; }},
      {"paste_crop short", Family::kCore,
       "le_paste_crop: ", [&] { return le_paste_crop(ctx, 0, crop, frame.data(), rgb - 1) == 0; }},
      {"paste_last NULL", Family::kCore,
       "le_paste_last: ", [&] { return le_paste_last(nullptr, 0) == nullptr; }},
      {"render_kp_rgba short", Family::kCore, "le_render_*_rgba: ",
       [&] { return le_render_kp_rgba(ctx, 0, kp.data(), kp.data(), frame.data(), rgb) == 0; }},
      {"render_drive_rgba past the loop", Family::kCore, "le_render_drive_crop: ",
       [&] {
         return le_render_drive_rgba(ctx, le_drive_frames(ctx), frame.data(), frame.size()) == 0;
       }},
      {"target_frame -1", Family::kCore,
       "le_target_frame: ", [&] { return le_target_frame(ctx, -1) == nullptr; }},
      // core: prior
      {"prior_open NULL", Family::kCore,
       "le_prior_open: ", [&] { return le_prior_open(nullptr, 0, 0) == nullptr; }},
      {"prior_open missing", Family::kCore,
       "le_prior_open: ", [&] { return le_prior_open("/nonexistent", 0, 0) == nullptr; }},
      {"prior_row NULL", Family::kCore,
       "le_prior_row: ", [&] { return le_prior_row(nullptr, 0, row.data(), 8) == 0; }},
      {"prior_row short cap", Family::kCore, "le_prior_row: cap 1 < row bytes ",
       [&] { return le_prior_row(prior, 0, row.data(), 1) == 0; }},
      {"prior_row index NT", Family::kCore,
       "le_prior_row: ", [&] { return le_prior_row(prior, NT, row.data(), row.size() * 2) == 0; }},
      // utterance session
      {"utt_create NULL", Family::kUtt,
       "le_utt_create: ", [&] { return le_utt_create(nullptr, &noDir) == nullptr; }},
      {"utt_create no motion_dir", Family::kUtt,
       "le_utt_create: ", [&] { return le_utt_create(ctx, &noDir) == nullptr; }},
      {"utt_open NULL ctx", Family::kUtt,
       "le_utt_create: ", [&] { return le_utt_open(nullptr, kMotion.c_str()) == nullptr; }},
      {"utt_ready NULL", Family::kUtt,
       "le_utt_ready: ", [&] { return le_utt_ready(nullptr) == -1; }},
      {"utt_push_audio NULL", Family::kUtt,
       "le_utt_push_audio: ", [&] { return le_utt_push_audio(nullptr, pcm.data(), 640) == 0; }},
      {"utt_push_audio n < 0", Family::kUtt,
       "le_utt_push_audio: ", [&] { return le_utt_push_audio(utt, pcm.data(), -1) == 0; }},
      {"utt_pull_frame NULL", Family::kUtt, "le_utt_pull_frame: ",
       [&] { return le_utt_pull_frame(nullptr, frame.data(), rgb, nullptr) == 0; }},
      {"utt_pull_frame short", Family::kUtt, "le_utt_pull_frame: buffer too small",
       [&] {
         for (int i = 0; i < 5000 && le_utt_frames_available(utt) == 0; ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(2));
         return le_utt_pull_frame(utt, frame.data(), rgb - 1, nullptr) == 0;
       }},
      // A2X engine (the preload rows come before any engine has loaded the shared encoder)
      {"a2x_preload_w2v missing", Family::kA2x,
       "le_a2x_preload_w2v: ", [&] { return le_a2x_preload_w2v("/nonexistent/w2v.onnx") == 0; }},
      {"a2x_preload_w2v not an encoder", Family::kA2x, "le_a2x_preload_w2v: W2V_ONNX model ",
       [&] { return le_a2x_preload_w2v(notEncoder.c_str()) == 0; }},
      {"a2x_create NULL", Family::kA2x,
       "le_a2x_create: ", [&] { return le_a2x_create(nullptr, 1) == nullptr; }},
      {"a2x_create missing", Family::kA2x, "le_a2x_create: ",
       [&] {
         const bool failed = le_a2x_create("/nonexistent", 1) == nullptr;
         if (failed) a2x = le_a2x_create(kA2x.c_str(), 1);  // for the rows below
         return failed;
       }},
      {"a2x_push NULL", Family::kA2x,
       "le_a2x_push: ", [&] { return le_a2x_push(nullptr, pcmF.data(), 1) == 0; }},
      {"a2x_pull NULL", Family::kA2x, "le_a2x_pull: ",
       [&] { return le_a2x_pull(nullptr, src.data(), base.data(), kps.data(), 8) == 0; }},
      {"a2x_pull_wn NULL", Family::kA2x, "le_a2x_pull_wn: ",
       [&] {
         return le_a2x_pull_wn(nullptr, src.data(), base.data(), kps.data(), wn.data(), 8) == 0;
       }},
      {"a2x_deltas NULL", Family::kA2x, "le_a2x_deltas: ",
       [&] { return le_a2x_deltas(nullptr, pcmF.data(), 640, out.data(), 64) == -1; }},
      {"a2x_deltas maxFrames short", Family::kA2x, "le_a2x_deltas: maxFrames 2 < 25 frames",
       [&] { return a2x && le_a2x_deltas(a2x, pcmF.data(), 16000, out.data(), 2) == -2; }},
      {"a2x_deltas_wn NULL", Family::kA2x, "le_a2x_deltas_wn: ",
       [&] {
         return le_a2x_deltas_wn(nullptr, pcmF.data(), 640, out.data(), wn.data(), 64) == -1;
       }},
      // motion engine
      {"motion_create NULL", Family::kMotion,
       "le_motion_create: ", [&] { return le_motion_create(nullptr, 1, nullptr) == nullptr; }},
      {"motion_create missing", Family::kMotion, "le_motion_create: ",
       [&] { return le_motion_create("/nonexistent", 1, nullptr) == nullptr; }},
      {"motion_push NULL", Family::kMotion,
       "le_motion_push: ", [&] { return le_motion_push(nullptr, pcmF.data(), 1) == 0; }},
      {"motion_push NULL pcm", Family::kMotion,
       "le_motion_push: ", [&] { return le_motion_push(motion, nullptr, 1) == 0; }},
      {"motion_avail NULL", Family::kMotion,
       "le_motion_avail: ", [&] { return le_motion_avail(nullptr) == 0; }},
      {"motion_pull NULL", Family::kMotion, "le_motion_pull: ",
       [&] { return le_motion_pull(nullptr, src.data(), base.data(), kps.data(), 8) == 0; }},
      {"motion_pull no room", Family::kMotion, "le_motion_pull: ",
       [&] { return le_motion_pull(motion, src.data(), base.data(), kps.data(), 0) == 0; }},
      // FCA engine and stream session
      {"fca_create NULL", Family::kFca,
       "le_fca_create: ", [&] { return le_fca_create(nullptr, nullptr, 1) == nullptr; }},
      {"fca_create missing", Family::kFca, "le_fca_create: ",
       [&] { return le_fca_create("/nonexistent/w2v.onnx", "/nonexistent/d.onnx", 1) == nullptr; }},
      {"fca_deltas NULL", Family::kFca, "le_fca_deltas: ",
       [&] { return le_fca_deltas(nullptr, pcmF.data(), 640, out.data(), 64) == -1; }},
      {"stream_create missing", Family::kStream, "le_",
       [&] { return le_stream_create("/nonexistent", "/nonexistent", 1, 0, 1.0f) == nullptr; }},
      {"stream_run NULL", Family::kStream, "le_stream_run: ",
       [&] { return le_stream_run(nullptr, pcmF.data(), 640, nullptr, nullptr) == -1; }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seedLongError(c.family);
    const char* held = lastError(c.family);  // what a host may still hold
    ASSERT_TRUE(c.fails()) << "the call did not fail";
    const std::string now = lastError(c.family);
    EXPECT_FALSE(now.empty());
    EXPECT_EQ(now.rfind(c.prefix, 0), 0u) << now;
    // The held pointer reads the current text (no freed memory, no stale bytes).
    EXPECT_STREQ(held, now.c_str());
  }

  // Errors stay with their thread, and the pointer of each thread is its own.
  std::string other = "unset";
  std::thread([&] {
    seedLongError(Family::kCore);
    other = le_last_error();
  }).join();
  EXPECT_EQ(other.rfind("le_create: ", 0), 0u);

  le_a2x_destroy(a2x);
  le_motion_destroy(motion);
  le_utt_destroy(utt);
  le_prior_close(prior);
}

// The teeth-borrow family writes into the caller's buffer: a failure fills it, terminated.
TEST(CApiErrorsTessera, FailuresFillTheCallersBuffer) {
  char err[256];
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(le_tessera_members_open("/nonexistent", err, sizeof err), nullptr);
  EXPECT_GT(std::strlen(err), 0u);
  EXPECT_LT(std::strlen(err), sizeof err);
  std::memset(err, 'x', sizeof err);
  uint8_t donor[4];
  const uint8_t track[4] = {};
  EXPECT_NE(le_tessera_members_reorder(nullptr, track, donor, err, sizeof err), 0);
  EXPECT_GT(std::strlen(err), 0u);
  EXPECT_LT(std::strlen(err), sizeof err);
}

// A bundle whose manifest.json is cut short: every member of the kit's bundle linked into a
// scratch directory beside a manifest of the first `keep` bytes (all of it: the kit's own).
std::string bundleWithManifest(const le_test::TempDir& t, size_t keep) {
  DIR* d = opendir(kBundle.c_str());
  if (!d) return "";
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "manifest.json") continue;
    if (symlink((kBundle + "/" + name).c_str(), (t / name).c_str()) != 0) ADD_FAILURE() << name;
  }
  closedir(d);
  le_test::writeFile(t / "manifest.json",
                     le_test::readFile(kBundle + "/manifest.json").substr(0, keep));
  return t.path();
}

// A manifest that is not one complete JSON document is refused with the JSON reader's own text,
// however many of the loader's keys the part that is left still carries; the whole one opens.
TEST(CApiManifest, CutManifestIsRefusedWithTheReadersText) {
  const std::string whole = le_test::readFile(kBundle + "/manifest.json");
  ASSERT_GT(whole.size(), 1300u);
  for (size_t keep : {size_t(300), size_t(700), size_t(1000), size_t(1300), whole.rfind('}')}) {
    le_test::TempDir t;
    const std::string dir = bundleWithManifest(t, keep);
    const std::string reader = le_test::throwText(
        [&] { le::json::parseDocument(whole.substr(0, keep), dir + "/manifest.json"); });
    ASSERT_EQ(reader.rfind("teeth: " + dir + "/manifest.json is not readable JSON: teeth: ", 0), 0u)
        << reader;
    le_ctx* ctx = le_create(dir.c_str(), "b1", 1, nullptr);
    EXPECT_EQ(ctx, nullptr) << keep << " bytes opened";
    le_destroy(ctx);
    EXPECT_EQ(std::string(le_last_error()), "le_create: " + reader) << keep;
  }
  // The reader's "JSON truncated" for a cut between a key and its value.
  {
    le_test::TempDir t;
    const size_t afterKey = whole.find("\"frames\":") + 9;
    const std::string dir = bundleWithManifest(t, afterKey);
    EXPECT_EQ(le_create(dir.c_str(), "b1", 1, nullptr), nullptr);
    EXPECT_EQ(
        std::string(le_last_error()),
        "le_create: teeth: " + dir + "/manifest.json is not readable JSON: teeth: JSON truncated");
  }
  le_test::TempDir t;
  const std::string dir = bundleWithManifest(t, whole.size());
  le_ctx* ctx = le_create(dir.c_str(), "b1", 1, nullptr);
  EXPECT_NE(ctx, nullptr) << le_last_error();
  le_destroy(ctx);
}

}  // namespace
