// The renderer with LE_WARP_NODE: the demo kit's directors render the same crops with the warp
// moved into one com.corvadyn::WarpDirector node as without it, the construction logs say what
// happened, and a graph the rewrite refuses loads as it was.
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
#include "test_util.h"

namespace {

const std::string kKit = std::string(LE_TEST_BINARY_DIR) + "/demo";

// Ties a bundle's manifest to the identity built from it. The constructor passes m to identity,
// which works only because m is declared first: members are initialised in declaration order, not
// in the order of the initialiser list.
struct Kit {
  explicit Kit(const std::string& dir)
      : m(le::loadManifest(dir)), identity(m, le::openPriorPlayer) {}
  le::Manifest m;
  le::Identity identity;
};

// The local static is loaded on the first call and then shared, so the bundle is read once however
// many renderers the tests build. The feature-synthesis test makes its own Kit for its other
// directory.
Kit& kit() {
  static Kit k(kKit + "/bundle");
  return k;
}

struct Built {
  std::unique_ptr<le::Renderer> renderer;
  std::string log;
  std::string error;
};

// Constructs a renderer for batch key key under a fixed environment and returns it with the text
// it logged. The ScopedEnv objects cover the whole construction. If the constructor throws,
// renderer stays null and error holds the message, so check error before dereferencing.
Built build(Kit& k, const std::string& key, const char* warpNode, const char* gsFast = nullptr) {
  le_test::ScopedEnv warp("LE_WARP_NODE", warpNode);
  le_test::ScopedEnv fast("LE_GS_FAST", gsFast);
  // Pinned to null so that a value set in the developer's shell cannot alter the GridSample
  // rewrite, whose node count the tests compare.
  le_test::ScopedEnv rewrite("LE_GS_REWRITE", nullptr);
  Built b;
  testing::internal::CaptureStderr();
  // throwText turns an exception into text, so control reaches the end of the capture even when
  // the renderer refuses to load.
  b.error = le_test::throwText(
      [&] { b.renderer = std::make_unique<le::Renderer>(k.m, k.identity, key, 2, ""); });
  b.log = testing::internal::GetCapturedStderr();
  return b;
}

// Renders every sample of the batch with the lips parted and the head shifted, so the warp moves
// pixels (also past the crop's edges).
std::vector<float> renderAll(le::Renderer& r, const le::Manifest& m) {
  const int B = r.batch();
  std::vector<int32_t> si(B);
  std::vector<float> ks(B * 63), kd(B * 63);
  for (int b = 0; b < B; ++b) {
    // Indices step by 5 from 1 and wrap into [0, NT): with NT = 8 the first four samples take 1,
    // 6, 3 and 0.
    si[b] = (5 * b + 1) % m.NT;
    for (int i = 0; i < 63; ++i) {
      ks[b * 63 + i] = 0.5f * std::sin(0.37f * i + b);
      // The 63 values are 21 triples. The middle component of each triple moves by up to 0.05 and
      // the other two by up to 0.02; with kd equal to ks there would be no motion to warp by.
      kd[b * 63 + i] = ks[b * 63 + i] + (i % 3 == 1 ? 0.05f : 0.02f) * std::sin(0.7f * i + b);
    }
  }
  const float* out = r.render(si.data(), ks.data(), kd.data(), B);
  return std::vector<float>(out, out + static_cast<size_t>(B) * 3 * m.crop * m.crop);
}

double worstDiff(const std::vector<float>& a, const std::vector<float>& b) {
  // Different sizes start at 1e9, which fails the tolerance checks even if the common prefix is
  // identical.
  double worst = a.size() == b.size() ? 0.0 : 1e9;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
  }
  return worst;
}

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// Fills the single %s of one of the log patterns below. The result is cut at 511 characters, so a
// longer expected text would be compared only in part.
std::string line(const char* fmt, const std::string& arg) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, arg.c_str());
  return buf;
}

const char kApplied[] =
    "[le] director warp -> com.corvadyn::WarpDirector (28 nodes removed, the source cone with "
    "them)\n";
// The three escapes are the UTF-8 bytes of an em dash. The space after them matters: a hex digit
// there would be read as part of the last escape.
const char kSkipped[] =
    "[le] source-cone hoist SKIPPED (%s): the warp node subsumes the cone \xE2\x80\x94 there is "
    "nothing left to hoist\n";
const char kRefused[] =
    "[le] director warp NOT moved to one node (%s) \xE2\x80\x94 the graph loads exactly as it did "
    "before\n";
// Stops at the opening parenthesis, so the test fixes the node count and not the details printed
// after it.
const char kGsLine[] =
    "[le] std GridSample -> com.corvadyn::GridSampleFast load-time rewrite: %s node(s) (";

TEST(RendererWarpNode, KitDirectorsRenderTheSameWithTheWarpNode) {
  for (const char* key : {"b1", "b8", "b24_fp32", "b1_conv"}) {
    SCOPED_TRACE(key);
    Built node = build(kit(), key, "1");
    ASSERT_EQ(node.error, "(no exception)");
    EXPECT_TRUE(has(node.log, kApplied)) << node.log;
    EXPECT_TRUE(has(node.log, line(kSkipped, key))) << node.log;
    // Only the feature map's GridSample is left for the GridSampleFast rewrite.
    EXPECT_TRUE(has(node.log, line(kGsLine, "1"))) << node.log;
    Built plain = build(kit(), key, nullptr);
    ASSERT_EQ(plain.error, "(no exception)");
    EXPECT_FALSE(has(plain.log, "director warp")) << plain.log;
    EXPECT_FALSE(has(plain.log, "hoist SKIPPED")) << plain.log;
    // Here the warp is still a standard GridSample, so it is rewritten along with the feature
    // map's: two nodes instead of one.
    EXPECT_TRUE(has(plain.log, line(kGsLine, "2"))) << plain.log;

    const std::vector<float> a = renderAll(*node.renderer, kit().m);
    const std::vector<float> b = renderAll(*plain.renderer, kit().m);
    EXPECT_LE(worstDiff(a, b), 1e-4);
    // And the warp really moves the prior.
    std::vector<float> still(a.size());
    // still is all zeros, so some output value must exceed 0.1 in magnitude. Two blank renders
    // would agree perfectly above and fail here.
    EXPECT_GT(worstDiff(a, still), 0.1);
  }
}

TEST(RendererWarpNode, TheVariableSwitchesItOn) {
  // Unset, empty and anything beginning with 0 in this table mean off, so "0ff" (a zero, not the
  // letter O) is off while "yes" and "2" are on.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false},   {"0", false}, {"0ff", false},
               {"1", true},      {"yes", true}, {"2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Built b = build(kit(), "b1", c.value);
    ASSERT_EQ(b.error, "(no exception)");
    EXPECT_EQ(has(b.log, kApplied), c.on) << b.log;
    // The shorter text occurs in both the applied and the refused line, so a variable that is off
    // must produce neither.
    EXPECT_EQ(has(b.log, "director warp"), c.on) << b.log;
  }
}

TEST(RendererWarpNode, RefusalsLoadTheGraphAsItWas) {
  // A feature-synthesis director has no P_rgb cone.
  Kit fs(kKit + "/bundle_fs");
  Built node = build(fs, "b1_fs", "1");
  ASSERT_EQ(node.error, "(no exception)");
  EXPECT_TRUE(has(node.log, line(kRefused, "not one Concat consuming P_rgb"))) << node.log;
  EXPECT_FALSE(has(node.log, "hoist SKIPPED")) << node.log;
  Built plain = build(fs, "b1_fs", nullptr);
  // Exact equality, not a tolerance: after a refusal both renderers run the same graph, so even
  // the last bit should match.
  EXPECT_EQ(renderAll(*node.renderer, fs.m), renderAll(*plain.renderer, fs.m));

  // Without the custom-operator domain the node would have no kernel: the graph stays standard.
  Built off = build(kit(), "b1", "1", "0");
  ASSERT_EQ(off.error, "(no exception)");
  EXPECT_TRUE(has(off.log, line(kRefused,
                                "LE_GS_FAST=0: the com.corvadyn domain that carries "
                                "WarpDirector is not registered")))
      << off.log;
  EXPECT_FALSE(has(off.log, "hoist SKIPPED")) << off.log;
  // The reference also needs LE_GS_FAST=0. Otherwise its GridSample nodes would run on another
  // kernel and the exact comparison could fail for that reason alone.
  Built offPlain = build(kit(), "b1", nullptr, "0");
  EXPECT_EQ(renderAll(*off.renderer, kit().m), renderAll(*offPlain.renderer, kit().m));
}

}  // namespace
