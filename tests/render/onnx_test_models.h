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
  le::gsPutBytes(a, 1, name);
  le::gsPutBytes(a, 4, value);
  le::gsPutVarintField(a, 20, 3);
  Bytes out;
  le::gsPutBytes(out, 5, a.data(), a.size());
  return out;
}
inline Bytes attrI(const std::string& name, int64_t value) {
  Bytes out;
  le::hcAttrI(out, name, value);
  return out;
}

// A NodeProto body: inputs, output, name, op type, attributes, then the domain when given.
inline Bytes nodeBody(const std::string& opType, const std::vector<std::string>& inputs,
                      const std::string& output, const std::vector<Bytes>& attrs,
                      const char* domain = nullptr, const std::string& name = "n") {
  Bytes node;
  for (const std::string& in : inputs) le::gsPutBytes(node, 1, in);
  le::gsPutBytes(node, 2, output);
  le::gsPutBytes(node, 3, name);
  le::gsPutBytes(node, 4, opType);
  for (const Bytes& a : attrs) le::gsPutRaw(node, le::GsSlice(a));
  if (domain != nullptr) le::gsPutBytes(node, 7, std::string(domain));
  return node;
}

// ModelProto {1 ir_version 8, 7 graph {nodes, 2 name, 11 inputs, 12 outputs}, 8 opsets}.
inline Bytes modelOf(const std::vector<Bytes>& nodes, const std::vector<TestPort>& inputs,
                     const std::vector<TestPort>& outputs,
                     const std::vector<std::pair<std::string, int64_t>>& opsets = {{"", 17}}) {
  Bytes graph;
  for (const Bytes& n : nodes) le::gsPutBytes(graph, 1, n.data(), n.size());
  le::gsPutBytes(graph, 2, std::string("test"));
  for (const TestPort& p : inputs) {
    le::gsPutValueInfo(graph, 11, p.name, p.dims.data(), p.dims.size());
  }
  for (const TestPort& p : outputs) {
    le::gsPutValueInfo(graph, 12, p.name, p.dims.data(), p.dims.size());
  }
  Bytes model;
  le::gsPutVarintField(model, 1, 8);
  le::gsPutBytes(model, 7, graph.data(), graph.size());
  for (const auto& o : opsets) le::gsPutOpsetImport(model, o.first, o.second);
  return model;
}

}  // namespace le_test
