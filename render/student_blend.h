// The student-blend normalisation: the MatMul named "/s2/blend" of an older student director
// becomes a Gemm (the same product for its 2-D inputs under Gemm's defaults), a form every
// execution provider compiles.
//
// Reads and writes the model with render/onnx_graph.h; malformed bytes throw its "onnx: ..."
// errors. A model without such a node is left byte for byte as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/onnx_wire.h"

namespace le {

// True for a NodeProto body named exactly "/s2/blend" with op_type "MatMul", domain absent,
// empty or "ai.onnx", no attributes and exactly two inputs.
bool isStudentBlendMatMul(ByteSlice node);

// Turns every qualifying node into a Gemm in place: all its fields except op_type and domain
// are kept in order, then op_type "Gemm" follows (default domain). Returns how many (0: the
// model untouched). `reason`, when given, receives why a node named "/s2/blend" of op_type
// MatMul was left alone (empty otherwise).
size_t normaliseStudentBlend(std::vector<uint8_t>& model, std::string* reason = nullptr);

}  // namespace le
