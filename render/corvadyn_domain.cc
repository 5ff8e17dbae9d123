#include "render/corvadyn_domain.h"

#include <onnxruntime_cxx_api.h>

namespace le {

const char kCorvadynDomain[] = "com.corvadyn";

void domainOps(Ort::CustomOpDomain& domain) {
  domain.Add(gridSampleFastOp());
  // WarpDirector follows GridSampleFast here once its kernel is part of the build.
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
