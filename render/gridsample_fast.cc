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
void forEachNode(GsSlice model, Fn&& fn) {
  GsReader r(model);
  GsField mf;
  while (r.next(mf)) {
    if (mf.number != f::kModelGraph || mf.wire != f::kBytes) continue;
    GsReader g(mf.payload);
    GsField gf;
    while (g.next(gf)) {
      if (gf.number == f::kGraphNode && gf.wire == f::kBytes) fn(gf.payload);
    }
  }
}

}  // namespace

bool gsIsRewritableGridSample(GsSlice node) {
  if (gsFirstStr(node, f::kNodeOpType) != kOpType) return false;
  const std::string domain = gsFirstStr(node, f::kNodeDomain);
  if (!domain.empty() && domain != "ai.onnx") return false;

  std::vector<GsAttr> attrs;
  gsNodeAttrs(node, attrs);
  int modes = 0, paddings = 0, corners = 0;
  bool modeOk = false, paddingOk = false, cornersOk = true;
  for (const GsAttr& a : attrs) {
    std::string s;
    int64_t i = 0;
    if (a.name == "mode") {
      ++modes;
      modeOk = gsAttrString(a.body, s) && (s == "bilinear" || s == "linear");
    } else if (a.name == "padding_mode") {
      ++paddings;
      paddingOk = gsAttrString(a.body, s) && s == "border";
    } else if (a.name == "align_corners") {
      ++corners;
      cornersOk = gsAttrInt(a.body, i) && i == 0;
    }
  }
  return modes == 1 && paddings == 1 && corners <= 1 && modeOk && paddingOk && cornersOk;
}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  bool baked = false;
  forEachNode(GsSlice(model), [&](GsSlice node) {
    if (!baked && gsFirstStr(node, f::kNodeOpType) == kFastOpType &&
        gsFirstStr(node, f::kNodeDomain) == kCorvadynDomain) {
      baked = true;
    }
  });
  return baked;
}

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  const GsSlice in(model);
  size_t count = 0;
  forEachNode(in, [&](GsSlice node) { count += gsIsRewritableGridSample(node) ? 1 : 0; });
  if (count == 0) return 0;

  std::vector<uint8_t> tail;
  if (!gsImportsDomain(in, kCorvadynDomain)) gsPutOpsetImport(tail, kCorvadynDomain, 1);
  std::vector<uint8_t> out;
  gsRewriteModel(
      in,
      [](GsSlice graph, GsPieces& g) {
        GsReader r(graph);
        GsField fd;
        while (r.next(fd)) {
          if (fd.number != f::kGraphNode || fd.wire != f::kBytes ||
              !gsIsRewritableGridSample(fd.payload)) {
            g.raw(fd.raw);
            continue;
          }
          std::vector<uint8_t> node;
          node.reserve(fd.payload.len + 32);
          gsCopyFieldsExcept(fd.payload, {f::kNodeOpType, f::kNodeAttribute, f::kNodeDomain}, node);
          gsPutBytes(node, f::kNodeOpType, kFastOpType);
          gsPutBytes(node, f::kNodeDomain, kCorvadynDomain);
          gsPutBytes(g.bytes(), f::kGraphNode, node.data(), node.size());
        }
      },
      GsSlice(tail), out);
  model.swap(out);
  return count;
}

}  // namespace le
