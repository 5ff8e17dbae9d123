// The load-time warp rewrite: the director's warp of its RGB prior "P_rgb" (the source cone that
// concatenates the prior with its second differences, the one bilinear GridSample over all those
// channels, and the Slice/Mul/Sub/Add recombination into one image) becomes one node of
// com.corvadyn::WarpDirector (render/le_warp.h computes it from "P_rgb" and the grid).
//
// Both functions read the model with render/onnx_graph.h and throw its "onnx: ..." errors on
// malformed bytes; a model that does not match is left byte for byte as it was, with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le {

// The warp block of a director graph.
struct WarpBlock {
  std::string tip;    // output of the one Concat that consumes "P_rgb" (the cone's tip)
  std::string grid;   // second input of the GridSample that samples the tip
  std::string out;    // the one value that leaves the recombination
  int64_t nodes = 0;  // the GridSample, its Slices and the recombination
};

// Locates the block. False with the reason when the graph has none: "no out param", "no graph",
// "not one Concat consuming P_rgb", "two GridSamples on the cone's tip", "no GridSample
// consuming '<tip>'", "the fused GridSample is not bilinear/border/align_corners=0", "the fused
// GridSample has no output", "the fused GridSample's output '<value>' is read outside the
// recombination", "the recombination has <n> exits, not 1", "the grid has no producer".
bool findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* block, std::string& reason);

// Replaces the block and the source cone by the node {inputs "P_rgb" and the grid, output the
// block's exit, name "le_warp_director", op_type "WarpDirector", domain "com.corvadyn"} at the
// GridSample's position, removes every node left dead (the cone with its Constant nodes), drops
// the tip's value_info and imports the domain at version 1 unless the model already does.
// Initializers stay. Returns the number of nodes removed; 0 leaves the bytes untouched and sets
// the reason (the search's, or the source cone's check).
size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason);

}  // namespace le
