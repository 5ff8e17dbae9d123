// ONNX graphs on top of the wire layer (render/onnx_wire.h): readers for nodes, attributes and
// graph members, builders for the few messages the load-time edits create, and the rebuild
// routines that copy a model while replacing, dropping or adding graph members.
//
// Editing pattern of every rewrite: scan first and return 0 without touching the model when
// nothing qualifies; otherwise write a new model in a separate buffer (rewriteModel): every
// ModelProto field raw in its input order, the graph rebuilt at its position (unchanged graph
// fields as raw slices, replacement nodes at the position of the node they replace, new
// initializers after all copied graph fields), then swap it into the caller's buffer. Every
// unchanged byte is copied once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

#include "render/onnx_wire.h"

namespace le {

// ---- Reading -------------------------------------------------------------------------------

// One graph node as read by readGraph. `raw` is the whole graph field (key, length, body),
// ready to be copied with putRaw; fieldPayload(raw) is the NodeProto body. `name` and `domain`
// are the node's first name and domain fields (empty when absent).
struct GraphNode {
  ByteSlice raw;
  std::string opType;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string name;
  std::string domain;
};

// One graph node as read by readNodes: the whole field and its body.
struct RawNode {
  ByteSlice raw;
  ByteSlice payload;
  std::string opType;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// Reads the nodes (field 1) in graph order, the initializers' names (TensorProto field 8) and
// the graph inputs' names (ValueInfoProto field 1).
void readGraph(ByteSlice graph, std::vector<GraphNode>& nodes,
               std::unordered_set<std::string>& initializers,
               std::unordered_set<std::string>& inputs);
// The nodes alone, in graph order.
void readNodes(ByteSlice graph, std::vector<RawNode>& nodes);

// One attribute of a node: its name and its AttributeProto body.
struct NodeAttr {
  std::string name;
  ByteSlice body;
};
// Appends the node's attributes (NodeProto field 5) in order.
void nodeAttrs(ByteSlice node, std::vector<NodeAttr>& out);
// Typed values of an attribute body; false (out untouched) when the attribute has no such
// value field. The last occurrence of a scalar field wins, as in protocol-buffer parsing.
bool attrString(ByteSlice attr, std::string& s);         // field 4 s
bool attrInt(ByteSlice attr, int64_t& v);                // field 3 i
bool attrFloat(ByteSlice attr, float& v);                // field 2 f (fixed 32 bits)
bool attrInts(ByteSlice attr, std::vector<int64_t>& v);  // field 8 ints, unpacked or packed
bool attrTensor(ByteSlice attr, ByteSlice& tensor);      // field 5 t

// The float values of a TensorProto of data_type FLOAT (float_data, packed or not, then raw_data
// as little-endian floats). False for another data type or a cut value.
bool tensorFloatValues(ByteSlice tensor, std::vector<float>& values);
// True when the model's opset imports (ModelProto field 8) list `domain`.
bool importsDomain(ByteSlice model, const char* domain);

// ---- Writing -------------------------------------------------------------------------------

// Appends every field of `message` except those numbered in `drop`, raw and in order.
void copyFieldsExcept(ByteSlice message, std::initializer_list<uint32_t> drop,
                      std::vector<uint8_t>& out);

// A NodeProto as graph field 1: one field 1 per input, field 2 = output, field 3 = name,
// field 4 = op type, then `attrs` (already encoded field-5 entries) as they are. No domain
// field: the node is in the default domain.
void putNode(std::vector<uint8_t>& graph, const std::string& opType,
             const std::vector<std::string>& inputs, const std::string& output,
             const std::string& name, const std::vector<uint8_t>& attrs);
// AttributeProto {1 name, 3 value, 20 = INT} as field 5.
void putIntAttr(std::vector<uint8_t>& out, const std::string& name, int64_t value);
// AttributeProto {1 name, one field 8 varint per value, 20 = INTS} as field 5; count >= 1
// (std::logic_error otherwise).
void putIntsAttr(std::vector<uint8_t>& out, const std::string& name, const int64_t* values,
                 size_t count);
// AttributeProto {1 "mode", 4 value, 20 = STRING} as field 5 (its one use is "mode").
void putModeAttr(std::vector<uint8_t>& out, const std::string& value);
// TensorProto {one field 1 varint per dim, 2 data type, 8 name, 9 raw data} as graph field 5.
void putInitializer(std::vector<uint8_t>& graph, const std::string& name, uint64_t dataType,
                    const std::vector<int64_t>& dims, const void* data, size_t bytes);
// ValueInfoProto {1 name, 2 tensor type of element type FLOAT with one dimension per entry of
// dims[0..rank)} as graph field `field` (11 input, 12 output, 13 value_info). A positive dim is
// written as dim_value, any other (and every dim when `dims` is null) as a dim_param named
// "le_hoist_d<index>".
void putValueInfo(std::vector<uint8_t>& graph, uint32_t field, const std::string& name,
                  const int64_t* dims, size_t rank);
// OperatorSetIdProto {1 domain, 2 version} as ModelProto field 8.
void putOpsetImport(std::vector<uint8_t>& model, const std::string& domain, int64_t version);

// A message under construction: raw slices of the input (copied only when the message is
// written out) interleaved with new bytes.
class MessagePieces {
 public:
  // Refers to `s`, which must outlive the pieces.
  void raw(ByteSlice s);
  // New bytes go to the returned buffer (valid until the next call to raw()).
  std::vector<uint8_t>& bytes();
  size_t size() const { return size_ + (open_ ? owned_.back().size() : 0); }
  void appendTo(std::vector<uint8_t>& out) const;

 private:
  struct Piece {
    ByteSlice slice;
    long owned = -1;  // index into owned_, or -1 for a raw slice
  };
  void close();
  std::vector<Piece> pieces_;
  std::deque<std::vector<uint8_t>> owned_;
  size_t size_ = 0;
  bool open_ = false;
};

// Writes a new model into `out` (cleared, reserved at the input size + 256): every ModelProto
// field raw in order, except each graph (field 7 of wire type 2), whose new body
// `rebuildGraph(old body, new body)` produces and which is written back at its position; then
// `tail` (already encoded model fields, such as opset imports).
void rewriteModel(ByteSlice model,
                  const std::function<void(ByteSlice, MessagePieces&)>& rebuildGraph,
                  ByteSlice tail, std::vector<uint8_t>& out);

// The edit rebuildModel applies to the graph.
struct GraphEdit {
  // Node k (counting graph nodes from 0) is dropped when k < size and (*dropMask)[k] != 0.
  const std::vector<uint8_t>* dropMask = nullptr;
  // Drop the graph input named exactly "P_rgb".
  bool dropPrgbInput = false;
  // Drop every graph input except "P_rgb" (which also goes with dropPrgbInput).
  bool keepOnlyPrgbInput = false;
  // Drop every graph output.
  bool dropOutputs = false;
  // When set with a non-zero field (11 input, 12 output): append a float ValueInfoProto of this
  // name (putValueInfo) after the copied graph fields, and drop the value_info entry that
  // carries the name.
  const std::string* addedName = nullptr;
  const int64_t* addedDims = nullptr;
  size_t addedRank = 0;
  uint32_t addedField = 0;
};

// Copies `model` into `out` with `edit` applied; with an empty edit the output reproduces a
// model written with minimal varints byte for byte (the graph's length is re-encoded).
void rebuildModel(ByteSlice model, const GraphEdit& edit, std::vector<uint8_t>& out);

}  // namespace le
