/*
 * Builds the custom-operator domain once, as a function-local static, and adds that same instance
 * to the session options it is given.
 */
#include "render/corvadyn_domain.h"

#include <onnxruntime_cxx_api.h>

namespace le {

const char kCorvadynDomain[] = "com.corvadyn";
const char kCorvadynInt8Domain[] = "com.corvadyn.int8";

void domainOps(Ort::CustomOpDomain& domain) {
  domain.Add(gridSampleFastOp());
  domain.Add(warpDirectorOp());
}

Ort::CustomOpDomain& corvadynDomain() {
  static Ort::CustomOpDomain domain = [] {
    // Filled before the static is initialised, so no caller sees a domain without its operators.
    Ort::CustomOpDomain d(kCorvadynDomain);
    domainOps(d);
    return d;
  }();
  return domain;
}

void registerCorvadynDomain(Ort::SessionOptions& options) { options.Add(corvadynDomain()); }

}  // namespace le
