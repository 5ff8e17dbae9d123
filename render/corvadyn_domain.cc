#include "render/corvadyn_domain.h"

#include <onnxruntime_cxx_api.h>

namespace le {

const char kCorvadynDomain[] = "com.corvadyn";

void domainOps(Ort::CustomOpDomain& domain) {
  domain.Add(gridSampleFastOp());
  domain.Add(warpDirectorOp());
}

Ort::CustomOpDomain& corvadynDomain() {
  static Ort::CustomOpDomain domain = [] {
    Ort::CustomOpDomain d(kCorvadynDomain);
    domainOps(d);
    return d;
  }();
  return domain;
}

void registerGridSampleFast(Ort::SessionOptions& options) { options.Add(corvadynDomain()); }

}  // namespace le
