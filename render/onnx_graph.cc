#include "render/onnx_graph.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace le {

namespace f = onnx_field;

// ---- Reading -------------------------------------------------------------------------------

namespace {

// Fills the fields both node readers share from a NodeProto body.
template <class Node>
void readNodeFields(GsSlice body, Node& node) {
  GsReader r(body);
  GsField fd;
  bool haveOp = false;
  while (r.next(fd)) {
    if (fd.wire != f::kBytes) continue;
    switch (fd.number) {
      case f::kNodeInput:
        node.inputs.push_back(fd.payload.str());
        break;
      case f::kNodeOutput:
        node.outputs.push_back(fd.payload.str());
        break;
      case f::kNodeOpType:
        if (!haveOp) node.opType = fd.payload.str();
        haveOp = true;
        break;
      default:
        break;
    }
  }
}

}  // namespace

void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes,
                 std::unordered_set<std::string>& initializers,
                 std::unordered_set<std::string>& inputs) {
  GsReader r(graph);
  GsField fd;
  while (r.next(fd)) {
    if (fd.wire != f::kBytes) continue;
    if (fd.number == f::kGraphNode) {
      GsNodeInfo node;
      node.raw = fd.raw;
      readNodeFields(fd.payload, node);
      node.name = gsFirstStr(fd.payload, f::kNodeName);
      node.domain = gsFirstStr(fd.payload, f::kNodeDomain);
      nodes.push_back(std::move(node));
    } else if (fd.number == f::kGraphInitializer) {
      initializers.insert(gsFirstStr(fd.payload, f::kTensorName));
    } else if (fd.number == f::kGraphInput) {
      inputs.insert(gsFirstStr(fd.payload, f::kValueInfoName));
    }
  }
}

void wdReadNodes(GsSlice graph, std::vector<WdNode>& nodes) {
  GsReader r(graph);
  GsField fd;
  while (r.next(fd)) {
    if (fd.number != f::kGraphNode || fd.wire != f::kBytes) continue;
    WdNode node;
    node.raw = fd.raw;
    node.payload = fd.payload;
    readNodeFields(fd.payload, node);
    nodes.push_back(std::move(node));
  }
}

void gsNodeAttrs(GsSlice node, std::vector<GsAttr>& out) {
  GsReader r(node);
  GsField fd;
  while (r.next(fd)) {
    if (fd.number == f::kNodeAttribute && fd.wire == f::kBytes) {
      out.push_back(GsAttr{gsFirstStr(fd.payload, f::kAttrName), fd.payload});
    }
  }
}

bool gsAttrString(GsSlice attr, std::string& s) {
  GsReader r(attr);
  GsField fd;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number == f::kAttrS && fd.wire == f::kBytes) {
      s = fd.payload.str();
      found = true;
    }
  }
  return found;
}

bool gsAttrInt(GsSlice attr, int64_t& v) {
  GsReader r(attr);
  GsField fd;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number == f::kAttrI && fd.wire == f::kVarint) {
      v = static_cast<int64_t>(fd.value);
      found = true;
    }
  }
  return found;
}

bool gsAttrFloat(GsSlice attr, float& v) {
  GsReader r(attr);
  GsField fd;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number == f::kAttrF && fd.wire == f::kFixed32) {
      const uint32_t bits = static_cast<uint32_t>(fd.value);
      std::memcpy(&v, &bits, sizeof v);
      found = true;
    }
  }
  return found;
}

bool gsAttrInts(GsSlice attr, std::vector<int64_t>& v) {
  // The ints field has the layout of TensorProto dims (field 1 there, 8 here): reuse its reader
  // on a copy of the ints entries renumbered as field 1.
  GsReader r(attr);
  GsField fd;
  std::vector<uint8_t> asDims;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number != f::kAttrInts) continue;
    if (fd.wire == f::kVarint) {
      gsPutVarintField(asDims, f::kTensorDims, fd.value);
    } else if (fd.wire == f::kBytes) {
      gsPutBytes(asDims, f::kTensorDims, fd.payload.ptr, fd.payload.len);
    } else {
      continue;
    }
    found = true;
  }
  if (found) {
    v.clear();
    hcTensorDims(GsSlice(asDims), v);
  }
  return found;
}

bool gsAttrTensor(GsSlice attr, GsSlice& tensor) {
  GsReader r(attr);
  GsField fd;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number == f::kAttrT && fd.wire == f::kBytes) {
      tensor = fd.payload;
      found = true;
    }
  }
  return found;
}

bool gsImportsDomain(GsSlice model, const char* domain) {
  GsReader r(model);
  GsField fd;
  while (r.next(fd)) {
    if (fd.number == f::kModelOpsetImport && fd.wire == f::kBytes &&
        gsFirstStr(fd.payload, f::kOpsetDomain) == domain) {
      return true;
    }
  }
  return false;
}

// ---- Writing -------------------------------------------------------------------------------

void gsCopyFieldsExcept(GsSlice message, std::initializer_list<uint32_t> drop,
                        std::vector<uint8_t>& out) {
  GsReader r(message);
  GsField fd;
  while (r.next(fd)) {
    if (std::find(drop.begin(), drop.end(), fd.number) == drop.end()) gsPutRaw(out, fd.raw);
  }
}

void hcNode(std::vector<uint8_t>& graph, const std::string& opType,
            const std::vector<std::string>& inputs, const std::string& output,
            const std::string& name, const std::vector<uint8_t>& attrs) {
  std::vector<uint8_t> node;
  for (const std::string& in : inputs) gsPutBytes(node, f::kNodeInput, in);
  gsPutBytes(node, f::kNodeOutput, output);
  gsPutBytes(node, f::kNodeName, name);
  gsPutBytes(node, f::kNodeOpType, opType);
  gsPutRaw(node, GsSlice(attrs));
  gsPutBytes(graph, f::kGraphNode, node.data(), node.size());
}

void hcAttrI(std::vector<uint8_t>& out, const std::string& name, int64_t value) {
  std::vector<uint8_t> a;
  gsPutBytes(a, f::kAttrName, name);
  gsPutVarintField(a, f::kAttrI, static_cast<uint64_t>(value));
  gsPutVarintField(a, f::kAttrType, f::kAttrInt);
  gsPutBytes(out, f::kNodeAttribute, a.data(), a.size());
}

void hcAttrIs(std::vector<uint8_t>& out, const std::string& name, const int64_t* values,
              size_t count) {
  if (values == nullptr || count < 1) throw std::logic_error("hcAttrIs: empty list");
  std::vector<uint8_t> a;
  gsPutBytes(a, f::kAttrName, name);
  for (size_t i = 0; i < count; ++i) {
    gsPutVarintField(a, f::kAttrInts, static_cast<uint64_t>(values[i]));
  }
  gsPutVarintField(a, f::kAttrType, f::kAttrInts64);
  gsPutBytes(out, f::kNodeAttribute, a.data(), a.size());
}

void hcAttrS(std::vector<uint8_t>& out, const std::string& value) {
  std::vector<uint8_t> a;
  gsPutBytes(a, f::kAttrName, "mode");
  gsPutBytes(a, f::kAttrS, value);
  gsPutVarintField(a, f::kAttrType, f::kAttrString);
  gsPutBytes(out, f::kNodeAttribute, a.data(), a.size());
}

void hcInit(std::vector<uint8_t>& graph, const std::string& name, uint64_t dataType,
            const std::vector<int64_t>& dims, const void* data, size_t bytes) {
  std::vector<uint8_t> t;
  t.reserve(bytes + name.size() + 16 + 11 * dims.size());
  for (int64_t d : dims) gsPutVarintField(t, f::kTensorDims, static_cast<uint64_t>(d));
  gsPutVarintField(t, f::kTensorDataType, dataType);
  gsPutBytes(t, f::kTensorName, name);
  gsPutBytes(t, f::kTensorRawData, data, bytes);
  gsPutBytes(graph, f::kGraphInitializer, t.data(), t.size());
}

void gsPutValueInfo(std::vector<uint8_t>& graph, uint32_t field, const std::string& name,
                    const int64_t* dims, size_t rank) {
  std::vector<uint8_t> shape;
  for (size_t i = 0; i < rank; ++i) {
    std::vector<uint8_t> dim;
    if (dims != nullptr && dims[i] > 0) {
      gsPutVarintField(dim, f::kDimValue, static_cast<uint64_t>(dims[i]));
    } else {
      char param[32];
      std::snprintf(param, sizeof param, "le_hoist_d%u", static_cast<unsigned>(i));
      gsPutBytes(dim, f::kDimParam, std::string(param));
    }
    gsPutBytes(shape, f::kShapeDim, dim.data(), dim.size());
  }
  std::vector<uint8_t> tensor;
  gsPutVarintField(tensor, f::kTensorElemType, f::kFloat);
  gsPutBytes(tensor, f::kTensorShape, shape.data(), shape.size());
  std::vector<uint8_t> type;
  gsPutBytes(type, f::kTypeTensor, tensor.data(), tensor.size());
  std::vector<uint8_t> info;
  gsPutBytes(info, f::kValueInfoName, name);
  gsPutBytes(info, f::kValueInfoType, type.data(), type.size());
  gsPutBytes(graph, field, info.data(), info.size());
}

void gsPutOpsetImport(std::vector<uint8_t>& model, const std::string& domain, int64_t version) {
  std::vector<uint8_t> op;
  gsPutBytes(op, f::kOpsetDomain, domain);
  gsPutVarintField(op, f::kOpsetVersion, static_cast<uint64_t>(version));
  gsPutBytes(model, f::kModelOpsetImport, op.data(), op.size());
}

// ---- GsPieces ------------------------------------------------------------------------------

void GsPieces::close() {
  if (open_) size_ += owned_.back().size();
  open_ = false;
}

void GsPieces::raw(GsSlice s) {
  if (s.empty()) return;
  close();
  pieces_.push_back(Piece{s, -1});
  size_ += s.len;
}

std::vector<uint8_t>& GsPieces::bytes() {
  if (!open_) {
    owned_.emplace_back();
    pieces_.push_back(Piece{GsSlice(), static_cast<long>(owned_.size() - 1)});
    open_ = true;
  }
  return owned_.back();
}

void GsPieces::appendTo(std::vector<uint8_t>& out) const {
  for (const Piece& p : pieces_) {
    gsPutRaw(out, p.owned < 0 ? p.slice : GsSlice(owned_[static_cast<size_t>(p.owned)]));
  }
}

void gsRewriteModel(GsSlice model, const std::function<void(GsSlice, GsPieces&)>& rebuildGraph,
                    GsSlice tail, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(model.len + tail.len + 256);
  GsReader r(model);
  GsField fd;
  while (r.next(fd)) {
    if (fd.number != f::kModelGraph || fd.wire != f::kBytes) {
      gsPutRaw(out, fd.raw);
      continue;
    }
    GsPieces graph;
    rebuildGraph(fd.payload, graph);
    gsPutKey(out, f::kModelGraph, f::kBytes);
    gsPutVarint(out, graph.size());
    graph.appendTo(out);
  }
  gsPutRaw(out, tail);
}

// ---- gsRebuild -----------------------------------------------------------------------------

namespace {

bool keepInput(GsSlice info, const GsGraphEdit& edit) {
  if (!edit.keepOnlyPrgbInput && !edit.dropPrgbInput) return true;
  const bool isPrgb = gsFirstStr(info, f::kValueInfoName) == "P_rgb";
  if (edit.keepOnlyPrgbInput) return isPrgb && !edit.dropPrgbInput;
  return !isPrgb;
}

}  // namespace

void gsRebuild(GsSlice model, const GsGraphEdit& edit, std::vector<uint8_t>& out) {
  const bool adding = edit.addedName != nullptr && edit.addedField != 0;
  size_t k = 0;
  bool added = false;
  gsRewriteModel(
      model,
      [&](GsSlice graph, GsPieces& g) {
        GsReader r(graph);
        GsField fd;
        while (r.next(fd)) {
          bool keep = true;
          if (fd.wire == f::kBytes) {
            switch (fd.number) {
              case f::kGraphNode: {
                const size_t index = k++;
                keep = edit.dropMask == nullptr || index >= edit.dropMask->size() ||
                       (*edit.dropMask)[index] == 0;
                break;
              }
              case f::kGraphInput:
                keep = keepInput(fd.payload, edit);
                break;
              case f::kGraphOutput:
                keep = !edit.dropOutputs;
                break;
              case f::kGraphValueInfo:
                keep = edit.addedName == nullptr ||
                       gsFirstStr(fd.payload, f::kValueInfoName) != *edit.addedName;
                break;
              default:
                break;
            }
          }
          if (keep) g.raw(fd.raw);
        }
        if (adding && !added) {
          gsPutValueInfo(g.bytes(), edit.addedField, *edit.addedName, edit.addedDims,
                         edit.addedRank);
          added = true;
        }
      },
      GsSlice(), out);
}

}  // namespace le
