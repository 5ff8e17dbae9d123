// Native convolution backend gate. This configuration has no native backend: the renderer asks
// available() and falls back to ONNX Runtime.
#pragma once

#include <memory>
#include <string>

namespace le {

class ConvBackend {
 public:
  virtual ~ConvBackend() = default;

  // False: no native backend is compiled into this build.
  static bool available();
  // Always throws "le_conv: built without NEON fp16 support".
  static std::unique_ptr<ConvBackend> create(const std::string& modelPath, int threads);
  // Whether the model is the fused graph the native backend runs. Only reachable when a backend
  // is available; here it refuses every model (printing the refusal when LE_CONV_GATE_VERBOSE
  // is set).
  static bool graphSupported(const std::string& modelPath);
};

}  // namespace le
