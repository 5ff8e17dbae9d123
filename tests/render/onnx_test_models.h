// Small ONNX models built in the tests with the library's own writers (render/onnx_graph.h),
// so a test can make any node, well-formed or not, without a fixture file.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/onnx_graph.h"

namespace le_test {

using Bytes = std::vector<uint8_t>;

inline Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A float tensor port of a one-node model.
struct TestPort {
  std::string name;
  std::vector<int64_t> dims;
};

// An attribute in wire form: AttributeProto body fields, wrapped as NodeProto field 5.
inline Bytes attrS(const std::string& name, const std::string& value) {
  Bytes a;
  le::putBytesField(a, 1, name);
  le::putBytesField(a, 4, value);
  le::putVarintField(a, 20, 3);
  Bytes out;
  le::putBytesField(out, 5, a.data(), a.size());
  return out;
}
inline Bytes attrI(const std::string& name, int64_t value) {
  Bytes out;
  le::putIntAttr(out, name, value);
  return out;
}

// A NodeProto body: inputs, output, name, op type, attributes, then the domain when given.
inline Bytes nodeBody(const std::string& opType, const std::vector<std::string>& inputs,
                      const std::string& output, const std::vector<Bytes>& attrs,
                      const char* domain = nullptr, const std::string& name = "n") {
  Bytes node;
  for (const std::string& in : inputs) le::putBytesField(node, 1, in);
  le::putBytesField(node, 2, output);
  le::putBytesField(node, 3, name);
  le::putBytesField(node, 4, opType);
  for (const Bytes& a : attrs) le::putRaw(node, le::ByteSlice(a));
  if (domain != nullptr) le::putBytesField(node, 7, std::string(domain));
  return node;
}

// ModelProto {1 ir_version 8, 7 graph {nodes, 2 name, 11 inputs, 12 outputs}, 8 opsets}.
inline Bytes modelOf(const std::vector<Bytes>& nodes, const std::vector<TestPort>& inputs,
                     const std::vector<TestPort>& outputs,
                     const std::vector<std::pair<std::string, int64_t>>& opsets = {{"", 17}}) {
  Bytes graph;
  for (const Bytes& n : nodes) le::putBytesField(graph, 1, n.data(), n.size());
  le::putBytesField(graph, 2, std::string("test"));
  for (const TestPort& p : inputs) {
    le::putValueInfo(graph, 11, p.name, p.dims.data(), p.dims.size());
  }
  for (const TestPort& p : outputs) {
    le::putValueInfo(graph, 12, p.name, p.dims.data(), p.dims.size());
  }
  Bytes model;
  le::putVarintField(model, 1, 8);
  le::putBytesField(model, 7, graph.data(), graph.size());
  for (const auto& o : opsets) le::putOpsetImport(model, o.first, o.second);
  return model;
}

}  // namespace le_test
