// com.corvadyn::WarpDirector inside ONNX Runtime: a one-node model against the kernel called
// directly, the demo kit's warp block (tools/make_warp_block.py) run by ORT as stored against
// the same block rewritten to the node, and the kernel's refusals.
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "base/le_ort.h"
#include "onnx_test_models.h"
#include "render/corvadyn_domain.h"
#include "render/gridsample_fast.h"
#include "render/le_warp.h"
#include "render/warp_director_rewrite.h"
#include "test_util.h"

namespace {

using le_test::Bytes;

const std::string kWarpModels = std::string(LE_TEST_BINARY_DIR) + "/tests/render/warp_models";

// A model with WarpDirector as its only node. All dimensions are left open, so one session accepts
// any sizes and a bad shape gets as far as the kernel's own check.
Bytes warpNodeModel() {
  return le_test::modelOf(
      {le_test::nodeBody("WarpDirector", {"x", "grid"}, "y", {}, le::kCorvadynDomain)},
      {{"x", {-1, -1, -1, -1}}, {"grid", {-1, -1, -1, -1}}}, {{"y", {-1, -1, -1, -1}}},
      {{"", 17}, {le::kCorvadynDomain, 1}});
}

// domain decides whether the custom operators are registered; without it a model that holds
// WarpDirector cannot load. Spinning is turned off so that idle worker threads do not keep a core
// busy.
Ort::Session session(const Bytes& model, int threads, bool domain) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads);
  o.SetInterOpNumThreads(1);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  if (domain) le::registerCorvadynDomain(o);
  return Ort::Session(le::ort::env(), model.data(), model.size(), o);
}

// The element count of a shape: 1 for an empty list and 0 as soon as one dimension is 0.
size_t count(const std::vector<int64_t>& s) {
  size_t n = 1;
  for (int64_t d : s) n *= static_cast<size_t>(d);
  return n;
}

// Runs a two-input session and copies its output. names must list the source first and the grid
// second, matching the order of the tensors built here.
std::vector<float> run(Ort::Session& s, const char* const names[2], const char* outName,
                       std::vector<float>& x, const std::vector<int64_t>& xs,
                       std::vector<float>& grid, const std::vector<int64_t>& gs) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // These tensors wrap the callers' vectors without copying, so x and grid must outlive the Run
  // call and hold as many elements as their shapes say.
  Ort::Value in[] = {
      Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), xs.data(), xs.size()),
      Ort::Value::CreateTensor<float>(mem, grid.data(), grid.size(), gs.data(), gs.size())};
  auto y = s.Run(Ort::RunOptions(), names, in, 2, &outName, 1);
  const float* p = y[0].GetTensorData<float>();
  // The output memory belongs to y, which is destroyed on return, hence the copy.
  return std::vector<float>(p, p + y[0].GetTensorTypeAndShapeInfo().GetElementCount());
}

std::vector<float> randomData(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

// A warp of a few pixels per batch item, plus some samples beyond the edges.
std::vector<float> warpGrid(int64_t N, int64_t H, int64_t W) {
  std::vector<float> g(static_cast<size_t>(N * H * W * 2));
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t y = 0; y < H; ++y) {
      for (int64_t x = 0; x < W; ++x) {
        const double u = (2.0 * x + 1) / W - 1, v = (2.0 * y + 1) / H - 1;
        float* p = &g[static_cast<size_t>(((n * H + y) * W + x) * 2)];
        // The shift is (4 + n) / 2 pixels at most: 2 for the first item, 2.5 for the second. Since
        // each item has its own warp, using one item's grid for another gives a wrong result.
        p[0] = static_cast<float>(u + (4.0 + n) / W * std::sin(3.1 * v + 1.3 * u + n));
        p[1] = static_cast<float>(v + (4.0 + n) / H * std::cos(2.3 * u - 0.7 * v));
      }
    }
  }
  // The first sample's x and the last sample's y are pushed outside [-1, 1], so the edge handling
  // runs even if the smooth warp stays inside.
  g[0] = -1.3f;
  g[g.size() - 1] = 1.2f;
  return g;
}

// Ort::Exception derives from std::exception, so failures while loading a session and while
// running it both come back as text.
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

const char* const kXGrid[2] = {"x", "grid"};

TEST(WarpDirectorOp, MatchesTheKernelAtOneAndTwoThreads) {
  const std::vector<int64_t> xs = {3, 3, 37, 45}, gs = {3, 37, 45, 2};
  std::vector<float> x = randomData(count(xs), 0.0f, 1.0f, 3);
  std::vector<float> grid = warpGrid(3, 37, 45);
  std::vector<float> direct(x.size());
  for (int64_t n = 0; n < 3; ++n) {
    // The kernel handles one image at a time, so the batch is walked by hand: 3 * 37 * 45 floats
    // per image and 2 * 37 * 45 per grid. It takes the width before the height, the reverse of the
    // tensor shapes.
    le::warpDirector(x.data() + n * 3 * 37 * 45, grid.data() + n * 2 * 37 * 45,
                     direct.data() + n * 3 * 37 * 45, 45, 37);
  }
  const Bytes model = warpNodeModel();
  for (int threads : {1, 2}) {
    Ort::Session s = session(model, threads, true);
    // Compared exactly: three images of 37 rows shared between two threads must give the same bits
    // as the direct calls.
    EXPECT_EQ(run(s, kXGrid, "y", x, xs, grid, gs), direct) << threads << " threads";
  }
}

// Runs one stored block in three forms, with the standard GridSample, with GridSampleFast and with
// the warp node, and holds the node's output against both of the others.
TEST(WarpDirectorOp, TheKitWarpBlockAndItsNodeAgree) {
  for (const char* name : {"warp_block_b2_c40", "warp_block_b1_c33"}) {
    SCOPED_TRACE(name);
    const Bytes stored = le_test::readBytes(kWarpModels + "/" + name + ".onnx");
    ASSERT_FALSE(stored.empty());
    // The rewrite edits its argument in place, so a copy is changed and the stored bytes stay
    // available for the other two sessions.
    Bytes rewritten = stored;
    std::string reason;
    // A count of 0 means the rewrite refused the block, and reason then says why.
    ASSERT_GT(le::rewriteWarpBlockToCustomOp(rewritten, reason), 0u) << reason;
    // The sizes are read from the file name: in "warp_block_b2_c40" character 12 is the batch
    // digit and the crop starts at 15, giving 2 and 40. A batch of two digits or another prefix
    // would break this.
    const int64_t B = name[12] - '0', crop = std::stoi(name + 15);
    const std::vector<int64_t> xs = {B, 3, crop, crop}, gs = {B, crop, crop, 2};
    std::vector<float> x = randomData(count(xs), 0.0f, 1.0f, 9);
    std::vector<float> grid = warpGrid(B, crop, crop);
    const char* const names[2] = {"P_rgb", "grid"};
    for (int threads : {1, 2}) {
      SCOPED_TRACE(threads);
      // ORT's own GridSample as stored; the block with GridSampleFast, as the renderer has it
      // without the warp node; the warp node.
      Ort::Session plain = session(stored, threads, false);
      Bytes fastBytes = stored;
      // The block must contain exactly one GridSample; more would mean it is not the plain warp
      // the comparison assumes.
      ASSERT_EQ(le::rewriteGridSampleToFast(fastBytes), 1u);
      Ort::Session fast = session(fastBytes, threads, true);
      Ort::Session node = session(rewritten, threads, true);
      const std::vector<float> want = run(plain, names, "warped", x, xs, grid, gs);
      const std::vector<float> withFast = run(fast, names, "warped", x, xs, grid, gs);
      const std::vector<float> got = run(node, names, "warped", x, xs, grid, gs);
      ASSERT_EQ(got.size(), want.size());
      double worst = 0, worstFast = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(got[i] - want[i])));
        worstFast = std::max(worstFast, static_cast<double>(std::fabs(got[i] - withFast[i])));
      }
      // Within a tolerance and not equal, because the single node combines its samples in a
      // different order from the chain of operators and rounds differently.
      EXPECT_LE(worst, 1e-5);
      EXPECT_LE(worstFast, 1e-5);
    }
  }
}

TEST(WarpDirectorOp, RefusesWhatItCannotWarp) {
  // The first two rows have a grid that fits and only the channel count is wrong, so they reach
  // the channel message. The others have three channels and differ in height, in batch size or in
  // the grid's last dimension.
  const struct {
    std::vector<int64_t> x, grid;
    std::string message;
  } cases[] = {
      {{1, 4, 5, 6},
       {1, 5, 6, 2},
       "com.corvadyn::WarpDirector: this node warps the director's 3-channel source and the "
       "graph handed it C=4. REFUSING rather than writing a frame nobody asked for."},
      {{2, 1, 5, 6},
       {2, 5, 6, 2},
       "com.corvadyn::WarpDirector: this node warps the director's 3-channel source and the "
       "graph handed it C=1. REFUSING rather than writing a frame nobody asked for."},
      {{1, 3, 5, 6},
       {1, 4, 6, 2},
       "com.corvadyn::WarpDirector: source [1,3,5,6] and grid [1,4,6,2] do not fit: the source "
       "must be [N, 3, H, W] and the grid [N, H, W, 2]"},
      {{2, 3, 5, 6},
       {1, 5, 6, 2},
       "com.corvadyn::WarpDirector: source [2,3,5,6] and grid [1,5,6,2] do not fit"},
      {{1, 3, 5, 6}, {1, 5, 6, 3}, "source [1,3,5,6] and grid [1,5,6,3] do not fit"},
  };
  const Bytes model = warpNodeModel();
  // One session serves all the rows, so the test also shows that a refused run leaves it usable
  // for the next.
  Ort::Session s = session(model, 1, true);
  for (const auto& c : cases) {
    std::vector<float> x(count(c.x), 0.5f), grid(count(c.grid), 0.0f);
    const std::string err = errorText([&] { run(s, kXGrid, "y", x, c.x, grid, c.grid); });
    // A substring search, because ONNX Runtime may wrap the kernel's message in its own text; it
    // also lets the later rows give just the start or middle of the message.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // An empty image is no error: an empty output.
  std::vector<float> none(1), noGrid(1);
  std::vector<float> y;
  // The vectors hold one float each so that their data pointers are not null, while the zero
  // height in both shapes tells the runtime there are no elements.
  EXPECT_EQ(errorText([&] {
              y = run(s, kXGrid, "y", none, {1, 3, 0, 6}, noGrid, {1, 0, 6, 2});
            }),
            "(no exception)");
  EXPECT_TRUE(y.empty());
}

// Checks the operator's declared interface, then that a session can bind the node with the domain
// registered and cannot without it.
TEST(WarpDirectorOp, ComesWithTheDomainAfterGridSampleFast) {
  const OrtCustomOp* op = le::warpDirectorOp();
  EXPECT_STREQ(op->GetName(op), "WarpDirector");
  EXPECT_STREQ(op->GetExecutionProviderType(op), "CPUExecutionProvider");
  EXPECT_EQ(op->GetInputTypeCount(op), 2u);
  EXPECT_EQ(op->GetOutputTypeCount(op), 1u);
  EXPECT_EQ(op->GetStartVersion(op), 1);
  // The largest 32-bit integer, which leaves the version range open at the top.
  EXPECT_EQ(op->GetEndVersion(op), 2147483647);
  // Without the domain a session cannot bind the node; registering GridSampleFast's domain
  // brings it.
  const Bytes model = warpNodeModel();
  // The node fails to bind while the session is being created, before any run, and the error must
  // name the operator so that the cause can be found.
  EXPECT_NE(errorText([&] { session(model, 1, false); }).find("WarpDirector"), std::string::npos);
  Ort::SessionOptions o;
  le::registerCorvadynDomain(o);
  EXPECT_EQ(errorText([&] { Ort::Session(le::ort::env(), model.data(), model.size(), o); }),
            "(no exception)");
}

}  // namespace
