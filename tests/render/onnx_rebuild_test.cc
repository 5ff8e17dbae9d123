// rebuildModel and the model rewriting pattern: byte-for-byte copies of every model the demo kit
// and python3-onnx write, the drop edits against python-onnx's own results, and the added
// graph members read back by ONNX Runtime.
#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "base/le_ort.h"
#include "onnx_test_models.h"
#include "render/onnx_graph.h"
#include "render/onnx_wire.h"
#include "test_util.h"

namespace {

using le::ByteSlice;
using le_test::Bytes;
using le_test::readBytes;

// Models pass through rebuild(), and the result is compared with files generated in the build
// directory, with bytes assembled in the test, or by running it in ONNX Runtime. An empty edit has
// to return its input exactly, unless the graph's length prefix was longer than needed; the other
// edits drop nodes, inputs or outputs and may add one graph member. MessagePieces and rewriteModel
// are tested on their own with short hand-made messages. The generated models must exist before
// these tests run.
const std::string kEdit = std::string(LE_TEST_BINARY_DIR) + "/tests/render/edit_models";
const std::string kRenderModels = std::string(LE_TEST_BINARY_DIR) + "/tests/render/models";
const std::string kKit = std::string(LE_TEST_BINARY_DIR) + "/demo";

// Every *.onnx file under dir (recursively).
void onnxFiles(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened adds no files, so a missing one shows up only in the file
  // counts checked by the caller.
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Following these two entries would recurse into the same tree again and again.
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (le_test::isDir(path)) {
      onnxFiles(path, out);
    } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".onnx") == 0) {
      out.push_back(path);
    }
  }
  ::closedir(d);
}

// An exception from rebuildModel passes straight through, which the malformed-model test relies
// on.
Bytes rebuild(const Bytes& model, const le::GraphEdit& edit = le::GraphEdit()) {
  Bytes out{0xEE};  // rebuildModel clears what was there
  le::rebuildModel(ByteSlice(model), edit, out);
  return out;
}

TEST(GsRebuild, EmptyEditReproducesEveryWrittenModel) {
  std::vector<std::string> files;
  onnxFiles(kKit, files);
  // Counted before the other directories are added, so that their models cannot make up for
  // missing kit models.
  const size_t kitCount = files.size();
  onnxFiles(kEdit, files);
  onnxFiles(kRenderModels, files);
  // the kit's directors (three, one baked), feature-synthesis, audio and motion models
  EXPECT_GE(kitCount, 15u);
  EXPECT_GE(files.size(), kitCount + 20);
  for (const std::string& f : files) {
    const Bytes model = readBytes(f);
    // readBytes gives an empty vector for a file it cannot open; stop here so that an unread file
    // is not taken for a reproduced model.
    ASSERT_FALSE(model.empty()) << f;
    EXPECT_TRUE(rebuild(model) == model) << f;
  }
}

TEST(GsRebuild, ReencodesTheGraphLengthMinimally) {
  Bytes graph;
  // Three bytes in all: key 0x12, length 1 and 'g'. That is the 3 which both length prefixes below
  // encode.
  le::putBytesField(graph, 2, std::string("g"));
  // field 1 varint, graph with a two-byte length prefix (0x83 0x00 = 3), field 6 doc string
  Bytes model{0x08, 0x08, 0x3A, 0x83, 0x00};
  model.insert(model.end(), graph.begin(), graph.end());
  le::putBytesField(model, 6, std::string("doc"));
  Bytes want{0x08, 0x08, 0x3A, 0x03};
  want.insert(want.end(), graph.begin(), graph.end());
  le::putBytesField(want, 6, std::string("doc"));
  EXPECT_EQ(rebuild(model), want);
  // The minimal form is a fixed point: rebuilding it changes nothing.
  EXPECT_EQ(rebuild(want), want);
}

TEST(GsRebuild, DropEditsEqualPythonOnnxResults) {
  const Bytes cone = readBytes(kEdit + "/cone.onnx");
  // Masks go by node position, and a nonzero byte drops the node. {1} is shorter than the node
  // list, and the nodes past its end stay. {0, 1, 1, 1} is longer, and its extra entries have no
  // effect, so it shares its expected file with {0, 1}.
  const std::vector<uint8_t> node0{1}, node1{0, 1}, longMask{0, 1, 1, 1};
  const struct {
    const char* expected;
    le::GraphEdit edit;
  } cases[] = {
      {"cone.drop_prgb.onnx",
       [] {
         le::GraphEdit e;
         e.dropPrgbInput = true;
         return e;
       }()},
      {"cone.keep_prgb.onnx",
       [] {
         le::GraphEdit e;
         e.keepOnlyPrgbInput = true;
         return e;
       }()},
      {"cone.no_inputs.onnx",
       [] {
         le::GraphEdit e;
         // The two flags combine: one removes every input but P_rgb, the other removes P_rgb, and
         // no input is left.
         e.keepOnlyPrgbInput = true;
         e.dropPrgbInput = true;
         return e;
       }()},
      {"cone.no_outputs.onnx",
       [] {
         le::GraphEdit e;
         e.dropOutputs = true;
         return e;
       }()},
      {"cone.drop_node0.onnx",
       [&] {
         le::GraphEdit e;
         // The edit stores a pointer to the mask, so the vectors are declared outside the table
         // and live until the loop has used them.
         e.dropMask = &node0;
         return e;
       }()},
      {"cone.drop_node1.onnx",
       [&] {
         le::GraphEdit e;
         e.dropMask = &node1;
         return e;
       }()},
      {"cone.drop_node1.onnx",
       [&] {
         le::GraphEdit e;
         e.dropMask = &longMask;
         return e;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(rebuild(cone, c.edit) == readBytes(kEdit + "/" + c.expected)) << c.expected;
  }
}

// A session input or output as ONNX Runtime reports it; a dimension without a fixed size is -1.
struct Port {
  std::string name;
  std::vector<int64_t> shape;
};

std::vector<Port> ports(Ort::Session& s, bool inputs) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<Port> out;
  const size_t n = inputs ? s.GetInputCount() : s.GetOutputCount();
  for (size_t i = 0; i < n; ++i) {
    Port p;
    p.name =
        inputs ? s.GetInputNameAllocated(i, alloc).get() : s.GetOutputNameAllocated(i, alloc).get();
    // Kept as one expression because the tensor info is a view into the type info, a temporary
    // that lives only until the end of the statement.
    p.shape = (inputs ? s.GetInputTypeInfo(i) : s.GetOutputTypeInfo(i))
                  .GetTensorTypeAndShapeInfo()
                  .GetShape();
    out.push_back(p);
  }
  return out;
}

// Runs a session on 1×3×8×8 float inputs; returns output 0.
std::vector<float> run(Ort::Session& s, const std::vector<std::pair<const char*, float>>& feeds,
                       const char* output) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {1, 3, 8, 8};
  std::vector<std::vector<float>> data;
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  data.reserve(feeds.size());
  for (const auto& f : feeds) {
    data.emplace_back(192, f.second);
    // The tensor wraps this buffer without copying it, so data has to outlive the Run call. 192 is
    // 1·3·8·8.
    values.push_back(Ort::Value::CreateTensor<float>(mem, data.back().data(), 192, shape, 4));
    names.push_back(f.first);
  }
  auto out = s.Run(Ort::RunOptions(), names.data(), values.data(), values.size(), &output, 1);
  const float* p = out[0].GetTensorData<float>();
  // Copied out because the output tensor is released when out goes out of scope.
  return std::vector<float>(p, p + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
}

// The two halves a source-cone split makes of a graph, read back by ONNX Runtime: the per-frame
// part takes the cone's tip as a new input (a dynamic dimension among static ones), the prep
// part keeps only P_rgb and returns the tip through a new output of symbolic dimensions.
TEST(GsRebuild, AddedGraphMembersLoadInOnnxRuntime) {
  const Bytes cone = readBytes(kEdit + "/cone.onnx");
  const std::string tip = "t";
  const int64_t dims[] = {1, -1, 8, 8};
  // {1} drops node 0, the cone, and keeps node 1; {0, 1} does the reverse. Each node therefore
  // ends up in exactly one of the two parts.
  const std::vector<uint8_t> coneNodes{1}, otherNodes{0, 1};

  le::GraphEdit perFrame;
  perFrame.dropMask = &coneNodes;
  perFrame.dropPrgbInput = true;
  perFrame.addedName = &tip;
  perFrame.addedDims = dims;
  perFrame.addedRank = 4;
  // The graph field that receives the new member: 11 holds the inputs, 12 the outputs.
  perFrame.addedField = 11;
  const Bytes frame = rebuild(cone, perFrame);
  // the tip's value_info entry is gone
  std::vector<le::GraphNode> nodes;
  std::unordered_set<std::string> inits, inputs;
  le::readGraph(le::modelGraph(ByteSlice(frame)), nodes, inits, inputs);
  // P_rgb is gone, k is untouched and the tip has joined the inputs.
  EXPECT_EQ(inputs, (std::unordered_set<std::string>{"k", "t"}));
  std::vector<std::string> valueInfo;
  le::allStrings(le::modelGraph(ByteSlice(frame)), 13, valueInfo);
  EXPECT_TRUE(valueInfo.empty());

  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(1);
  Ort::Session fs(le::ort::env(), frame.data(), frame.size(), o);
  const std::vector<Port> fin = ports(fs, true);
  ASSERT_EQ(fin.size(), 2u);
  // The added input comes after the kept one, so k stays at index 0.
  EXPECT_EQ(fin[1].name, "t");
  EXPECT_EQ(fin[1].shape, (std::vector<int64_t>{1, -1, 8, 8}));
  // The remaining node adds its inputs: 0.25 + 3.0 = 3.25 in all 192 elements.
  EXPECT_EQ(run(fs, {{"k", 0.25f}, {"t", 3.0f}}, "y"), std::vector<float>(192, 3.25f));

  le::GraphEdit prepEdit;
  prepEdit.dropMask = &otherNodes;
  prepEdit.keepOnlyPrgbInput = true;
  // The original outputs go first, which leaves the added tip as the only output.
  prepEdit.dropOutputs = true;
  prepEdit.addedName = &tip;
  // Only the rank is set here, not addedDims, so the four dimensions are written as named
  // parameters.
  prepEdit.addedRank = 4;
  prepEdit.addedField = 12;
  const Bytes prep = rebuild(cone, prepEdit);
  Ort::Session ps(le::ort::env(), prep.data(), prep.size(), o);
  const std::vector<Port> pin = ports(ps, true), pout = ports(ps, false);
  ASSERT_EQ(pin.size(), 1u);
  EXPECT_EQ(pin[0].name, "P_rgb");
  ASSERT_EQ(pout.size(), 1u);
  EXPECT_EQ(pout[0].name, "t");
  EXPECT_EQ(pout[0].shape.size(), 4u);  // symbolic as written; ORT infers the sizes
  // The cone turns 0.5 into 1.0, the value that the per-frame part would take as t.
  EXPECT_EQ(run(ps, {{"P_rgb", 0.5f}}, "t"), std::vector<float>(192, 1.0f));
}

// Slices and new bytes must come out in the order they were added, whichever kind comes next.
TEST(MessagePieces, InterleavesSlicesAndNewBytes) {
  const Bytes src{1, 2, 3, 4, 5};
  le::MessagePieces p;
  EXPECT_EQ(p.size(), 0u);
  p.raw(ByteSlice(src.data(), 2));
  p.bytes().push_back(9);
  p.bytes().push_back(8);
  // An empty slice adds nothing to the size and does not disturb the order of its neighbours.
  p.raw(ByteSlice());
  p.raw(ByteSlice(src.data() + 3, 2));
  p.bytes().push_back(7);
  EXPECT_EQ(p.size(), 7u);
  // The leading 0 has to survive: appendTo adds to the vector, while rebuildModel clears it first.
  Bytes out{0};
  p.appendTo(out);
  EXPECT_EQ(out, (Bytes{0, 1, 2, 9, 8, 4, 5, 7}));
}

TEST(GsRewriteModel, RebuildsEveryGraphInPlaceAndAppendsTheTail) {
  Bytes model;
  le::putVarintField(model, 1, 8);
  le::putBytesField(model, 7, std::string("AB"));
  le::putBytesField(model, 2, std::string("p"));
  le::putBytesField(model, 7, std::string("C"));
  // A complete field in itself: key 0x42 is field 8 with wire type 2, and the length is 0.
  const Bytes tail{0x42, 0x00};
  Bytes out;
  le::rewriteModel(
      ByteSlice(model),
      [](ByteSlice graph, le::MessagePieces& g) {
        g.raw(graph);
        // This makes the graph longer, so its length prefix has to be computed after the callback:
        // "AB" had length 2, "AB!" needs 3.
        g.bytes().push_back('!');
      },
      ByteSlice(tail), out);
  Bytes want;
  le::putVarintField(want, 1, 8);
  le::putBytesField(want, 7, std::string("AB!"));
  le::putBytesField(want, 2, std::string("p"));
  le::putBytesField(want, 7, std::string("C!"));
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, want);
}

// The empty edit still parses the model and its graph, so malformed input is refused even when
// nothing is to be changed.
TEST(GsRebuild, MalformedModelsThrowTheReaderTexts) {
  const Bytes cone = readBytes(kEdit + "/cone.onnx");
  const struct {
    const char* what;
    Bytes model;
    const char* error;
  } cases[] = {
      {"cut inside the graph", Bytes(cone.begin(), cone.begin() + cone.size() / 2),
       "onnx: truncated"},
      {"dangling key byte",
       [&] {
         Bytes b = cone;
         // The top bit of 0x80 promises another byte, and none follows.
         b.push_back(0x80);
         return b;
       }(),
       "onnx: bad varint"},
      {"wire type 3 inside the graph",
       [] {
         // 0x0B is 1·8 + 3, field 1 with wire type 3. The outer message is well formed, so the
         // error can come only from reading inside the graph.
         Bytes graph{0x0B};
         Bytes m;
         le::putBytesField(m, 7, graph.data(), graph.size());
         return m;
       }(),
       "onnx: bad wire type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(le_test::throwText([&] { rebuild(c.model); }), c.error) << c.what;
  }
}

}  // namespace
