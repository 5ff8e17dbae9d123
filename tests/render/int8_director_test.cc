// The demo kit's int8 director (model_b1_int8.onnx: the convolution branch's heavier layers as
// Int8ConvVNNI nodes, weights quantised per output channel by the kit) against its float twin
// (model_b1_conv.onnx), both rendered through le::Renderer from the kit's bundle.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "render/le_renderer.h"
#include "test_util.h"

namespace {

const std::string kBundle = std::string(LE_TEST_BINARY_DIR) + "/demo/bundle";

// Largest difference the int8 director may show against the float one, per colour value in
// [0, 1], and the largest mean difference over a crop. The branch itself adds up to 0.06.
constexpr float kMaxDiff = 4e-3f;
constexpr double kMeanDiff = 5e-4;

struct Frame {
  int32_t si;
  std::vector<float> ks, kd;
};

// Drive frames of the kit, and the same with parted lips (rows 6, 17, 19 up; 12, 14, 20 down).
std::vector<Frame> frames(const le::Manifest& m) {
  const le::Drive drive = le::loadDrive(m);
  std::vector<Frame> out;
  for (int f : {0, 7, 19, 33}) {
    if (f >= drive.frames) continue;
    Frame fr{drive.si[f],
             std::vector<float>(drive.xs.begin() + f * 63, drive.xs.begin() + (f + 1) * 63),
             std::vector<float>(drive.xd.begin() + f * 63, drive.xd.begin() + (f + 1) * 63)};
    out.push_back(fr);
    for (int row : {6, 17, 19}) fr.kd[row * 3 + 1] -= 0.03f;
    for (int row : {12, 14, 20}) fr.kd[row * 3 + 1] += 0.08f;
    out.push_back(fr);
  }
  return out;
}

std::vector<float> render(le::Renderer& r, const Frame& f, size_t len) {
  const float* out = r.render(&f.si, f.ks.data(), f.kd.data(), 1);
  return std::vector<float>(out, out + len);
}

TEST(Int8Director, RendersWithinToleranceOfItsFloatDirector) {
  const le::Manifest m = le::loadManifest(kBundle);
  const le::Identity identity(m, le::openPriorPlayer);
  le::Renderer plain(m, identity, "b1", 0, "");
  le::Renderer conv(m, identity, "b1_conv", 0, "");
  le::Renderer int8(m, identity, "b1_int8", 0, "");
  const size_t len = 3 * static_cast<size_t>(m.crop) * static_cast<size_t>(m.crop);
  float worst = 0.0f, branch = 0.0f;
  double worstMean = 0.0;
  for (const Frame& f : frames(m)) {
    SCOPED_TRACE(testing::Message() << "si " << f.si);
    const std::vector<float> a = render(conv, f, len), b = render(int8, f, len);
    const std::vector<float> base = render(plain, f, len);
    double sum = 0.0;
    float maxDiff = 0.0f;
    for (size_t i = 0; i < len; ++i) {
      ASSERT_TRUE(std::isfinite(b[i])) << i;
      const float d = std::fabs(a[i] - b[i]);
      maxDiff = std::max(maxDiff, d);
      sum += d;
      branch = std::max(branch, std::fabs(a[i] - base[i]));
    }
    EXPECT_LE(maxDiff, kMaxDiff);
    EXPECT_LE(sum / static_cast<double>(len), kMeanDiff);
    worst = std::max(worst, maxDiff);
    worstMean = std::max(worstMean, sum / static_cast<double>(len));
  }
  std::printf(
      "int8 vs float director: max |diff| %.5f, mean |diff| %.6f; the branch changes the crop by "
      "up to %.4f\n",
      worst, worstMean, branch);
  EXPECT_GT(branch, 10.0f * kMaxDiff) << "the compared branch must matter to the picture";
}

TEST(Int8Director, NeedsTheInt8DomainWhichLE_INT8_0Withholds) {
  const le::Manifest m = le::loadManifest(kBundle);
  const le::Identity identity(m, le::openPriorPlayer);
  le_test::ScopedEnv off("LE_INT8", "0");
  std::string text;
  try {
    le::Renderer r(m, identity, "b1_int8", 1, "");
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_NE(text.find("Int8ConvVNNI"), std::string::npos) << text;
  le::Renderer floatTwin(m, identity, "b1_conv", 1, "");  // no int8 node: loads without it
  EXPECT_EQ(floatTwin.batch(), 1);
}

}  // namespace
