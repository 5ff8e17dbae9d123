// The warp-block search and its rewrite to com.corvadyn::WarpDirector: a small director-shaped
// graph built here (a source cone with Constant nodes, the GridSample on its tip, a Slice/Mul/Sub
// recombination fed by a grid-derived coefficient), every near miss of it left byte for byte
// with its reason, the exact bytes of the rewritten model, and the demo kit's directors.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx_test_models.h"
#include "render/onnx_graph.h"
#include "render/warp_director_rewrite.h"
#include "test_util.h"

namespace {

using le_test::attrI;
using le_test::attrS;
using le_test::Bytes;

const std::string kKit = std::string(LE_TEST_BINARY_DIR) + "/demo/bundle";

struct NodePlan {
  std::string op;
  std::vector<std::string> inputs;
  std::string output;
  std::vector<Bytes> attrs;
  const char* domain = nullptr;
  std::string name = "n";
};

struct GraphPlan {
  std::vector<NodePlan> nodes;
  std::vector<std::string> inputs = {"P_rgb", "g_in"};
  std::vector<std::string> outputs = {"y"};
  std::vector<std::string> valueInfo = {"tip", "s"};
  std::vector<std::pair<std::string, int64_t>> opsets = {{"", 17}};
  std::vector<Bytes> extraNodes;  // NodeProto bodies written as they are, after `nodes`
};

Bytes constantValue(float value) {
  Bytes t;
  le::putVarintField(t, 2, 1);  // FLOAT
  le::putBytesField(t, 9, &value, sizeof value);
  Bytes a;
  le::putBytesField(a, 1, std::string("value"));
  le::putBytesField(a, 5, t.data(), t.size());
  le::putVarintField(a, 20, 4);  // TENSOR
  Bytes attr;
  le::putBytesField(attr, 5, a.data(), a.size());
  return attr;
}

// Initializers st0, en0, st1, en1, ax (one int64 each), then the graph ports.
Bytes build(const GraphPlan& plan) {
  Bytes graph;
  for (const NodePlan& n : plan.nodes) {
    const Bytes body = le_test::nodeBody(n.op, n.inputs, n.output, n.attrs, n.domain, n.name);
    le::putBytesField(graph, 1, body.data(), body.size());
  }
  for (const Bytes& body : plan.extraNodes) le::putBytesField(graph, 1, body.data(), body.size());
  le::putBytesField(graph, 2, std::string("warp"));
  const struct {
    const char* name;
    int64_t value;
  } inits[] = {{"st0", 0}, {"en0", 3}, {"st1", 3}, {"en1", 6}, {"ax", 1}};
  for (const auto& i : inits) le::putInitializer(graph, i.name, 7, {1}, &i.value, sizeof i.value);
  const int64_t dims[] = {1, 3, 8, 8};
  for (const std::string& in : plan.inputs) le::putValueInfo(graph, 11, in, dims, 4);
  for (const std::string& out : plan.outputs) le::putValueInfo(graph, 12, out, dims, 4);
  for (const std::string& v : plan.valueInfo) le::putValueInfo(graph, 13, v, dims, 4);
  Bytes model;
  le::putVarintField(model, 1, 8);
  le::putBytesField(model, 7, graph.data(), graph.size());
  for (const auto& o : plan.opsets) le::putOpsetImport(model, o.first, o.second);
  return model;
}

const Bytes kBilinear = attrS("mode", "bilinear");
const Bytes kBorder = attrS("padding_mode", "border");

// The director's warp in miniature. Indices: 0 and 1 Constant nodes (two only in the cone,
// three also outside), 2-4 the cone (Mul, Add, Concat), 5 the grid's producer, 6 a coefficient
// from the grid, 7 the GridSample, 8-11 the recombination, 12-13 the consumers of its exit.
GraphPlan base() {
  GraphPlan g;
  g.nodes = {
      {"Constant", {}, "two", {constantValue(2.0f)}, nullptr, "c_two"},
      {"Constant", {}, "three", {constantValue(3.0f)}, nullptr, "c_three"},
      {"Mul", {"P_rgb", "two"}, "d1", {}, nullptr, "cone_mul"},
      {"Add", {"d1", "three"}, "d2", {}, nullptr, "cone_add"},
      {"Concat", {"P_rgb", "d2"}, "tip", {attrI("axis", 1)}, nullptr, "cone_concat"},
      {"Identity", {"g_in"}, "grid", {}, nullptr, "grid"},
      {"Floor", {"grid"}, "cg", {}, nullptr, "coef"},
      {"GridSample",
       {"tip", "grid"},
       "s",
       {kBilinear, kBorder, attrI("align_corners", 0)},
       nullptr,
       "gs"},
      {"Slice", {"s", "st0", "en0", "ax"}, "a", {}, nullptr, "slice_e"},
      {"Slice", {"s", "st1", "en1", "ax"}, "b", {}, nullptr, "slice_dxx"},
      {"Mul", {"b", "cg"}, "mb", {}, nullptr, "rec_mul"},
      {"Sub", {"a", "mb"}, "out", {}, nullptr, "rec_sub"},
      {"Relu", {"out"}, "r", {}, nullptr, "after"},
      {"Mul", {"r", "three"}, "y", {}, nullptr, "scale"},
  };
  return g;
}

GraphPlan with(const std::function<void(GraphPlan&)>& edit) {
  GraphPlan g = base();
  edit(g);
  return g;
}

NodePlan extra(const std::string& op, std::vector<std::string> inputs, const std::string& out) {
  return {op, std::move(inputs), out, {}, nullptr, "extra"};
}

TEST(FindWarpBlock, FindsTheBlockOfTheMiniatureDirector) {
  const Bytes model = build(base());
  le::WarpBlock block;
  std::string reason = "stale";
  ASSERT_TRUE(le::findWarpBlock(model, &block, reason)) << reason;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(block.tip, "tip");
  EXPECT_EQ(block.grid, "grid");
  EXPECT_EQ(block.out, "out");
  EXPECT_EQ(block.nodes, 5);  // GridSample, two Slices, Mul, Sub

  // A baked GridSampleFast samples the tip as well; a Mul reading the sampled channels directly
  // belongs to the recombination.
  const Bytes baked = build(with([](GraphPlan& g) {
    g.nodes[7] = {"GridSampleFast", {"tip", "grid"}, "s", {}, "com.corvadyn", "gs"};
    g.nodes[10].inputs = {"s", "cg"};
  }));
  ASSERT_TRUE(le::findWarpBlock(baked, &block, reason)) << reason;
  EXPECT_EQ(block.out, "out");
  EXPECT_EQ(block.nodes, 5);
}

TEST(FindWarpBlock, NearMissesAreLeftAloneWithTheirReason) {
  const Bytes noGraph = [] {
    Bytes m;
    le::putVarintField(m, 1, 8);
    le::putOpsetImport(m, "", 17);
    return m;
  }();
  const struct {
    const char* what;
    Bytes model;
    const char* reason;
    bool searchFinds;  // the block is found and the source cone's check refuses it
  } cases[] = {
      {"no graph", noGraph, "no graph", false},
      {"two Concats consume P_rgb", build(with([](GraphPlan& g) {
         g.nodes.push_back(extra("Concat", {"d1", "P_rgb"}, "t2"));
       })),
       "not one Concat consuming P_rgb", false},
      {"no Concat consumes P_rgb", build(with([](GraphPlan& g) { g.nodes[4].op = "Sum"; })),
       "not one Concat consuming P_rgb", false},
      {"the Concat's output has no name", build(with([](GraphPlan& g) { g.nodes[4].output = ""; })),
       "not one Concat consuming P_rgb", false},
      {"two GridSamples on the tip", build(with([](GraphPlan& g) {
         g.nodes.push_back({"GridSampleFast", {"tip", "grid"}, "s2", {}, "com.corvadyn", "gs2"});
       })),
       "two GridSamples on the cone's tip", false},
      {"no GridSample on the tip", build(with([](GraphPlan& g) { g.nodes[7].inputs[0] = "d2"; })),
       "no GridSample consuming 'tip'", false},
      {"a GridSample with one input only",
       build(with([](GraphPlan& g) { g.nodes[7].inputs = {"tip"}; })),
       "no GridSample consuming 'tip'", false},
      {"padding zeros", build(with([](GraphPlan& g) {
         g.nodes[7].attrs = {kBilinear, attrS("padding_mode", "zeros")};
       })),
       "the fused GridSample is not bilinear/border/align_corners=0", false},
      {"align_corners 1",
       build(with([](GraphPlan& g) { g.nodes[7].attrs[2] = attrI("align_corners", 1); })),
       "the fused GridSample is not bilinear/border/align_corners=0", false},
      {"no mode", build(with([](GraphPlan& g) { g.nodes[7].attrs = {kBorder}; })),
       "the fused GridSample is not bilinear/border/align_corners=0", false},
      {"the GridSample's output has no name",
       build(with([](GraphPlan& g) { g.nodes[7].output = ""; })),
       "the fused GridSample has no output", false},
      {"the sampled channels are a graph output",
       build(with([](GraphPlan& g) { g.outputs.push_back("s"); })),
       "the fused GridSample's output 's' is read outside the recombination", false},
      {"the sampled channels feed another node",
       build(with([](GraphPlan& g) { g.nodes.push_back(extra("Relu", {"s"}, "z")); })),
       "the fused GridSample's output 's' is read outside the recombination", false},
      {"an intermediate of the recombination is a graph output",
       build(with([](GraphPlan& g) { g.outputs.push_back("mb"); })),
       "the recombination has 2 exits, not 1", false},
      {"an intermediate feeds another node",
       build(with([](GraphPlan& g) { g.nodes.push_back(extra("Relu", {"a"}, "z")); })),
       "the recombination has 2 exits, not 1", false},
      {"nothing reads the recombination",
       build(with([](GraphPlan& g) { g.nodes[12].inputs = {"cg"}; })),
       "the recombination has 0 exits, not 1", false},
      {"the grid comes from a graph input", build(with([](GraphPlan& g) {
         g.nodes[7].inputs[1] = "g_in";
         g.nodes[6].inputs = {"g_in"};
       })),
       "the grid has no producer", false},
      {"the grid is an initializer",
       build(with([](GraphPlan& g) { g.nodes[7].inputs[1] = "st0"; })), "the grid has no producer",
       false},
      {"the cone reads another graph input", build(with([](GraphPlan& g) {
         g.nodes[3].inputs[1] = "kp";
         g.inputs.push_back("kp");
       })),
       "cone reads graph input 'kp'", true},
      {"a cone leaf has no producer",
       build(with([](GraphPlan& g) { g.nodes[3].inputs[1] = "ghost"; })),
       "cone leaf 'ghost' has no producer", true},
      {"a cone value escapes",
       build(with([](GraphPlan& g) { g.nodes.push_back(extra("Relu", {"d1"}, "z")); })),
       "cone value 'd1' escapes to Relu", true},
      {"P_rgb is read outside the cone",
       build(with([](GraphPlan& g) { g.nodes.push_back(extra("Neg", {"P_rgb"}, "z")); })),
       "P_rgb is also read outside the cone by Neg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    le::WarpBlock block;
    block.tip = "stale";
    std::string reason;
    EXPECT_EQ(le::findWarpBlock(c.model, &block, reason), c.searchFinds);
    if (!c.searchFinds) {
      EXPECT_EQ(reason, c.reason);
      EXPECT_EQ(block.tip, "");
    }
    Bytes model = c.model;
    reason = "stale";
    EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 0u);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(model, c.model);
  }
  std::string reason;
  EXPECT_FALSE(le::findWarpBlock(build(base()), nullptr, reason));
  EXPECT_EQ(reason, "no out param");
}

TEST(RewriteWarpBlock, WritesOneNodeAndRemovesTheCone) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, int64_t>> opsets;
  } cases[] = {
      {"the domain is imported by the rewrite", {{"", 17}}},
      {"the domain was imported already", {{"com.corvadyn", 1}, {"", 17}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphPlan in = base();
    in.opsets = c.opsets;
    Bytes model = build(in);
    std::string reason = "stale";
    // Removed: the Constant "two" (only in the cone), the cone's Mul, Add and Concat, the
    // coefficient from the grid, the GridSample, both Slices, the Mul and the Sub.
    EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 10u);
    EXPECT_EQ(reason, "");

    // The same graph written directly: the node at the GridSample's place, the tip's value_info
    // gone, the initializers kept, the domain imported once at the end.
    GraphPlan want = base();
    want.opsets = c.opsets;
    if (c.opsets.size() == 1) want.opsets.push_back({"com.corvadyn", 1});
    want.valueInfo = {"s"};
    const NodePlan warp = {"WarpDirector", {"P_rgb", "grid"}, "out", {},
                           "com.corvadyn", "le_warp_director"};
    want.nodes = {want.nodes[1], want.nodes[5], warp, want.nodes[12], want.nodes[13]};
    EXPECT_EQ(model, build(want));

    // A second pass finds no cone.
    const Bytes once = model;
    EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 0u);
    EXPECT_EQ(reason, "not one Concat consuming P_rgb");
    EXPECT_EQ(model, once);
  }
}

TEST(RewriteWarpBlock, KeepsWhatIsStillLive) {
  // The tip also leaves as a graph output: the cone stays (it is still needed), the block goes.
  GraphPlan in = base();
  in.outputs.push_back("tip");
  Bytes model = build(in);
  std::string reason;
  EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 6u) << reason;
  std::vector<le::RawNode> nodes;
  le::readNodes(le::modelGraph(le::ByteSlice(model)), nodes);
  std::vector<std::string> ops;
  for (const le::RawNode& n : nodes) ops.push_back(n.opType);
  EXPECT_EQ(ops, (std::vector<std::string>{"Constant", "Constant", "Mul", "Add", "Concat",
                                           "Identity", "WarpDirector", "Relu", "Mul"}));
}

TEST(RewriteWarpBlock, KitDirectors) {
  const struct {
    const char* file;
    size_t removed;
    const char* reason;
  } cases[] = {
      // The cone (Pad, three Conv, Concat), the GridSample with its four Slices and six
      // Mul/Sub/Add, and the twelve nodes that turn the grid into the coefficients.
      {"/model_b1.onnx", 28, ""},
      {"/model_b8.onnx", 28, ""},
      {"/model_b1_conv.onnx", 28, ""},
      {"/model_b1_gsf.onnx", 28, ""},
      {"_fs/model_b1_fs.onnx", 0, "not one Concat consuming P_rgb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes stored = le_test::readBytes(kKit + c.file);
    ASSERT_FALSE(stored.empty());
    Bytes model = stored;
    std::string reason;
    EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), c.removed);
    EXPECT_EQ(reason, c.reason);
    if (c.removed == 0) {
      EXPECT_EQ(model, stored);
      continue;
    }
    std::vector<le::RawNode> before, after;
    le::readNodes(le::modelGraph(le::ByteSlice(stored)), before);
    le::readNodes(le::modelGraph(le::ByteSlice(model)), after);
    EXPECT_EQ(after.size() + c.removed - 1, before.size());
    int warpNodes = 0;
    for (const le::RawNode& n : after) {
      EXPECT_NE(n.opType, "Concat");
      for (const std::string& in : n.inputs) {
        EXPECT_NE(in, "/cone/tip");
        if (n.opType != "WarpDirector") {
          EXPECT_NE(in, "P_rgb");
        }
      }
      if (n.opType == "WarpDirector") {
        ++warpNodes;
        ASSERT_EQ(n.inputs.size(), 2u);
        EXPECT_EQ(n.inputs[0], "P_rgb");
        EXPECT_EQ(n.outputs, std::vector<std::string>{"/warp/out"});
      }
    }
    EXPECT_EQ(warpNodes, 1);
  }
}

}  // namespace
