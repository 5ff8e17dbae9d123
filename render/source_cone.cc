/*
 * Splits a model's bytes in two at a boundary value, working on node lists and a byte mask. Both
 * builders go through readCone to list the nodes and mark the cone, turn the mask into a
 * GraphEdit, have rebuildModel write the new bytes and then prune initializers that lost their
 * readers. Nothing is kept between calls, so the two halves fit together only when both builders
 * get the same model and boundary name.
 */
#include "render/source_cone.h"

#include <unordered_map>

namespace le {

namespace f = onnx_field;

namespace {

constexpr char kPrior[] = "P_rgb";
constexpr uint32_t kAttrGraph = 6, kAttrGraphs = 11;  // AttributeProto g, graphs

// The graph read for a split, or false with the reason.
struct ConeGraph {
  std::vector<GraphNode> nodes;
  std::unordered_set<std::string> initializers, inputs;
  std::vector<uint8_t> mask;
};

// The P_rgb test is needed here because markSourceCone would also accept a cone that ends in
// initializers alone and never reaches P_rgb.
bool readCone(const std::vector<uint8_t>& model, const std::string& boundary, ConeGraph& g,
              std::string& reason) {
  const ByteSlice graph = modelGraph(ByteSlice(model));
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  readGraph(graph, g.nodes, g.initializers, g.inputs);
  if (g.inputs.count(kPrior) == 0) {
    reason = "no P_rgb input";
    return false;
  }
  return markSourceCone(g.nodes, g.initializers, g.inputs, boundary, g.mask, reason);
}

// True when some node carries a subgraph (an attribute with a graph or graphs), whose nodes may
// read the outer graph's initializers by name.
bool hasSubgraphs(const std::vector<GraphNode>& nodes) {
  for (const GraphNode& n : nodes) {
    std::vector<NodeAttr> attrs;
    nodeAttrs(fieldPayload(n.raw), attrs);
    for (const NodeAttr& a : attrs) {
      WireReader r(a.body);
      WireField fd;
      while (r.next(fd)) {
        if (fd.number == kAttrGraph || fd.number == kAttrGraphs) return true;
      }
    }
  }
  return false;
}

// Leaves out the initializers that no node of the split graph reads (and that are no graph
// output): ONNX Runtime would drop each of them at load with a warning line of its own.
void dropUnreadInitializers(std::vector<uint8_t>& model) {
  const ByteSlice graph = modelGraph(ByteSlice(model));
  std::vector<GraphNode> nodes;
  std::unordered_set<std::string> initializers, inputs;
  readGraph(graph, nodes, initializers, inputs);
  // The read set below looks only at the inputs of the listed nodes, so a name used just inside a
  // subgraph would look unread and be dropped.
  if (hasSubgraphs(nodes)) return;
  std::unordered_set<std::string> read;
  for (const GraphNode& n : nodes) read.insert(n.inputs.begin(), n.inputs.end());
  std::vector<std::string> outputs;
  allStrings(graph, f::kGraphOutput, outputs);  // ValueInfoProto bodies; their names follow
  for (const std::string& o : outputs) {
    read.insert(firstString(ByteSlice(reinterpret_cast<const uint8_t*>(o.data()), o.size()),
                            f::kValueInfoName));
  }
  size_t unread = 0;
  for (const std::string& name : initializers) unread += read.count(name) == 0 ? 1 : 0;
  if (unread == 0) return;
  // A second buffer is needed: graph and the fields read from it are views into model, which may
  // change only after their last use.
  std::vector<uint8_t> out;
  rewriteModel(
      ByteSlice(model),
      [&](ByteSlice g, MessagePieces& pieces) {
        WireReader r(g);
        WireField fd;
        while (r.next(fd)) {
          // The pointer test limits dropping to the graph scanned above, since the read set says
          // nothing about another graph message.
          if (fd.number == f::kGraphInitializer && fd.wire == f::kBytes && g.ptr == graph.ptr &&
              read.count(firstString(fd.payload, f::kTensorName)) == 0) {
            continue;
          }
          pieces.raw(fd.raw);
        }
      },
      ByteSlice(), out);
  model.swap(out);
}

}  // namespace

size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary) {
  boundary.clear();
  std::vector<GraphNode> nodes;
  std::unordered_set<std::string> initializers, inputs;
  readGraph(modelGraph(ByteSlice(model)), nodes, initializers, inputs);
  size_t count = 0;
  std::string found;
  for (const GraphNode& n : nodes) {
    if (n.opType != "Concat" || n.outputs.empty() || n.outputs[0].empty()) continue;
    for (const std::string& in : n.inputs) {
      if (in == kPrior) {
        ++count;
        found = n.outputs[0];
        // A Concat that lists P_rgb twice still counts once.
        break;
      }
    }
  }
  if (count == 1) boundary = found;
  return count;
}

bool markSourceCone(const std::vector<GraphNode>& nodes,
                    const std::unordered_set<std::string>& initializers,
                    const std::unordered_set<std::string>& inputs, const std::string& tip,
                    std::vector<uint8_t>& mask, std::string& reason) {
  std::unordered_map<std::string, size_t> producer;
  for (size_t k = 0; k < nodes.size(); ++k) {
    for (const std::string& o : nodes[k].outputs) {
      if (!o.empty()) producer.emplace(o, k);
    }
  }
  // Example: Constant->c, Mul(P_rgb,c)->a, Concat(P_rgb,a)->t, Conv(t,w)->y with tip t gives the
  // mask 0,1,1,0. If the Conv read a as well, the second pass would fail with "cone value 'a'
  // escapes to Conv".
  mask.assign(nodes.size(), 0);

  // Everything the tip depends on, each value once.
  std::unordered_set<std::string> seen{tip};
  std::vector<std::string> todo{tip};
  while (!todo.empty()) {
    const std::string v = std::move(todo.back());
    todo.pop_back();
    // Initializers are tested before graph inputs, so one that is also listed as an input, as
    // older ONNX models do, ends the walk instead of failing it.
    if (v == kPrior || initializers.count(v) != 0) continue;
    const auto p = producer.find(v);
    if (p == producer.end()) {
      reason = inputs.count(v) != 0 ? "cone reads graph input '" + v + "'"
                                    : "cone leaf '" + v + "' has no producer";
      return false;
    }
    const GraphNode& n = nodes[p->second];
    // Left unmarked so that both halves keep it: a Constant may feed nodes on either side of the
    // split.
    if (n.opType == "Constant") continue;
    mask[p->second] = 1;
    // Inputs in reverse, so the walk takes them in order; an empty name is an absent input.
    for (auto in = n.inputs.rbegin(); in != n.inputs.rend(); ++in) {
      // Inserting when a value is queued, not when it is taken, keeps shared values from being
      // queued twice and ends the walk even on a cycle.
      if (!in->empty() && seen.insert(*in).second) todo.push_back(*in);
    }
  }

  // Nothing outside the cone may read P_rgb or a cone value other than the tip.
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (mask[k] != 0) continue;
    for (const std::string& in : nodes[k].inputs) {
      if (in == kPrior) {
        reason = "P_rgb is also read outside the cone by " + nodes[k].opType;
        return false;
      }
      if (in == tip) continue;
      // Names that no node produces, such as initializers and the empty name of an absent input,
      // pass this test.
      const auto p = producer.find(in);
      if (p != producer.end() && mask[p->second] != 0) {
        reason = "cone value '" + in + "' escapes to " + nodes[k].opType;
        return false;
      }
    }
  }
  return true;
}

bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary,
                         std::vector<uint8_t>& prep, std::string& reason) {
  ConeGraph g;
  if (!readCone(model, boundary, g, reason)) return false;
  // Starts with everything dropped, then clears the cone and the Constants: the mask 0,1,1,0 with
  // a Constant first becomes 0,0,0,1.
  std::vector<uint8_t> drop(g.nodes.size(), 1);
  bool kept = false;
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    if (g.mask[k] != 0 || g.nodes[k].opType == "Constant") {
      drop[k] = 0;
      kept = true;
    }
  }
  // Reached, for example, when the boundary is itself an initializer and the graph has no
  // Constant.
  if (!kept) {
    reason = "empty cone";
    return false;
  }
  GraphEdit edit;
  // The edit holds pointers, so drop and boundary must live until rebuildModel returns.
  edit.dropMask = &drop;
  edit.keepOnlyPrgbInput = true;
  edit.dropOutputs = true;
  edit.addedName = &boundary;
  edit.addedRank = 4;
  edit.addedField = f::kGraphOutput;
  rebuildModel(ByteSlice(model), edit, prep);
  // Must follow the rebuild: only with the other nodes gone do their initializers count as unread.
  dropUnreadInitializers(prep);
  return true;
}

bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary,
                             const int64_t* dims, size_t rank, std::vector<uint8_t>& perFrame,
                             std::string& reason) {
  ConeGraph g;
  if (!readCone(model, boundary, g, reason)) return false;
  GraphEdit edit;
  // Here the mask serves as it is, since a marked node is one to remove.
  edit.dropMask = &g.mask;
  edit.dropPrgbInput = true;
  edit.addedName = &boundary;
  edit.addedDims = dims;
  edit.addedRank = rank;
  edit.addedField = f::kGraphInput;
  rebuildModel(ByteSlice(model), edit, perFrame);
  dropUnreadInitializers(perFrame);
  return true;
}

}  // namespace le
