// The wire reader and writers, the graph readers and the message builders of the ONNX editing
// layer, on bytes built in the test.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "onnx_test_models.h"
#include "render/onnx_graph.h"
#include "render/onnx_wire.h"
#include "test_util.h"

namespace {

using le::ByteSlice;
using le::WireField;
using le::WireReader;
using le_test::Bytes;

// walk() runs a WireReader over bytes and flattens every field into a Decoded, so that a table row
// can state the expected fields or the error text. The writers are compared with exact bytes and
// then read back through walk(), numbers() or the graph readers. Later tests build whole nodes,
// tensors and graphs and take them apart level by level. A ByteSlice only points at its bytes, so
// the vector behind it has to stay alive and unchanged while slices of it are in use; a Decoded
// holds its own copy of the payload.
struct Decoded {
  uint32_t number;
  uint8_t wire;
  uint64_t value;
  std::string payload;
  size_t rawLen;
};

// Every field of `b`, or the error text the reader throws (after the fields before it).
std::string walk(const Bytes& b, std::vector<Decoded>* fields = nullptr) {
  try {
    WireReader r{ByteSlice(b)};
    WireField f;
    while (r.next(f)) {
      // raw spans the whole field with its key and any length prefix: 2A 03 'a' 'b' 'c' has a
      // payload of 3 bytes and a raw length of 5.
      if (fields) fields->push_back({f.number, f.wire, f.value, f.payload.str(), f.raw.len});
    }
  } catch (const std::runtime_error& e) {
    // Only runtime_error counts as a refusal; another exception type escapes and fails the test.
    return e.what();
  }
  return "ok";
}

Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-delimited field leaves value at 0, and a numeric one leaves payload empty. Varints hold
// the low seven bits first: 96 01 is 22 + 1·128 = 150. In the two-byte key, A0 01 is 32 + 128 =
// 160, which is field 20 with wire type 0. Fixed values are little-endian.
TEST(WireReader, DecodesEachWireType) {
  const struct {
    const char* what;
    Bytes bytes;
    Decoded want;
  } cases[] = {
      {"varint", {0x08, 0x96, 0x01}, {1, 0, 150, "", 3}},
      {"ten-byte varint",
       cat({{0x10}, repeat(0xFF, 9), {0x01}}),
       {2, 0, std::numeric_limits<uint64_t>::max(), "", 11}},
      {"fixed64", {0x19, 1, 2, 3, 4, 5, 6, 7, 8}, {3, 1, 0x0807060504030201ull, "", 9}},
      {"fixed32", {0x25, 0x00, 0x00, 0x80, 0x3F}, {4, 5, 0x3F800000u, "", 5}},
      {"bytes", {0x2A, 0x03, 'a', 'b', 'c'}, {5, 2, 0, "abc", 5}},
      {"empty bytes", {0x32, 0x00}, {6, 2, 0, "", 2}},
      {"two-byte key", {0xA0, 0x01, 0x07}, {20, 0, 7, "", 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Decoded> got;
    ASSERT_EQ(walk(c.bytes, &got), "ok");
    // Has to stop the test on failure, since got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, c.want.number);
    EXPECT_EQ(got[0].wire, c.want.wire);
    EXPECT_EQ(got[0].value, c.want.value);
    EXPECT_EQ(got[0].payload, c.want.payload);
    EXPECT_EQ(got[0].rawLen, c.want.rawLen);
  }
  std::vector<Decoded> none;
  // An empty message is valid and has no fields.
  EXPECT_EQ(walk({}, &none), "ok");
  EXPECT_TRUE(none.empty());
}

// A varint may take ten bytes at most, and the tenth must end it, so ten bytes of 0x80 already
// fail. A length of 2^64-1 would wrap around if it were added to a position, yet it has to be
// reported as truncated. A wire type that is not supported is refused even when no byte follows
// the key.
TEST(WireReader, RefusesMalformedFieldsWithTheExactText) {
  const struct {
    const char* what;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"key 0x80 as the last byte", {0x80}, "onnx: bad varint"},
      {"eleven 0xFF then 0x01", cat({repeat(0xFF, 11), {0x01}}), "onnx: bad varint"},
      {"key of exactly ten continuation bytes", repeat(0x80, 10), "onnx: bad varint"},
      {"value varint cut", {0x08, 0x80}, "onnx: bad varint"},
      {"value varint of eleven bytes", cat({{0x08}, repeat(0x81, 10), {0x01}}), "onnx: bad varint"},
      {"length varint cut", {0x0A, 0xFF}, "onnx: bad varint"},
      {"length past the end", {0x0A, 0x05, 'a', 'b'}, "onnx: truncated"},
      {"length of 2^64-1", cat({{0x0A}, repeat(0xFF, 9), {0x01}}), "onnx: truncated"},
      {"fixed64 short", {0x09, 1, 2, 3, 4, 5, 6, 7}, "onnx: truncated"},
      {"fixed32 short", {0x0D, 1, 2, 3}, "onnx: truncated"},
      {"wire type 3", {0x0B}, "onnx: bad wire type"},
      {"wire type 4", {0x0C}, "onnx: bad wire type"},
      {"wire type 6", {0x0E, 0x00}, "onnx: bad wire type"},
      {"wire type 7", {0x0F, 0x00}, "onnx: bad wire type"},
      {"bad field after a good one", {0x08, 0x01, 0x0B}, "onnx: bad wire type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.bytes), c.error) << c.what;
  }
}

// Every prefix of a message: complete fields are read, the cut one fails with the text its
// part calls for (a varint cut is a bad varint, a body or fixed value cut is truncated).
TEST(WireReader, EveryTruncationLength) {
  const Bytes message = cat({{0x08, 0xAC, 0x02},                      // 1: varint 300
                             {0x12, 0x04, 'w', 'x', 'y', 'z'},        // 2: bytes
                             {0x1D, 1, 2, 3, 4},                      // 3: fixed32
                             {0xA1, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}});  // 20: fixed64
  // Field boundaries, and per kept length the outcome: '-' a boundary (every field read), 'V'
  // a varint cut ("onnx: bad varint"), 'T' a body or fixed value cut ("onnx: truncated").
  const size_t ends[] = {3, 9, 14, 24};
  // Indexed by the number of bytes kept. At 4 only the key 0x12 is there and its length is
  // missing, hence V; at 5 the length is known but the body is short, hence T. At 10 the fixed32
  // key is complete and its value absent, so that is T as well. At 15 the two-byte key is itself
  // cut, hence V.
  const std::string outcome = "-VV-VTTTT-TTTT-VTTTTTTTT-";
  // One letter for each kept length from 0 to 24, both ends included.
  ASSERT_EQ(outcome.size(), message.size() + 1);
  for (size_t len = 0; len <= message.size(); ++len) {
    SCOPED_TRACE(len);
    const Bytes cut(message.begin(), message.begin() + len);
    std::vector<Decoded> got;
    const std::string text = walk(cut, &got);
    size_t complete = 0;
    // Keeping nothing is a boundary too, though ends does not list it.
    bool boundary = len == 0;
    for (size_t e : ends) {
      if (e <= len) ++complete;
      if (e == len) boundary = true;
    }
    EXPECT_EQ(got.size(), complete);
    // Checks the two hand-written tables, ends and outcome, against each other.
    EXPECT_EQ(boundary, outcome[len] == '-');
    EXPECT_EQ(text, outcome[len] == '-'   ? "ok"
                    : outcome[len] == 'V' ? "onnx: bad varint"
                                          : "onnx: truncated");
  }
}

// Minimal means no padding bytes: 300 is 2·128 + 44, so it is written as 44 with the top bit set
// (0xAC) and then 2. A negative int64 is cast to unsigned and therefore takes the full ten bytes.
TEST(WireWriters, VarintsAreMinimalAndReadBack) {
  const struct {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {uint64_t{1} << 63, cat({repeat(0x80, 9), {0x01}})},
      {std::numeric_limits<uint64_t>::max(), cat({repeat(0xFF, 9), {0x01}})},
      {static_cast<uint64_t>(int64_t{-1}), cat({repeat(0xFF, 9), {0x01}})},
  };
  for (const auto& c : cases) {
    Bytes out;
    le::putVarint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    Bytes field;
    le::putVarintField(field, 9, c.value);
    std::vector<Decoded> got;
    ASSERT_EQ(walk(field, &got), "ok");
    // at() throws if no field was read, where [] would read past the end.
    EXPECT_EQ(got.at(0).value, c.value);
  }
  Bytes b;
  le::putBytesField(b, 3, std::string("hi"));
  // putRaw adds the bytes as they are, with no key or length. The temporary vector lives until the
  // call returns, which is long enough for the slice.
  le::putRaw(b, ByteSlice(Bytes{0x08, 0x05}));
  EXPECT_EQ(b, (Bytes{0x1A, 0x02, 'h', 'i', 0x08, 0x05}));
}

TEST(WireLookups, FirstAllPayloadGraph) {
  Bytes msg;
  le::putBytesField(msg, 4, std::string("one"));
  le::putVarintField(msg, 4, 9);  // same number, not wire type 2: skipped
  le::putBytesField(msg, 4, std::string("two"));
  le::putBytesField(msg, 5, std::string("x"));
  EXPECT_EQ(le::firstString(ByteSlice(msg), 4), "one");
  // An absent field reads as an empty string, not as an error.
  EXPECT_EQ(le::firstString(ByteSlice(msg), 6), "");
  // allStrings appends, so what the list held before has to stay in front.
  std::vector<std::string> all{"kept"};
  le::allStrings(ByteSlice(msg), 4, all);
  EXPECT_EQ(all, (std::vector<std::string>{"kept", "one", "two"}));
  // fieldPayload looks at the first field whatever its number is, and gives an empty slice if that
  // field has no length-delimited payload or the message is empty.
  EXPECT_EQ(le::fieldPayload(ByteSlice(msg)).str(), "one");
  EXPECT_TRUE(le::fieldPayload(ByteSlice(Bytes{0x08, 0x01})).empty());
  EXPECT_TRUE(le::fieldPayload(ByteSlice()).empty());

  EXPECT_TRUE(le::modelGraph(ByteSlice()).empty());
  Bytes model;
  le::putVarintField(model, 7, 1);  // a field 7 that is not length-delimited is not the graph
  le::putBytesField(model, 7, std::string("G1"));
  le::putBytesField(model, 7, std::string("G2"));
  // With two graphs the first one is returned, whereas rewriteModel passes each of them to its
  // callback.
  EXPECT_EQ(le::modelGraph(ByteSlice(model)).str(), "G1");
}

// Dimensions may come as one varint field each or packed into one body, and both may occur in the
// same tensor; the order of appearance is kept. The packed body 01 80 01 40 gives 1, 128 and 64. A
// body that ends inside a varint does not throw as WireReader does: 05 80 gives 5 and then 0.
TEST(HcTensorDims, PackedAndUnpackedGiveTheSameList) {
  const struct {
    const char* what;
    Bytes tensor;
    std::vector<int64_t> dims;
  } cases[] = {
      {"unpacked", {0x08, 0x01, 0x08, 0x80, 0x01, 0x08, 0x40}, {1, 128, 64}},
      {"packed", {0x0A, 0x04, 0x01, 0x80, 0x01, 0x40}, {1, 128, 64}},
      {"mixed, with other fields",
       {0x10, 0x01, 0x08, 0x01, 0x0A, 0x03, 0x80, 0x01, 0x40},
       {1, 128, 64}},
      {"negative", cat({{0x08}, repeat(0xFF, 9), {0x01}}), {-1}},
      {"packed body ends inside a value", {0x0A, 0x02, 0x05, 0x80}, {5, 0}},
      {"none", {0x10, 0x01}, {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> dims;
    le::tensorDims(ByteSlice(c.tensor), dims);
    EXPECT_EQ(dims, c.dims) << c.what;
  }
}

// The field numbers of a message, in order.
std::vector<uint32_t> numbers(ByteSlice msg) {
  // A repeated field is listed once for each occurrence, which lets the callers tell unpacked
  // values from a single packed field.
  std::vector<uint32_t> out;
  WireReader r(msg);
  WireField f;
  while (r.next(f)) out.push_back(f.number);
  return out;
}

TEST(HcBuilders, WriteTheFieldsInTheirOrder) {
  Bytes attrs;
  le::putIntAttr(attrs, "group", 3);
  const int64_t pads[] = {0, -1, 300};
  le::putIntsAttr(attrs, "pads", pads, 3);
  le::putModeAttr(attrs, "edge");
  // The body length of 12 is 7 bytes for the name, 2 for the value and 3 for the type, whose field
  // number 20 needs a two-byte key. With the outer key and the length that makes 14.
  EXPECT_EQ(Bytes(attrs.begin(), attrs.begin() + 14),
            (Bytes{0x2A, 12, 0x0A, 5, 'g', 'r', 'o', 'u', 'p', 0x18, 3, 0xA0, 0x01, 2}));

  Bytes graph;
  // attrs already holds complete attribute fields with their keys, so it goes into the node
  // unchanged.
  le::putNode(graph, "Pad", {"a", "b"}, "c", "n", attrs);
  const ByteSlice node = le::fieldPayload(ByteSlice(graph));
  EXPECT_EQ(numbers(ByteSlice(graph)), (std::vector<uint32_t>{1}));
  // No domain field; the attributes follow the op type.
  EXPECT_EQ(numbers(node), (std::vector<uint32_t>{1, 1, 2, 3, 4, 5, 5, 5}));
  std::vector<le::NodeAttr> read;
  le::nodeAttrs(node, read);
  ASSERT_EQ(read.size(), 3u);
  int64_t i = 0;
  std::vector<int64_t> ints;
  std::string s;
  EXPECT_EQ(read[0].name, "group");
  EXPECT_TRUE(le::attrInt(read[0].body, i));
  EXPECT_EQ(i, 3);
  // The three values are written unpacked, as field 8 three times, followed by the type in field
  // 20.
  EXPECT_EQ(numbers(read[1].body), (std::vector<uint32_t>{1, 8, 8, 8, 20}));
  EXPECT_TRUE(le::attrInts(read[1].body, ints));
  EXPECT_EQ(ints, (std::vector<int64_t>{0, -1, 300}));
  EXPECT_EQ(read[2].name, "mode");
  EXPECT_TRUE(le::attrString(read[2].body, s));
  EXPECT_EQ(s, "edge");
  // The typed readers return false for an attribute of another kind, so a caller can try them one
  // after another.
  EXPECT_FALSE(le::attrInt(read[2].body, i));
  float fv = 0;
  EXPECT_FALSE(le::attrFloat(read[2].body, fv));
  // An empty list is refused with a logic_error, a different type from the runtime_error thrown
  // for malformed input.
  EXPECT_THROW(le::putIntsAttr(attrs, "none", pads, 0), std::logic_error);

  Bytes g2;
  const float data[2] = {1.5f, -2.0f};
  le::putInitializer(g2, "w", le::onnx_field::kFloat, {2, 1}, data, sizeof data);
  const ByteSlice t = le::fieldPayload(ByteSlice(g2));
  EXPECT_EQ(numbers(ByteSlice(g2)), (std::vector<uint32_t>{5}));
  // Two dimensions, the data type, the name and then the raw data, the order in which
  // putInitializer writes them.
  EXPECT_EQ(numbers(t), (std::vector<uint32_t>{1, 1, 2, 8, 9}));
  std::vector<int64_t> dims;
  le::tensorDims(t, dims);
  EXPECT_EQ(dims, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(le::firstString(t, 8), "w");
  // The raw data is the memory of the two floats, 8 bytes copied without conversion.
  EXPECT_EQ(le::firstString(t, 9), std::string(reinterpret_cast<const char*>(data), 8));
}

// The placeholder name carries the position of the dimension, so unknown dimensions of one value
// do not share a name and are not declared equal. Null dims with a rank make every dimension a
// placeholder.
TEST(PutValueInfo, PositiveDimsAsValuesOthersAsNamedParams) {
  // dims [1, -1, 64, 64] -> dim_value 1, dim_param "le_hoist_d1", 64, 64
  const int64_t dims[] = {1, -1, 64, 64};
  const struct {
    const int64_t* dims;
    size_t rank;
    std::vector<std::string> want;  // "v<value>" or "p<param>" per dimension
  } cases[] = {
      {dims, 4, {"v1", "ple_hoist_d1", "v64", "v64"}},
      {nullptr, 3, {"ple_hoist_d0", "ple_hoist_d1", "ple_hoist_d2"}},
      {dims, 0, {}},
  };
  for (const auto& c : cases) {
    Bytes graph;
    le::putValueInfo(graph, 12, "bound", c.dims, c.rank);
    EXPECT_EQ(numbers(ByteSlice(graph)), (std::vector<uint32_t>{12}));
    const ByteSlice info = le::fieldPayload(ByteSlice(graph));
    EXPECT_EQ(numbers(info), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(le::firstString(info, 1), "bound");
    // The levels are unwrapped one by one: value info field 2 is the type, its field 1 the tensor
    // type, which holds the element type and the shape. Each level is copied into its own vector
    // so that the next slice has bytes to point at.
    const std::string typeStr = le::firstString(info, 2);
    const Bytes type(typeStr.begin(), typeStr.end());
    const std::string tensorStr = le::firstString(ByteSlice(type), 1);
    const Bytes tensor(tensorStr.begin(), tensorStr.end());
    std::vector<Decoded> tf;
    ASSERT_EQ(walk(tensor, &tf), "ok");
    // The shape field is present even for rank 0, where it is empty; that describes a scalar,
    // while leaving it out would mean an unknown rank.
    ASSERT_EQ(tf.size(), 2u);
    EXPECT_EQ(tf[0].number, 1u);
    EXPECT_EQ(tf[0].value, 1u);  // FLOAT
    const Bytes shape(tf[1].payload.begin(), tf[1].payload.end());
    std::vector<std::string> dimsRead;
    std::vector<std::string> dimBodies;
    le::allStrings(ByteSlice(shape), 1, dimBodies);
    for (const std::string& d : dimBodies) {
      std::vector<Decoded> df;
      ASSERT_EQ(walk(Bytes(d.begin(), d.end()), &df), "ok");
      ASSERT_EQ(df.size(), 1u);
      // Field 1 of a dimension is its fixed value; the other form is the parameter name.
      dimsRead.push_back(df[0].number == 1 ? "v" + std::to_string(df[0].value)
                                           : "p" + df[0].payload);
    }
    EXPECT_EQ(dimsRead, c.want);
  }
}

// The graph has one entry of each kind that matters here, so a name that lands in the wrong set
// shows up: w is only an initializer, x only an input, and z, an output, belongs to neither set.
TEST(ReadGraph, NodesInitializersInputs) {
  const Bytes n0 =
      le_test::nodeBody("Mul", {"x", "w"}, "y", {le_test::attrI("k", 1)}, "org.x", "mul");
  // An empty input name stands for an omitted optional input. It has to be kept as "" so that the
  // inputs after it do not change position.
  const Bytes n1 = le_test::nodeBody("Add", {"y", ""}, "z", {}, nullptr, "add");
  Bytes graph;
  le::putBytesField(graph, 1, n0.data(), n0.size());
  le::putBytesField(graph, 1, n1.data(), n1.size());
  const float w = 2.0f;
  le::putInitializer(graph, "w", le::onnx_field::kFloat, {}, &w, sizeof w);
  const int64_t d[] = {1};
  le::putValueInfo(graph, 11, "x", d, 1);
  le::putValueInfo(graph, 12, "z", d, 1);

  std::vector<le::GraphNode> nodes;
  std::unordered_set<std::string> inits, inputs;
  le::readGraph(ByteSlice(graph), nodes, inits, inputs);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].opType, "Mul");
  EXPECT_EQ(nodes[0].inputs, (std::vector<std::string>{"x", "w"}));
  EXPECT_EQ(nodes[0].outputs, (std::vector<std::string>{"y"}));
  EXPECT_EQ(nodes[0].name, "mul");
  EXPECT_EQ(nodes[0].domain, "org.x");
  // raw starts at the node's key and includes the length prefix, so it can be copied into another
  // graph as it is; its payload is only the node body.
  EXPECT_EQ(Bytes(nodes[0].raw.ptr, nodes[0].raw.ptr + nodes[0].raw.len),
            Bytes(graph.begin(), graph.begin() + nodes[0].raw.len));
  EXPECT_EQ(le::fieldPayload(nodes[0].raw).len, n0.size());
  EXPECT_EQ(nodes[1].inputs, (std::vector<std::string>{"y", ""}));
  EXPECT_EQ(nodes[1].domain, "");
  EXPECT_EQ(inits, (std::unordered_set<std::string>{"w"}));
  EXPECT_EQ(inputs, (std::unordered_set<std::string>{"x"}));

  std::vector<le::RawNode> wd;
  le::readNodes(ByteSlice(graph), wd);
  ASSERT_EQ(wd.size(), 2u);
  EXPECT_EQ(wd[1].opType, "Add");
  EXPECT_EQ(wd[1].outputs, (std::vector<std::string>{"z"}));
  EXPECT_EQ(wd[1].payload.len, n1.size());
  // The slice points into the graph itself, so the nodes are usable only as long as that vector
  // lives unchanged.
  EXPECT_EQ(wd[0].raw.ptr, graph.data());
}

// The domain has to match in full: "org" is not found although "org.a" is imported. The default
// domain "" is found here through its own entry, and an empty model imports nothing.
TEST(ImportsDomain, ReadsTheOpsetImports) {
  const Bytes m = le_test::modelOf({}, {}, {}, {{"", 17}, {"org.a", 2}});
  EXPECT_TRUE(le::importsDomain(ByteSlice(m), ""));
  EXPECT_TRUE(le::importsDomain(ByteSlice(m), "org.a"));
  EXPECT_FALSE(le::importsDomain(ByteSlice(m), "org"));
  EXPECT_FALSE(le::importsDomain(ByteSlice(), "org.a"));
}

}  // namespace
