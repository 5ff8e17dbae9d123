// com.corvadyn::GridSampleFast inside ONNX Runtime: one-node models built with the editing
// layer, run beside ORT's own GridSample on the same inputs, at one and two intra-op threads.
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "base/le_ort.h"
#include "onnx_test_models.h"
#include "render/corvadyn_domain.h"
#include "render/gridsample_fast.h"
#include "render/gridsample_fast_kernel.h"
#include "test_util.h"

namespace {

using le_test::Bytes;

// A model with one standard GridSample (bilinear, border, align_corners 0).
Bytes gridSampleModel(const std::vector<int64_t>& x, const std::vector<int64_t>& grid) {
  // The output takes N and C from the input and its height and width from the grid: x {2, 3, 5, 7}
  // with grid {2, 4, 19, 2} gives y {2, 3, 4, 19}.
  const std::vector<int64_t> y = {x[0], x[1], grid[1], grid[2]};
  return le_test::modelOf({le_test::nodeBody("GridSample", {"x", "grid"}, "y",
                                             {le_test::attrS("mode", "bilinear"),
                                              le_test::attrS("padding_mode", "border"),
                                              le_test::attrI("align_corners", 0)})},
                          {{"x", x}, {"grid", grid}}, {{"y", y}});
}

// Builds a CPU session from model bytes in memory. With `domain` false the session knows just
// ORT's own operators, which the plain GridSample models need and which a rewritten model must
// fail on. Spinning is off, so idle intra-op threads sleep instead of burning a core between
// tests.
Ort::Session session(const Bytes& model, int threads, bool domain) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads);
  o.SetInterOpNumThreads(1);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  // The domain has to be in the options before the session is constructed, because the constructor
  // resolves each node's operator.
  if (domain) le::registerCorvadynDomain(o);
  return Ort::Session(le::ort::env(), model.data(), model.size(), o);
}

// Runs one inference and returns y as a flat vector. The input tensors wrap the callers' vectors
// without copying, which is why x and grid are non-const references and must stay alive and
// unresized until Run returns.
std::vector<float> run(Ort::Session& s, std::vector<float>& x, const std::vector<int64_t>& xs,
                       std::vector<float>& grid, const std::vector<int64_t>& gs) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in[] = {
      Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), xs.data(), xs.size()),
      Ort::Value::CreateTensor<float>(mem, grid.data(), grid.size(), gs.data(), gs.size())};
  const char* names[] = {"x", "grid"};
  const char* out = "y";
  auto y = s.Run(Ort::RunOptions(), names, in, 2, &out, 1);
  const float* p = y[0].GetTensorData<float>();
  // The values are copied out here because the output buffer belongs to `y` and is released when
  // this function returns.
  return std::vector<float>(p, p + y[0].GetTensorTypeAndShapeInfo().GetElementCount());
}

// The fixed seed repeats the same data on each run with one standard library. The distribution's
// algorithm is left to the implementation, so another library may draw other values, and no
// expected number should be written down from them.
std::vector<float> randomData(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

// The text of any exception `fn` throws (ORT's own included), or "(no exception)".
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // ORT's C++ exceptions derive from std::exception, so they arrive here too; a thrown object of
    // another kind would pass through to gtest.
    return e.what();
  }
  return "(no exception)";
}

// Product of the dimensions: {2, 3, 5, 7} gives 210, a zero dimension gives 0 and an empty shape
// gives 1. Dimensions must not be negative, since the cast would turn -1 into a huge size.
size_t count(const std::vector<int64_t>& s) {
  size_t n = 1;
  for (int64_t d : s) n *= static_cast<size_t>(d);
  return n;
}

// Three results are compared per case: ORT's GridSample, the rewritten model, and the kernel
// called without ORT. That separates an error in the kernel's arithmetic from one in how the
// operator feeds it.
TEST(GridSampleOp, MatchesOrtGridSampleAndTheKernel) {
  const struct {
    const char* what;
    std::vector<int64_t> x, grid;
  } cases[] = {
      {"two items, grid of the input's size", {2, 3, 5, 7}, {2, 5, 7, 2}},
      {"the director's twelve channels", {1, 12, 33, 40}, {1, 33, 40, 2}},
      {"larger output grid", {2, 3, 5, 7}, {2, 4, 19, 2}},
      {"one row", {1, 2, 1, 9}, {1, 1, 9, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> x = randomData(count(c.x), -1.0f, 1.0f, 3);
    // The range reaches past -1 and 1 so that some points fall outside the image and exercise
    // border clamping.
    std::vector<float> grid = randomData(count(c.grid), -1.2f, 1.2f, 5);
    // Pins the x of the first point and the y of the second to the exact edges. With align_corners
    // 0 an x of -1 lands at pixel -0.5, and for H = 5 a y of 1 lands at (2 * 5 - 1) / 2 = 4.5,
    // past the last row 4.
    grid[0] = -1.0f;
    grid[3] = 1.0f;
    // The local name `std` does not break the std:: uses below, because name lookup before ::
    // skips variables.
    const Bytes std = gridSampleModel(c.x, c.grid);
    Bytes fast = std;
    // The rewrite edits `fast` in place, so it works on a copy and the standard model stays
    // available for the reference session.
    ASSERT_EQ(le::rewriteGridSampleToFast(fast), 1u);

    // The kernel called directly, one batch item at a time.
    le::GsGeometry g;
    g.C = c.x[1];
    g.inH = c.x[2];
    g.inW = c.x[3];
    g.outH = c.grid[1];
    g.outW = c.grid[2];
    std::vector<float> direct(count({c.x[0], g.C, g.outH, g.outW}));
    for (int64_t n = 0; n < c.x[0]; ++n) {
      // Each batch item is a contiguous block. In the first case item 1 starts at float 105 of x
      // (3 * 5 * 7) and at float 70 of the grid (5 * 7 * 2). Rows 0 to outH cover the whole output
      // in one band.
      le::gridSampleBand(x.data() + n * g.C * g.inH * g.inW, grid.data() + n * g.outH * g.outW * 2,
                         direct.data() + n * g.C * g.outH * g.outW, g, 0, g.outH);
    }
    // Two threads let the operator divide the work; the result must be the same as with one.
    for (int threads : {1, 2}) {
      SCOPED_TRACE(threads);
      Ort::Session ss = session(std, threads, false);
      Ort::Session fs = session(fast, threads, true);
      const std::vector<float> want = run(ss, x, c.x, grid, c.grid);
      const std::vector<float> got = run(fs, x, c.x, grid, c.grid);
      ASSERT_EQ(got.size(), want.size());
      // Equality with the direct call is exact, so splitting the output must not change a single
      // bit. ORT's own operator may round differently and gets a tolerance of 1e-5.
      EXPECT_EQ(got, direct);
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
    }
  }
}

// The refused shapes are a grid whose last dimension is 3, a grid with another batch size, and an
// input with H = 0. The last one has no pixel to clamp to.
TEST(GridSampleOp, RefusesGridsThatDoNotFitTheInput) {
  const struct {
    std::vector<int64_t> x, grid;
    std::string message;
  } cases[] = {
      {{2, 3, 5, 7}, {2, 5, 7, 3}, "input [2,3,5,7] and grid [2,5,7,3] do not fit"},
      {{2, 3, 5, 7}, {1, 5, 7, 2}, "input [2,3,5,7] and grid [1,5,7,2] do not fit"},
      {{1, 3, 0, 7}, {1, 2, 2, 2}, "input [1,3,0,7] and grid [1,2,2,2] do not fit"},
  };
  for (const auto& c : cases) {
    // One model serves all the cases: its declared dimensions are all -1, so the concrete sizes
    // first appear with the tensors passed to run().
    Bytes fast = le_test::modelOf(
        {le_test::nodeBody("GridSampleFast", {"x", "grid"}, "y", {}, le::kCorvadynDomain)},
        {{"x", {-1, -1, -1, -1}}, {"grid", {-1, -1, -1, -1}}}, {{"y", {-1, -1, -1, -1}}},
        {{"", 17}, {le::kCorvadynDomain, 1}});
    // Created outside errorText, so an exception here fails the test; the expected refusal has to
    // come from running the model, not from loading it.
    Ort::Session s = session(fast, 1, true);
    std::vector<float> x(count(c.x), 0.5f), grid(count(c.grid), 0.0f);
    const std::string err = errorText([&] { run(s, x, c.x, grid, c.grid); });
    // A substring search is used because ORT may put its own text around the operator's message.
    EXPECT_NE(err.find("com.corvadyn::GridSampleFast: " + c.message +
                       ": the input must be [N, C, H, W] with H, W >= 1 and the grid "
                       "[N, Ho, Wo, 2]"),
              std::string::npos)
        << err;
  }
}

// A model that already contains GridSampleFast fails while the session is created, before any
// input is seen, unless the domain was registered. The same bytes then load once it is.
TEST(GridSampleOp, ABakedModelNeedsTheDomain) {
  Bytes fast = gridSampleModel({1, 2, 4, 4}, {1, 4, 4, 2});
  ASSERT_EQ(le::rewriteGridSampleToFast(fast), 1u);
  EXPECT_NE(errorText([&] {
              session(fast, 1, false);
            }).find("com.corvadyn:GridSampleFast(-1) is not a registered function/op"),
            std::string::npos);
  EXPECT_EQ(errorText([&] { session(fast, 1, true); }), "(no exception)");
}

// Several threads ask for the domain at once to exercise its first construction under contention;
// all must get the same address.
TEST(CorvadynDomain, IsCreatedOnceForTheProcess) {
  std::vector<const void*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed. `i`
    // is captured by value because the loop changes it.
    threads.emplace_back([&seen, i] { seen[i] = &le::corvadynDomain(); });
  }
  // Joining first makes the threads' writes visible to the reads below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u);
  // Also checks the ORT handle inside the wrapper, not just the wrapper's address.
  EXPECT_EQ(static_cast<OrtCustomOpDomain*>(le::corvadynDomain()),
            static_cast<OrtCustomOpDomain*>(le::corvadynDomain()));
  // The operator is ORT's C table of function pointers, so each call passes the table itself as
  // its first argument.
  const OrtCustomOp* op = le::gridSampleFastOp();
  EXPECT_STREQ(op->GetName(op), "GridSampleFast");
  EXPECT_STREQ(op->GetExecutionProviderType(op), "CPUExecutionProvider");
  EXPECT_EQ(op->GetInputTypeCount(op), 2u);
  EXPECT_EQ(op->GetOutputTypeCount(op), 1u);
  EXPECT_EQ(op->GetStartVersion(op), 1);
  // The largest 32-bit int, which leaves the operator's version range open at the top.
  EXPECT_EQ(op->GetEndVersion(op), 2147483647);
}

}  // namespace
