// The registration side shared by the renderer's custom operators on the CPU provider: every
// input and output a float tensor, the kernel built without attributes.
#pragma once

#include <cstddef>

#include <onnxruntime_cxx_api.h>

#include "runtime/le_tsan.h"

namespace le {

// ONNX Runtime's thread pool synchronises with code the thread checker cannot see. The work
// handed to it is therefore ordered by hand: the caller's writes before every task, every
// task's writes before the caller goes on. Without these edges each call looks like a race on
// the task's arguments and on the output, and the checker spends its time on the reports.
struct SeenParallelFor {
  void (*fn)(void*, size_t);
  void* user;
  char started, done;  // the two synchronisation addresses

  static void run(void* self, size_t i) {
    auto* t = static_cast<SeenParallelFor*>(self);
    tsan::acquire(&t->started);
    t->fn(t->user, i);
    tsan::release(&t->done);
  }
};

// ctx.ParallelFor(fn, n, 0, user), with the happens-before edges the thread pool implies.
inline void parallelFor(const Ort::KernelContext& ctx, void (*fn)(void*, size_t), size_t n,
                        void* user) {
  SeenParallelFor t{fn, user, 0, 0};
  tsan::release(&t.started);
  ctx.ParallelFor(&SeenParallelFor::run, n, 0, &t);
  tsan::acquire(&t.done);
}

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
