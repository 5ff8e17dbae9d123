// The renderer with the GridSampleFast rewrite and its domain, on the demo kit's directors:
// the same crops with and without the rewrite, the baked variant, LE_GS_FAST / LE_GS_REWRITE
// and malformed model files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "onnx_test_models.h"
#include "render/le_renderer.h"
#include "runtime/le_half.h"
#include "test_util.h"

namespace {

// Constructs renderers under chosen LE_GS_FAST and LE_GS_REWRITE values and compares their logs,
// error texts and crops. build holds the variables for the length of the construction and turns an
// exception into text, so a refused model is a result like the others. renderAll then drives a
// full batch with inputs that depend only on the sample number, which makes the outputs of two
// renderers with the same batch size comparable value by value. The bundle and its identity are
// loaded once, through kit().
const std::string kBundle = std::string(LE_TEST_BINARY_DIR) + "/demo/bundle";

struct Kit {
  // The initialisers below run in declaration order and both read m, so m has to come first.
  le::Manifest m = le::loadManifest(kBundle);
  le::Identity identity{m, le::openPriorPlayer};
  std::vector<float> target = [this] {
    const le_test::Bytes b = le_test::readBytes(m.dir + "/xs_target.bin");
    std::vector<float> t(b.size() / 4);
    std::memcpy(t.data(), b.data(), t.size() * 4);
    return t;
  }();
};

Kit& kit() {
  static Kit k;
  return k;
}

struct Built {
  std::unique_ptr<le::Renderer> renderer;
  std::string log;
  // Holds "(no exception)" after a successful construction; otherwise it holds the exception text
  // and renderer stays null.
  std::string error;
};

Built build(const le::Manifest& m, const std::string& key, const char* gsFast,
            const char* gsRewrite) {
  // Both guards end when build returns, so the settings cover the construction and not the later
  // renders.
  le_test::ScopedEnv fast("LE_GS_FAST", gsFast);
  le_test::ScopedEnv rewrite("LE_GS_REWRITE", gsRewrite);
  Built b;
  testing::internal::CaptureStderr();
  // The exception is caught inside throwText, so the stderr capture is closed on the next line
  // even when the constructor throws.
  b.error = le_test::throwText(
      [&] { b.renderer = std::make_unique<le::Renderer>(m, kit().identity, key, 2, ""); });
  b.log = testing::internal::GetCapturedStderr();
  return b;
}

// Renders every sample of the batch: source frames spread over the bundle, driving keypoints
// with the lips parted and the head shifted, so both warps move pixels.
std::vector<float> renderAll(le::Renderer& r) {
  const Kit& k = kit();
  const int B = r.batch();
  std::vector<int32_t> si(B);
  std::vector<float> ks(B * 63), kd(B * 63);
  for (int b = 0; b < B; ++b) {
    // Samples 0, 1 and 2 ask for frames 2, 9 and 16, wrapped at NT so that a short bundle still
    // gets valid indices.
    si[b] = (7 * b + 2) % k.m.NT;
    for (int i = 0; i < 63; ++i) {
      ks[b * 63 + i] = k.target[si[b] * 63 + i];
      kd[b * 63 + i] = ks[b * 63 + i] + (i % 3 == 1 ? 0.04f : 0.015f) * std::sin(0.7f * i + b);
    }
  }
  const float* out = r.render(si.data(), ks.data(), kd.data(), B);
  return std::vector<float>(out, out + static_cast<size_t>(B) * 3 * k.m.crop * k.m.crop);
}

// Used as a format by line(), so the key's %s must stay the sole conversion and a literal percent
// sign would need doubling.
const char kRewriteLine[] =
    "[le] std GridSample -> com.corvadyn::GridSampleFast load-time rewrite: 2 node(s) (%s)\n";
const char kDisabledLine[] =
    "[le] LE_GS_REWRITE=0: load-time std GridSample -> com.corvadyn::GridSampleFast rewrite "
    "DISABLED (%s); the custom op is still registered, so a baked bundle loads and runs its "
    "baked kernel. A standard bundle now runs ORT's own GridSample.\n";

std::string line(const char* fmt, const std::string& key) {
  // Longer text would be cut to 511 characters and the log search would then fail; the longer
  // format leaves ample room for a key.
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, key.c_str());
  return buf;
}

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

TEST(RendererGridSampleFast, KitDirectorsRenderTheSameWithAndWithoutTheRewrite) {
  for (const char* key : {"b1", "b8", "b24_fp32"}) {
    SCOPED_TRACE(key);
    Built fast = build(kit().m, key, nullptr, nullptr);
    ASSERT_EQ(fast.error, "(no exception)");
    EXPECT_TRUE(has(fast.log, line(kRewriteLine, key))) << fast.log;
    EXPECT_FALSE(has(fast.log, "DISABLED")) << fast.log;
    Built plain = build(kit().m, key, nullptr, "0");
    ASSERT_EQ(plain.error, "(no exception)");
    EXPECT_TRUE(has(plain.log, line(kDisabledLine, key))) << plain.log;
    // The colon matters: the DISABLED line also names GridSampleFast and a load-time rewrite, but
    // does not contain this exact text.
    EXPECT_FALSE(has(plain.log, "GridSampleFast load-time rewrite: ")) << plain.log;

    const std::vector<float> a = renderAll(*fast.renderer);
    const std::vector<float> b = renderAll(*plain.renderer);
    // The loop below indexes b by the size of a, so the sizes have to match first.
    ASSERT_EQ(a.size(), b.size());
    double worst = 0, moved = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
    }
    EXPECT_LE(worst, 1e-5);
    // The keypoints really warp the prior: the crop is not the stored prior.
    const uint16_t* prior = kit().identity.P((7 * 0 + 2) % kit().m.NT);
    // Covers one crop, so the loop below compares sample 0 alone. Its source frame is 2 % NT, the
    // same index the prior was fetched with.
    std::vector<float> p(static_cast<size_t>(3) * kit().m.crop * kit().m.crop);
    for (size_t i = 0; i < p.size(); ++i) {
      float v;
      le::halfToFloat(prior + i, &v, 1);
      moved = std::max(moved, static_cast<double>(std::fabs(v - a[i])));
    }
    // Guards the comparison above: two renderers that both passed the prior through unchanged
    // would also agree within 1e-5.
    EXPECT_GT(moved, 0.05);
  }
}

TEST(RendererGridSampleFast, BakedVariantLoadsOnlyWithTheDomain) {
  Built fast = build(kit().m, "b1", nullptr, nullptr);
  ASSERT_EQ(fast.error, "(no exception)");
  const std::vector<float> want = renderAll(*fast.renderer);

  Built baked = build(kit().m, "b1_gsf", nullptr, nullptr);
  ASSERT_EQ(baked.error, "(no exception)");
  EXPECT_FALSE(has(baked.log, "GridSampleFast load-time rewrite: "))
      << baked.log;  // nothing left to rewrite
  // Exact equality, not a tolerance: the baked graph and the graph rewritten at load must give the
  // same floats.
  EXPECT_EQ(renderAll(*baked.renderer), want);

  Built bakedNoRewrite = build(kit().m, "b1_gsf", nullptr, "0");
  ASSERT_EQ(bakedNoRewrite.error, "(no exception)");
  EXPECT_TRUE(has(bakedNoRewrite.log, line(kDisabledLine, "b1_gsf"))) << bakedNoRewrite.log;
  // LE_GS_REWRITE=0 stops the rewrite but leaves the operator registered, so the baked nodes still
  // find their kernel and the output is unchanged.
  EXPECT_EQ(renderAll(*bakedNoRewrite.renderer), want);

  const std::string path = kit().m.modelPath("b1_gsf");
  const std::string refusal =
      "Renderer: LE_GS_FAST=0 (or CORVADYN_OSTRANE2_GRIDSAMPLE_FAST=0, which sets it) was asked "
      "for, but " +
      path +
      " has com.corvadyn::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op "
      "registration, so there would be no kernel to bind and this session would die inside ORT "
      "with 'GridSampleFast(-1) is not a registered function/op'. There is no standard-GridSample "
      "arm on this bundle to measure: the artifact itself is non-standard. Run the A/B on a "
      "STANDARD-ONNX bundle (the shipping format since INFERENCE_STANDARDIZATION.md #1), or "
      "unset the flag to load this one.";
  // "0ff" is refused just like "0", so the operator is switched off by more than an exact match
  // with "0".
  for (const char* value : {"0", "0ff"}) {
    Built refused = build(kit().m, "b1_gsf", value, nullptr);
    EXPECT_EQ(refused.error, refusal) << value;
    EXPECT_EQ(refused.renderer, nullptr);
  }
  // LE_GS_REWRITE=0 beside LE_GS_FAST=0: still refused, and the rewrite line is not printed,
  // since nothing is registered.
  Built both = build(kit().m, "b1_gsf", "0", "0");
  EXPECT_EQ(both.error, refusal);
  EXPECT_FALSE(has(both.log, "DISABLED")) << both.log;
}

TEST(RendererGridSampleFast, FastOffLoadsAStandardDirectorAsStored) {
  Built off = build(kit().m, "b1", "0", nullptr);
  ASSERT_EQ(off.error, "(no exception)");
  EXPECT_FALSE(has(off.log, "GridSampleFast load-time rewrite: ")) << off.log;
  // With the operator off there is no rewrite to disable, so neither of the two log lines appears.
  EXPECT_FALSE(has(off.log, "DISABLED")) << off.log;
  Built plain = build(kit().m, "b1", nullptr, "0");
  // LE_GS_FAST=0 and LE_GS_REWRITE=0 reach the same stored graph by different routes, so the crops
  // must be identical.
  EXPECT_EQ(renderAll(*off.renderer), renderAll(*plain.renderer));
  // Any other value keeps the operator on.
  Built on = build(kit().m, "b1", "1", "1");
  EXPECT_TRUE(has(on.log, line(kRewriteLine, "b1"))) << on.log;
}

TEST(RendererGridSampleFast, MalformedModelFilesFailWithTheReaderTexts) {
  le_test::TempDir dir;
  const le_test::Bytes b1 = le_test::readBytes(kBundle + "/model_b1.onnx");
  const struct {
    const char* key;
    le_test::Bytes bytes;
    const char* error;
  } cases[] = {
      {"cut", le_test::Bytes(b1.begin(), b1.begin() + b1.size() / 3), "onnx: truncated"},
      {"dangling",
       [&] {
         le_test::Bytes b = b1;
         // 0xFF has its continuation bit set, so the varint that starts here promises another byte
         // and the file ends instead.
         b.push_back(0xFF);
         return b;
       }(),
       "onnx: bad varint"},
      {"wire7",
       [&] {
         le_test::Bytes b = b1;
         // A protobuf tag is the field number times 8 plus the wire type, so 0x0F = 15 reads as
         // field 1 with wire type 7, which the format does not define.
         b.push_back(0x0F);
         return b;
       }(),
       "onnx: bad wire type"},
  };
  le::Manifest m = kit().m;
  // Only the copied manifest points at the temporary directory, where the files are named
  // model_<key>.onnx as the renderer looks them up. The identity still comes from the demo bundle.
  m.dir = dir.path();
  for (const auto& c : cases) {
    le_test::writeFile(dir / ("model_" + std::string(c.key) + ".onnx"),
                       std::string(c.bytes.begin(), c.bytes.end()));
    // Both settings must give the same reader text, so a damaged file is reported alike with the
    // operator on or off. The cast gives the two list elements one type, which a bare nullptr
    // would prevent.
    for (const char* gsFast : {static_cast<const char*>(nullptr), "0"}) {
      Built b = build(m, c.key, gsFast, nullptr);
      EXPECT_EQ(b.error, c.error) << c.key << " LE_GS_FAST=" << (gsFast ? gsFast : "(unset)");
      EXPECT_EQ(b.renderer, nullptr);
    }
  }
}

}  // namespace
