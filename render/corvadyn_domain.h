// The process-wide custom-operator domain "com.corvadyn": the operators the load-time graph
// edits introduce. Created with all its operators on first use (concurrent first uses create
// it once) and destroyed at process exit; sessions that use it must end before then.
#pragma once

struct OrtCustomOp;
namespace Ort {
struct CustomOpDomain;
struct SessionOptions;
}  // namespace Ort

namespace le {

// "com.corvadyn".
extern const char kCorvadynDomain[];
// "com.corvadyn.int8": the int8 convolution's domain (render/int8conv_vnni.h).
extern const char kCorvadynInt8Domain[];

// The operator descriptions the domain carries (process-wide constants).
const OrtCustomOp* gridSampleFastOp();
const OrtCustomOp* warpDirectorOp();

// Adds the domain's operators in their registration order: GridSampleFast, then WarpDirector.
void domainOps(Ort::CustomOpDomain& domain);
// The domain, created with domainOps on first call.
Ort::CustomOpDomain& corvadynDomain();
// Adds the domain, and so every operator in it, to the session options.
void registerCorvadynDomain(Ort::SessionOptions& options);

}  // namespace le
