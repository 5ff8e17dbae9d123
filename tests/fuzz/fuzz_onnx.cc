// Fuzz harness: the ONNX wire reader, the graph readers, rebuildModel, the GridSample,
// warp-node, head-cubic and student-blend rewrites and the source-cone split on arbitrary
// bytes. Nothing may crash or read outside the input; every failure is one of the reader's
// three texts; every rebuilt model reads again, and rebuilding it once more changes
// nothing; a rewrite that finds nothing leaves the bytes as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "render/gridsample_fast.h"
#include "render/head_cubic.h"
#include "render/onnx_graph.h"
#include "render/onnx_wire.h"
#include "render/source_cone.h"
#include "render/student_blend.h"
#include "render/warp_director_rewrite.h"

namespace {

using le::ByteSlice;
using Bytes = std::vector<uint8_t>;

void checkText(const std::runtime_error& e) {
  const char* t = e.what();
  if (std::strcmp(t, "onnx: bad varint") != 0 && std::strcmp(t, "onnx: truncated") != 0 &&
      std::strcmp(t, "onnx: bad wire type") != 0) {
    std::abort();
  }
}

// Walks every field, descending into length-delimited bodies that read as messages. Every
// decoded field must lie inside the message and end where the next begins.
bool walk(ByteSlice msg, int depth) {
  try {
    le::WireReader r(msg);
    le::WireField f;
    const uint8_t* at = msg.ptr;
    while (r.next(f)) {
      if (f.raw.ptr != at || f.raw.len == 0 || f.raw.ptr + f.raw.len > msg.ptr + msg.len) {
        std::abort();
      }
      at = f.raw.ptr + f.raw.len;
      if (f.wire == le::onnx_field::kBytes) {
        if (f.payload.ptr < f.raw.ptr || f.payload.ptr + f.payload.len != at) std::abort();
        if (depth < 4) walk(f.payload, depth + 1);
      }
    }
    if (at != msg.ptr + msg.len) std::abort();
    return true;
  } catch (const std::runtime_error& e) {
    checkText(e);
    return false;
  }
}

// The model must read at the top level and in its graphs.
void mustRead(const Bytes& model) {
  try {
    le::WireReader r{ByteSlice(model)};
    le::WireField f;
    while (r.next(f)) {
      if (f.number == le::onnx_field::kModelGraph && f.wire == le::onnx_field::kBytes) {
        le::WireReader g(f.payload);
        le::WireField gf;
        while (g.next(gf)) {
        }
      }
    }
  } catch (const std::runtime_error&) {
    std::abort();
  }
}

void rebuildChecked(ByteSlice in, const le::GraphEdit& edit) {
  Bytes out;
  try {
    le::rebuildModel(in, edit, out);
  } catch (const std::runtime_error& e) {
    checkText(e);
    return;
  }
  mustRead(out);
  Bytes again;
  le::GraphEdit none;
  le::rebuildModel(ByteSlice(out), none, again);
  if (again != out) std::abort();
}

// A rewrite that finds nothing leaves the bytes as they were; one that applies writes a model
// that reads again and has nothing left to rewrite.
void rewriteChecked(const Bytes& input, size_t (*rewrite)(std::vector<uint8_t>&, std::string*)) {
  Bytes model = input;
  try {
    if (rewrite(model, nullptr) == 0) {
      if (model != input) std::abort();
      return;
    }
    mustRead(model);
    const Bytes once = model;
    if (rewrite(model, nullptr) != 0 || model != once) std::abort();
  } catch (const std::runtime_error& e) {
    checkText(e);
    if (model != input) std::abort();
  }
}

// The split of the source cone: a refused split builds nothing, a built one reads again.
void splitChecked(const Bytes& input) {
  try {
    std::string boundary;
    le::findSourceConeBoundary(input, boundary);
    if (boundary.empty()) boundary = "tip";
    Bytes prep{7}, perFrame{7};
    std::string reason;
    if (le::buildSourceConePrep(input, boundary, prep, reason)) {
      mustRead(prep);
    } else if (prep != Bytes{7} || reason.empty()) {
      std::abort();
    }
    const int64_t dims[] = {1, 12, 8, 8};
    reason.clear();
    if (le::buildSourceConePerFrame(input, boundary, dims, 4, perFrame, reason)) {
      mustRead(perFrame);
    } else if (perFrame != Bytes{7} || reason.empty()) {
      std::abort();
    }
  } catch (const std::runtime_error& e) {
    checkText(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copied into a buffer of exactly the input's size, so a read past it is caught.
  const Bytes input(data, data + size);
  const ByteSlice in(input);
  walk(in, 0);

  try {
    const ByteSlice graph = le::modelGraph(in);
    std::vector<le::GraphNode> nodes;
    std::unordered_set<std::string> inits, inputs;
    le::readGraph(graph, nodes, inits, inputs);
    std::vector<le::RawNode> wd;
    le::readNodes(graph, wd);
    if (wd.size() != nodes.size()) std::abort();
    for (const le::GraphNode& n : nodes) {
      std::vector<le::NodeAttr> attrs;
      le::nodeAttrs(le::fieldPayload(n.raw), attrs);
      for (const le::NodeAttr& a : attrs) {
        std::string s;
        int64_t i;
        float f;
        std::vector<int64_t> ints;
        ByteSlice t;
        le::attrString(a.body, s);
        le::attrInt(a.body, i);
        le::attrFloat(a.body, f);
        le::attrInts(a.body, ints);
        if (le::attrTensor(a.body, t)) {
          std::vector<int64_t> dims;
          le::tensorDims(t, dims);
        }
      }
    }
  } catch (const std::runtime_error& e) {
    checkText(e);
  }
  std::vector<int64_t> dims;
  try {
    le::tensorDims(in, dims);
  } catch (const std::runtime_error& e) {
    checkText(e);
  }

  rebuildChecked(in, le::GraphEdit());
  const std::vector<uint8_t> mask = {1, 0, 0, 1};
  const std::string name = "P_rgb";
  const int64_t addDims[] = {1, -1, 64, 64};
  le::GraphEdit edit;
  edit.dropMask = &mask;
  edit.dropPrgbInput = size % 2 == 0;
  edit.keepOnlyPrgbInput = size % 3 == 0;
  edit.dropOutputs = true;
  edit.addedName = &name;
  edit.addedDims = size % 5 == 0 ? nullptr : addDims;
  edit.addedRank = 4;
  edit.addedField = size % 2 == 0 ? 11 : 12;
  rebuildChecked(in, edit);

  Bytes model = input;
  try {
    const size_t n = le::rewriteGridSampleToFast(model);
    if (n == 0) {
      if (model != input) std::abort();
    } else {
      mustRead(model);
      if (!le::graphHasBakedGridSampleFast(model)) std::abort();
      const Bytes once = model;
      if (le::rewriteGridSampleToFast(model) != 0 || model != once) std::abort();
    }
  } catch (const std::runtime_error& e) {
    checkText(e);
    if (model != input) std::abort();
  }
  try {
    le::graphHasBakedGridSampleFast(input);
  } catch (const std::runtime_error& e) {
    checkText(e);
  }

  // The warp rewrite: refused means untouched with a reason; done means a model that reads,
  // whose block is gone (a second pass refuses and changes nothing).
  model = input;
  try {
    le::WarpBlock block;
    std::string reason;
    const bool found = le::findWarpBlock(input, &block, reason);
    if (found != reason.empty()) std::abort();
    const size_t n = le::rewriteWarpBlockToCustomOp(model, reason);
    if (n == 0) {
      if (model != input || reason.empty()) std::abort();
    } else {
      if (!found || static_cast<int64_t>(n) < block.nodes) std::abort();
      mustRead(model);
      const Bytes once = model;
      if (le::rewriteWarpBlockToCustomOp(model, reason) != 0 || model != once) std::abort();
    }
  } catch (const std::runtime_error& e) {
    checkText(e);
    if (model != input) std::abort();
  }

  rewriteChecked(input, le::rewriteHeadCubicResize);
  rewriteChecked(input, le::normaliseStudentBlend);
  splitChecked(input);
  return 0;
}
