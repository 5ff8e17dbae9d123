/*
 * Converts matching MatMul nodes to Gemm by editing the serialized ONNX bytes. One predicate
 * serves two passes over the graph: the first counts matches and records a refusal, the second,
 * run only after a match, builds a new buffer that replaces the model at the end.
 */
#include "render/student_blend.h"

#include "render/onnx_graph.h"

namespace le {

namespace f = onnx_field;

namespace {

constexpr char kBlendName[] = "/s2/blend";

// Empty for a qualifying node, else why not.
std::string blendRefusal(ByteSlice node) {
  if (firstString(node, f::kNodeName) != kBlendName) return "not named /s2/blend";
  if (firstString(node, f::kNodeOpType) != "MatMul") return "not a MatMul";
  const std::string domain = firstString(node, f::kNodeDomain);
  if (!domain.empty() && domain != "ai.onnx") return "domain '" + domain + "'";
  // Fields are counted by number alone, so an input with an empty name counts too.
  size_t inputs = 0, attrs = 0;
  WireReader r(node);
  WireField fd;
  while (r.next(fd)) {
    if (fd.number == f::kNodeInput) ++inputs;
    if (fd.number == f::kNodeAttribute) ++attrs;
  }
  if (attrs != 0) return std::to_string(attrs) + " attribute(s)";
  if (inputs != 2) return std::to_string(inputs) + " inputs";
  return std::string();
}

}  // namespace

bool isStudentBlendMatMul(ByteSlice node) { return blendRefusal(node).empty(); }

size_t normaliseStudentBlend(std::vector<uint8_t>& model, std::string* reason) {
  if (reason != nullptr) reason->clear();
  // Both slices point into the model's buffer, which therefore must not change before the swap.
  const ByteSlice in(model);
  const ByteSlice graph = modelGraph(in);
  size_t count = 0;
  WireReader r(graph);
  WireField fd;
  while (r.next(fd)) {
    if (fd.number != f::kGraphNode || fd.wire != f::kBytes) continue;
    const std::string refusal = blendRefusal(fd.payload);
    if (refusal.empty()) {
      // The first refusal wins: a third input gives "MatMul '/s2/blend': 3 inputs".
      ++count;
    } else if (reason != nullptr && reason->empty() &&
               firstString(fd.payload, f::kNodeName) == kBlendName &&
               firstString(fd.payload, f::kNodeOpType) == "MatMul") {
      *reason = "MatMul '/s2/blend': " + refusal;
    }
  }
  if (count == 0) return 0;

  std::vector<uint8_t> out;
  rewriteModel(
      in,
      [&](ByteSlice g, MessagePieces& pieces) {
        if (g.ptr != graph.ptr) {  // a second graph field: not the one scanned
          pieces.raw(g);
          return;
        }
        WireReader gr(g);
        WireField nd;
        while (gr.next(nd)) {
          if (nd.number != f::kGraphNode || nd.wire != f::kBytes ||
              !isStudentBlendMatMul(nd.payload)) {
            pieces.raw(nd.raw);
            continue;
          }
          std::vector<uint8_t> node;
          // Enough without regrowth: the op_type field shrinks from 8 bytes to 6.
          node.reserve(nd.payload.len + 8);
          copyFieldsExcept(nd.payload, {f::kNodeOpType, f::kNodeDomain}, node);
          putBytesField(node, f::kNodeOpType, "Gemm");
          putBytesField(pieces.bytes(), f::kGraphNode, node.data(), node.size());
        }
      },
      ByteSlice(), out);
  // Swapping last keeps the model intact if the rewrite throws.
  model.swap(out);
  // One conversion discards a refusal noted for another node.
  if (reason != nullptr) reason->clear();
  return count;
}

}  // namespace le
