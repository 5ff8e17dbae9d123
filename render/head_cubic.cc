/*
 * Replaces the one cubic x2 Resize of a serialized ONNX model with an edge Pad, a depthwise 5x5
 * Conv and a DepthToSpace that compute the same upsampling. rewriteHead reads the nodes and
 * constant tensors, checks the Resize, the Conv feeding it and the constants further upstream, and
 * only then builds weights from hcTaps and copies the graph with the node exchanged. Each check
 * that fails returns 0 before the model is touched, usually with a reason in text. The new bytes
 * are swapped in as the last step, because the parsed slices refer to the old buffer until then.
 */
#include "render/head_cubic.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "render/onnx_graph.h"

namespace le {

namespace f = onnx_field;

namespace {

// Bounding both factors by 2^20 keeps group x dims[1] at or below 2^40, so the product in
// channelCount cannot overflow.
constexpr int64_t kMaxChannels = 1048576;

// Value name -> TensorProto body: every initializer, and every Constant node with one output
// whose attribute "value" holds a tensor.
using TensorTable = std::unordered_map<std::string, ByteSlice>;

TensorTable readTensorTable(ByteSlice graph, const std::vector<GraphNode>& nodes) {
  TensorTable table;
  WireReader r(graph);
  WireField fd;
  while (r.next(fd)) {
    if (fd.number == f::kGraphInitializer && fd.wire == f::kBytes) {
      // emplace keeps the first entry for a name, so an initializer wins over a Constant node that
      // writes the same name.
      table.emplace(firstString(fd.payload, f::kTensorName), fd.payload);
    }
  }
  for (const GraphNode& n : nodes) {
    if (n.opType != "Constant" || n.outputs.size() != 1) continue;
    std::vector<NodeAttr> attrs;
    nodeAttrs(fieldPayload(n.raw), attrs);
    for (const NodeAttr& a : attrs) {
      ByteSlice tensor;
      if (a.name == "value" && attrTensor(a.body, tensor)) table.emplace(n.outputs[0], tensor);
    }
  }
  return table;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The fallback also becomes the stem of the new node names, for example "/Resize/pad" for a Resize
// without a name.
std::string resizeName(const GraphNode& n) { return n.name.empty() ? "/Resize" : n.name; }

bool isCubicResize(const GraphNode& n) {
  return n.opType == "Resize" && n.domain.empty() &&
         hcReadAttrs(fieldPayload(n.raw)).mode == "cubic";
}

std::string floatList(const std::vector<float>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    char buf[32];
    // Nine significant digits tell any two floats apart, so a scale just off 2 does not print as 2
    // in the refusal.
    std::snprintf(buf, sizeof buf, "%s%.9g", i ? ", " : "", static_cast<double>(v[i]));
    s += buf;
  }
  return s + "]";
}

// Empty when the cubic Resize `n` qualifies for the rewrite, else why it does not.
std::string resizeRefusal(const GraphNode& n, const TensorTable& table) {
  const HcAttrs a = hcReadAttrs(fieldPayload(n.raw));
  const std::string why = "Resize " + quoted(resizeName(n)) + ": ";
  // An absent mode is refused as well. The fixed phases in depthwiseWeights hold only for
  // half_pixel sampling.
  if (a.coordinateTransformationMode != "half_pixel") {
    return why + "coordinate_transformation_mode " +
           (a.coordinateTransformationMode.empty() ? std::string("absent")
                                                   : quoted(a.coordinateTransformationMode)) +
           ", not 'half_pixel'";
  }
  // exclude_outside drops taps beyond the border and rescales the rest, whereas the replacement
  // repeats edge pixels and applies one kernel everywhere.
  if (a.excludeOutside) return why + "exclude_outside is set";
  if (a.antialias) return why + "antialias is set";
  if (a.hasAxes) return why + "it names axes";
  if (!a.keepAspectRatioPolicy.empty() && a.keepAspectRatioPolicy != "stretch") {
    return why + "keep_aspect_ratio_policy " + quoted(a.keepAspectRatioPolicy);
  }
  // Exactly three inputs also rules out the form with a fourth input, sizes. An empty name is how
  // ONNX marks an omitted input, which the roi has to be.
  if (n.inputs.size() != 3) {
    return why + std::to_string(n.inputs.size()) + " inputs, not X, an empty roi and scales";
  }
  if (!n.inputs[1].empty()) return why + "a roi input " + quoted(n.inputs[1]);
  const auto scales = table.find(n.inputs[2]);
  if (scales == table.end()) return why + "scales " + quoted(n.inputs[2]) + " are not a constant";
  std::vector<float> v;
  if (!tensorFloatValues(scales->second, v)) return why + "scales are not float";
  // The length is tested first, so the four reads are in range. The order is N, C, H, W, and the
  // values must match exactly.
  if (v.size() != 4 || v[0] != 1.0f || v[1] != 1.0f || v[2] != 2.0f || v[3] != 2.0f) {
    return why + "scales " + floatList(v) + " are not [1, 1, 2, 2]";
  }
  if (n.outputs.size() != 1) return why + std::to_string(n.outputs.size()) + " outputs";
  return std::string();
}

// Channel count of the Resize input: group x weight dimension 1 of the one Conv producing it,
// which must also be that Conv's output channel count. 0 with `why` set when there is none.
int64_t channelCount(const std::vector<GraphNode>& nodes, const TensorTable& table,
                     const std::string& x, std::string& why) {
  // This holds the last match found and is used only once the producer count is known to be 1. A
  // graph input or initializer has no producing node and is refused with a count of 0.
  const GraphNode* conv = nullptr;
  size_t producers = 0;
  for (const GraphNode& n : nodes) {
    for (const std::string& o : n.outputs) {
      if (o == x) {
        ++producers;
        conv = &n;
      }
    }
  }
  if (producers != 1) {
    why = "its input " + quoted(x) + " has " + std::to_string(producers) + " producers";
    return 0;
  }
  if (conv->opType != "Conv" || conv->inputs.size() < 2) {
    why = "its input comes from a " + conv->opType + ", not a Conv with a weight";
    return 0;
  }
  const auto weight = table.find(conv->inputs[1]);
  // A weight missing from the table leaves dims empty, so the rank test below covers both a
  // non-constant weight and one of the wrong rank.
  std::vector<int64_t> dims;
  if (weight != table.end()) tensorDims(weight->second, dims);
  if (dims.size() != 4) {
    why = "the feeding Conv's weight " + quoted(conv->inputs[1]) + " is not a 4-D constant";
    return 0;
  }
  // ONNX takes group as 1 when the attribute is absent.
  int64_t group = 1;
  std::vector<NodeAttr> attrs;
  nodeAttrs(fieldPayload(conv->raw), attrs);
  for (const NodeAttr& a : attrs) {
    if (a.name == "group" && attrInt(a.body, group) && group < 1) {
      why = "the feeding Conv's group " + std::to_string(group) + " is not positive";
      return 0;
    }
  }
  // Both factors are checked before they are multiplied. A [64, 1, 3, 3] weight with group 64
  // gives C = 64 and passes, while [64, 32, 3, 3] with group 1 gives 32 and is refused below
  // because the Conv makes 64 channels.
  const bool inRange = dims[1] >= 1 && dims[1] <= kMaxChannels && group <= kMaxChannels;
  const int64_t C = inRange ? group * dims[1] : 0;
  if (C < 1 || C > kMaxChannels) {
    why = "channel count " + std::to_string(group) + " x " + std::to_string(dims[1]) +
          " outside [1, 1048576]";
    return 0;
  }
  if (dims[0] != C) {
    why = "the feeding Conv makes " + std::to_string(dims[0]) + " channels, not group x " +
          std::to_string(dims[1]) + " = " + std::to_string(C);
    return 0;
  }
  return C;
}

// Walks up to four producers upstream of `x` along first inputs; a [d, 1, 1] constant read on
// the way (a per-channel scale or bias) must have d = C. False with `why` set when it does not.
bool consistentUpstream(const std::vector<GraphNode>& nodes, const TensorTable& table,
                        std::string x, int64_t C, std::string& why) {
  std::unordered_map<std::string, const GraphNode*> producer;
  for (const GraphNode& n : nodes) {
    for (const std::string& o : n.outputs) producer.emplace(o, &n);
  }
  for (int step = 0; step < 4; ++step) {
    const auto p = producer.find(x);
    // Reaching a name that no node produces, such as a graph input, ends the walk without a
    // contradiction, which counts as consistent.
    if (p == producer.end()) return true;
    for (const std::string& in : p->second->inputs) {
      const auto t = table.find(in);
      if (t == table.end()) continue;
      std::vector<int64_t> dims;
      tensorDims(t->second, dims);
      if (dims.size() == 3 && dims[1] == 1 && dims[2] == 1) {
        // The first [d, 1, 1] constant met settles the answer; nothing beyond it is looked at.
        if (dims[0] == C) return true;
        why = "the per-channel constant " + quoted(in) + " upstream has " +
              std::to_string(dims[0]) + " channels, the Resize " + std::to_string(C);
        return false;
      }
    }
    if (p->second->inputs.empty()) return true;
    x = p->second->inputs[0];
  }
  return true;
}

// Depthwise weights [4C, 1, 5, 5]: output channel 4c + 2 py + px holds the 5x5 kernel of output
// phase (py, px), the outer product of the two phases' 5-tap lines.
std::vector<float> depthwiseWeights(int64_t C, double a) {
  // Output 2k samples the source at k - 0.25, so t = 0.75 and its taps are k-2 to k+1. Output 2k+1
  // samples at k + 0.25, so t = 0.25 and its taps are k-1 to k+2. In a window from k-2 to k+2
  // these fill slots 0-3 and 1-4, hence the shift by p, and the unused slot stays zero.
  double line[2][5] = {};
  for (int p = 0; p < 2; ++p) {
    double w[4];
    hcTaps(p == 0 ? 0.75 : 0.25, a, w);
    for (int i = 0; i < 4; ++i) line[p][i + p] = w[i];
  }
  float kernel[4][25];
  for (int py = 0; py < 2; ++py) {
    for (int px = 0; px < 2; ++px) {
      for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
          // The index 2 py + px has to match the CRD layout of the DepthToSpace node, which takes
          // channel 4c + 2 py + px as row py, column px of each 2x2 block. The product is rounded
          // to float only once.
          kernel[2 * py + px][i * 5 + j] = static_cast<float>(line[py][i] * line[px][j]);
        }
      }
    }
  }
  std::vector<float> dw(static_cast<size_t>(C) * 4 * 25);
  for (size_t c = 0; c < static_cast<size_t>(C); ++c) {
    // One kernel set is 4 x 25 = 100 floats, and every input channel gets an identical copy.
    std::memcpy(dw.data() + c * 100, kernel, sizeof kernel);
  }
  return dw;
}

}  // namespace

HcAttrs hcReadAttrs(ByteSlice node) {
  HcAttrs a;
  std::vector<NodeAttr> attrs;
  nodeAttrs(node, attrs);
  // Fields of HcAttrs keep their defaults when an attribute is absent or its value cannot be read
  // as the expected type.
  for (const NodeAttr& at : attrs) {
    int64_t i = 0;
    std::vector<int64_t> ints;
    if (at.name == "mode") {
      attrString(at.body, a.mode);
    } else if (at.name == "coordinate_transformation_mode") {
      attrString(at.body, a.coordinateTransformationMode);
    } else if (at.name == "keep_aspect_ratio_policy") {
      attrString(at.body, a.keepAspectRatioPolicy);
    } else if (at.name == "cubic_coeff_a") {
      if (attrFloat(at.body, a.cubicCoeff)) a.hasCubicCoeff = true;
    } else if (at.name == "axes") {
      if (attrInts(at.body, ints)) a.hasAxes = true;
    } else if (at.name == "exclude_outside") {
      if (attrInt(at.body, i)) a.excludeOutside = i != 0;
    } else if (at.name == "antialias") {
      if (attrInt(at.body, i)) a.antialias = i != 0;
    }
  }
  return a;
}

// Computes the four cubic convolution weights for a point at fraction t in [0, 1] between the two
// middle taps. With t = 0.25 and a = -0.75 the distances are 1.25, 0.25, 0.75 and 1.75, and the
// weights -0.10546875, 0.87890625, 0.26171875 and -0.03515625, which sum to 1. t = 0.75 gives the
// same weights in reverse.
void hcTaps(double t, double a, double w[4]) {
  const double d[4] = {t + 1.0, t, 1.0 - t, 2.0 - t};
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double x = d[i];
    w[i] = x <= 1.0 ? ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0
                    : ((x - 5.0) * x + 8.0) * x * a - 4.0 * a;
    sum += w[i];
  }
  // The sum is 1 apart from rounding; dividing by it keeps flat areas at their level.
  for (int i = 0; i < 4; ++i) w[i] /= sum;
}

namespace {

size_t rewriteHead(std::vector<uint8_t>& model, std::string& why) {
  const ByteSlice in(model);
  const ByteSlice graph = modelGraph(in);
  if (graph.empty()) return 0;
  std::vector<GraphNode> nodes;
  std::unordered_set<std::string> initializers, inputs;
  readGraph(graph, nodes, initializers, inputs);
  const TensorTable table = readTensorTable(graph, nodes);

  // Qualification: exactly one cubic x2 Resize.
  size_t qualifying = 0, at = 0;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!isCubicResize(nodes[k])) continue;
    const std::string refusal = resizeRefusal(nodes[k], table);
    if (refusal.empty()) {
      ++qualifying;
      // This index serves twice later: in the generated names and to find the same node again
      // while copying, so nodes must be in the order of the graph's node fields.
      at = k;
    } else if (why.empty()) {
      // Only the first refusal is kept, and it stays even if another Resize qualifies, so the
      // returned count, not the text, tells whether the model changed. A model without a cubic
      // Resize gives 0 and an empty reason.
      why = refusal;
    }
  }
  if (qualifying != 1) {
    if (qualifying > 1) {
      why = std::to_string(qualifying) + " cubic x2 Resizes qualify; the rewrite takes exactly one";
    }
    return 0;
  }
  const GraphNode& rz = nodes[at];
  const std::string base = resizeName(rz);
  std::string whyConv;
  const int64_t C = channelCount(nodes, table, rz.inputs[0], whyConv);
  // The upstream walk needs a valid C, so it runs only after channelCount succeeds; whichever
  // check fails fills whyConv.
  if (C == 0 || !consistentUpstream(nodes, table, rz.inputs[0], C, whyConv)) {
    why = "Resize " + quoted(base) + ": " + whyConv;
    return 0;
  }

  const std::string prefix = "rz" + std::to_string(at);
  const std::string pads = prefix + "_pads", dwW = prefix + "_dw_w", padOut = prefix + "_padout",
                    convOut = prefix + "_convout";
  // ONNX needs each value name to be unique, so the four generated names are compared with
  // initializers, graph inputs, constants and node outputs before anything is written.
  std::unordered_set<std::string> values(initializers.begin(), initializers.end());
  values.insert(inputs.begin(), inputs.end());
  for (const auto& t : table) values.insert(t.first);
  for (const GraphNode& n : nodes) values.insert(n.outputs.begin(), n.outputs.end());
  for (const std::string* name : {&pads, &dwW, &padOut, &convOut}) {
    if (values.count(*name) != 0) {
      why = "Resize " + quoted(base) + ": the generated name " + quoted(*name) +
            " is already in the graph";
      return 0;
    }
  }

  const double a = hcReadAttrs(fieldPayload(rz.raw)).cubicCoeff;
  const std::vector<float> dw = depthwiseWeights(C, a);
  // ONNX lists the begin pads of all axes, then the end pads: 2 pixels on each side of H and W. A
  // height of 64 becomes 68 after the Pad, 64 after the unpadded 5x5 Conv and 128 after
  // DepthToSpace.
  const int64_t padValues[8] = {0, 0, 2, 2, 0, 0, 2, 2};
  const int64_t ones[2] = {1, 1}, fives[2] = {5, 5}, zeros[4] = {0, 0, 0, 0};

  // The scales initializer goes with the Resize when nothing else reads it: ONNX Runtime would
  // drop it at load with a warning line.
  const std::string& scales = rz.inputs[2];
  bool scalesRead = initializers.count(scales) == 0;  // a Constant node's output stays
  for (size_t k = 0; k < nodes.size() && !scalesRead; ++k) {
    for (const std::string& i : nodes[k].inputs) scalesRead |= k != at && i == scales;
  }
  // Each entry is a whole ValueInfo message, so its name has to be extracted before the
  // comparison. A scales tensor that is itself a graph output must stay.
  std::vector<std::string> outputs;
  allStrings(graph, f::kGraphOutput, outputs);
  for (const std::string& o : outputs) {
    scalesRead |= firstString(ByteSlice(reinterpret_cast<const uint8_t*>(o.data()), o.size()),
                              f::kValueInfoName) == scales;
  }

  std::vector<uint8_t> out;
  rewriteModel(
      in,
      [&](ByteSlice g, MessagePieces& pieces) {
        if (g.ptr != graph.ptr) {  // a second graph field: not the one analysed
          pieces.raw(g);
          return;
        }
        WireReader r(g);
        WireField fd;
        size_t k = 0;
        while (r.next(fd)) {
          if (!scalesRead && fd.number == f::kGraphInitializer && fd.wire == f::kBytes &&
              firstString(fd.payload, f::kTensorName) == scales) {
            continue;
          }
          // k++ comes last in the condition so that it counts node fields only; moved earlier, it
          // would count other fields too and replace the wrong node.
          if (fd.number == f::kGraphNode && fd.wire == f::kBytes && k++ == at) {
            std::vector<uint8_t>& b = pieces.bytes();
            std::vector<uint8_t> attrs;
            putModeAttr(attrs, "edge");
            // The three nodes go in where the Resize stood, which keeps producers ahead of their
            // consumers. The last one writes the old output name, so downstream nodes need no
            // change.
            putNode(b, "Pad", {rz.inputs[0], pads}, padOut, base + "/pad", attrs);
            attrs.clear();
            putIntsAttr(attrs, "dilations", ones, 2);
            // A group equal to C makes the Conv depthwise: each input channel yields its own four
            // phase channels, 4C in total.
            putIntAttr(attrs, "group", C);
            putIntsAttr(attrs, "kernel_shape", fives, 2);
            putIntsAttr(attrs, "pads", zeros, 4);
            putIntsAttr(attrs, "strides", ones, 2);
            putNode(b, "Conv", {padOut, dwW}, convOut, base + "/dwconv", attrs);
            attrs.clear();
            putIntAttr(attrs, "blocksize", 2);
            putModeAttr(attrs, "CRD");
            putNode(b, "DepthToSpace", {convOut}, rz.outputs[0], base + "/d2s", attrs);
            continue;
          }
          pieces.raw(fd.raw);
        }
        // Initializers may follow the nodes, since protobuf accepts repeated fields in any order.
        std::vector<uint8_t>& b = pieces.bytes();
        putInitializer(b, pads, f::kInt64, {8}, padValues, sizeof padValues);
        putInitializer(b, dwW, f::kFloat, {4 * C, 1, 5, 5}, dw.data(), dw.size() * sizeof(float));
      },
      ByteSlice(), out);
  model.swap(out);
  return 1;
}

}  // namespace

size_t rewriteHeadCubicResize(std::vector<uint8_t>& model, std::string* reason) {
  std::string why;
  const size_t count = rewriteHead(model, why);
  // The caller's string is overwritten on success as well, so an old reason does not linger.
  if (reason != nullptr) *reason = why;
  return count;
}

}  // namespace le
