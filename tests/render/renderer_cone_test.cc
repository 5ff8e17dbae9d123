// The head, blend and source-cone steps of the renderer on the demo kit's directors: the lines
// they log, and the crops they render against the renderer without them.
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
#include "render/renderer_levers.h"
#include "test_util.h"

namespace {

// Builds the renderer on the demo bundles with the head and cone levers on or off, then checks the
// text logged during construction and the pixels rendered. The levers are not constructor
// arguments, so build sets them first, captures stderr around the construction and puts the
// defaults back. renderWalk feeds two such renderers the same source frames and keypoints, and
// maxDiff reduces the two results to their largest difference. The tests share one loaded bundle
// through kit(), except where bundle_fs is loaded on its own.
const std::string kKit = std::string(LE_TEST_BINARY_DIR) + "/demo";

struct Kit {
  // Must stay declared before identity: members are initialised in declaration order, and identity
  // is built from m.
  le::Manifest m;
  le::Identity identity;
  std::vector<float> target;
  explicit Kit(const std::string& dir)
      : m(le::loadManifest(dir)), identity(m, le::openPriorPlayer) {
    const le_test::Bytes b = le_test::readBytes(m.dir + "/xs_target.bin");
    // The file holds raw 4-byte floats, 63 per source frame, so frame 2 starts at float 126.
    target.resize(b.size() / 4);
    std::memcpy(target.data(), b.data(), target.size() * 4);
  }
};

Kit& kit() {
  static Kit k(kKit + "/bundle");
  return k;
}

struct Built {
  std::unique_ptr<le::Renderer> renderer;
  std::string log;
};

// The levers are back at their defaults before the first render, so two results can differ only
// through what the constructor did with them.
Built build(Kit& k, const std::string& key, bool head, bool hoist) {
  le::RendererLevers levers;
  levers.headCubic = head;
  levers.coneHoist = hoist;
  le::setRendererLevers(levers);
  Built b;
  testing::internal::CaptureStderr();
  b.renderer = std::make_unique<le::Renderer>(k.m, k.identity, key, 2, "");
  b.log = testing::internal::GetCapturedStderr();
  le::setRendererLevers(le::RendererLevers());
  return b;
}

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// One frame per source index of `walk`, the lips parted and the head shifted a little.
std::vector<float> renderWalk(le::Renderer& r, Kit& k, const std::vector<int>& walk) {
  std::vector<float> all;
  const size_t len = 3 * static_cast<size_t>(k.m.crop) * k.m.crop;
  for (size_t f = 0; f < walk.size(); ++f) {
    const int32_t si = walk[f];
    float ks[63], kd[63];
    for (int i = 0; i < 63; ++i) {
      ks[i] = k.target[static_cast<size_t>(si) * 63 + i];
      // The second component of a keypoint moves by up to 0.04 and the other two by up to 0.015.
      // The phase follows the step f, so a source index that repeats in the walk still gets new
      // driving keypoints.
      kd[i] = ks[i] + (i % 3 == 1 ? 0.04f : 0.015f) * std::sin(0.7f * i + static_cast<float>(f));
    }
    const float* out = r.render(&si, ks, kd, 1);
    // Copied before the next render call, so the result does not depend on how long the returned
    // pointer stays valid.
    all.insert(all.end(), out, out + len);
  }
  return all;
}

double maxDiff(const std::vector<float>& a, const std::vector<float>& b) {
  // A size mismatch returns a value far above the tolerances used here, so it fails the comparison
  // instead of reading past the shorter vector.
  if (a.size() != b.size()) return 1e30;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  }
  return worst;
}

TEST(RendererCone, KitDirectorsLogTheirEdits) {
  const std::string dash = " \xE2\x80\x94 ";
  const std::string crop = std::to_string(kit().m.crop);
  for (const char* key : {"b1", "b1_conv", "b1_int8", "b1_gsf"}) {
    SCOPED_TRACE(key);
    const Built b = build(kit(), key, true, true);
    const std::string k = std::string(" (") + key + ")";
    EXPECT_TRUE(has(b.log, "[le] source-cone hoist: '/cone/tip' [1,12," + crop + "," + crop +
                               "] leaves the per-frame graph and is prefetched per SOURCE FRAME "
                               "on one spare core" +
                               k + "\n"))
        << b.log;
    EXPECT_TRUE(has(b.log,
                    "[le] L3 student blend MatMul -> Gemm load-time normalisation: 1 "
                    "node(s)" +
                        k + dash + "a pre-2026-09-11 student"))
        << b.log;
    EXPECT_TRUE(has(b.log,
                    "[le] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) "
                    "load-time rewrite: 1 node(s)" +
                        k + dash + "the same filter"))
        << b.log;
    // The refusal lines checked below contain "NOT applied", so this shows that no such line was
    // logged for these keys.
    EXPECT_FALSE(has(b.log, "NOT ")) << b.log;
    EXPECT_FALSE(has(b.log, "onnxruntime")) << b.log;  // the runtime has nothing to drop
  }
  const Built b8 = build(kit(), "b8", true, true);
  EXPECT_TRUE(has(b8.log,
                  "[le] source-cone hoist NOT applied (b8): batch-1 lever; this graph "
                  "declares batch 8\n"))
      << b8.log;
  Kit fs(kKit + "/bundle_fs");
  const Built feat = build(fs, "b1_fs", true, true);
  EXPECT_TRUE(has(feat.log,
                  "[le] source-cone hoist NOT applied (b1_fs): expected exactly one "
                  "Concat consuming P_rgb, found 0\n"))
      << feat.log;
}

TEST(RendererCone, HoistedKitDirectorsRenderTheFullGraph) {
  const int NT = kit().m.NT;
  // Steps forward, holds frame 3, steps back, jumps, reaches the last frame and returns to 0,
  // because the hoisted part is prefetched by source frame. With NT = 20 the second half is 7, 19,
  // 0, 1, 10.
  const std::vector<int> walk = {0, 1, 2, 3, 3, 2, 7 % NT, NT - 1, 0, 1, NT / 2};
  for (const char* key : {"b1", "b1_int8"}) {
    SCOPED_TRACE(key);
    Built hoisted = build(kit(), key, true, true);
    Built full = build(kit(), key, true, false);
    // Proves that the two renderers run different graphs; without it, a hoist that silently did
    // nothing would compare equal.
    ASSERT_TRUE(has(hoisted.log, "source-cone hoist: ")) << hoisted.log;
    ASSERT_FALSE(has(full.log, "source-cone hoist")) << full.log;
    const std::vector<float> a = renderWalk(*hoisted.renderer, kit(), walk);
    const std::vector<float> b = renderWalk(*full.renderer, kit(), walk);
    EXPECT_LE(maxDiff(a, b), 1e-6);
  }
}

TEST(RendererCone, HeadRewriteRendersWithinRoundOff) {
  const std::vector<int> walk = {0, 5, 6};
  Built rewritten = build(kit(), "b1", true, true);
  // The hoist stays on in both builds, so the head rewrite is the one difference measured.
  Built stored = build(kit(), "b1", false, true);
  EXPECT_FALSE(has(stored.log, "head cubic")) << stored.log;
  EXPECT_LE(maxDiff(renderWalk(*rewritten.renderer, kit(), walk),
                    renderWalk(*stored.renderer, kit(), walk)),
            1e-5);
}

}  // namespace
