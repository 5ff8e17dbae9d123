// The load-time GridSample -> com.corvadyn::GridSampleFast rewrite and the baked-graph check.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx_test_models.h"
#include "render/gridsample_fast.h"
#include "render/onnx_graph.h"
#include "render/onnx_wire.h"
#include "test_util.h"

namespace {

using le::ByteSlice;
using le_test::attrI;
using le_test::attrS;
using le_test::Bytes;
using le_test::nodeBody;
using le_test::readBytes;

// Model fixtures are read from the build directory, so these tests depend on the files having been
// generated there.
const std::string kEdit = std::string(LE_TEST_BINARY_DIR) + "/tests/render/edit_models";
const std::string kKit = std::string(LE_TEST_BINARY_DIR) + "/demo/bundle";

// Each constant is a complete attribute field, key and length included, ready to be placed in a
// node. Together the three describe the one sampling variant the rewrite accepts.
const Bytes kMode = attrS("mode", "bilinear");
const Bytes kBorder = attrS("padding_mode", "border");
const Bytes kCorners0 = attrI("align_corners", 0);

// The mode and padding must be spelled out as strings and match exactly, since the ONNX default
// padding is not border. align_corners may be absent, because its default is 0, but when present
// it must carry an explicit 0.
TEST(IsRewritableGridSample, Qualification) {
  // An attribute "mode" that carries an integer instead of a string.
  const Bytes modeInt = attrI("mode", 0);
  // Hand-built because the helper writes a value: name in field 1 and type 2 (INT) in field 20,
  // but no field 3 holding the integer. A protobuf reader would default it to 0; the rewrite must
  // refuse rather than assume.
  const Bytes cornersNoValue = [] {
    Bytes a;
    le::putBytesField(a, 1, std::string("align_corners"));
    le::putVarintField(a, 20, 2);
    Bytes out;
    // Field 5 of a node is its attribute list, so the body is wrapped the same way as the helpers'
    // attributes.
    le::putBytesField(out, 5, a.data(), a.size());
    return out;
  }();
  const struct {
    const char* what;
    Bytes node;
    bool rewritable;
  } cases[] = {
      {"bilinear border", nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder}), true},
      {"linear border", nodeBody("GridSample", {"x", "g"}, "y", {attrS("mode", "linear"), kBorder}),
       true},
      {"align_corners 0, reversed order",
       nodeBody("GridSample", {"x", "g"}, "y", {kCorners0, kBorder, kMode}), true},
      {"other attributes ignored",
       nodeBody("GridSample", {"x", "g"}, "y", {attrI("zz", 4), kMode, kBorder}), true},
      {"domain ai.onnx", nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder}, "ai.onnx"),
       true},
      {"empty domain", nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder}, ""), true},
      {"mode nearest", nodeBody("GridSample", {"x", "g"}, "y", {attrS("mode", "nearest"), kBorder}),
       false},
      {"mode cubic", nodeBody("GridSample", {"x", "g"}, "y", {attrS("mode", "cubic"), kBorder}),
       false},
      {"mode Bilinear",
       nodeBody("GridSample", {"x", "g"}, "y", {attrS("mode", "Bilinear"), kBorder}), false},
      {"no mode (default)", nodeBody("GridSample", {"x", "g"}, "y", {kBorder}), false},
      {"mode as an integer", nodeBody("GridSample", {"x", "g"}, "y", {modeInt, kBorder}), false},
      {"padding zeros",
       nodeBody("GridSample", {"x", "g"}, "y", {kMode, attrS("padding_mode", "zeros")}), false},
      {"padding reflection",
       nodeBody("GridSample", {"x", "g"}, "y", {kMode, attrS("padding_mode", "reflection")}),
       false},
      {"no padding_mode", nodeBody("GridSample", {"x", "g"}, "y", {kMode}), false},
      {"align_corners 1",
       nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder, attrI("align_corners", 1)}), false},
      {"align_corners without a value",
       nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder, cornersNoValue}), false},
      {"mode twice", nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder, kMode}), false},
      {"domain com.other", nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder}, "com.other"),
       false},
      {"op GridSampleFast", nodeBody("GridSampleFast", {"x", "g"}, "y", {kMode, kBorder}), false},
      {"op gridsample", nodeBody("gridsample", {"x", "g"}, "y", {kMode, kBorder}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(le::isRewritableGridSample(ByteSlice(c.node)), c.rewritable) << c.what;
  }
}

// The field numbers of a message, in order.
std::vector<uint32_t> numbers(ByteSlice msg) {
  // Lists top-level fields only and keeps repeats, without descending into nested messages. A
  // model with ir_version, a graph and two imports gives 1, 7, 8, 8.
  std::vector<uint32_t> out;
  le::WireReader r(msg);
  le::WireField f;
  while (r.next(f)) out.push_back(f.number);
  return out;
}

// The expected bytes were stored beforehand, so the comparison covers node order, field order and
// the added import, not just the count.
TEST(RewriteGridSampleToFast, MatchesPythonOnnxOnAMixedGraph) {
  Bytes model = readBytes(kEdit + "/gs_mixed.onnx");
  const Bytes want = readBytes(kEdit + "/gs_mixed.rewritten.onnx");
  const size_t count = std::stoul(le_test::readFile(kEdit + "/gs_mixed.count"));
  // Guards the fixture itself: if it were regenerated with fewer qualifying nodes, the test would
  // otherwise quietly check less.
  ASSERT_EQ(count, 3u);
  EXPECT_FALSE(le::graphHasBakedGridSampleFast(model));  // GridSampleFast of org.other
  // Returns the number of nodes changed and edits `model` in place.
  EXPECT_EQ(le::rewriteGridSampleToFast(model), count);
  EXPECT_TRUE(model == want);
  EXPECT_TRUE(le::graphHasBakedGridSampleFast(model));
  // A second pass finds nothing and leaves the bytes alone: the import is not added twice.
  EXPECT_EQ(le::rewriteGridSampleToFast(model), 0u);
  EXPECT_TRUE(model == want);
}

// Rewriting the plain director must reproduce the stored baked file byte for byte, so a model
// converted at load time and one converted ahead of time are interchangeable.
TEST(RewriteGridSampleToFast, TheKitDirectorBecomesItsBakedVariant) {
  Bytes b1 = readBytes(kKit + "/model_b1.onnx");
  const Bytes baked = readBytes(kKit + "/model_b1_gsf.onnx");
  ASSERT_FALSE(b1.empty());
  EXPECT_FALSE(le::graphHasBakedGridSampleFast(b1));
  EXPECT_TRUE(le::graphHasBakedGridSampleFast(baked));
  EXPECT_EQ(le::rewriteGridSampleToFast(b1), 2u);
  EXPECT_TRUE(b1 == baked);
  // For these two variants just the number of rewritten nodes is checked.
  for (const char* key : {"b8", "b24_fp32"}) {
    Bytes m = readBytes(kKit + "/model_" + key + ".onnx");
    EXPECT_EQ(le::rewriteGridSampleToFast(m), 2u) << key;
  }
}

// Fields the rewrite does not own must survive in their original order, while op_type, domain and
// attributes are replaced or dropped.
TEST(RewriteGridSampleToFast, KeepsTheNodesOtherFieldsInOrder) {
  Bytes node = nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder}, "", "warp");
  le::putBytesField(node, 6, std::string("doc"));  // doc_string after the domain
  Bytes model =
      le_test::modelOf({node}, {{"x", {1, 1, 2, 2}}, {"g", {1, 2, 2, 2}}}, {{"y", {1, 1, 2, 2}}},
                       {{"", 17}, {"com.corvadyn", 1}, {"org.z", 1}});
  // The model has an import of com.corvadyn to begin with, between two others, so the rewrite must
  // recognise it and add none.
  ASSERT_EQ(le::rewriteGridSampleToFast(model), 1u);
  const ByteSlice graph = le::modelGraph(ByteSlice(model));
  // Nodes are field 1 of a graph, and the first field read here is the rewritten node.
  le::WireReader r(graph);
  le::WireField f;
  ASSERT_TRUE(r.next(f));
  ASSERT_EQ(f.number, 1u);
  // Two inputs (1, 1), the output (2), the name (3) and the doc string (6) keep their order; the
  // new op_type (4) and domain (7) follow. No 5 remains, so the sampling attributes are gone.
  EXPECT_EQ(numbers(f.payload), (std::vector<uint32_t>{1, 1, 2, 3, 6, 4, 7}));
  std::vector<std::string> inputs;
  le::allStrings(f.payload, 1, inputs);
  EXPECT_EQ(inputs, (std::vector<std::string>{"x", "g"}));
  EXPECT_EQ(le::firstString(f.payload, 3), "warp");
  EXPECT_EQ(le::firstString(f.payload, 4), "GridSampleFast");
  EXPECT_EQ(le::firstString(f.payload, 7), "com.corvadyn");
  // the model already imported the domain: still three imports
  EXPECT_EQ(numbers(ByteSlice(model)), (std::vector<uint32_t>{1, 7, 8, 8, 8}));
}

TEST(RewriteGridSampleToFast, LeavesModelsWithNothingToDoByteIdentical) {
  // The two hand-written cases are valid wire data without a graph. In the first, 0x08 0x08 is
  // field 1 with value 8 and 0x12 0x01 'p' is field 2 with one character. In the second, 0x2D is
  // field 5 as four fixed bytes and 0x30 0x05 is field 6 with value 5. Neither has field 7, so
  // they count as nothing to do, not as errors.
  const struct {
    const char* what;
    Bytes model;
  } cases[] = {
      {"empty", {}},
      {"no graph", {0x08, 0x08, 0x12, 0x01, 'p'}},
      {"not a model", {0x2D, 1, 2, 3, 4, 0x30, 0x05}},
      {"nearest GridSample",
       le_test::modelOf(
           {nodeBody("GridSample", {"x", "g"}, "y", {attrS("mode", "nearest"), kBorder})}, {}, {})},
      {"renderer test model",
       readBytes(std::string(LE_TEST_BINARY_DIR) + "/tests/render/models/model_b1.onnx")},
  };
  for (const auto& c : cases) {
    // The rewrite takes a mutable buffer, so it gets a copy and the table entry stays as the
    // reference.
    Bytes m = c.model;
    EXPECT_EQ(le::rewriteGridSampleToFast(m), 0u) << c.what;
    EXPECT_TRUE(m == c.model) << c.what;
    EXPECT_FALSE(le::graphHasBakedGridSampleFast(m)) << c.what;
  }
}

// Both names must match in full: com.corvadyn.int8 merely shares a prefix, and another operator in
// the right domain does not count either.
TEST(GraphHasBakedGridSampleFast, NeedsTheOpAndTheDomain) {
  const struct {
    Bytes node;
    bool baked;
  } cases[] = {
      {nodeBody("GridSampleFast", {"x", "g"}, "y", {}, "com.corvadyn"), true},
      {nodeBody("GridSampleFast", {"x", "g"}, "y", {}, "com.corvadyn.int8"), false},
      {nodeBody("GridSampleFast", {"x", "g"}, "y", {}), false},
      {nodeBody("WarpDirector", {"x", "g"}, "y", {}, "com.corvadyn"), false},
  };
  for (const auto& c : cases) {
    // The Relu comes first so that the check has to look beyond the first node.
    const Bytes m = le_test::modelOf({nodeBody("Relu", {"a"}, "b", {}), c.node}, {}, {});
    EXPECT_EQ(le::graphHasBakedGridSampleFast(m), c.baked);
  }
}

// A parse error must leave the caller's buffer as it was, so a failed rewrite never hands on a
// half-edited model.
TEST(RewriteGridSampleToFast, MalformedBytesThrowAndStayUntouched) {
  const Bytes good = readBytes(kEdit + "/gs_mixed.onnx");
  // A GridSample whose attribute body ends inside a varint, and a node with a bad wire type.
  Bytes badAttr = nodeBody("GridSample", {"x", "g"}, "y", {kMode, kBorder});
  // 0x2A 0x02 opens an attribute of two bytes: 0x18 announces a varint in field 3, and 0x80 says
  // another byte follows where none does. The node's own framing is intact, so the error appears
  // only to code that opens the attribute.
  const Bytes cut{0x2A, 0x02, 0x18, 0x80};
  badAttr.insert(badAttr.end(), cut.begin(), cut.end());
  const struct {
    const char* what;
    Bytes model;
    const char* error;
    const char* bakedError;  // the baked check reads no attribute
  } cases[] = {
      {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2), "onnx: truncated",
       "onnx: truncated"},
      {"key 0x80 at the end",
       [&] {
         // The stray byte follows a complete model, so the damage is met after the graph with its
         // qualifying nodes. A rewrite that edited as it read would already have changed the
         // buffer by then.
         Bytes b = good;
         b.push_back(0x80);
         return b;
       }(),
       "onnx: bad varint", "onnx: bad varint"},
      {"bad varint in an attribute", le_test::modelOf({badAttr}, {}, {}), "onnx: bad varint",
       "(no exception)"},
      {"wire type 7 in a node", le_test::modelOf({Bytes{0x0A, 0x01, 'x', 0x0F}}, {}, {}),
       "onnx: bad wire type", "onnx: bad wire type"},
  };
  // In the last case 0x0F is the key for field 1 with wire type 7, which protobuf does not define,
  // placed after a valid input 'x'.
  for (const auto& c : cases) {
    Bytes m = c.model;
    EXPECT_EQ(le_test::throwText([&] { le::rewriteGridSampleToFast(m); }), c.error) << c.what;
    // Checked after the throw, since this is where a partial edit would show.
    EXPECT_TRUE(m == c.model) << c.what;
    EXPECT_EQ(le_test::throwText([&] { le::graphHasBakedGridSampleFast(m); }), c.bakedError)
        << c.what;
  }
}

}  // namespace
