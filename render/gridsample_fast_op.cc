// com.corvadyn::GridSampleFast as an ONNX Runtime custom operator on the CPU provider: input 0
// [N, C, H, W] float, input 1 (the grid) [N, Ho, Wo, 2] float, output [N, C, Ho, Wo]. The
// director graphs sample with grids of their input's size; other sizes are computed the way
// the standard operator defines them. Each batch item is split into bands of LE_GSF_BAND
// output rows that run on ONNX Runtime's intra-op threads.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "render/corvadyn_domain.h"
#include "render/float_cpu_op.h"
#include "render/gridsample_fast_kernel.h"

namespace le {
namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

bool emptyOutput(const std::vector<int64_t>& xs, const std::vector<int64_t>& gs) {
  return xs[0] == 0 || xs[1] == 0 || gs[1] == 0 || gs[2] == 0;
}

// One batch item's bands, as the parallel-for hands them out.
struct BandWork {
  const float* input;
  const float* grid;
  float* output;
  GsGeometry g;
  int64_t band;
};

void runBand(void* user, size_t b) {
  const BandWork& w = *static_cast<const BandWork*>(user);
  const int64_t first = static_cast<int64_t>(b) * w.band;
  gridSampleBand(w.input, w.grid, w.output, w.g, first, first + w.band);
}

struct GridSampleFastKernel {
  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    try {
      compute(Ort::KernelContext(context));
      return nullptr;
    } catch (const Ort::Exception& e) {
      return Ort::Status(e).release();
    } catch (const std::exception& e) {
      return Ort::Status(e.what(), ORT_RUNTIME_EXCEPTION).release();
    }
  }

  static void compute(const Ort::KernelContext& ctx) {
    const Ort::ConstValue x = ctx.GetInput(0);
    const Ort::ConstValue grid = ctx.GetInput(1);
    const std::vector<int64_t> xs = x.GetTensorTypeAndShapeInfo().GetShape();
    const std::vector<int64_t> gs = grid.GetTensorTypeAndShapeInfo().GetShape();
    const bool fits = xs.size() == 4 && gs.size() == 4 && gs[0] == xs[0] && gs[3] == 2 &&
                      ((xs[2] >= 1 && xs[3] >= 1) || emptyOutput(xs, gs));
    if (!fits) {
      throw std::runtime_error(
          "com.corvadyn::GridSampleFast: input " + shapeText(xs) + " and grid " + shapeText(gs) +
          " do not fit: the input must be [N, C, H, W] with H, W >= 1 and the grid [N, Ho, Wo, 2]");
    }
    GsGeometry g;
    g.C = xs[1];
    g.inH = xs[2];
    g.inW = xs[3];
    g.outH = gs[1];
    g.outW = gs[2];
    Ort::UnownedValue y = ctx.GetOutput(0, {xs[0], g.C, g.outH, g.outW});
    if (emptyOutput(xs, gs)) return;

    BandWork w{x.GetTensorData<float>(), grid.GetTensorData<float>(),
               y.GetTensorMutableData<float>(), g, gsfBand()};
    const int64_t bands = (g.outH + w.band - 1) / w.band;
    for (int64_t n = 0; n < xs[0]; ++n) {
      parallelFor(ctx, runBand, static_cast<size_t>(bands), &w);
      w.input += g.C * g.inH * g.inW;
      w.output += g.C * g.outH * g.outW;
      w.grid += g.outH * g.outW * 2;
    }
  }
};

struct GridSampleFastOp : FloatCpuOp<GridSampleFastOp, GridSampleFastKernel, 2, 1> {
  const char* GetName() const { return "GridSampleFast"; }
};

}  // namespace

const OrtCustomOp* gridSampleFastOp() {
  static const GridSampleFastOp op;
  return &op;
}

}  // namespace le
