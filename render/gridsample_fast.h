// The load-time GridSample rewrite: every standard GridSample that samples bilinearly with
// border padding and align_corners = 0 becomes com.corvadyn::GridSampleFast (render/
// corvadyn_domain.h registers the operator, render/gridsample_fast_kernel.h computes it), and
// the check that tells whether a model already carries GridSampleFast ("baked").
//
// Both read the model with render/onnx_graph.h and throw its "onnx: ..." errors on malformed
// bytes; a model they have nothing to do for is left byte for byte as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/onnx_wire.h"

namespace le {

// True for a NodeProto body with op_type exactly "GridSample"; domain absent, empty or
// "ai.onnx"; an attribute "mode" with string value "bilinear" or "linear"; an attribute
// "padding_mode" with string value "border"; and "align_corners" absent or with integer value 0.
// Attributes match by name in any order, other attributes are ignored; a node that names one of
// the three attributes twice is not rewritten.
bool isRewritableGridSample(ByteSlice node);

// True when some node of the graph has op_type "GridSampleFast" and domain "com.corvadyn".
bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model);

// Rewrites every qualifying GridSample in place: all the node's fields except op_type,
// attribute and domain are kept in order, then op_type "GridSampleFast" and domain
// "com.corvadyn" follow; the opset import {"com.corvadyn", 1} is appended to the model unless it
// already imports that domain. Returns the number of nodes rewritten (0: model untouched).
size_t rewriteGridSampleToFast(std::vector<uint8_t>& model);

}  // namespace le
