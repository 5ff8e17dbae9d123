// The registration side shared by the renderer's custom operators on the CPU provider: every
// input and output a float tensor, the kernel built without attributes.
#ifndef LE_RENDER_FLOAT_CPU_OP_H_
#define LE_RENDER_FLOAT_CPU_OP_H_

#include <cstddef>

#include <onnxruntime_cxx_api.h>

namespace le {

// `Op` derives from FloatCpuOp<Op, Kernel, kInputs, kOutputs> and adds GetName(); `Kernel` is
// default-constructible and has Compute(OrtKernelContext*).
template <class Op, class Kernel, size_t kInputs, size_t kOutputs>
struct FloatCpuOp : Ort::CustomOpBase<Op, Kernel, /*WithStatus=*/true> {
  OrtStatusPtr CreateKernelV2(const OrtApi& /*api*/, const OrtKernelInfo* /*info*/,
                              void** kernel) const {
    *kernel = new Kernel();
    return nullptr;
  }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return kInputs; }
  ONNXTensorElementDataType GetInputType(size_t /*index*/) const {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return kOutputs; }
  ONNXTensorElementDataType GetOutputType(size_t /*index*/) const {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
};

}  // namespace le

#endif  // LE_RENDER_FLOAT_CPU_OP_H_
