// Small ONNX graphs with initializers and Constant nodes, built in the tests with the library's
// own writers, and a helper that runs a model once through ONNX Runtime.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "base/le_ort.h"
#include "onnx_test_models.h"
#include "render/onnx_graph.h"

namespace le_test {

// Builds an AttributeProto and wraps it as field 5 of a NodeProto, so the returned bytes can be
// appended to a node body as they are.
inline Bytes attrF(const std::string& name, float value) {
  Bytes a;
  le::putBytesField(a, 1, name);
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  // Wire type 5 is a fixed 32-bit value, low byte first: 1.0f has the bits 0x3F800000 and is
  // written as 00 00 80 3F. The shifts give this order on any host.
  le::putKey(a, 2, 5);
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  // Field 20 is the attribute's type and 1 means FLOAT; it has to agree with the field that holds
  // the value.
  le::putVarintField(a, 20, 1);
  Bytes out;
  le::putBytesField(out, 5, a.data(), a.size());
  return out;
}
inline Bytes attrIs(const std::string& name, const std::vector<int64_t>& v) {
  Bytes out;
  le::putIntsAttr(out, name, v.data(), v.size());
  return out;
}

// TensorProto body {dims, data_type, name, raw_data}.
inline Bytes tensorBody(const std::string& name, uint64_t type, const std::vector<int64_t>& dims,
                        const void* data, size_t bytes) {
  Bytes graph;
  le::putInitializer(graph, name, type, dims, data, bytes);
  // putInitializer writes the tensor as a field of a graph; taking the payload strips the key and
  // length. The slice points into the local buffer, hence the copy on return.
  const le::ByteSlice body = le::fieldPayload(le::ByteSlice(graph));
  return Bytes(body.ptr, body.ptr + body.len);
}

// A graph under construction; nodes must be added in topological order.
struct GraphBuilder {
  // Encoded GraphProto fields in call order. Nodes and initializers may interleave, since protobuf
  // keeps the order within each repeated field.
  Bytes fields;
  std::vector<TestPort> inputs, outputs;

  void node(const std::string& op, const std::vector<std::string>& in, const std::string& out,
            const std::vector<Bytes>& attrs = {}, const std::string& name = "",
            const char* domain = nullptr) {
    // An unnamed node is named after its output, so "tip" gives "tip_node"; distinct outputs
    // therefore give distinct default names.
    const Bytes body = nodeBody(op, in, out, attrs, domain, name.empty() ? out + "_node" : name);
    le::putBytesField(fields, 1, body.data(), body.size());
  }
  // A NodeProto body as it is (for example one without a name).
  void rawNode(const Bytes& body) { le::putBytesField(fields, 1, body.data(), body.size()); }
  // The dims are not compared with v.size(); the caller must make their product equal the number
  // of values.
  void init(const std::string& name, const std::vector<int64_t>& dims,
            const std::vector<float>& v) {
    le::putInitializer(fields, name, 1, dims, v.data(), v.size() * 4);
  }
  // The tensor is always 1-D: a single value gets shape [1], not a scalar, which is the form Slice
  // expects for its starts, ends and axes.
  void initI64(const std::string& name, const std::vector<int64_t>& v) {
    le::putInitializer(fields, name, 7, {static_cast<int64_t>(v.size())}, v.data(), v.size() * 8);
  }
  // A Constant node whose attribute "value" holds a float tensor.
  void constant(const std::string& out, const std::vector<int64_t>& dims,
                const std::vector<float>& v) {
    const Bytes t = tensorBody("", 1, dims, v.data(), v.size() * 4);
    Bytes a;
    le::putBytesField(a, 1, std::string("value"));
    le::putBytesField(a, 5, t.data(), t.size());
    le::putVarintField(a, 20, 4);
    Bytes attr;
    le::putBytesField(attr, 5, a.data(), a.size());
    node("Constant", {}, out, {attr});
  }
  // Works on a copy of the fields, so one builder can give several models, for example with
  // different opsets. Nodes of a custom domain need that domain in the list, which replaces the
  // default.
  Bytes model(const std::vector<std::pair<std::string, int64_t>>& opsets = {{"", 17}}) const {
    Bytes graph = fields;
    le::putBytesField(graph, 2, std::string("test"));
    for (const TestPort& p : inputs) {
      le::putValueInfo(graph, 11, p.name, p.dims.data(), p.dims.size());
    }
    for (const TestPort& p : outputs) {
      le::putValueInfo(graph, 12, p.name, p.dims.data(), p.dims.size());
    }
    Bytes m;
    le::putVarintField(m, 1, 8);
    le::putBytesField(m, 7, graph.data(), graph.size());
    for (const auto& o : opsets) le::putOpsetImport(m, o.first, o.second);
    return m;
  }
};

// A seed repeats its values with the same standard library; the distribution's algorithm is left
// to the implementation.
inline std::vector<float> randomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Named float inputs of one run: dims and values.
using Feeds = std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>>;

inline Ort::SessionOptions plainOptions(int threads = 1) {
  return le::ort::sessionOptions(le::ort::SessionKind::kPlain, threads);
}

// Runs the session once and returns its outputs in order.
inline std::vector<std::vector<float>> runSession(Ort::Session& s, const Feeds& feeds) {
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<const char*> names;
  std::vector<Ort::Value> values;
  for (const auto& f : feeds) {
    names.push_back(f.first.c_str());
    // The tensor wraps the feed's own buffer without copying, so the feeds must outlive the run.
    // The cast only satisfies the signature, as inputs are read and not written.
    values.push_back(Ort::Value::CreateTensor<float>(
        mem, const_cast<float*>(f.second.second.data()), f.second.second.size(),
        f.second.first.data(), f.second.first.size()));
  }
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> outNames;
  for (size_t i = 0; i < s.GetOutputCount(); ++i) {
    outNames.push_back(s.GetOutputNameAllocated(i, alloc).get());
  }
  // Pointers are taken only once outNames is complete, because growing the vector could move the
  // strings.
  std::vector<const char*> outs;
  for (const std::string& n : outNames) outs.push_back(n.c_str());
  std::vector<Ort::Value> r = s.Run(Ort::RunOptions(), names.data(), values.data(), values.size(),
                                    outs.data(), outs.size());
  std::vector<std::vector<float>> result;
  for (Ort::Value& v : r) {
    // Outputs must be float tensors; their values are copied out flat, without the shape, before
    // the owning Ort::Value goes away.
    const float* p = v.GetTensorData<float>();
    result.emplace_back(p, p + v.GetTensorTypeAndShapeInfo().GetElementCount());
  }
  return result;
}

inline std::vector<float> runModel(const Bytes& model, const Feeds& feeds,
                                   const Ort::SessionOptions& options) {
  Ort::Session s(le::ort::env(), model.data(), model.size(), options);
  return runSession(s, feeds).at(0);
}

inline double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  // A size mismatch returns a huge difference, so it fails a tolerance check instead of reading
  // out of range.
  if (a.size() != b.size()) return 1e30;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::abs(static_cast<double>(a[i]) - b[i]);
    // NaN compares false with everything and would be lost in the maximum, so it is returned at
    // once. Two equal infinities also end here, since their difference is NaN.
    if (std::isnan(d)) return d;
    if (d > worst) worst = d;
  }
  return worst;
}

}  // namespace le_test
