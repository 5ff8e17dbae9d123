// The head cubic rewrite: the director's one cubic x2 upsampling Resize becomes
// Pad(edge, 2) + a depthwise 5x5 convolution + DepthToSpace(2, CRD). The convolution carries
// the cubic filter of both output phases, so the three nodes compute ORT's cubic Resize
// (half_pixel coordinates, edge replication at the borders) up to float round-off, and they run
// fast on every CPU-class execution provider, where ORT's cubic Resize kernel is the slowest
// node of the graph.
//
// Reads and writes the model with render/onnx_graph.h; malformed bytes throw its "onnx: ..."
// errors. A model the rewrite does not apply to is left byte for byte as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/onnx_wire.h"

namespace le {

// The Resize attributes the rewrite reads (defaults when absent).
struct HcAttrs {
  std::string mode;
  std::string coordinateTransformationMode;
  std::string keepAspectRatioPolicy;
  bool hasCubicCoeff = false;
  bool hasAxes = false;
  bool excludeOutside = false;
  bool antialias = false;
  float cubicCoeff = -0.75f;
};

// Reads the attributes of a Resize NodeProto body.
HcAttrs hcReadAttrs(ByteSlice node);

// The four cubic convolution weights of a sample at fractional offset t from its left tap, for
// the taps at distances t + 1, t, 1 - t and 2 - t, with coefficient a, normalised to sum 1.
void hcTaps(double t, double a, double w[4]);

// Replaces the graph's one qualifying cubic x2 Resize (mode "cubic", coordinate_transformation_
// mode "half_pixel", no exclude_outside, antialias or axes, keep_aspect_ratio_policy "stretch"
// or none, an empty roi and constant scales [1, 1, 2, 2], fed by a Conv) in place. Returns 1
// when it did, else 0 with the model untouched. `reason`, when given, receives why a cubic
// Resize of the graph was left alone; it stays empty when the graph has no cubic Resize or the
// rewrite applied. The scales initializer is left out when no other node reads it.
size_t rewriteHeadCubicResize(std::vector<uint8_t>& model, std::string* reason = nullptr);

}  // namespace le
