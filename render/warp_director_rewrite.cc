#include "render/warp_director_rewrite.h"

#include <unordered_set>
#include <utility>

#include "render/corvadyn_domain.h"
#include "render/gridsample_fast.h"
#include "render/onnx_graph.h"
#include "render/source_cone.h"

namespace le {

namespace f = onnx_field;

namespace {

// The director's RGB prior input, the one value the source cone starts from.
constexpr char kPrior[] = "P_rgb";
constexpr char kNodeName[] = "le_warp_director";
constexpr char kOpType[] = "WarpDirector";

using Values = std::unordered_set<std::string>;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  for (const std::string& s : list) {
    if (s == value) return true;
  }
  return false;
}

// Names of the graph outputs (GraphProto field 12).
Values graphOutputs(ByteSlice graph) {
  Values out;
  WireReader r(graph);
  WireField fd;
  while (r.next(fd)) {
    if (fd.number == f::kGraphOutput && fd.wire == f::kBytes) {
      out.insert(firstString(fd.payload, f::kValueInfoName));
    }
  }
  return out;
}

// The Concat nodes that list "P_rgb" among their inputs and have a named first output: how many,
// and that output when there is exactly one.
template <class Node>
size_t coneBoundary(const std::vector<Node>& nodes, std::string& tip) {
  size_t count = 0;
  tip.clear();
  for (const Node& n : nodes) {
    if (n.opType == "Concat" && contains(n.inputs, kPrior) && !n.outputs.empty() &&
        !n.outputs[0].empty()) {
      ++count;
      tip = n.outputs[0];
    }
  }
  if (count != 1) tip.clear();
  return count;
}

// Indices of the GridSample or GridSampleFast nodes (with at least two inputs) that sample `tip`.
template <class Node>
std::vector<size_t> samplersOf(const std::vector<Node>& nodes, const std::string& tip) {
  std::vector<size_t> found;
  for (size_t k = 0; k < nodes.size(); ++k) {
    const Node& n = nodes[k];
    if ((n.opType == "GridSample" || n.opType == "GridSampleFast") && n.inputs.size() >= 2 &&
        n.inputs[0] == tip) {
      found.push_back(k);
    }
  }
  return found;
}

// The block grown from the GridSample at `gs`: the Slices that read its output, then every
// Mul, Sub or Add that reads a block value, until nothing changes. Marks the members and
// collects the values they produce (the GridSample's output among them).
template <class Node>
void growBlock(const std::vector<Node>& nodes, size_t gs, std::vector<uint8_t>& member,
               Values& values) {
  member.assign(nodes.size(), 0);
  member[gs] = 1;
  const std::string& sampled = nodes[gs].outputs[0];
  values = {sampled};
  const auto join = [&](size_t k) {
    member[k] = 1;
    values.insert(nodes[k].outputs.begin(), nodes[k].outputs.end());
  };
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!member[k] && nodes[k].opType == "Slice" && contains(nodes[k].inputs, sampled)) join(k);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = 0; k < nodes.size(); ++k) {
      const std::string& op = nodes[k].opType;
      if (member[k] || (op != "Mul" && op != "Sub" && op != "Add")) continue;
      for (const std::string& in : nodes[k].inputs) {
        if (values.count(in) != 0) {
          join(k);
          changed = true;
          break;
        }
      }
    }
  }
}

// The first node outside the block that reads `value`, or null.
template <class Node>
const Node* readerOutside(const std::vector<Node>& nodes, const std::vector<uint8_t>& member,
                          const std::string& value) {
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!member[k] && contains(nodes[k].inputs, value)) return &nodes[k];
  }
  return nullptr;
}

// The search (steps after the graph is read). On success fills the block, the GridSample's
// index and the block's member mask.
bool locate(ByteSlice graph, const std::vector<RawNode>& nodes, WarpBlock& block, size_t& gs,
            std::vector<uint8_t>& member, std::string& reason) {
  std::string tip;
  if (coneBoundary(nodes, tip) != 1) {
    reason = std::string("not one Concat consuming ") + kPrior;
    return false;
  }
  const std::vector<size_t> samplers = samplersOf(nodes, tip);
  if (samplers.size() > 1) {
    reason = "two GridSamples on the cone's tip";
    return false;
  }
  if (samplers.empty()) {
    reason = "no GridSample consuming '" + tip + "'";
    return false;
  }
  gs = samplers[0];
  const RawNode& sampler = nodes[gs];
  if (sampler.opType == "GridSample" && !isRewritableGridSample(sampler.payload)) {
    reason = "the fused GridSample is not bilinear/border/align_corners=0";
    return false;
  }
  if (sampler.outputs.empty() || sampler.outputs[0].empty()) {
    reason = "the fused GridSample has no output";
    return false;
  }

  Values values;
  growBlock(nodes, gs, member, values);
  const Values outputs = graphOutputs(graph);
  // The sampled channels go away with the block: nothing else may read them.
  const std::string& sampled = sampler.outputs[0];
  if (outputs.count(sampled) != 0 || readerOutside(nodes, member, sampled) != nullptr) {
    reason = "the fused GridSample's output '" + sampled + "' is read outside the recombination";
    return false;
  }
  std::vector<std::string> exits;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!member[k] || k == gs) continue;
    for (const std::string& v : nodes[k].outputs) {
      if (v != sampled && !contains(exits, v) &&
          (outputs.count(v) != 0 || readerOutside(nodes, member, v) != nullptr)) {
        exits.push_back(v);
      }
    }
  }
  if (exits.size() != 1) {
    reason = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return false;
  }
  const std::string& grid = sampler.inputs[1];
  bool produced = false;
  for (const RawNode& n : nodes) produced = produced || contains(n.outputs, grid);
  if (!produced) {
    reason = "the grid has no producer";
    return false;
  }

  block.tip = tip;
  block.grid = grid;
  block.out = exits[0];
  int64_t count = 0;
  for (uint8_t m : member) count += m;
  block.nodes = count;
  return true;
}

// Marks every node left dead by the removal of `removed`: the live values are the graph outputs,
// the grid and every input of a node still present; a node none of whose outputs is live goes.
// Returns how many nodes are marked in all.
size_t removeDeadNodes(const std::vector<GraphNode>& nodes, const Values& outputs,
                       const std::string& grid, std::vector<uint8_t>& removed) {
  for (bool changed = true; changed;) {
    changed = false;
    Values live = outputs;
    live.insert(grid);
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (!removed[k]) live.insert(nodes[k].inputs.begin(), nodes[k].inputs.end());
    }
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (removed[k]) continue;
      bool used = false;
      for (const std::string& o : nodes[k].outputs) used = used || live.count(o) != 0;
      if (!used) {
        removed[k] = 1;
        changed = true;
      }
    }
  }
  size_t count = 0;
  for (uint8_t r : removed) count += r;
  return count;
}

}  // namespace

bool findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* block, std::string& reason) {
  reason.clear();
  if (block == nullptr) {
    reason = "no out param";
    return false;
  }
  *block = WarpBlock();
  const ByteSlice graph = modelGraph(ByteSlice(model));
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  std::vector<RawNode> nodes;
  readNodes(graph, nodes);
  size_t gs = 0;
  std::vector<uint8_t> member;
  WarpBlock found;
  if (!locate(graph, nodes, found, gs, member, reason)) return false;
  *block = std::move(found);
  return true;
}

size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason) {
  WarpBlock block;
  if (!findWarpBlock(model, &block, reason)) return 0;

  const ByteSlice in(model);
  const ByteSlice graph = modelGraph(in);
  std::vector<GraphNode> nodes;
  Values initializers, inputs;
  readGraph(graph, nodes, initializers, inputs);
  std::vector<uint8_t> cone;
  if (!markSourceCone(nodes, initializers, inputs, block.tip, cone, reason)) return 0;
  const std::vector<size_t> samplers = samplersOf(nodes, block.tip);
  if (samplers.empty()) {
    reason = "the GridSample moved between passes";
    return 0;
  }
  const size_t gs = samplers[0];

  std::vector<uint8_t> removed;
  Values values;
  growBlock(nodes, gs, removed, values);
  const size_t count = removeDeadNodes(nodes, graphOutputs(graph), block.grid, removed);

  std::vector<uint8_t> node;
  putBytesField(node, f::kNodeInput, kPrior);
  putBytesField(node, f::kNodeInput, block.grid);
  putBytesField(node, f::kNodeOutput, block.out);
  putBytesField(node, f::kNodeName, kNodeName);
  putBytesField(node, f::kNodeOpType, kOpType);
  putBytesField(node, f::kNodeDomain, kCorvadynDomain);
  std::vector<uint8_t> tail;
  if (!importsDomain(in, kCorvadynDomain)) putOpsetImport(tail, kCorvadynDomain, 1);

  std::vector<uint8_t> out;
  rewriteModel(
      in,
      [&](ByteSlice body, MessagePieces& g) {
        WireReader r(body);
        WireField fd;
        size_t k = 0;
        while (r.next(fd)) {
          if (fd.wire == f::kBytes && fd.number == f::kGraphNode) {
            const size_t index = k++;
            if (index == gs) {
              putBytesField(g.bytes(), f::kGraphNode, node.data(), node.size());
            } else if (index >= removed.size() || !removed[index]) {
              g.raw(fd.raw);
            }
          } else if (fd.wire == f::kBytes && fd.number == f::kGraphValueInfo &&
                     firstString(fd.payload, f::kValueInfoName) == block.tip) {
            // The tip is gone with the cone.
          } else {
            g.raw(fd.raw);
          }
        }
      },
      ByteSlice(tail), out);
  model.swap(out);
  reason.clear();
  return count;
}

}  // namespace le
