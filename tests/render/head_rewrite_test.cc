// The head cubic rewrite against ONNX Runtime's own cubic Resize, its refusals, and the
// student-blend normalisation.
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "graph_builder.h"
#include "render/head_cubic.h"
#include "render/onnx_graph.h"
#include "render/student_blend.h"
#include "test_util.h"

namespace {

using le_test::attrF;
using le_test::attrI;
using le_test::attrIs;
using le_test::attrS;
using le_test::Bytes;
using le_test::GraphBuilder;

// Holds the director model used by the end-to-end comparison further down.
const std::string kKit = std::string(LE_TEST_BINARY_DIR) + "/demo/bundle";

// The reference weights, written out as the two branches of the cubic convolution kernel.
double cubicKernel(double d, double a) {
  // The kernel is symmetric, so only the distance matters. Both branches meet at zero: at d = 1
  // the first gives (a + 2) - (a + 3) + 1 = 0, and at d = 2 the second gives 8a - 20a + 16a - 4a =
  // 0.
  d = std::fabs(d);
  if (d <= 1) return (a + 2) * d * d * d - (a + 3) * d * d + 1;
  if (d < 2) return a * d * d * d - 5 * a * d * d + 8 * a * d - 4 * a;
  return 0;
}

// Doubling with half_pixel puts output i at (i + 0.5) / 2 - 0.5 in the input. Output 0 lands at
// -0.25, a fraction of 0.75 past pixel -1, and output 1 at 0.25, a fraction of 0.25 past pixel 0.
// These two phases repeat along the axis, so two sets of four weights are enough.
TEST(HcTaps, DefaultCoefficientPhases) {
  for (double a : {-0.75, -0.5}) {
    SCOPED_TRACE(a);
    double w0[4], w1[4];
    le::hcTaps(0.75, a, w0);
    le::hcTaps(0.25, a, w1);
    // Distances from a point at fraction 0.75 to the four pixels at -1, 0, 1 and 2.
    const double d0[4] = {1.75, 0.75, 0.25, 1.25};
    double raw[4], sum = 0;
    // Stores each raw weight and adds it to the sum in one expression.
    for (int i = 0; i < 4; ++i) sum += raw[i] = cubicKernel(d0[i], a);
    EXPECT_NEAR(sum, 1.0, 1e-12);  // the cubic kernel sums to 1 already
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(w0[i], raw[i] / sum, 1e-15) << i;
      EXPECT_NEAR(w1[i], w0[3 - i], 1e-15) << i;  // phase 1 mirrors phase 0
    }
  }
  // Pins literal values so that an error shared by hcTaps and the reference kernel cannot hide.
  // For w[1], d = 0.75 and a = -0.75 give 1.25 * 0.421875 - 2.25 * 0.5625 + 1 = 0.26171875.
  double w[4];
  le::hcTaps(0.75, -0.75, w);
  EXPECT_NEAR(w[0], -0.03515625, 1e-15);
  EXPECT_NEAR(w[1], 0.26171875, 1e-15);
  EXPECT_NEAR(w[2], 0.87890625, 1e-15);
  EXPECT_NEAR(w[3], -0.10546875, 1e-15);
}

// x [1, C, H, W] -> (optional per-channel Mul) -> Conv 3x3 -> Resize -> y [1, C, 2H, 2W].
struct Head {
  // The defaults describe a head the rewrite accepts, so each test case changes just what it is
  // about. C must be divisible by group.
  int64_t C = 3, H = 32, W = 32, group = 1;
  int64_t convOut = 0;  // 0: C
  // One factor per axis in N, C, H, W order; the rewrite wants exactly this doubling of H and W.
  std::vector<float> scales{1, 1, 2, 2};
  bool scalesFromConstant = false;
  const char* mode = "cubic";
  const char* ctm = "half_pixel";  // nullptr: absent
  std::vector<Bytes> extra;        // more Resize attributes
  bool roi = false;
  bool twoResizes = false;
  bool reluFeeds = false;     // the Resize reads a Relu of the Conv
  int64_t upstreamScale = 0;  // a [d, 1, 1] scale before the Conv
  const char* domain = nullptr;
  std::string name = "/head/up";
  int64_t opset = 17;                // 18 for antialias and keep_aspect_ratio_policy
  bool scalesReadElsewhere = false;  // an Identity of the scales is a second output
};

// Builds the graph in execution order. The Resize, or the second of two, is the last node unless
// the extra Identity follows it, and the tests rely on that when they count nodes.
Bytes headModel(const Head& h) {
  GraphBuilder g;
  const int64_t M = h.convOut ? h.convOut : h.C;
  g.inputs.push_back({"x", {1, h.C, h.H, h.W}});
  std::string x = "x";
  if (h.upstreamScale) {
    // Shape [d, 1, 1] broadcasts over [1, C, H, W] as one factor per channel.
    g.init("scale", {h.upstreamScale, 1, 1},
           le_test::randomFloats(static_cast<size_t>(h.upstreamScale), 5, 0.5f, 1.5f));
    g.node("Mul", {"x", "scale"}, "xs");
    x = "xs";
  }
  // A Conv weight is [outputs, inputs / group, 3, 3]. With C = 6 and group = 2 that is {6, 3, 3,
  // 3}, or 6 * 3 * 9 = 162 values.
  g.init("w", {M, h.C / h.group, 3, 3},
         le_test::randomFloats(static_cast<size_t>(M * (h.C / h.group) * 9), 7, -0.3f, 0.3f));
  g.init("b", {M}, le_test::randomFloats(static_cast<size_t>(M), 9));
  // One pixel of padding on each side lets the 3x3 Conv keep H and W.
  std::vector<Bytes> conv{attrIs("kernel_shape", {3, 3}), attrIs("pads", {1, 1, 1, 1})};
  if (h.group != 1) conv.push_back(attrI("group", h.group));
  g.node("Conv", {x, "w", "b"}, "h", conv, "/head/conv");
  std::string in = "h";
  if (h.reluFeeds) {
    g.node("Relu", {"h"}, "hr");
    in = "hr";
  }
  // Exporters store the scales either way, as a Constant node or as an initializer, so the rewrite
  // must read both.
  if (h.scalesFromConstant) {
    g.constant("scales", {4}, h.scales);
  } else {
    g.init("scales", {4}, h.scales);
  }
  // Four starts followed by four ends, covering the whole input on each axis.
  if (h.roi) g.init("roi", {8}, {0, 0, 0, 0, 1, 1, 1, 1});
  std::vector<Bytes> attrs{attrS("mode", h.mode)};
  if (h.ctm) attrs.push_back(attrS("coordinate_transformation_mode", h.ctm));
  for (const Bytes& a : h.extra) attrs.push_back(a);
  const int resizes = h.twoResizes ? 2 : 1;
  for (int r = 0; r < resizes; ++r) {
    // With two Resizes the first writes y0 and the second reads it; the last one writes the graph
    // output y.
    const std::string out = r + 1 == resizes ? "y" : "y0";
    // The scales are the third input of a Resize, so an absent roi still needs its place, held by
    // an empty name as ONNX prescribes for omitted optional inputs.
    const std::vector<std::string> ins{r == 0 ? in : "y0", h.roi ? "roi" : "", "scales"};
    // The body is written by hand so that field 3, the name, is missing altogether rather than
    // present and empty.
    if (h.name.empty()) {  // a Resize without a name field
      Bytes body;
      for (const std::string& i : ins) le::putBytesField(body, 1, i);
      le::putBytesField(body, 2, out);
      le::putBytesField(body, 4, std::string("Resize"));
      for (const Bytes& a : attrs) le::putRaw(body, le::ByteSlice(a));
      g.rawNode(body);
    } else {
      g.node("Resize", ins, out, attrs, h.name + (r ? "2" : ""), h.domain);
    }
  }
  // Two doublings in a row multiply H and W by four.
  const int64_t up = h.twoResizes ? 4 : 2;
  g.outputs.push_back({"y", {1, M, up * h.H, up * h.W}});
  // Gives the scales a second reader, and makes its result a graph output so the Identity is not a
  // dead end.
  if (h.scalesReadElsewhere) {
    g.node("Identity", {"scales"}, "scales_seen");
    g.outputs.push_back({"scales_seen", {4}});
  }
  return g.model({{"", h.opset}});
}

struct Applied {
  const char* what;
  Head head;
};

// Each accepted variant is checked twice: by the shape and names of the replacement nodes, then by
// running the original and the rewritten model on the same input. The small sizes matter because
// there the four taps reach over the border on both sides at once.
TEST(RewriteHeadCubicResize, MatchesOrtCubicResize) {
  // Starts from the default Head and applies one change, so each table row shows only its
  // difference.
  auto with = [](auto fn) {
    Head h;
    fn(h);
    return h;
  };
  const Applied cases[] = {
      {"the kit's head: 3 channels at 32 x 32", Head{}},
      {"scales from a Constant node", with([](Head& h) { h.scalesFromConstant = true; })},
      {"coefficient -0.5", with([](Head& h) { h.extra.push_back(attrF("cubic_coeff_a", -0.5f)); })},
      {"explicit defaults", with([](Head& h) {
         // Attributes spelled out with their default values must not cause a refusal.
         h.extra = {attrI("exclude_outside", 0), attrI("antialias", 0),
                    attrS("keep_aspect_ratio_policy", "stretch")};
         h.opset = 18;
       })},
      {"depthwise feeding Conv, 8 channels, 5 x 7", with([](Head& h) {
         h.C = 8;
         h.group = 8;
         h.H = 5;
         h.W = 7;
       })},
      {"one pixel", with([](Head& h) { h.H = h.W = 1; })},
      {"two rows, one column", with([](Head& h) { h.H = 2, h.W = 1; })},
      {"grouped Conv, 6 channels in 2 groups, 16 x 3", with([](Head& h) {
         h.C = 6;
         h.group = 2;
         h.H = 16;
         h.W = 3;
       })},
      {"a matching per-channel scale upstream", with([](Head& h) { h.upstreamScale = 3; })},
      {"no node name", with([](Head& h) { h.name = ""; })},
      {"scales read by another node", with([](Head& h) { h.scalesReadElsewhere = true; })},
  };
  for (const Applied& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes original = headModel(c.head);
    Bytes model = original;
    // Preset to a wrong value, so the check below proves that success clears the reason instead of
    // leaving it alone.
    std::string reason = "x";
    ASSERT_EQ(le::rewriteHeadCubicResize(model, &reason), 1u);
    EXPECT_EQ(reason, "");

    // The replacement sits at the Resize's place, with its generated names.
    std::vector<le::GraphNode> nodes;
    std::unordered_set<std::string> inits, inputs;
    le::readGraph(le::modelGraph(le::ByteSlice(model)), nodes, inits, inputs);
    // Finds the replacement by its Pad node. If there is none, `at` ends at nodes.size() and the
    // ASSERT below stops the test before anything is indexed out of range.
    size_t at = 0;
    while (at < nodes.size() && nodes[at].opType != "Pad") ++at;
    ASSERT_LE(at + 3, nodes.size());
    const std::string base = c.head.name.empty() ? "/Resize" : c.head.name;
    // Generated tensor names carry the node's position, which keeps them distinct within the
    // graph. In the default head the Conv is node 0 and the Pad node 1, so the pads are named
    // rz1_pads.
    const std::string prefix = "rz" + std::to_string(at);
    // Three nodes replace one; with the extra Identity behind them a fourth follows the Pad's
    // position.
    EXPECT_EQ(nodes.size(), at + (c.head.scalesReadElsewhere ? 4 : 3));  // the Resize came last
    EXPECT_EQ(nodes[at].name, base + "/pad");
    EXPECT_EQ(nodes[at].inputs, (std::vector<std::string>{"h", prefix + "_pads"}));
    EXPECT_EQ(nodes[at + 1].opType, "Conv");
    EXPECT_EQ(nodes[at + 1].name, base + "/dwconv");
    EXPECT_EQ(nodes[at + 1].inputs,
              (std::vector<std::string>{prefix + "_padout", prefix + "_dw_w"}));
    // DepthToSpace turns groups of four channels into 2 x 2 blocks of pixels, which is how a Conv
    // at the input's resolution can yield an output of twice the height and width.
    EXPECT_EQ(nodes[at + 2].opType, "DepthToSpace");
    EXPECT_EQ(nodes[at + 2].name, base + "/d2s");
    EXPECT_EQ(nodes[at + 2].outputs, std::vector<std::string>{"y"});  // consumers untouched
    EXPECT_EQ(inits.count(prefix + "_pads") + inits.count(prefix + "_dw_w"), 2u);
    // The scales initializer stays only while another node reads it.
    EXPECT_EQ(inits.count("scales"), c.head.scalesReadElsewhere ? 1u : 0u);

    const le_test::Feeds feeds{
        {"x",
         {{1, c.head.C, c.head.H, c.head.W},
          le_test::randomFloats(static_cast<size_t>(c.head.C * c.head.H * c.head.W), 11)}}};
    // The untouched original supplies the reference, computed by ORT's own cubic Resize.
    const std::vector<float> want = le_test::runModel(original, feeds, le_test::plainOptions());
    const std::vector<float> got = le_test::runModel(model, feeds, le_test::plainOptions());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(le_test::maxAbsDiff(got, want), 1e-5);
    // Not a vacuous match: the upsampled map varies.
    EXPECT_GT(le_test::maxAbsDiff(want, std::vector<float>(want.size(), want[0])), 0.01);
  }
}

// An empty reason means the node was not considered a candidate at all; a text means it was a
// cubic Resize that failed a condition.
struct Refused {
  const char* what;
  Head head;
  std::string reason;
};

// Each case breaks one condition. The model must come back byte-identical with a result of 0, and
// the reason must name the condition that failed, so these strings need updating along with the
// messages.
TEST(RewriteHeadCubicResize, NearMissesAreLeftAloneWithTheirReason) {
  auto with = [](auto fn) {
    Head h;
    fn(h);
    return h;
  };
  const std::string r = "Resize '/head/up': ";
  const Refused cases[] = {
      {"scales 2.0001", with([](Head& h) {
         // 2.0001 has no exact float; the nearest one lies just below, so the message shows
         // 2.0000999. The comparison is exact, without tolerance.
         h.scales = {1, 1, 2, 2.0001f};
       }),
       r + "scales [1, 1, 2, 2.0000999] are not [1, 1, 2, 2]"},
      {"scales x3", with([](Head& h) {
         h.scales = {1, 1, 3, 3};
       }),
       r + "scales [1, 1, 3, 3] are not [1, 1, 2, 2]"},
      {"align_corners", with([](Head& h) { h.ctm = "align_corners"; }),
       r + "coordinate_transformation_mode 'align_corners', not 'half_pixel'"},
      {"no coordinate mode", with([](Head& h) { h.ctm = nullptr; }),
       r + "coordinate_transformation_mode absent, not 'half_pixel'"},
      {"antialias 1", with([](Head& h) { h.extra.push_back(attrI("antialias", 1)); }),
       r + "antialias is set"},
      {"exclude_outside 1", with([](Head& h) { h.extra.push_back(attrI("exclude_outside", 1)); }),
       r + "exclude_outside is set"},
      {"axes", with([](Head& h) {
         h.extra.push_back(attrIs("axes", {2, 3}));
       }),
       r + "it names axes"},
      {"keep_aspect_ratio_policy not_larger",
       with([](Head& h) { h.extra.push_back(attrS("keep_aspect_ratio_policy", "not_larger")); }),
       r + "keep_aspect_ratio_policy 'not_larger'"},
      {"a roi", with([](Head& h) { h.roi = true; }), r + "a roi input 'roi'"},
      {"two qualifying Resizes", with([](Head& h) { h.twoResizes = true; }),
       "2 cubic x2 Resizes qualify; the rewrite takes exactly one"},
      {"fed by a Relu", with([](Head& h) { h.reluFeeds = true; }),
       r + "its input comes from a Relu, not a Conv with a weight"},
      {"Conv output channels differ", with([](Head& h) { h.convOut = 4; }),
       r + "the feeding Conv makes 4 channels, not group x 3 = 3"},
      {"a domain", with([](Head& h) { h.domain = "ai.onnx"; }), ""},
      {"mode linear", with([](Head& h) { h.mode = "linear"; }), ""},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes original = headModel(c.head);
    Bytes model = original;
    // Also shows that the reason is overwritten when nothing qualifies: the last two cases expect
    // it to become empty.
    std::string reason = "x";
    EXPECT_EQ(le::rewriteHeadCubicResize(model, &reason), 0u);
    EXPECT_EQ(model, original);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(RewriteHeadCubicResize, ConsistencyWalkFindsAPerChannelConstantOfAnotherWidth) {
  // The per-channel scale upstream carries 4 channels while the Conv maps 4 -> 4 in groups of
  // 4 read as 1 x 4: C = group x weight dim 1 = 4, so only the walk can refuse a mismatch. A
  // [5, 1, 1] scale broadcast onto a 4-channel x is not a valid graph for ORT, so the check is
  // on the bytes alone.
  Head h;
  h.C = 4;
  // The Conv's weight is [4, 4, 3, 3] with group 1, so input and output channels agree at 4 and
  // the earlier channel check passes. The 5-wide scale is then the one thing that disagrees.
  h.upstreamScale = 5;
  const Bytes original = headModel(h);
  Bytes model = original;
  std::string reason;
  EXPECT_EQ(le::rewriteHeadCubicResize(model, &reason), 0u);
  EXPECT_EQ(model, original);
  EXPECT_EQ(reason,
            "Resize '/head/up': the per-channel constant 'scale' upstream has 5 channels, the "
            "Resize 4");
}

// Having no cubic Resize is an ordinary outcome and returns 0 with no reason, whereas unreadable
// bytes throw.
TEST(RewriteHeadCubicResize, GraphsWithoutACubicResize) {
  GraphBuilder g;
  g.inputs.push_back({"x", {1, 1, 2, 2}});
  g.outputs.push_back({"y", {1, 1, 2, 2}});
  g.node("Relu", {"x"}, "y");
  const Bytes original = g.model();
  Bytes model = original;
  std::string reason = "x";
  EXPECT_EQ(le::rewriteHeadCubicResize(model, &reason), 0u);
  EXPECT_EQ(model, original);
  EXPECT_EQ(reason, "");
  // An empty buffer counts as a model with nothing to rewrite. The reason pointer is left out
  // here, so it must be optional.
  Bytes empty;
  EXPECT_EQ(le::rewriteHeadCubicResize(empty), 0u);
  Bytes cut(original.begin(), original.begin() + original.size() / 2);
  EXPECT_THROW(le::rewriteHeadCubicResize(cut), std::runtime_error);
}

// An ONNX tensor may hold floats as raw bytes or in its float_data field, and protobuf allows that
// field to be packed or not. All three must read as the same values.
TEST(TensorFloatValues, EveryEncoding) {
  const float v[4] = {1, 1, 2, 2};
  const Bytes raw = le_test::tensorBody("s", 1, {4}, v, sizeof v);
  std::vector<float> out;
  EXPECT_TRUE(le::tensorFloatValues(le::ByteSlice(raw), out));
  EXPECT_EQ(out, std::vector<float>(v, v + 4));

  Bytes packed, unpacked;
  le::putVarintField(packed, 2, 1);
  // Packed form: one length-delimited field 4 with all 16 bytes. They are copied as they lie in
  // memory, so this expects a little-endian host.
  le::putBytesField(packed, 4, v, sizeof v);
  le::putVarintField(unpacked, 2, 1);
  for (float x : v) {
    // Unpacked form: a separate key per value, with wire type 5 for four fixed bytes.
    le::putKey(unpacked, 4, 5);
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    // Protobuf stores fixed 32-bit values with the lowest byte first.
    for (int i = 0; i < 4; ++i) unpacked.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  EXPECT_TRUE(le::tensorFloatValues(le::ByteSlice(packed), out));
  EXPECT_EQ(out, std::vector<float>(v, v + 4));
  EXPECT_TRUE(le::tensorFloatValues(le::ByteSlice(unpacked), out));
  EXPECT_EQ(out, std::vector<float>(v, v + 4));

  // Type 11 is DOUBLE. The 16 bytes would fit two doubles, so the size is consistent and the type
  // alone causes the refusal.
  const Bytes doubles = le_test::tensorBody("s", 11, {2}, v, sizeof v);
  EXPECT_FALSE(le::tensorFloatValues(le::ByteSlice(doubles), out));
  // Six bytes are one and a half floats, so the length cannot be a whole number of values.
  const Bytes ragged = le_test::tensorBody("s", 1, {1}, v, 6);
  EXPECT_FALSE(le::tensorFloatValues(le::ByteSlice(ragged), out));
}

// Applies both rewrites to the real director and compares its output with the original's, which
// shows that they work together and not just on small built graphs.
TEST(RewriteHeadCubicResize, KitDirectorMatchesItsStoredGraph) {
  const Bytes original = le_test::readBytes(kKit + "/model_b1.onnx");
  ASSERT_FALSE(original.empty());
  Bytes model = original;
  ASSERT_EQ(le::rewriteHeadCubicResize(model), 1u);
  ASSERT_EQ(le::normaliseStudentBlend(model), 1u);
  EXPECT_EQ(le::rewriteHeadCubicResize(model), 0u);  // nothing left to rewrite
  const int64_t crop = 256;
  le_test::Feeds feeds{
      {"pooled64", {{1, 64, 32, 32}, le_test::randomFloats(64 * 32 * 32, 1)}},
      {"P_rgb", {{1, 3, crop, crop}, le_test::randomFloats(3 * crop * crop, 2, 0, 1)}},
      {"kp_source", {{1, 21, 3}, le_test::randomFloats(63, 3, -0.5f, 0.5f)}},
  };
  // The driving keypoints are the source ones shifted by at most 0.05, varying from value to
  // value, so the model sees a small uneven motion instead of identical poses.
  std::vector<float> kd = feeds["kp_source"].second;
  for (size_t i = 0; i < kd.size(); ++i) kd[i] += 0.05f * std::sin(1.7f * static_cast<float>(i));
  feeds["kp_driving"] = {{1, 21, 3}, kd};
  const std::vector<float> want = le_test::runModel(original, feeds, le_test::plainOptions());
  const std::vector<float> got = le_test::runModel(model, feeds, le_test::plainOptions());
  EXPECT_LE(le_test::maxAbsDiff(got, want), 1e-5);
}

// ---- Student blend -------------------------------------------------------------------------

TEST(StudentBlend, Qualification) {
  using le_test::nodeBody;
  // A node qualifies by its exact name, the MatMul operator in the standard domain, exactly two
  // inputs and no attributes. An absent domain, an empty one and ai.onnx all mean the standard
  // domain.
  const struct {
    const char* what;
    Bytes node;
    bool qualifies;
  } cases[] = {
      {"the blend", nodeBody("MatMul", {"a", "w"}, "y", {}, nullptr, "/s2/blend"), true},
      {"domain ai.onnx", nodeBody("MatMul", {"a", "w"}, "y", {}, "ai.onnx", "/s2/blend"), true},
      {"empty domain", nodeBody("MatMul", {"a", "w"}, "y", {}, "", "/s2/blend"), true},
      {"three inputs", nodeBody("MatMul", {"a", "w", "c"}, "y", {}, nullptr, "/s2/blend"), false},
      {"an attribute", nodeBody("MatMul", {"a", "w"}, "y", {attrI("x", 1)}, nullptr, "/s2/blend"),
       false},
      {"another name", nodeBody("MatMul", {"a", "w"}, "y", {}, nullptr, "/s2/blend2"), false},
      {"a Gemm already", nodeBody("Gemm", {"a", "w"}, "y", {}, nullptr, "/s2/blend"), false},
      {"domain com.x", nodeBody("MatMul", {"a", "w"}, "y", {}, "com.x", "/s2/blend"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(le::isStudentBlendMatMul(le::ByteSlice(c.node)), c.qualifies) << c.what;
  }
}

// y = a x w with shapes [2, 4] and [4, 3], giving [2, 3]. The second initializer, c, is there for
// the case that passes a third input.
Bytes blendModel(const std::vector<std::string>& inputs, const std::vector<Bytes>& attrs,
                 const std::string& name) {
  GraphBuilder g;
  g.inputs.push_back({"a", {2, 4}});
  g.outputs.push_back({"y", {2, 3}});
  g.init("w", {4, 3}, le_test::randomFloats(12, 3));
  g.init("c", {4, 3}, le_test::randomFloats(12, 4));
  g.node("MatMul", inputs, "y", attrs, name);
  return g.model();
}

// With no attributes and no third input, Gemm uses alpha 1 and no transposition, so for matrices
// of rank 2 it computes the same product as MatMul. Changing op_type is therefore enough.
TEST(StudentBlend, BecomesTheSameGemm) {
  const Bytes original = blendModel({"a", "w"}, {}, "/s2/blend");
  Bytes model = original;
  std::string reason = "x";
  ASSERT_EQ(le::normaliseStudentBlend(model, &reason), 1u);
  EXPECT_EQ(reason, "");
  // Every field kept in order, op_type Gemm last.
  std::vector<le::GraphNode> nodes;
  std::unordered_set<std::string> inits, inputs;
  le::readGraph(le::modelGraph(le::ByteSlice(model)), nodes, inits, inputs);
  ASSERT_EQ(nodes.size(), 1u);
  // Written field by field so the comparison pins the exact bytes, including the order of the
  // fields.
  const Bytes want = [] {
    Bytes n;
    le::putBytesField(n, 1, std::string("a"));
    le::putBytesField(n, 1, std::string("w"));
    le::putBytesField(n, 2, std::string("y"));
    le::putBytesField(n, 3, std::string("/s2/blend"));
    le::putBytesField(n, 4, std::string("Gemm"));
    return n;
  }();
  // `raw` still carries the node's key and length; fieldPayload strips them to leave the body.
  const le::ByteSlice body = le::fieldPayload(nodes[0].raw);
  EXPECT_EQ(Bytes(body.ptr, body.ptr + body.len), want);
  const le_test::Feeds feeds{{"a", {{2, 4}, le_test::randomFloats(8, 6)}}};
  // A small tolerance, since the two operators may add up the products in a different order.
  EXPECT_LE(le_test::maxAbsDiff(le_test::runModel(model, feeds, le_test::plainOptions()),
                                le_test::runModel(original, feeds, le_test::plainOptions())),
            1e-6);
  // The node is now a Gemm, so a second pass finds nothing to change.
  EXPECT_EQ(le::normaliseStudentBlend(model), 0u);
}

// A node with the expected name that fails a condition is reported with a reason; one with another
// name is passed over and the reason ends up empty.
TEST(StudentBlend, NearMissesAreLeftAlone) {
  const struct {
    Bytes model;
    std::string reason;
  } cases[] = {
      {blendModel({"a", "w", "c"}, {}, "/s2/blend"), "MatMul '/s2/blend': 3 inputs"},
      {blendModel({"a", "w"}, {attrI("x", 1)}, "/s2/blend"), "MatMul '/s2/blend': 1 attribute(s)"},
      {blendModel({"a", "w"}, {}, "/s3/blend"), ""},
  };
  for (const auto& c : cases) {
    // The model is never run here, so it does not matter that a three-input MatMul is invalid for
    // ORT.
    Bytes model = c.model;
    std::string reason = "x";
    EXPECT_EQ(le::normaliseStudentBlend(model, &reason), 0u);
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
