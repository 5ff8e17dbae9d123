/*
 * Decodes nodes, attributes and float tensors from protocol-buffer bytes and encodes edited models
 * back. The readers loop over WireReader::next and pick fields by number and wire type; strings
 * are copied out, while slices keep pointing into the caller's bytes, which must outlive them. The
 * builders encode a nested message into its own buffer first, because its length precedes its
 * body. For a rewrite, rewriteModel copies the other model fields raw and hands each graph body to
 * a callback that fills a MessagePieces; rebuildModel supplies such a callback, driven by a
 * GraphEdit.
 */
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
void readNodeFields(ByteSlice body, Node& node) {
  WireReader r(body);
  WireField fd;
  bool haveOp = false;
  while (r.next(fd)) {
    if (fd.wire != f::kBytes) continue;
    switch (fd.number) {
      case f::kNodeInput:
        // Empty names are kept too, so an index in the vector is the input's position in the node,
        // even after an omitted optional input.
        node.inputs.push_back(fd.payload.str());
        break;
      case f::kNodeOutput:
        node.outputs.push_back(fd.payload.str());
        break;
      case f::kNodeOpType:
        // The first op type wins. The flag, rather than an empty opType, marks it as read, so an
        // empty first entry also blocks later ones.
        if (!haveOp) node.opType = fd.payload.str();
        haveOp = true;
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Appends to `nodes` and adds to both sets without clearing them, so results of an earlier call
// stay in place.
void readGraph(ByteSlice graph, std::vector<GraphNode>& nodes,
               std::unordered_set<std::string>& initializers,
               std::unordered_set<std::string>& inputs) {
  WireReader r(graph);
  WireField fd;
  while (r.next(fd)) {
    if (fd.wire != f::kBytes) continue;
    if (fd.number == f::kGraphNode) {
      GraphNode node;
      node.raw = fd.raw;
      readNodeFields(fd.payload, node);
      // These two are not collected by readNodeFields, which also serves RawNode, a type without
      // them; each call scans the node body again from its start.
      node.name = firstString(fd.payload, f::kNodeName);
      node.domain = firstString(fd.payload, f::kNodeDomain);
      nodes.push_back(std::move(node));
    } else if (fd.number == f::kGraphInitializer) {
      initializers.insert(firstString(fd.payload, f::kTensorName));
    } else if (fd.number == f::kGraphInput) {
      inputs.insert(firstString(fd.payload, f::kValueInfoName));
    }
  }
}

void readNodes(ByteSlice graph, std::vector<RawNode>& nodes) {
  WireReader r(graph);
  WireField fd;
  while (r.next(fd)) {
    if (fd.number != f::kGraphNode || fd.wire != f::kBytes) continue;
    RawNode node;
    node.raw = fd.raw;
    node.payload = fd.payload;
    readNodeFields(fd.payload, node);
    nodes.push_back(std::move(node));
  }
}

void nodeAttrs(ByteSlice node, std::vector<NodeAttr>& out) {
  WireReader r(node);
  WireField fd;
  while (r.next(fd)) {
    if (fd.number == f::kNodeAttribute && fd.wire == f::kBytes) {
      out.push_back(NodeAttr{firstString(fd.payload, f::kAttrName), fd.payload});
    }
  }
}

bool attrString(ByteSlice attr, std::string& s) {
  WireReader r(attr);
  WireField fd;
  bool found = false;
  while (r.next(fd)) {
    // There is no return on a match: the scan runs to the end so that a later occurrence can
    // overwrite an earlier one.
    if (fd.number == f::kAttrS && fd.wire == f::kBytes) {
      s = fd.payload.str();
      found = true;
    }
  }
  return found;
}

bool attrInt(ByteSlice attr, int64_t& v) {
  WireReader r(attr);
  WireField fd;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number == f::kAttrI && fd.wire == f::kVarint) {
      // Negative values travel as 64-bit two's complement, so the cast restores them: 2^64 - 1
      // becomes -1.
      v = static_cast<int64_t>(fd.value);
      found = true;
    }
  }
  return found;
}

bool attrFloat(ByteSlice attr, float& v) {
  WireReader r(attr);
  WireField fd;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number == f::kAttrF && fd.wire == f::kFixed32) {
      const uint32_t bits = static_cast<uint32_t>(fd.value);
      // Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1.0f, not
      // 1065353216.0f.
      std::memcpy(&v, &bits, sizeof v);
      found = true;
    }
  }
  return found;
}

bool attrInts(ByteSlice attr, std::vector<int64_t>& v) {
  // The ints field has the layout of TensorProto dims (field 1 there, 8 here): reuse its reader
  // on a copy of the ints entries renumbered as field 1.
  WireReader r(attr);
  WireField fd;
  std::vector<uint8_t> asDims;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number != f::kAttrInts) continue;
    if (fd.wire == f::kVarint) {
      putVarintField(asDims, f::kTensorDims, fd.value);
    } else if (fd.wire == f::kBytes) {
      // A packed run is copied whole, since its elements are encoded alike in both fields. Order
      // holds across mixed forms: a varint 3 followed by a packed run of 4 and 5 reads as 3, 4, 5.
      putBytesField(asDims, f::kTensorDims, fd.payload.ptr, fd.payload.len);
    } else {
      continue;
    }
    // An empty packed run counts as found too, so the result can be true with an empty list.
    found = true;
  }
  if (found) {
    // tensorDims appends, so old values must go first; clearing only here keeps v untouched when
    // there are no ints.
    v.clear();
    tensorDims(ByteSlice(asDims), v);
  }
  return found;
}

bool attrTensor(ByteSlice attr, ByteSlice& tensor) {
  WireReader r(attr);
  WireField fd;
  bool found = false;
  while (r.next(fd)) {
    if (fd.number == f::kAttrT && fd.wire == f::kBytes) {
      // Still a slice of the attribute's bytes, not a copy.
      tensor = fd.payload;
      found = true;
    }
  }
  return found;
}

bool importsDomain(ByteSlice model, const char* domain) {
  WireReader r(model);
  WireField fd;
  while (r.next(fd)) {
    if (fd.number == f::kModelOpsetImport && fd.wire == f::kBytes &&
        firstString(fd.payload, f::kOpsetDomain) == domain) {
      return true;
    }
  }
  return false;
}

// ---- Writing -------------------------------------------------------------------------------

void copyFieldsExcept(ByteSlice message, std::initializer_list<uint32_t> drop,
                      std::vector<uint8_t>& out) {
  WireReader r(message);
  WireField fd;
  while (r.next(fd)) {
    // Copying the raw bytes, key included, preserves unknown fields and unusual varint lengths
    // exactly.
    if (std::find(drop.begin(), drop.end(), fd.number) == drop.end()) putRaw(out, fd.raw);
  }
}

void putNode(std::vector<uint8_t>& graph, const std::string& opType,
             const std::vector<std::string>& inputs, const std::string& output,
             const std::string& name, const std::vector<uint8_t>& attrs) {
  std::vector<uint8_t> node;
  for (const std::string& in : inputs) putBytesField(node, f::kNodeInput, in);
  putBytesField(node, f::kNodeOutput, output);
  putBytesField(node, f::kNodeName, name);
  putBytesField(node, f::kNodeOpType, opType);
  putRaw(node, ByteSlice(attrs));
  putBytesField(graph, f::kGraphNode, node.data(), node.size());
}

void putIntAttr(std::vector<uint8_t>& out, const std::string& name, int64_t value) {
  std::vector<uint8_t> a;
  putBytesField(a, f::kAttrName, name);
  // The cast makes a negative value a large unsigned one, which takes the full ten varint bytes.
  putVarintField(a, f::kAttrI, static_cast<uint64_t>(value));
  putVarintField(a, f::kAttrType, f::kAttrInt);
  putBytesField(out, f::kNodeAttribute, a.data(), a.size());
}

void putIntsAttr(std::vector<uint8_t>& out, const std::string& name, const int64_t* values,
                 size_t count) {
  // An empty list would encode no value entry at all, and attrInts would then report the attribute
  // as having no ints.
  if (values == nullptr || count < 1) throw std::logic_error("putIntsAttr: empty list");
  std::vector<uint8_t> a;
  putBytesField(a, f::kAttrName, name);
  for (size_t i = 0; i < count; ++i) {
    putVarintField(a, f::kAttrInts, static_cast<uint64_t>(values[i]));
  }
  // Mind the two similar constants: kAttrInts is the field number of the values above, kAttrInts64
  // the type code written here.
  putVarintField(a, f::kAttrType, f::kAttrInts64);
  putBytesField(out, f::kNodeAttribute, a.data(), a.size());
}

void putModeAttr(std::vector<uint8_t>& out, const std::string& value) {
  std::vector<uint8_t> a;
  putBytesField(a, f::kAttrName, "mode");
  putBytesField(a, f::kAttrS, value);
  putVarintField(a, f::kAttrType, f::kAttrString);
  putBytesField(out, f::kNodeAttribute, a.data(), a.size());
}

void putInitializer(std::vector<uint8_t>& graph, const std::string& name, uint64_t dataType,
                    const std::vector<int64_t>& dims, const void* data, size_t bytes) {
  std::vector<uint8_t> t;
  // Upper estimate to avoid regrowth around a large payload: a dim needs one key byte plus at most
  // ten varint bytes, hence 11; the 16 covers keys, lengths and the data type in ordinary cases.
  t.reserve(bytes + name.size() + 16 + 11 * dims.size());
  for (int64_t d : dims) putVarintField(t, f::kTensorDims, static_cast<uint64_t>(d));
  putVarintField(t, f::kTensorDataType, dataType);
  putBytesField(t, f::kTensorName, name);
  putBytesField(t, f::kTensorRawData, data, bytes);
  putBytesField(graph, f::kGraphInitializer, t.data(), t.size());
}

void putValueInfo(std::vector<uint8_t>& graph, uint32_t field, const std::string& name,
                  const int64_t* dims, size_t rank) {
  std::vector<uint8_t> shape;
  for (size_t i = 0; i < rank; ++i) {
    std::vector<uint8_t> dim;
    // Zero and negative sizes count as unknown. With dims {1, 0, 256} the middle entry becomes the
    // parameter "le_hoist_d1", and the rank stays 3.
    if (dims != nullptr && dims[i] > 0) {
      putVarintField(dim, f::kDimValue, static_cast<uint64_t>(dims[i]));
    } else {
      char param[32];
      std::snprintf(param, sizeof param, "le_hoist_d%u", static_cast<unsigned>(i));
      putBytesField(dim, f::kDimParam, std::string(param));
    }
    putBytesField(shape, f::kShapeDim, dim.data(), dim.size());
  }
  std::vector<uint8_t> tensor;
  putVarintField(tensor, f::kTensorElemType, f::kFloat);
  putBytesField(tensor, f::kTensorShape, shape.data(), shape.size());
  std::vector<uint8_t> type;
  putBytesField(type, f::kTypeTensor, tensor.data(), tensor.size());
  std::vector<uint8_t> info;
  putBytesField(info, f::kValueInfoName, name);
  putBytesField(info, f::kValueInfoType, type.data(), type.size());
  putBytesField(graph, field, info.data(), info.size());
}

void putOpsetImport(std::vector<uint8_t>& model, const std::string& domain, int64_t version) {
  std::vector<uint8_t> op;
  putBytesField(op, f::kOpsetDomain, domain);
  putVarintField(op, f::kOpsetVersion, static_cast<uint64_t>(version));
  putBytesField(model, f::kModelOpsetImport, op.data(), op.size());
}

// ---- MessagePieces ------------------------------------------------------------------------------

void MessagePieces::close() {
  // Freezes the open buffer's length into size_. Bytes added through an old reference after this
  // would still be written by appendTo but not counted, so the length prefix in rewriteModel would
  // be wrong.
  if (open_) size_ += owned_.back().size();
  open_ = false;
}

void MessagePieces::raw(ByteSlice s) {
  // An empty slice returns before close(), so an open buffer stays open and keeps collecting.
  if (s.empty()) return;
  close();
  pieces_.push_back(Piece{s, -1});
  size_ += s.len;
}

std::vector<uint8_t>& MessagePieces::bytes() {
  if (!open_) {
    owned_.emplace_back();
    // Stores an index, not a slice: the buffer is still empty and may reallocate as it grows, so a
    // slice taken now would go stale. appendTo resolves the index once the contents are there.
    pieces_.push_back(Piece{ByteSlice(), static_cast<long>(owned_.size() - 1)});
    open_ = true;
  }
  return owned_.back();
}

void MessagePieces::appendTo(std::vector<uint8_t>& out) const {
  for (const Piece& p : pieces_) {
    // Pieces go out in the order they were begun. A buffer that is still open is included,
    // matching what size() reports.
    putRaw(out, p.owned < 0 ? p.slice : ByteSlice(owned_[static_cast<size_t>(p.owned)]));
  }
}

void rewriteModel(ByteSlice model,
                  const std::function<void(ByteSlice, MessagePieces&)>& rebuildGraph,
                  ByteSlice tail, std::vector<uint8_t>& out) {
  // Cleared before the model is read, so neither `model` nor `tail` may point into `out`. If a
  // malformed field throws later, `out` is left partly written while the input is unchanged.
  out.clear();
  out.reserve(model.len + tail.len + 256);
  WireReader r(model);
  WireField fd;
  while (r.next(fd)) {
    if (fd.number != f::kModelGraph || fd.wire != f::kBytes) {
      putRaw(out, fd.raw);
      continue;
    }
    MessagePieces graph;
    rebuildGraph(fd.payload, graph);
    putKey(out, f::kModelGraph, f::kBytes);
    // The length must be known before the body is written, which is why the new graph is gathered
    // as pieces first; size() has to equal what appendTo emits.
    putVarint(out, graph.size());
    graph.appendTo(out);
  }
  putRaw(out, tail);
}

// ---- rebuildModel -----------------------------------------------------------------------------

namespace {

bool keepInput(ByteSlice info, const GraphEdit& edit) {
  if (!edit.keepOnlyPrgbInput && !edit.dropPrgbInput) return true;
  const bool isPrgb = firstString(info, f::kValueInfoName) == "P_rgb";
  // With both flags set no input survives: P_rgb falls to dropPrgbInput and the others to
  // keepOnlyPrgbInput.
  if (edit.keepOnlyPrgbInput) return isPrgb && !edit.dropPrgbInput;
  return !isPrgb;
}

}  // namespace

void rebuildModel(ByteSlice model, const GraphEdit& edit, std::vector<uint8_t>& out) {
  const bool adding = edit.addedName != nullptr && edit.addedField != 0;
  // Both variables live outside the callback, so if the model holds several graph fields, node
  // numbering continues from one to the next and the added entry is written once, in the first.
  size_t k = 0;
  bool added = false;
  rewriteModel(
      model,
      [&](ByteSlice graph, MessagePieces& g) {
        WireReader r(graph);
        WireField fd;
        while (r.next(fd)) {
          bool keep = true;
          if (fd.wire == f::kBytes) {
            switch (fd.number) {
              case f::kGraphNode: {
                // Counts dropped nodes as well, so indices refer to the input order. With the mask
                // {0, 1} and three nodes, node 1 goes and node 2 stays, being past the mask's end.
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
                       firstString(fd.payload, f::kValueInfoName) != *edit.addedName;
                break;
              default:
                break;
            }
          }
          if (keep) g.raw(fd.raw);
        }
        // Runs after the copy loop, so g.bytes() opens a new buffer behind the copied fields.
        if (adding && !added) {
          putValueInfo(g.bytes(), edit.addedField, *edit.addedName, edit.addedDims, edit.addedRank);
          added = true;
        }
      },
      ByteSlice(), out);
}

bool tensorFloatValues(ByteSlice tensor, std::vector<float>& values) {
  values.clear();
  bool isFloat = false;
  WireReader r(tensor);
  WireField fd;
  auto append = [&](ByteSlice bytes) {
    // A length that is not a multiple of 4 fails the whole read; values decoded before it remain
    // in `values`.
    if (bytes.len % 4 != 0) return false;
    for (size_t i = 0; i < bytes.len; i += 4) {
      float v;
      std::memcpy(&v, bytes.ptr + i, 4);  // little-endian, as the wire format stores it
      values.push_back(v);
    }
    return true;
  };
  while (r.next(fd)) {
    if (fd.number == f::kTensorDataType && fd.wire == f::kVarint) {
      // Only recorded here, because the data type may come after the data. The verdict waits until
      // the end, so a false result can leave `values` filled and callers must check it.
      isFloat = fd.value == f::kFloat;
    } else if (fd.number == f::kTensorFloatData && fd.wire == f::kFixed32) {
      const uint32_t bits = static_cast<uint32_t>(fd.value);
      float v;
      std::memcpy(&v, &bits, 4);
      values.push_back(v);
    } else if ((fd.number == f::kTensorFloatData || fd.number == f::kTensorRawData) &&
               fd.wire == f::kBytes) {
      if (!append(fd.payload)) return false;
    }
  }
  return isFloat;
}

}  // namespace le
