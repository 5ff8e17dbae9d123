// The core context through the C interface, on the generated demo bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "le/le.h"
#include "test_util.h"

namespace {

// Drives the le_* C functions against one context built from the demo bundle and compares the
// results with values read through the C++ loaders (manifest, drive table, identity). The tests of
// the suite share that context, so a render made by one test stays behind as its last render for
// the next. Refused calls are judged by their null or zero return and by le_last_error, which has
// to be read before another call replaces the text. The pixel tests go from a rendered crop to a
// pasted frame and compare it with the untouched target frame or with a second paste.
const std::string kKit = LE_DEMO_KIT_DIR;
const std::string kBundle = kKit + "/bundle";

class Ctx : public testing::Test {
 protected:
  // Runs once before the first test of the suite; the tests use the context without creating their
  // own, except where creation itself or a context with no render is under test.
  static void SetUpTestSuite() {
    ctx_ = le_create(kBundle.c_str(), "b1", 0, nullptr);
    ASSERT_NE(ctx_, nullptr) << le_last_error();
  }
  static void TearDownTestSuite() {
    le_destroy(ctx_);
    ctx_ = nullptr;
  }
  static le_ctx* ctx_;
};
le_ctx* Ctx::ctx_ = nullptr;

TEST_F(Ctx, Getters) {
  const le::Manifest m = le::loadManifest(kBundle);
  EXPECT_EQ(le_nt(ctx_), m.NT);
  EXPECT_EQ(le_width(ctx_), m.W);
  EXPECT_EQ(le_height(ctx_), m.H);
  EXPECT_EQ(le_crop(ctx_), m.crop);
  EXPECT_EQ(le_drive_frames(ctx_), m.frames);
  // A null handle must give zero or an empty string instead of crashing. For the two void calls at
  // the end, returning at all is the whole check.
  EXPECT_EQ(le_nt(nullptr), 0);
  EXPECT_EQ(le_width(nullptr), 0);
  EXPECT_EQ(le_height(nullptr), 0);
  EXPECT_EQ(le_crop(nullptr), 0);
  EXPECT_EQ(le_drive_frames(nullptr), 0);
  EXPECT_STREQ(le_prior_backend(nullptr), "");
  EXPECT_EQ(le_prior_row_bytes(nullptr), 0u);
  le_destroy(nullptr);
  le_prior_close(nullptr);
}

TEST_F(Ctx, ArgumentRefusals) {
  const int NT = le_nt(ctx_), W = le_width(ctx_), H = le_height(ctx_);
  std::vector<float> kp(63, 0.0f);
  std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
  struct Case {
    const char* what;
    bool failed;
    const char* message;
  };
  // Before any render there is nothing to paste (this suite's first render comes later).
  le_ctx* fresh = le_create(kBundle.c_str(), "b1", 1, nullptr);
  ASSERT_NE(fresh, nullptr) << le_last_error();
  // Both the result and the text are copied before le_destroy and the later calls, which could
  // replace the error text.
  const bool pasteLastFailed = le_paste_last(fresh, 0) == nullptr;
  const std::string pasteLastMsg = le_last_error();
  le_destroy(fresh);
  EXPECT_TRUE(pasteLastFailed);
  EXPECT_EQ(pasteLastMsg, "le_paste_last: bad args / no prior render");

  // The calls all run while this array is being initialised, so only their return values are kept.
  // The message column is printed when a case fails; RefusalTexts compares the texts. Valid
  // indices end at NT - 1 and frames - 1, so NT and the frame count are the first ones out of
  // range.
  Case cases[] = {
      {"kp si=NT", le_render_kp_crop(ctx_, NT, kp.data(), kp.data()) == nullptr,
       "le_render_kp_crop: bad args"},
      {"kp si=-1", le_render_kp_crop(ctx_, -1, kp.data(), kp.data()) == nullptr,
       "le_render_kp_crop: bad args"},
      {"kp null xs", le_render_kp_crop(ctx_, 0, nullptr, kp.data()) == nullptr,
       "le_render_kp_crop: bad args"},
      {"drive i=frames", le_render_drive_crop(ctx_, le_drive_frames(ctx_)) == nullptr,
       "le_render_drive_crop: bad frame index"},
      {"paste short", le_paste_crop(ctx_, 0, kp.data(), frame.data(), size_t(W) * H * 3 - 1) == 0,
       "le_paste_crop: bad args / out too small"},
      {"target si=NT", le_target_frame(ctx_, NT) == nullptr, "le_target_frame: bad args"},
      {"create null", le_create(nullptr, "b1", 0, nullptr) == nullptr,
       "le_create: NULL bundle_dir/model_key"},
      {"prior null", le_prior_open(nullptr, 0, 0) == nullptr, "le_prior_open: NULL bundle_dir"},
      {"prior row null", le_prior_row(nullptr, 0, nullptr, 0) == 0, "le_prior_row: NULL prior/out"},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.failed) << c.what << ": " << c.message;
}

// Each refusal sets its own text; checked one call at a time.
TEST_F(Ctx, RefusalTexts) {
  const int NT = le_nt(ctx_), W = le_width(ctx_), H = le_height(ctx_);
  std::vector<float> kp(63, 0.0f);
  std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
  EXPECT_EQ(le_render_kp_crop(ctx_, NT, kp.data(), kp.data()), nullptr);
  EXPECT_STREQ(le_last_error(), "le_render_kp_crop: bad args");
  EXPECT_EQ(le_render_drive_crop(ctx_, -1), nullptr);
  EXPECT_STREQ(le_last_error(), "le_render_drive_crop: bad frame index");
  // The buffer really holds W * H * 4 bytes; only the size passed is one byte under the W * H * 3
  // an RGB frame needs, so the refusal has to come from the size argument.
  EXPECT_EQ(le_paste_crop(ctx_, 0, kp.data(), frame.data(), size_t(W) * H * 3 - 1), 0);
  EXPECT_STREQ(le_last_error(), "le_paste_crop: bad args / out too small");
  EXPECT_EQ(le_target_frame(ctx_, NT), nullptr);
  EXPECT_STREQ(le_last_error(), "le_target_frame: bad args");
  EXPECT_EQ(le_create(kBundle.c_str(), nullptr, 0, nullptr), nullptr);
  EXPECT_STREQ(le_last_error(), "le_create: NULL bundle_dir/model_key");
  EXPECT_EQ(le_prior_row(nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(le_last_error(), "le_prior_row: NULL prior/out");

  // The RGBA call with an RGB-sized buffer renders first, then refuses to paste.
  EXPECT_EQ(le_render_kp_rgba(ctx_, 0, kp.data(), kp.data(), frame.data(), size_t(W) * H * 3), 0);
  EXPECT_STREQ(le_last_error(), "le_render_*_rgba: out buffer too small");
  EXPECT_NE(le_paste_last(ctx_, 0), nullptr) << le_last_error();  // the render did happen
  // After a successful call the error text is empty again, so the refusal above does not linger.
  EXPECT_STREQ(le_last_error(), "");
}

TEST_F(Ctx, MaskProblemsRefuseCreation) {
  const le::Manifest m = le::loadManifest(kBundle);
  // Two rounds, each on its own copy of the bundle: the mask file deleted, then the mask cut
  // short. Both must end in the same message.
  for (const bool missing : {true, false}) {
    le_test::TempDir t;
    // The trailing "/." copies the contents of the bundle into the temporary directory, so
    // manifest.json sits directly under the path given to le_create.
    ASSERT_EQ(0, std::system(("cp -r '" + kBundle + "/.' '" + t.path() + "'").c_str()));
    const std::string mask = t / "mask_512.u8";
    if (missing) {
      ASSERT_EQ(0, ::unlink(mask.c_str()));
    } else {
      std::string bytes = le_test::readFile(mask);
      // The mask is one byte per pixel of the square crop, so this is one byte too few: a side of
      // 512 would leave 262143 of 262144 bytes.
      bytes.resize(static_cast<size_t>(m.crop) * m.crop - 1);
      le_test::writeFile(mask, bytes);
    }
    EXPECT_EQ(le_create(t.path().c_str(), "b1", 1, nullptr), nullptr);
    EXPECT_STREQ(le_last_error(), "le_create: mask read failed");
  }
}

TEST_F(Ctx, UnknownModelAndBundleNameTheFailure) {
  EXPECT_EQ(le_create(kBundle.c_str(), "b999", 1, nullptr), nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(std::string(le_last_error()).rfind("le_create: ", 0), 0u) << le_last_error();
  EXPECT_EQ(le_create("/nonexistent/bundle", "b1", 1, nullptr), nullptr);
  EXPECT_EQ(std::string(le_last_error()),
            "le_create: cannot open /nonexistent/bundle/manifest.json");
}

// The idle loop rendered and pasted: the face lands where M says, and nothing outside the
// crop's footprint (with the resampler's four-pixel margin) changes.
TEST_F(Ctx, DriveLoopPastesInsideTheFootprint) {
  const le::Manifest m = le::loadManifest(kBundle);
  le::Identity identity(m, le::openPriorPlayer);
  const int W = m.W, H = m.H, side = m.crop;
  std::vector<uint8_t> rgba(static_cast<size_t>(W) * H * 4);
  const int frames = le_drive_frames(ctx_);
  ASSERT_GT(frames, 0);
  const le::Drive drive = le::loadDrive(m);
  // Samples the loop instead of rendering all of it: 10 frames give a step of 2 and indices 0, 2,
  // 4, 6, 8. Below four frames the division gives 0, and max keeps the step at 1 so the loop still
  // advances.
  for (int i = 0; i < frames; i += std::max(1, frames / 4)) {
    ASSERT_EQ(le_render_drive_rgba(ctx_, i, rgba.data(), rgba.size()), 1) << le_last_error();
    // A drive frame index is not a target frame index; the drive table maps one to the other, and
    // both the plain frame and M must be taken for the mapped index.
    const int si = drive.si[i];
    const uint8_t* plain = le_target_frame(ctx_, si);
    ASSERT_NE(plain, nullptr) << le_last_error();
    const float* M = identity.M(si);
    float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
    // Crop pixels run from 0 to side - 1, so four more on each side gives -4 and side + 3. M is
    // affine, so the extremes of the mapped square lie at its corners, and these four points are
    // enough for the bounding box.
    for (float u : {-4.0f, side + 3.0f})
      for (float v : {-4.0f, side + 3.0f}) {
        const float x = M[0] * u + M[1] * v + M[2], y = M[3] * u + M[4] * v + M[5];
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    long inside = 0, outside = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // The rendered frame has four bytes per pixel and the plain one three, hence the two
        // strides for the same x and y.
        const uint8_t* a = &rgba[(static_cast<size_t>(y) * W + x) * 4];
        const uint8_t* b = &plain[(static_cast<size_t>(y) * W + x) * 3];
        const bool differs = a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
        // Checked ahead of the skip below, so unchanged pixels must be opaque too.
        EXPECT_EQ(a[3], 255);
        if (!differs) continue;
        // Rounding outwards keeps pixels that the box only partly covers on the inside.
        const bool in =
            x >= std::floor(x0) && x <= std::ceil(x1) && y >= std::floor(y0) && y <= std::ceil(y1);
        (in ? inside : outside)++;
      }
    EXPECT_EQ(outside, 0) << "drive frame " << i;
    // Guards against passing when nothing was pasted: more than a twentieth of the crop's area
    // must differ, which for a side of 512 means over 13107 pixels.
    EXPECT_GT(inside, static_cast<long>(side) * side / 20) << "drive frame " << i;
  }
}

// Pastes one crop by both routes, once handed over explicitly and once as the context's remembered
// last render. No other render may come between them, or the two would paste different crops.
TEST_F(Ctx, PasteCropEqualsPasteLast) {
  const int W = le_width(ctx_), H = le_height(ctx_);
  const float* crop = le_render_drive_crop(ctx_, 0);
  ASSERT_NE(crop, nullptr) << le_last_error();
  const le::Drive drive = le::loadDrive(le::loadManifest(kBundle));
  std::vector<uint8_t> out(static_cast<size_t>(W) * H * 3);
  // The size here is exactly W * H * 3, the smallest that is accepted; one byte less is refused in
  // RefusalTexts.
  ASSERT_EQ(le_paste_crop(ctx_, drive.si[0], crop, out.data(), out.size()), 1) << le_last_error();
  const uint8_t* last = le_paste_last(ctx_, drive.si[0]);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(0, std::memcmp(out.data(), last, out.size()));
}

}  // namespace
