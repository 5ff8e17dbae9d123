/*
 * Turns the native convolution backend down outright: the availability query and the graph gate
 * both answer false without opening the model, and creation throws, so a caller has to ask before
 * it creates.
 */
#include "render/le_conv.h"

#include "base/le_log.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace le {

bool ConvBackend::available() { return false; }

std::unique_ptr<ConvBackend> ConvBackend::create(const std::string& /*modelPath*/,
                                                 int /*threads*/) {
  throw std::runtime_error("le_conv: built without NEON fp16 support");
}

bool ConvBackend::graphSupported(const std::string& modelPath) {
  if (std::getenv("LE_CONV_GATE_VERBOSE") != nullptr) {
    logf("[le_conv] gate refused %s: %s", modelPath.c_str(), "built without NEON fp16 support");
  }
  return false;
}

}  // namespace le
