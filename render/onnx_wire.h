// Protocol-buffer wire data of ONNX models, read and written field by field without any schema
// code: the layer the load-time graph edits share. Readers hand out views into the caller's
// buffer (which must not change while a view refers to it); writers append to byte vectors.
//
// Wire rules: a field is a key varint (field number · 8 + wire type) and its value. Accepted
// wire types: 0 varint, 1 eight fixed bytes, 2 length varint + that many bytes, 5 four fixed
// bytes. Malformed data throws std::runtime_error with exactly "onnx: bad varint",
// "onnx: truncated" or "onnx: bad wire type". A missing field is never an error here: lookups
// return empty strings or slices, and callers decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le {

// A byte range inside a buffer that outlives it.
struct ByteSlice {
  const uint8_t* ptr = nullptr;
  size_t len = 0;

  ByteSlice() = default;
  ByteSlice(const uint8_t* p, size_t n) : ptr(p), len(n) {}
  explicit ByteSlice(const std::vector<uint8_t>& bytes) : ptr(bytes.data()), len(bytes.size()) {}

  bool empty() const { return len == 0; }
  std::string str() const { return std::string(reinterpret_cast<const char*>(ptr), len); }
};

// One decoded field. `value` holds the varint of wire type 0 and the little-endian bits of
// wire types 1 and 5; `payload` the body of wire type 2; `raw` the whole field, from the first
// key byte to the end of its value.
struct WireField {
  uint32_t number = 0;
  uint8_t wire = 0;
  uint64_t value = 0;
  ByteSlice payload;
  ByteSlice raw;
};

// Walks the fields of one message.
struct WireReader {
  const uint8_t* cursor = nullptr;
  const uint8_t* end = nullptr;

  WireReader() = default;
  explicit WireReader(ByteSlice s) : cursor(s.ptr), end(s.ptr + s.len) {}

  // Decodes the next field into `f`; false at the end of the range. Throws on malformed data.
  bool next(WireField& f);
};

// ONNX wire types and the field numbers this layer and the graph edits use.
namespace onnx_field {
constexpr uint8_t kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5;
// ModelProto
constexpr uint32_t kModelGraph = 7, kModelOpsetImport = 8;
// OperatorSetIdProto
constexpr uint32_t kOpsetDomain = 1, kOpsetVersion = 2;
// GraphProto
constexpr uint32_t kGraphNode = 1, kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12,
                   kGraphValueInfo = 13;
// NodeProto
constexpr uint32_t kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4,
                   kNodeAttribute = 5, kNodeDomain = 7;
// AttributeProto and its type codes
constexpr uint32_t kAttrName = 1, kAttrF = 2, kAttrI = 3, kAttrS = 4, kAttrT = 5, kAttrFloats = 7,
                   kAttrInts = 8, kAttrType = 20;
constexpr uint64_t kAttrFloat = 1, kAttrInt = 2, kAttrString = 3, kAttrTensor = 4, kAttrInts64 = 7;
// TensorProto and its element types
constexpr uint32_t kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorName = 8,
                   kTensorRawData = 9;
constexpr uint64_t kFloat = 1, kInt64 = 7;
// ValueInfoProto, TypeProto, TypeProto.Tensor, TensorShapeProto, TensorShapeProto.Dimension
constexpr uint32_t kValueInfoName = 1, kValueInfoType = 2, kTypeTensor = 1, kTensorElemType = 1,
                   kTensorShape = 2, kShapeDim = 1, kDimValue = 1, kDimParam = 2;
}  // namespace onnx_field

// Payload of the first ModelProto field 7 (graph) of wire type 2; empty when there is none.
ByteSlice modelGraph(ByteSlice model);
// Payload of the first wire-type-2 field `number`; empty when there is none.
std::string firstString(ByteSlice message, uint32_t number);
// Appends the payload of every wire-type-2 field `number`, in order.
void allStrings(ByteSlice message, uint32_t number, std::vector<std::string>& out);
// Decodes the first field of `raw` and returns its payload if it is of wire type 2, else an
// empty slice: turns a raw field into its body.
ByteSlice fieldPayload(ByteSlice raw);
// Appends every dims entry of a TensorProto: a wire-type-0 field adds one dimension, a
// wire-type-2 field each varint of its packed body (read leniently: the body's end ends the
// list, a value cut short by it ends there).
void tensorDims(ByteSlice tensor, std::vector<int64_t>& dims);

// Writers: append to `out`.
void putVarint(std::vector<uint8_t>& out, uint64_t value);
// Key number·8 + wire type.
void putKey(std::vector<uint8_t>& out, uint32_t number, uint8_t wire);
// Key number·8, then the varint value.
void putVarintField(std::vector<uint8_t>& out, uint32_t number, uint64_t value);
// Key number·8 + 2, the length varint, the bytes.
void putBytesField(std::vector<uint8_t>& out, uint32_t number, const void* data, size_t len);
void putBytesField(std::vector<uint8_t>& out, uint32_t number, const std::string& text);
// The slice's bytes unchanged.
void putRaw(std::vector<uint8_t>& out, ByteSlice s);

}  // namespace le
