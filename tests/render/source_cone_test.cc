// The source-cone analysis and split: the boundary search, the cone check with its reasons, and
// prep graph then per-frame graph against the full graph, on small graphs and on every kit
// director.
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "graph_builder.h"
#include "render/corvadyn_domain.h"
#include "render/gridsample_fast.h"
#include "render/int8conv_vnni.h"
#include "render/onnx_graph.h"
#include "render/source_cone.h"
#include "runtime/le_simd.h"
#include "test_util.h"

namespace {

using le_test::attrI;
using le_test::Bytes;
using le_test::GraphBuilder;

const std::string kKit = std::string(LE_TEST_BINARY_DIR) + "/demo";

// P_rgb [1, 3, 4, 4] and a second input "kp" [1, 3, 1, 1]. The cone: a = P_rgb * c (c an
// initializer, or a Constant node), tip = Concat(P_rgb, a); outside: out = Relu(tip) + kp.
struct Small {
  // Moves c from an initializer to a Constant node. That adds a node at the front of the graph,
  // which shifts each mask entry and operator list by one.
  bool constantScale = false;
  const char* coneExtraInput = nullptr;  // a second operand of the cone's Mul chain
  const char* outsideReads = nullptr;    // a value a node outside the cone also reads
  // Adds another Concat that reads P_rgb, so the boundary is no longer unique.
  bool secondConcat = false;
};

// Builds the model variant that s describes. The default has six nodes in this order: Mul, Concat,
// Relu, Mul, Slice, Add. The masks and operator lists in the tests are written against that order,
// so a node added or moved here changes them too.
Bytes smallModel(const Small& s) {
  GraphBuilder g;
  g.inputs.push_back({"P_rgb", {1, 3, 4, 4}});
  g.inputs.push_back({"kp", {1, 3, 1, 1}});
  // The declared input is named "extra" whatever name the field holds. Passing "ghost" therefore
  // gives the Mul an operand that is neither an input, an initializer nor a node's output.
  if (s.coneExtraInput) g.inputs.push_back({"extra", {1, 3, 1, 1}});
  if (s.constantScale) {
    g.constant("c", {1}, {0.5f});
  } else {
    g.init("c", {1}, {0.5f});
  }
  g.node("Mul", {"P_rgb", "c"}, "a");
  std::string a = "a";
  if (s.coneExtraInput) {
    g.node("Mul", {"a", s.coneExtraInput}, "a2");
    a = "a2";
  }
  g.node("Concat", {"P_rgb", a}, "tip", {attrI("axis", 1)});
  g.node("Relu", {"tip"}, "r");
  // A different factor for each of the six channels, so channels swapped at the boundary would
  // change the result.
  g.init("k", {1, 6, 1, 1}, {1, 2, 3, 4, 5, 6});
  g.node("Mul", {"r", "k"}, "rk");
  // Keeps channels 0 to 2 of the six, which brings the tensor back to three channels so that kp
  // and the optional reads can broadcast against it.
  g.node("Slice", {"rk", "s0", "s3", "ax1"}, "rs");
  g.initI64("s0", {0});
  g.initI64("s3", {3});
  g.initI64("ax1", {1});
  std::string out = "rs";
  // Naming "a" makes a cone value leak out of the cone; naming "P_rgb" makes the prior itself used
  // on both sides of the boundary.
  if (s.outsideReads) {
    g.node("Add", {out, s.outsideReads}, "ro");
    out = "ro";
  }
  if (s.secondConcat) {
    g.node("Concat", {"P_rgb", "P_rgb"}, "tip2", {attrI("axis", 1)});
    // With no axes given, ReduceMean averages over all of them, and keepdims leaves [1, 1, 1, 1],
    // which broadcasts into the Add below.
    g.node("ReduceMean", {"tip2"}, "m2", {attrI("keepdims", 1)});
    g.node("Add", {out, "m2"}, "ro2");
    out = "ro2";
  }
  g.node("Add", {out, "kp"}, "rgb");
  g.outputs.push_back({"rgb", {1, 3, 4, 4}});
  return g.model();
}

// A parsed view of a model for the assertions: nodes in stored order, and the names of
// initializers and graph inputs as sets, where order does not count.
struct Read {
  std::vector<le::GraphNode> nodes;
  std::unordered_set<std::string> inits, inputs;
  explicit Read(const Bytes& model) {
    le::readGraph(le::modelGraph(le::ByteSlice(model)), nodes, inits, inputs);
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> v;
    for (const auto& n : nodes) v.push_back(n.opType);
    return v;
  }
};

TEST(FindSourceConeBoundary, CountsTheConcatsReadingThePrior) {
  // A stale name goes in on purpose. The search must overwrite it with the boundary when there is
  // exactly one, and clear it when there are none or several.
  std::string name = "x";
  EXPECT_EQ(le::findSourceConeBoundary(smallModel({}), name), 1u);
  EXPECT_EQ(name, "tip");
  Small two;
  two.secondConcat = true;
  // Two candidates are counted but neither is chosen: the count is 2 and the name comes back
  // empty, so a caller has to test for exactly 1.
  EXPECT_EQ(le::findSourceConeBoundary(smallModel(two), name), 2u);
  EXPECT_EQ(name, "");
  GraphBuilder g;
  g.inputs.push_back({"P_rgb", {1, 3, 4, 4}});
  // P_rgb is read here, but by a Relu. Only a Concat counts as a candidate, so the answer is 0.
  g.node("Relu", {"P_rgb"}, "rgb");
  name = "x";
  EXPECT_EQ(le::findSourceConeBoundary(g.model(), name), 0u);
  EXPECT_EQ(name, "");
  // Empty bytes hold no graph and count as zero candidates instead of raising an error.
  EXPECT_EQ(le::findSourceConeBoundary(Bytes(), name), 0u);
}

TEST(MarkSourceCone, ChecksTheConeIsSelfContained) {
  // Returns a default Small with one change applied, which lets each table row state just the
  // field that differs.
  auto with = [](auto fn) {
    Small s;
    fn(s);
    return s;
  };
  const struct {
    const char* what;
    Small small;
    std::string reason;  // empty: accepted
    // One byte per node in graph order. {1, 1, 0, 0, 0, 0} puts the Mul and the Concat in the cone
    // and leaves Relu, Mul, Slice and Add out. With a Constant in front the list has seven entries
    // and begins with 0, because that node does not depend on P_rgb.
    std::vector<uint8_t> mask;
  } cases[] = {
      {"self-contained", Small{}, "", {1, 1, 0, 0, 0, 0}},
      {"a Constant stays outside",
       with([](Small& s) { s.constantScale = true; }),
       "",
       {0, 1, 1, 0, 0, 0, 0}},
      {"reads another graph input",
       with([](Small& s) { s.coneExtraInput = "extra"; }),
       "cone reads graph input 'extra'",
       {}},
      {"reads a value nothing produces",
       with([](Small& s) { s.coneExtraInput = "ghost"; }),
       "cone leaf 'ghost' has no producer",
       {}},
      {"a cone value escapes",
       with([](Small& s) { s.outsideReads = "a"; }),
       "cone value 'a' escapes to Add",
       {}},
      {"the prior is read outside",
       with([](Small& s) { s.outsideReads = "P_rgb"; }),
       "P_rgb is also read outside the cone by Add",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r(smallModel(c.small));
    std::vector<uint8_t> mask;
    std::string reason;
    const bool ok = le::markSourceCone(r.nodes, r.inits, r.inputs, "tip", mask, reason);
    EXPECT_EQ(ok, c.reason.empty());
    EXPECT_EQ(reason, c.reason);
    // The mask is compared only on acceptance; after a refusal the test relies on the reason
    // alone.
    if (ok) {
      EXPECT_EQ(mask, c.mask);
    }
  }
}

TEST(SourceConeSplit, RefusalsLeaveNothingBuilt) {
  Small escape;
  escape.outsideReads = "a";
  GraphBuilder noPrior;
  noPrior.inputs.push_back({"x", {1}});
  noPrior.node("Relu", {"x"}, "y");
  Bytes noGraph;
  // In ONNX's ModelProto field 1 is the IR version and the graph is a separate field, so these
  // bytes parse as a model that has no graph.
  le::putVarintField(noGraph, 1, 8);
  const struct {
    const char* what;
    Bytes model;
    std::string boundary, reason;
  } cases[] = {
      {"no graph", noGraph, "tip", "no graph"},
      {"no prior input", noPrior.model(), "y", "no P_rgb input"},
      {"escape", smallModel(escape), "tip", "cone value 'a' escapes to Add"},
  };
  // The boundary's shape: P_rgb's three channels joined to three computed ones, at 4x4. The
  // per-frame builder needs it to declare the boundary as an input.
  const int64_t dims[4] = {1, 6, 4, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Recognisable contents that both builders must leave untouched when they refuse, so a
    // caller's buffer is never half written.
    std::vector<uint8_t> out{1, 2, 3};
    std::string reason;
    EXPECT_FALSE(le::buildSourceConePrep(c.model, c.boundary, out, reason));
    EXPECT_EQ(reason, c.reason);
    // Cleared between the calls, so the second builder has to supply its own reason and cannot
    // pass on the first one's text.
    reason.clear();
    EXPECT_FALSE(le::buildSourceConePerFrame(c.model, c.boundary, dims, 4, out, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
  // A boundary that is an initializer: nothing depends on the prior, no node to keep.
  GraphBuilder unread;
  unread.inputs.push_back({"P_rgb", {1, 3, 4, 4}});
  unread.init("k", {1}, {1.0f});
  unread.node("Relu", {"k"}, "y");
  std::vector<uint8_t> out;
  std::string reason;
  // "k" is an initializer, so walking back from it meets no node that depends on P_rgb. The prep
  // graph would have no nodes, and that is refused with its own reason.
  EXPECT_FALSE(le::buildSourceConePrep(unread.model(), "k", out, reason));
  EXPECT_EQ(reason, "empty cone");
}

// Splits the small graph both ways, checks what each half keeps, then runs the halves in sequence
// and compares them with the unsplit model.
TEST(SourceConeSplit, SmallGraphSplitsIntoPrepAndPerFrame) {
  for (bool constant : {false, true}) {
    SCOPED_TRACE(constant);
    Small s;
    s.constantScale = constant;
    const Bytes model = smallModel(s);
    Bytes prep, perFrame;
    std::string reason;
    ASSERT_TRUE(le::buildSourceConePrep(model, "tip", prep, reason)) << reason;
    const int64_t dims[4] = {1, 6, 4, 4};
    ASSERT_TRUE(le::buildSourceConePerFrame(model, "tip", dims, 4, perFrame, reason)) << reason;

    const Read p(prep), f(perFrame);
    // A Constant lies outside the cone mask, yet the cone's Mul needs its value, so the prep graph
    // must carry a copy of the node to be complete.
    EXPECT_EQ(p.ops(), constant ? (std::vector<std::string>{"Constant", "Mul", "Concat"})
                                : (std::vector<std::string>{"Mul", "Concat"}));
    EXPECT_EQ(p.inputs, (std::unordered_set<std::string>{"P_rgb"}));
    // The per-frame graph keeps each node outside the cone. That includes the Constant, although
    // its only reader, the Mul, has gone to the prep graph.
    EXPECT_EQ(f.ops(), constant
                           ? (std::vector<std::string>{"Constant", "Relu", "Mul", "Slice", "Add"})
                           : (std::vector<std::string>{"Relu", "Mul", "Slice", "Add"}));
    // Cutting at the boundary turns "tip" from an inner value into an input, and P_rgb disappears
    // because nothing on this side reads it.
    EXPECT_EQ(f.inputs, (std::unordered_set<std::string>{"kp", "tip"}));
    // Each keeps only the initializers its nodes read.
    EXPECT_EQ(p.inits, constant ? std::unordered_set<std::string>{}
                                : (std::unordered_set<std::string>{"c"}));
    EXPECT_EQ(f.inits, (std::unordered_set<std::string>{"k", "s0", "s3", "ax1"}));

    // The prep output has symbolic dimensions, which the runtime resolves to the static shape.
    Ort::Session prepSession(le::ort::env(), prep.data(), prep.size(), le_test::plainOptions());
    EXPECT_EQ(prepSession.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape(),
              (std::vector<int64_t>{1, 6, 4, 4}));
    // 48 values fill the 1x3x4x4 prior, and the three kp values differ so that each channel gets
    // its own offset.
    const std::vector<float> prior = le_test::randomFloats(48, 1), kp = {0.1f, 0.2f, 0.3f};
    const std::vector<float> full =
        le_test::runModel(model, {{"P_rgb", {{1, 3, 4, 4}, prior}}, {"kp", {{1, 3, 1, 1}, kp}}},
                          le_test::plainOptions());
    const std::vector<float> tip =
        le_test::runSession(prepSession, {{"P_rgb", {{1, 3, 4, 4}, prior}}}).at(0);
    const std::vector<float> split =
        le_test::runModel(perFrame, {{"tip", {{1, 6, 4, 4}, tip}}, {"kp", {{1, 3, 1, 1}, kp}}},
                          le_test::plainOptions());
    // Exact equality is right here: the halves run the same operators on the same values, and
    // passing "tip" between sessions loses no precision.
    EXPECT_EQ(split, full);
  }
}

// Every director of the kit: the full graph against prep then per-frame, within 1e-6.
struct KitDirector {
  // Also becomes the suffix of the generated test's name, so it must be unique in the table and
  // hold only letters, digits and underscores.
  const char* name;
  const char* path;
  bool corvadyn, int8;  // the custom-operator domain its per-frame graph needs
};
const KitDirector kKitDirectors[] = {
    {"b1", "bundle/model_b1.onnx", false, false},
    {"b8", "bundle/model_b8.onnx", false, false},
    {"b24_fp32", "bundle/model_b24_fp32.onnx", false, false},
    {"b1_gsf", "bundle/model_b1_gsf.onnx", true, false},
    {"b1_conv", "bundle/model_b1_conv.onnx", false, false},
    {"b1_int8", "bundle/model_b1_int8.onnx", false, true},
    {"fs_b1", "bundle_fs/model_b1.onnx", false, false},
};

class KitSplit : public testing::TestWithParam<KitDirector> {};

// Prepares one kit director's source cone, feeds the result to the per-frame graph and compares
// the output with the full model's, over the same random inputs.
TEST_P(KitSplit, PrepThenPerFrameComputesTheFullGraph) {
  const KitDirector& m = GetParam();
  const Bytes model = le_test::readBytes(kKit + "/" + m.path);
  ASSERT_FALSE(model.empty());
  std::string boundary, reason;
  // Stops unless there is exactly one candidate; with none or several, boundary would be empty and
  // the builders below would have no place to cut.
  ASSERT_EQ(le::findSourceConeBoundary(model, boundary), 1u);
  EXPECT_EQ(boundary, "/cone/tip");
  Bytes prep, perFrame;
  ASSERT_TRUE(le::buildSourceConePrep(model, boundary, prep, reason)) << reason;
  le::simd::prepareDispatch();  // its one line about the vector kernels comes before the capture
  // Capturing starts before the prep session is created and ends after the last run, so messages
  // from loading as well as from running either graph are caught.
  testing::internal::CaptureStderr();
  Ort::Session prepSession(le::ort::env(), prep.data(), prep.size(),
                           le::ort::sessionOptions(le::ort::SessionKind::kConePrep, 1));
  // Batch size and crop come from the model itself, which lets one test body serve directors of
  // different sizes.
  const std::vector<int64_t> in =
      prepSession.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> dims =
      prepSession.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  ASSERT_EQ(in.size(), 4u);
  const int64_t B = in[0], crop = in[2];
  ASSERT_EQ(dims, (std::vector<int64_t>{B, 12, crop, crop}));
  // The builder gets the static shape that the session worked out, since the prep graph states its
  // output dimensions only symbolically.
  ASSERT_TRUE(le::buildSourceConePerFrame(model, boundary, dims.data(), 4, perFrame, reason))
      << reason;

  // One set of options serves both the full and the per-frame graph, so the two use the same
  // kernels and thread count and a difference can only come from the split.
  Ort::SessionOptions options = le_test::plainOptions(2);
  if (m.corvadyn) le::registerCorvadynDomain(options);
  if (m.int8) le::registerInt8ConvVNNI(options);
  const size_t b = static_cast<size_t>(B), plane = static_cast<size_t>(crop * crop);
  // 65536 is 64 * 32 * 32, one sample's pooled features; the 63 used for the keypoints is 21 * 3.
  const std::vector<float> pooled = le_test::randomFloats(b * 65536, 1);
  const std::vector<float> prior = le_test::randomFloats(b * 3 * plane, 2, 0, 1);
  const std::vector<float> ks = le_test::randomFloats(b * 63, 3, -0.5f, 0.5f);
  std::vector<float> kd = ks;
  // Driving keypoints differ from the source ones by up to 0.04, so the director has some motion
  // to render.
  for (size_t i = 0; i < kd.size(); ++i) kd[i] += 0.04f * std::sin(0.9f * static_cast<float>(i));
  le_test::Feeds feeds{{"pooled64", {{B, 64, 32, 32}, pooled}},
                       {"kp_source", {{B, 21, 3}, ks}},
                       {"kp_driving", {{B, 21, 3}, kd}},
                       {"P_rgb", {{B, 3, crop, crop}, prior}}};
  const std::vector<float> full = le_test::runModel(model, feeds, options);
  const std::vector<float> tip =
      le_test::runSession(prepSession, {{"P_rgb", feeds["P_rgb"]}}).at(0);
  // The boundary tensor replaces P_rgb in the feeds. Leaving P_rgb in would fail, since ONNX
  // Runtime rejects a feed whose name is not an input of the graph. The full model has to run
  // before this point.
  feeds.erase("P_rgb");
  feeds[boundary] = {dims, tip};
  const std::vector<float> split = le_test::runModel(perFrame, feeds, options);
  // The runtime has nothing to clean up in either graph, so it says nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_LE(le_test::maxAbsDiff(split, full), 1e-6);
  // Compares the output with a flat tensor of its own first value. It must vary by more than 0.1,
  // so two constant outputs cannot pass as agreement.
  EXPECT_GT(le_test::maxAbsDiff(full, std::vector<float>(full.size(), full[0])), 0.1);
}

INSTANTIATE_TEST_SUITE_P(SourceConeSplit, KitSplit, testing::ValuesIn(kKitDirectors),
                         [](const testing::TestParamInfo<KitDirector>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
