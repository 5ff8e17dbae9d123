// The source-cone hoist of the renderer on a small director built in the test: the prediction
// of the next source frame, the two-slot cache and its prefetch thread, and a prep run that
// fails on demand (its cone gathers from a 16-entry table at an index read from the prior, so
// a source frame whose prior holds 100 sends ONNX Runtime's Gather out of bounds).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/le_bundle.h"
#include "graph_builder.h"
#include "render/cone_cache.h"
#include "render/le_renderer.h"
#include "render/renderer_levers.h"
#include "runtime/le_half.h"
#include "test_util.h"

namespace {

using le_test::attrI;
using le_test::Bytes;
using le_test::GraphBuilder;

// ---- Prediction ----------------------------------------------------------------------------

TEST(PredictNextSource, WalksLoopsAndBounces) {
  const struct {
    const char* what;
    int32_t frames;
    std::vector<std::pair<int32_t, int32_t>> walk;  // source index, prediction
    bool loopAfter;
  } cases[] = {
      {"forward", 10, {{0, 1}, {1, 2}, {2, 3}}, false},
      {"bounce at the end", 10, {{7, 8}, {8, 9}, {9, 8}}, false},
      {"backward", 10, {{9, 8}, {8, 7}, {7, 6}}, false},
      {"bounce at the start", 10, {{2, 3}, {1, 0}, {0, 1}}, false},
      {"a jump keeps the step", 10, {{5, 6}, {4, 3}, {8, 7}, {8, 7}}, false},
      {"the wrap switches to loop mode",
       10,
       {{8, 9}, {9, 8}, {0, 1}, {1, 2}, {7, 8}, {8, 9}, {9, 0}, {0, 1}},
       true},
      {"NT = 2 wraps with step -1", 2, {{0, 1}, {1, 0}, {0, 1}, {1, 0}}, true},
      {"NT = 2 from 1 to 0 first", 2, {{1, 0}, {0, 1}}, true},
      {"one frame", 1, {{0, 0}, {0, 0}}, false},
      {"frames unknown", 0, {{3, 3}, {4, 4}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    le::ConePrediction p;
    for (const auto& step : c.walk) {
      EXPECT_EQ(le::predictNextSource(p, step.first, c.frames), step.second) << step.first;
      EXPECT_EQ(p.prevSi, step.first);
    }
    EXPECT_EQ(p.loopMode, c.loopAfter);
  }
  // The wrap from 1 to 0 with NT = 2 sets the step to -1.
  le::ConePrediction p;
  le::predictNextSource(p, 1, 2);
  le::predictNextSource(p, 0, 2);
  EXPECT_EQ(p.step, -1);
  EXPECT_TRUE(p.loopMode);
}

// ---- The renderer with a hoisted cone ------------------------------------------------------

constexpr int kCrop = 8;
constexpr int kFrames = 6;
constexpr size_t kPrior = 3 * kCrop * kCrop;
constexpr size_t kPooled = 64 * 32 * 32;

// rgb = P_rgb + table[trunc(4 P_rgb)] + (sum kd - sum ks) + pooled[0]; the cone is
// Concat(P_rgb, Gather(table, Cast(4 P_rgb))), the boundary "tip" [1, 6, 8, 8].
Bytes fixtureModel(int64_t batch) {
  GraphBuilder g;
  const int64_t B = batch;
  g.inputs = {{"pooled64", {B, 64, 32, 32}},
              {"P_rgb", {B, 3, kCrop, kCrop}},
              {"kp_driving", {B, 21, 3}},
              {"kp_source", {B, 21, 3}}};
  g.outputs = {{"rgb", {B, 3, kCrop, kCrop}}};
  std::vector<float> table(16);
  for (int j = 0; j < 16; ++j) table[j] = 0.01f * j;
  g.init("table", {16}, table);
  g.init("four", {1}, {4.0f});
  g.node("Mul", {"P_rgb", "four"}, "scaled");
  g.node("Cast", {"scaled"}, "index", {attrI("to", 7)});
  g.node("Gather", {"table", "index"}, "looked", {attrI("axis", 0)});
  g.node("Concat", {"P_rgb", "looked"}, "tip", {attrI("axis", 1)});
  g.initI64("c0", {0});
  g.initI64("c3", {3});
  g.initI64("c6", {6});
  g.initI64("ax1", {1});
  g.node("Slice", {"tip", "c0", "c3", "ax1"}, "prior");
  g.node("Slice", {"tip", "c3", "c6", "ax1"}, "gathered");
  g.node("Add", {"prior", "gathered"}, "sum");
  g.node("ReduceSum", {"kp_driving"}, "kd_sum", {attrI("keepdims", 1)});
  g.node("ReduceSum", {"kp_source"}, "ks_sum", {attrI("keepdims", 1)});
  g.node("Sub", {"kd_sum", "ks_sum"}, "kp_term");
  g.initI64("z4", {0, 0, 0, 0});
  g.initI64("one4", {B, 1, 1, 1});
  g.node("Slice", {"pooled64", "z4", "one4"}, "pooled_term");
  g.node("Add", {"sum", "kp_term"}, "with_kp");
  g.node("Add", {"with_kp", "pooled_term"}, "rgb");
  return g.model();
}

const char kRefusedPrior[] = "prior: this frame's video is refused";

// kFrames source frames: frame s holds pooled[0] = s + 1 and prior values 0.1 s + i / 1000; the
// poisoned frame's prior is 100 everywhere. Counts the prior reads per frame (the prep runs of a
// hoisted renderer; called from the prefetch thread too).
class CountingSource : public le::RenderSource {
 public:
  // `refused`: the frame whose prior read throws, as a refused prior video does.
  explicit CountingSource(int poison = -1, int refused = -1) : refused_(refused) {
    for (int s = 0; s < kFrames; ++s) {
      pooled_[s].assign(kPooled, le::f32ToF16(0.5f));
      pooled_[s][0] = le::f32ToF16(static_cast<float>(s + 1));
      prior_[s].resize(kPrior);
      for (size_t i = 0; i < kPrior; ++i) {
        prior_[s][i] = le::f32ToF16(s == poison ? 100.0f : 0.1f * s + i / 1000.0f);
      }
      reads_[s] = 0;
    }
  }
  const uint16_t* pooled64(int si) const override { return pooled_[si].data(); }
  const uint16_t* prior(int si) const override {
    ++reads_[si];
    if (si == refused_) throw std::runtime_error(kRefusedPrior);
    return prior_[si].data();
  }
  const uint16_t* fsRed(int) const override { return nullptr; }
  bool hasPrior() const override { return true; }
  bool hasFsRed() const override { return false; }
  int frameCount() const override { return kFrames; }

  int reads(int si) const { return reads_[si]; }
  int totalReads() const {
    int n = 0;
    for (int s = 0; s < kFrames; ++s) n += reads_[s];
    return n;
  }
  // The expected output of frame s with a keypoint difference `diff`.
  float expected(int s, size_t i, float diff) const {
    float p;
    le::halfToFloat(&prior_[s][i], &p, 1);
    return p + 0.01f * static_cast<float>(static_cast<int64_t>(4.0f * p)) + diff +
           static_cast<float>(s + 1);
  }

 private:
  int refused_;
  std::vector<uint16_t> pooled_[kFrames], prior_[kFrames];
  mutable std::atomic<int> reads_[kFrames];
};

struct Fixture {
  le_test::TempDir dir;
  le::Manifest manifest;
  Fixture() {
    const Bytes b1 = fixtureModel(1), b2 = fixtureModel(2);
    le_test::writeFile(dir / "model_cone.onnx", std::string(b1.begin(), b1.end()));
    le_test::writeFile(dir / "model_cone2.onnx", std::string(b2.begin(), b2.end()));
    manifest.dir = dir.path();
    manifest.crop = kCrop;
    manifest.NT = kFrames;
  }
};

struct Keypoints {
  float ks[63], kd[63];
  explicit Keypoints(float diff) {
    for (int i = 0; i < 63; ++i) ks[i] = kd[i] = 0.01f * i;
    kd[7] += diff;
  }
};

// Renders frame s and checks every value.
void renderAndCheck(le::Renderer& r, const CountingSource& src, int s, float diff) {
  const Keypoints kp(diff);
  const int32_t si = s;
  const float* out = r.render(&si, kp.ks, kp.kd, 1);
  for (size_t i = 0; i < kPrior; ++i) {
    ASSERT_NEAR(out[i], src.expected(s, i, diff), 1e-5) << "frame " << s << " value " << i;
  }
}

struct Built {
  std::unique_ptr<le::Renderer> renderer;
  std::string log;
};

Built build(const le::Manifest& m, const le::RenderSource& src, const char* key, bool hoist) {
  le::RendererLevers levers;
  levers.coneHoist = hoist;
  le::setRendererLevers(levers);
  Built b;
  testing::internal::CaptureStderr();
  b.renderer = std::make_unique<le::Renderer>(m, src, key, 1, "");
  b.log = testing::internal::GetCapturedStderr();
  le::setRendererLevers(le::RendererLevers());
  return b;
}

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

TEST(ConeCache, HoistedRendererComputesTheFullGraph) {
  Fixture f;
  CountingSource src;
  Built hoisted = build(f.manifest, src, "cone", true);
  EXPECT_TRUE(has(hoisted.log,
                  "[le] source-cone hoist: 'tip' [1,6,8,8] leaves the per-frame graph and is "
                  "prefetched per SOURCE FRAME on one spare core (cone)\n"))
      << hoisted.log;
  CountingSource plainSrc;
  Built plain = build(f.manifest, plainSrc, "cone", false);
  EXPECT_FALSE(has(plain.log, "source-cone hoist")) << plain.log;

  const int walk[] = {0, 1, 2, 3, 2, 2, 5, 4, 0, 5, 1};
  float diff = 0.25f;
  for (int s : walk) {
    SCOPED_TRACE(s);
    renderAndCheck(*hoisted.renderer, src, s, diff);
    const Keypoints kp(diff);
    const int32_t si = s;
    const float* h = hoisted.renderer->render(&si, kp.ks, kp.kd, 1);  // the same frame again
    const std::vector<float> a(h, h + kPrior);
    const float* b = plain.renderer->render(&si, kp.ks, kp.kd, 1);
    EXPECT_EQ(a, std::vector<float>(b, b + kPrior));
    diff = -diff * 1.5f;
  }
  EXPECT_THROW(hoisted.renderer->render(walk, Keypoints(0).ks, Keypoints(0).kd, 2),
               std::runtime_error);
  EXPECT_THROW(hoisted.renderer->render(walk, Keypoints(0).ks, Keypoints(0).kd, 0),
               std::runtime_error);
}

TEST(ConeCache, EachSourceFrameIsPreparedOnce) {
  Fixture f;
  {
    CountingSource src;
    Built b = build(f.manifest, src, "cone", true);
    for (int k = 0; k < 10; ++k) renderAndCheck(*b.renderer, src, 2, 0.5f);
    EXPECT_EQ(src.reads(2), 1);
    EXPECT_LE(src.totalReads(), 2);  // and perhaps the predicted frame 3
  }
  // A forward walk: every frame but the first is prefetched, each once; the last predicts a
  // bounce to a frame still in the other slot.
  CountingSource src;
  Built b = build(f.manifest, src, "cone", true);
  for (int s = 0; s < kFrames; ++s) renderAndCheck(*b.renderer, src, s, 0.0f);
  for (int s = 0; s < kFrames; ++s) EXPECT_EQ(src.reads(s), 1) << s;
}

TEST(ConeCache, BatchTwoIsNotHoisted) {
  Fixture f;
  CountingSource src;
  Built b = build(f.manifest, src, "cone2", true);
  EXPECT_TRUE(has(b.log,
                  "[le] source-cone hoist NOT applied (cone2): batch-1 lever; this graph declares "
                  "batch 2\n"))
      << b.log;
  const int32_t si[2] = {1, 3};
  float ks[126] = {}, kd[126] = {};
  const float* out = b.renderer->render(si, ks, kd, 2);
  for (size_t i = 0; i < kPrior; ++i) {
    ASSERT_NEAR(out[i], src.expected(1, i, 0), 1e-5);
    ASSERT_NEAR(out[kPrior + i], src.expected(3, i, 0), 1e-5);
  }
}

const char kConeFailure[] = "Renderer: the hoisted source cone failed in ORT \xE2\x80\x94 ";

std::string renderError(le::Renderer& r, int s) {
  const Keypoints kp(0);
  const int32_t si = s;
  return le_test::throwText([&] { r.render(&si, kp.ks, kp.kd, 1); });
}

TEST(ConeCache, AFailedPrepRunPoisonsEveryLaterRender) {
  Fixture f;
  CountingSource src(/*poison=*/4);
  Built b = build(f.manifest, src, "cone", true);
  renderAndCheck(*b.renderer, src, 0, 0.0f);  // frame 1 is prefetched into the other slot
  const std::string first = renderError(*b.renderer, 4);
  ASSERT_EQ(first.rfind(kConeFailure, 0), 0u) << first;
  EXPECT_GT(first.size(), sizeof kConeFailure + 8);
  EXPECT_TRUE(has(first, "Gather")) << first;  // ONNX Runtime's own text follows
  // Every later render throws the same text, frames already in a slot included.
  for (int s : {1, 0, 4, 2}) EXPECT_EQ(renderError(*b.renderer, s), first) << s;
}

TEST(ConeCache, AnUnreadablePriorFailsWithItsOwnTextAndStaysFailed) {
  Fixture f;
  CountingSource src(/*poison=*/-1, /*refused=*/5);
  Built b = build(f.manifest, src, "cone", true);
  renderAndCheck(*b.renderer, src, 0, 0.0f);
  // The source's text, not one about ONNX Runtime, and every later render throws it.
  EXPECT_EQ(renderError(*b.renderer, 5), kRefusedPrior);
  for (int s : {0, 1, 5}) EXPECT_EQ(renderError(*b.renderer, s), kRefusedPrior) << s;
}

TEST(ConeCache, AFailedPrefetchSurfacesAtTheNextRender) {
  Fixture f;
  CountingSource src(/*poison=*/4);
  Built b = build(f.manifest, src, "cone", true);
  renderAndCheck(*b.renderer, src, 2, 0.0f);
  renderAndCheck(*b.renderer, src, 3, 0.0f);  // predicts frame 4 for the prefetch thread
  // Frame 3 stays in its slot, so renders of it succeed until the thread's failure is stored.
  std::string error = "(no exception)";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (error == "(no exception)" && std::chrono::steady_clock::now() < until) {
    error = renderError(*b.renderer, 3);
  }
  ASSERT_EQ(error.rfind(kConeFailure, 0), 0u) << error;
  EXPECT_EQ(renderError(*b.renderer, 3), error);
  EXPECT_EQ(renderError(*b.renderer, 2), error);
}

// Two renderers on two threads walk the source frames at random (steps, repeats, jumps and
// wraps); renderers are also destroyed while their thread is preparing a frame.
TEST(ConeCacheThreaded, RandomWalksOnTwoRenderers) {
  Fixture f;
  CountingSource src;
  std::vector<std::unique_ptr<le::Renderer>> renderers;
  for (int k = 0; k < 2; ++k) renderers.push_back(build(f.manifest, src, "cone", true).renderer);
  std::atomic<int> failures{0};
  auto walk = [&](le::Renderer& r, uint32_t seed) {
    std::mt19937 rng(seed);
    int s = 0;
    for (int k = 0; k < 150; ++k) {
      const int roll = static_cast<int>(rng() % 10);
      if (roll < 6) {
        s = (s + 1) % kFrames;
      } else if (roll < 8) {
        s = (s + kFrames - 1) % kFrames;
      } else if (roll == 8) {
        s = static_cast<int>(rng() % kFrames);
      }
      const float diff = 0.001f * static_cast<float>(k);
      const Keypoints kp(diff);
      const int32_t si = s;
      const float* out = r.render(&si, kp.ks, kp.kd, 1);
      for (size_t i = 0; i < kPrior; i += 7) {
        if (std::abs(out[i] - src.expected(s, i, diff)) > 1e-4f) ++failures;
      }
    }
  };
  std::thread a([&] { walk(*renderers[0], 1); });
  std::thread b([&] { walk(*renderers[1], 2); });
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  renderers.clear();
  for (int k = 0; k < 5; ++k) {
    Built r = build(f.manifest, src, "cone", true);
    renderAndCheck(*r.renderer, src, k % kFrames, 0.0f);  // leaves a prefetch pending
  }
}

}  // namespace
