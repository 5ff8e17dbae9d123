// The renderer on small models written by make_models.py at build time: every model computes
// rgb = prior + (Σ kd − Σ ks) + pooled[0], so the test can check what went into each sample.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "base/le_ort.h"
#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "render/le_conv.h"
#include "render/le_renderer.h"
#include "runtime/le_half.h"
#include "test_util.h"

namespace {

// Runs the renderer on tiny models whose output is a plain sum, so that a wrong source frame,
// keypoint set or batch slot shows up as a wrong number. FakeSource supplies three distinguishable
// frames, keypoints sets a known sum difference, and expectSample recomputes the result from the
// same inputs. The remaining tests cover refusals at load, the choice of execution provider, and
// what is printed at destruction. The last test leaves the fakes aside and renders the demo bundle
// through le::Identity.
constexpr int kCrop = 16;
constexpr size_t kPooled = 64 * 32 * 32;
// 3 * 16 * 16 = 768 values, which is both the size of a prior and the stride between samples in a
// batched output.
constexpr size_t kPrior = 3 * kCrop * kCrop;
constexpr size_t kFsRed = 64 * 64 * 64;

const std::string kModels = std::string(LE_TEST_BINARY_DIR) + "/tests/render/models";

// Three source frames; frame s holds pooled[0] = s + 1 and prior values s·0.25 + i/1000
// (fs_red carries the same values in its leading corner).
class FakeSource : public le::RenderSource {
 public:
  // The flags change only what hasPrior and hasFsRed report. The buffers are filled in either
  // case, so a refusal in the tests comes from the flag and not from absent data.
  FakeSource(bool prior, bool fsRed) : hasPrior_(prior), hasFsRed_(fsRed) {
    for (int s = 0; s < 3; ++s) {
      pooled_[s].assign(kPooled, le::f32ToF16(0.5f));
      // 1, 2 and 3 are exact in half precision, so this term adds no rounding to the expected sum.
      // The other entries hold 0.5, which would show if the wrong element were read.
      pooled_[s][0] = le::f32ToF16(static_cast<float>(s + 1));
      prior_[s].resize(kPrior);
      fs_[s].assign(kFsRed, 0);
      // priorValue has already been rounded to half precision, so converting it back loses
      // nothing. The corner copy below reads these values and must come after.
      for (size_t i = 0; i < kPrior; ++i) prior_[s][i] = le::f32ToF16(priorValue(s, i));
      // fs_red is [64, 64, 64]: channel c, row y, column x of the 16 × 16 corner.
      for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < kCrop; ++y) {
          for (int x = 0; x < kCrop; ++x) {
            // The same pixel has a different offset in each layout: channel 1, row 2, column 3 is
            // 291 in the 16-wide prior and 4227 in the 64-wide fs_red.
            fs_[s][(c * 64 + y) * 64 + x] = prior_[s][(c * kCrop + y) * kCrop + x];
          }
        }
      }
    }
  }
  // Returns the value after a round trip through half precision, as the renderer receives it.
  // Between 0.5 and 1 neighbouring half values lie about 0.0005 apart, so comparing with the
  // unrounded number could exceed the 1e-4 tolerance in expectSample.
  static float priorValue(int s, size_t i) {
    float v = 0;
    le::halfToFloat(std::vector<uint16_t>{le::f32ToF16(s * 0.25f + i / 1000.0f)}.data(), &v, 1);
    return v;
  }
  // Returns a pointer into this object, without a range check, so si must be 0 to 2. The tests
  // declare the source before the renderer, which keeps it alive until the renderer is destroyed.
  const uint16_t* pooled64(int si) const override { return pooled_[si].data(); }
  const uint16_t* prior(int si) const override { return prior_[si].data(); }
  const uint16_t* fsRed(int si) const override { return fs_[si].data(); }
  bool hasPrior() const override { return hasPrior_; }
  bool hasFsRed() const override { return hasFsRed_; }

 private:
  bool hasPrior_, hasFsRed_;
  std::vector<uint16_t> pooled_[3], prior_[3], fs_[3];
};

le::Manifest manifest() {
  // Only the directory and crop size are set; the other fields keep their defaults.
  le::Manifest m;
  m.dir = kModels;
  m.crop = kCrop;
  return m;
}

// Keypoints whose sums differ by `diff` (Σ kd − Σ ks).
void keypoints(float diff, float* ks, float* kd) {
  for (int i = 0; i < 63; ++i) {
    ks[i] = 0.01f * i;
    kd[i] = 0.01f * i;
  }
  // One changed element is enough, because the models use only the two sums. With diff = 1 the
  // sums differ by 1, up to float rounding.
  kd[5] += diff;
}

// Checks one output sample against prior(s) + diff + (s + 1).
void expectSample(const float* out, int s, float diff) {
  for (size_t i = 0; i < kPrior; ++i) {
    // For frame 2, pixel 0 and diff 0.75 the expected value is 0.5 + 0.75 + 3 = 4.25. A failed
    // ASSERT leaves this helper at the first bad pixel, so a wrong sample does not print 768
    // failures.
    ASSERT_NEAR(out[i], FakeSource::priorValue(s, i) + diff + (s + 1), 1e-4) << i;
  }
}

// Turns a thrown std::exception into its text and success into "(no error)", so both outcomes can
// be compared as strings.
std::string error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Renderer, RendersEachSampleFromItsSourceFrameAndKeypoints) {
  for (const char* key : {"b1", "fs"}) {
    SCOPED_TRACE(key);
    FakeSource source(true, true);
    le::Renderer r(manifest(), source, key, 1, "");
    EXPECT_EQ(r.batch(), 1);
    EXPECT_STREQ(r.ep(), "cpu");
    EXPECT_STREQ(r.backend(), "ort");
    EXPECT_STREQ(r.directorNote(), "");
    float ks[63], kd[63];
    // Frame 2 runs with diff 0.75 and then frame 0 with -0.25, so inputs left over from the first
    // call would spoil the second.
    for (int s : {2, 0}) {
      keypoints(0.5f * s - 0.25f, ks, kd);
      const int32_t si = s;
      const float* out = r.render(&si, ks, kd, 1);
      expectSample(out, s, 0.5f * s - 0.25f);
    }
  }
}

TEST(Renderer, PaddingSamplesRepeatTheLastRealOne) {
  FakeSource source(true, false);
  le::Renderer r(manifest(), source, "b4", 0, "");
  ASSERT_EQ(r.batch(), 4);
  float ks[4 * 63], kd[4 * 63];
  keypoints(1.0f, ks, kd);
  // Keypoint sets lie back to back, 63 floats per sample, so sample 1 starts at offset 63.
  keypoints(-2.0f, ks + 63, kd + 63);
  const int32_t si[2] = {1, 2};
  const float* out = r.render(si, ks, kd, 2);
  expectSample(out, 1, 1.0f);
  // Slot 1 is the second real sample; slots 2 and 3 were not supplied and must hold the same
  // result.
  for (int k = 1; k < 4; ++k) {
    SCOPED_TRACE(k);
    expectSample(out + k * kPrior, 2, -2.0f);
  }
}

TEST(Renderer, RefusesBadSampleCounts) {
  FakeSource source(true, false);
  le::Renderer r(manifest(), source, "b4", 1, "");
  // The arrays hold five samples, one more than the batch, so the call with n = 5 stays within
  // them even if the count check were to let it through.
  float ks[5 * 63] = {}, kd[5 * 63] = {};
  const int32_t si[5] = {0, 0, 0, 0, 0};
  for (int n : {0, -1, 5}) {
    EXPECT_EQ(error([&] { r.render(si, ks, kd, n); }), "render: bad n") << n;
  }
}

std::string contractText(const std::string& key, const std::string& input, int rows,
                         const std::string& extra) {
  return "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + kModels + "/model_" + key +
         ".onnx \xE2\x80\x94 the graph declares " + input + " with " + std::to_string(rows) +
         " keypoint rows, and this renderer feeds 21 (le::kHostKpRows, le/le). " + extra +
         "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not "
         "have been published to a host that links this renderer: "
         "training/recipe/host_kp_contract is the publish gate that exists to prevent it.";
}

TEST(Renderer, RefusesModelsAndSourcesThatDoNotFit) {
  // Expected only when the graph declares 22 rows, on either the kp_driving or the kd input; the
  // 20-row case gets the message without this passage.
  const std::string widthRow =
      "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW (wn, seal, 0), fed from the "
      "a2x encoder's second output. This engine has no width feed (see le_a2x_width / "
      "le_a2x_pull_wn in le/le_a2x, which nothing on this path calls yet), so it cannot drive "
      "this director. ";
  const struct {
    const char* key;
    // What FakeSource reports to hold. The "fs" case withholds fs_red and the "b1" case withholds
    // the prior, so each lacks the input its graph needs.
    bool prior, fsRed;
    std::string message;
  } cases[] = {
      {"kp22", true, true, contractText("kp22", "kp_driving", 22, widthRow)},
      {"ks20", true, true, contractText("ks20", "kp_source", 20, "")},
      {"fs_kd22", true, true, contractText("fs_kd22", "kd", 22, widthRow)},
      {"dynbatch", true, true, "pooled64 input not found / bad shape"},
      {"nopooled", true, true, "pooled64 input not found / bad shape"},
      {"fs", true, false, "FeatSynth graph but bundle lacks fs_red.f16"},
      {"b1", false, true,
       "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor "
       "fs_red.f16, nor a P_hevc.mov to play in place is present, so le::Identity mapped "
       "NOTHING and Identity::P(si) would be an offset from a null pointer \xE2\x80\x94 a "
       "SEGFAULT on the first frame, not a refusal. REFUSING to create a session."},
      {"absent", true, true, "Renderer: cannot open " + kModels + "/model_absent.onnx"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    FakeSource source(k.prior, k.fsRed);
    // The whole text is compared, so a model refused for some other reason fails here too.
    EXPECT_EQ(error([&] { le::Renderer r(manifest(), source, k.key, 1, ""); }), k.message);
  }
}

TEST(Renderer, AcceptsDynamicAndOtherRankKeypointInputs) {
  // The row count is enforced where the graph fixes it at another number; these inputs must get
  // through construction, and nothing is rendered with them.
  for (const char* key : {"kpdyn", "kprank2"}) {
    FakeSource source(true, false);
    EXPECT_EQ(error([&] { le::Renderer r(manifest(), source, key, 1, ""); }), "(no error)") << key;
  }
}

TEST(Renderer, ExecutionProviderChoice) {
  const std::string xnnpack =
      "Renderer: ep 'xnnpack-fast' is REFUSED. This renderer rewrites its graph to Corvadyn "
      "custom-domain nodes (com.corvadyn::GridSampleFast, and com.corvadyn::WarpDirector "
      "wherever LE_WARP_NODE is on), and ORT's XNNPACK execution provider SEGFAULTS while "
      "partitioning a graph that carries them \xE2\x80\x94 measured 2026-09-15 on a published "
      "ostrane2-android AAR, null deref inside libonnxruntime.so at session create, on both a "
      "door-served and a hand-staged copy of the same identity. It is a signal, not an "
      "exception, so it cannot be caught and reported. Use the default ep (\"\", the ORT CPU "
      "EP), which opens the same bundle on the same bytes.";
  const struct {
    const char* ep;
    // Value for LE_CONV_BACKEND during construction. The table shows that NEON can be requested by
    // either the ep or the variable, and that the value "x" does not cancel a request made through
    // the ep.
    const char* convEnv;
    std::string error;  // empty: built
    std::string logHas;
  } cases[] = {
      {"neon", nullptr, "",
       "[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n"},
      {"", "neon", "",
       "[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n"},
      {"coreml", nullptr, "", "[le] CoreML EP session refused: "},
      {"coreml:cpu", nullptr, "", "[le] CoreML EP session refused: "},
      {"", nullptr, "", "[le] director ep=cpu (ORT CPU EP)\n"},
      {"xnnpack-fast", nullptr, xnnpack, ""},
      {"cuda", nullptr, "Renderer: unknown ep 'cuda'", ""},
      {"neon", "x", "", "[le] fp16 NEON backend requested"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.ep) + "/" + (k.convEnv ? k.convEnv : "-"));
    le_test::ScopedEnv conv("LE_CONV_BACKEND", k.convEnv);
    FakeSource source(true, false);
    testing::internal::CaptureStderr();
    std::unique_ptr<le::Renderer> r;
    const std::string err =
        error([&] { r = std::make_unique<le::Renderer>(manifest(), source, "b1", 1, k.ep); });
    const std::string log = testing::internal::GetCapturedStderr();
    // A refused provider leaves no renderer to query, so the remaining checks are skipped.
    if (!k.error.empty()) {
      EXPECT_EQ(err, k.error);
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_EQ(err, "(no error)");
    EXPECT_NE(log.find(k.logHas), std::string::npos) << log;
    // Holds for the accepted cases whatever was requested: the expectations assume a build where
    // neither the NEON backend nor a CoreML session is available, so they all end on the CPU
    // provider.
    EXPECT_NE(log.find("[le] director ep=cpu (ORT CPU EP)\n"), std::string::npos) << log;
    EXPECT_STREQ(r->ep(), "cpu");
    EXPECT_STREQ(r->backend(), "ort");
    // rfind with position 0 tests for a prefix, so this covers both "coreml" and "coreml:cpu".
    if (std::string(k.ep).rfind("coreml", 0) == 0) {
      EXPECT_NE(log.find(" \xE2\x80\x94 falling back to the ORT CPU EP\n"), std::string::npos);
    }
  }
}

TEST(Renderer, ReportsRunsAndProfileAtDestruction) {
  le_test::TempDir tmp;
  const std::string prefix = tmp / "prof";
  // Set before the renderer is constructed and still set when it is destroyed, since the guard
  // outlives the reset below.
  le_test::ScopedEnv profile("LE_ORT_PROFILE", prefix.c_str());
  FakeSource source(true, false);
  auto r = std::make_unique<le::Renderer>(manifest(), source, "b1", 1, "");
  float ks[63], kd[63];
  keypoints(0.0f, ks, kd);
  const int32_t si = 0;
  r->render(&si, ks, kd, 1);
  r->render(&si, ks, kd, 1);
  // Capture starts after the two renders, so the log holds just what destruction prints.
  testing::internal::CaptureStderr();
  r.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[le-director-ort] 2 frames: "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms/frame in Session::Run (the director this plane serves today; its "
                     "Adreno counterpart prints the same line)\n"),
            std::string::npos);
  const size_t at = log.find("[le_ort_profile] ");
  ASSERT_NE(at, std::string::npos) << log;
  // The tag "[le_ort_profile] " is 17 characters long, so the file name runs from there to the end
  // of the line. With at = 100 and the newline at 150, it starts at 117 and has 33 characters.
  const std::string file = log.substr(at + 17, log.find('\n', at) - at - 17);
  EXPECT_EQ(file.rfind(prefix, 0), 0u) << file;
  EXPECT_TRUE(le_test::exists(file)) << file;
}

TEST(Renderer, NoRunsMeansNoStatisticsLine) {
  FakeSource source(true, false);
  auto r = std::make_unique<le::Renderer>(manifest(), source, "b1", 1, "");
  testing::internal::CaptureStderr();
  r.reset();
  // Requires complete silence, so LE_ORT_PROFILE must not be set in the surrounding environment,
  // or the profile line could appear here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Renderer, CoremlCacheDirCarriesTheRuntimeVersion) {
  // The version is part of the path, so two ONNX Runtime versions using one bundle get separate
  // cache directories.
  EXPECT_EQ(le::coremlCacheDir("/b"),
            std::string("/b/.coreml_cache/ort") + OrtGetApiBase()->GetVersionString());
}

TEST(ConvBackend, IsAbsentInThisBuild) {
  EXPECT_FALSE(le::ConvBackend::available());
  // Nothing here creates m.onnx, yet the error concerns the build, so lack of support is reported
  // ahead of any problem with the file.
  EXPECT_EQ(error([] { le::ConvBackend::create("m.onnx", 1); }),
            "le_conv: built without NEON fp16 support");
  EXPECT_FALSE(le::ConvBackend::graphSupported(kModels + "/model_b1.onnx"));
}

}  // namespace

// The demo kit's directors, fed by le::Identity from the kit's bundle.
TEST(Renderer, RendersTheDemoKitThroughIdentity) {
  const le::Manifest m = le::loadManifest(std::string(LE_TEST_BINARY_DIR) + "/demo/bundle");
  const le::Identity identity(m, le::openPriorPlayer);
  for (const char* key : {"b1", "b8"}) {
    SCOPED_TRACE(key);
    le::Renderer r(m, identity, key, 0, "");
    const int B = r.batch();
    EXPECT_EQ(B, std::string(key) == "b1" ? 1 : 8);
    std::vector<float> ks(B * 63), kd(B * 63);
    // Source and driving keypoints are equal, so this test asks for no motion; the checks below
    // concern plausible output, not warping.
    for (int i = 0; i < B * 63; ++i) ks[i] = kd[i] = 0.1f * std::sin(0.37f * i);
    std::vector<int32_t> si(B);
    for (int k = 0; k < B; ++k) si[k] = (5 * k + 3) % m.NT;
    const float* out = r.render(si.data(), ks.data(), kd.data(), B);
    const size_t len = 3 * static_cast<size_t>(m.crop) * m.crop;
    double mean = 0;
    for (size_t i = 0; i < len; ++i) {
      // A NaN or infinity stops the test at its pixel, before it can spoil the mean.
      ASSERT_TRUE(std::isfinite(out[i])) << i;
      mean += out[i];
    }
    mean /= static_cast<double>(len);
    // With the upper bound below, this rejects a first crop that is entirely 0 or entirely 1,
    // without fixing any exact pixel.
    EXPECT_GT(mean, 0.0);
    EXPECT_LT(mean, 1.0);
    // Padding: one real sample in a batch of B repeats it everywhere.
    if (B > 1) {
      // Copied before the next render, which may overwrite the buffer that out points to.
      const std::vector<float> first(out, out + len);
      out = r.render(si.data(), ks.data(), kd.data(), 1);
      for (int k = 0; k < B; ++k) {
        // Slot 0 is included, so the first sample must also come out identical whether the batch
        // is full or padded.
        ASSERT_EQ(std::vector<float>(out + k * len, out + (k + 1) * len), first) << k;
      }
    }
  }
}
