/*
 * Edits a serialized ONNX model at the wire level, without parsing it into objects. One predicate
 * decides which GridSample nodes qualify; the rewrite uses it first to count them and again while
 * copying, so the returned count matches the nodes replaced. The search for nodes that are already
 * converted shares the same walk over the graph.
 */
#include "render/gridsample_fast.h"

#include <string>

#include "render/corvadyn_domain.h"
#include "render/onnx_graph.h"

namespace le {

namespace f = onnx_field;

namespace {

constexpr char kOpType[] = "GridSample";
constexpr char kFastOpType[] = "GridSampleFast";

// Calls fn(node body) for every node of every graph of the model.
template <class Fn>
void forEachNode(ByteSlice model, Fn&& fn) {
  // Only nodes listed directly in the model's graph field are reached; a subgraph held in a node's
  // attribute is not opened.
  WireReader r(model);
  WireField mf;
  while (r.next(mf)) {
    if (mf.number != f::kModelGraph || mf.wire != f::kBytes) continue;
    WireReader g(mf.payload);
    WireField gf;
    while (g.next(gf)) {
      if (gf.number == f::kGraphNode && gf.wire == f::kBytes) fn(gf.payload);
    }
  }
}

}  // namespace

bool isRewritableGridSample(ByteSlice node) {
  if (firstString(node, f::kNodeOpType) != kOpType) return false;
  const std::string domain = firstString(node, f::kNodeDomain);
  if (!domain.empty() && domain != "ai.onnx") return false;

  std::vector<NodeAttr> attrs;
  nodeAttrs(node, attrs);
  int modes = 0, paddings = 0, corners = 0;
  // cornersOk starts true because align_corners may be absent, while mode and padding_mode must be
  // present. The counts catch duplicates, since a later value overwrites the earlier verdict: two
  // valid modes give modes == 2 and the node is refused.
  bool modeOk = false, paddingOk = false, cornersOk = true;
  for (const NodeAttr& a : attrs) {
    std::string s;
    int64_t i = 0;
    if (a.name == "mode") {
      ++modes;
      modeOk = attrString(a.body, s) && (s == "bilinear" || s == "linear");
    } else if (a.name == "padding_mode") {
      ++paddings;
      paddingOk = attrString(a.body, s) && s == "border";
    } else if (a.name == "align_corners") {
      ++corners;
      cornersOk = attrInt(a.body, i) && i == 0;
    }
  }
  return modes == 1 && paddings == 1 && corners <= 1 && modeOk && paddingOk && cornersOk;
}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  bool baked = false;
  forEachNode(ByteSlice(model), [&](ByteSlice node) {
    // The walk cannot stop early, so testing baked first just skips the string reads once a match
    // is found.
    if (!baked && firstString(node, f::kNodeOpType) == kFastOpType &&
        firstString(node, f::kNodeDomain) == kCorvadynDomain) {
      baked = true;
    }
  });
  return baked;
}

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  // A view of model's own bytes, so model must stay unchanged until the new bytes are complete in
  // out.
  const ByteSlice in(model);
  size_t count = 0;
  forEachNode(in, [&](ByteSlice node) { count += isRewritableGridSample(node) ? 1 : 0; });
  if (count == 0) return 0;

  std::vector<uint8_t> tail;
  if (!importsDomain(in, kCorvadynDomain)) putOpsetImport(tail, kCorvadynDomain, 1);
  std::vector<uint8_t> out;
  rewriteModel(
      in,
      [](ByteSlice graph, MessagePieces& g) {
        WireReader r(graph);
        WireField fd;
        while (r.next(fd)) {
          if (fd.number != f::kGraphNode || fd.wire != f::kBytes ||
              !isRewritableGridSample(fd.payload)) {
            g.raw(fd.raw);
            continue;
          }
          std::vector<uint8_t> node;
          // The two new fields take 30 bytes, a tag and a length byte each plus 14 and 12
          // characters, so 32 spare bytes avoid a reallocation.
          node.reserve(fd.payload.len + 32);
          // The attributes can go because the predicate has already fixed the sampling settings
          // that the new operator implies.
          copyFieldsExcept(fd.payload, {f::kNodeOpType, f::kNodeAttribute, f::kNodeDomain}, node);
          putBytesField(node, f::kNodeOpType, kFastOpType);
          putBytesField(node, f::kNodeDomain, kCorvadynDomain);
          putBytesField(g.bytes(), f::kGraphNode, node.data(), node.size());
        }
      },
      ByteSlice(tail), out);
  model.swap(out);
  return count;
}

}  // namespace le
