// The source cone of a standard director: the part of the graph that depends only on the
// source frame's RGB prior "P_rgb", ending at the one Concat that reads it (the boundary). The
// model splits there into a prep graph (P_rgb -> boundary), run once per source frame, and a
// per-frame graph that takes the boundary as an input in place of P_rgb.
//
// Reads and writes the model with render/onnx_graph.h; malformed bytes throw its "onnx: ..."
// errors. A graph whose cone is not self-contained is not split: the builders return false
// with the reason and leave the caller's bytes untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "render/onnx_graph.h"

namespace le {

// Counts the Concat nodes with a non-empty first output that read "P_rgb"; `boundary` receives
// that output when there is exactly one, else it is cleared.
size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary);

// The cone check. Marks in `mask` (one byte per node) every node the value `tip` depends on,
// stopping at "P_rgb", initializers and Constant nodes (which stay outside the cone). Fails
// with `reason` when the cone reads another graph input ("cone reads graph input '<name>'") or
// a value nothing produces ("cone leaf '<name>' has no producer"), when a node outside it reads
// "P_rgb" ("P_rgb is also read outside the cone by <op>") or a cone value other than the tip
// ("cone value '<name>' escapes to <op>"). A node's empty input or output names (absent
// optional ones) are no values. The walk takes each node's inputs in order, so of several
// faulty leaves the first reached is named. Shared by the split, the hoist and the
// WarpDirector rewrite.
bool markSourceCone(const std::vector<GraphNode>& nodes,
                    const std::unordered_set<std::string>& initializers,
                    const std::unordered_set<std::string>& inputs, const std::string& tip,
                    std::vector<uint8_t>& mask, std::string& reason);

// The prep graph: the cone's nodes and every Constant node, the one input "P_rgb" and the
// boundary as the one output (rank 4, symbolic dimensions "le_hoist_d<i>"). Both split graphs
// leave out the initializers none of their nodes reads (unless a node carries a subgraph).
bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary,
                         std::vector<uint8_t>& prep, std::string& reason);

// The per-frame graph: the model without the cone's nodes and without the input "P_rgb", with
// the boundary as a graph input of the given dimensions (its value_info entry dropped).
bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary,
                             const int64_t* dims, size_t rank, std::vector<uint8_t>& perFrame,
                             std::string& reason);

}  // namespace le
