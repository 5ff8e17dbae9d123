// com.corvadyn::WarpDirector as an ONNX Runtime custom operator on the CPU provider: input 0 the
// RGB source [N, 3, H, W] float, input 1 the warp grid [N, H, W, 2] float, output the warped
// image [N, 3, H, W]. Each batch item is split into bands of LE_WARP_BAND output rows that run
// on ONNX Runtime's intra-op threads; batch items run one after another.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "render/corvadyn_domain.h"
#include "render/float_cpu_op.h"
#include "render/le_warp.h"

namespace le {
namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

// One batch item's bands, as the parallel-for hands them out.
struct BandWork {
  const float* source;
  const float* grid;
  float* output;
  int64_t W, H, band;
};

void runBand(void* user, size_t b) {
  const BandWork& w = *static_cast<const BandWork*>(user);
  const int64_t first = static_cast<int64_t>(b) * w.band;
  warpDirectorBand(w.source, w.grid, w.output, w.W, w.H, first, first + w.band);
}

struct WarpDirectorKernel {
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
    const Ort::ConstValue source = ctx.GetInput(0);
    const Ort::ConstValue grid = ctx.GetInput(1);
    const std::vector<int64_t> xs = source.GetTensorTypeAndShapeInfo().GetShape();
    const std::vector<int64_t> gs = grid.GetTensorTypeAndShapeInfo().GetShape();
    if (xs.size() == 4 && xs[1] != 3) {
      throw std::runtime_error(
          "com.corvadyn::WarpDirector: this node warps the director's 3-channel source and the "
          "graph handed it C=" +
          std::to_string(xs[1]) + ". REFUSING rather than writing a frame nobody asked for.");
    }
    // The grid is read as H·W pairs per batch item: anything else would be read past its end.
    if (xs.size() != 4 || gs.size() != 4 || gs[0] != xs[0] || gs[1] != xs[2] || gs[2] != xs[3] ||
        gs[3] != 2) {
      throw std::runtime_error("com.corvadyn::WarpDirector: source " + shapeText(xs) +
                               " and grid " + shapeText(gs) +
                               " do not fit: the source must be [N, 3, H, W] and the grid "
                               "[N, H, W, 2]");
    }
    Ort::UnownedValue y = ctx.GetOutput(0, xs);
    const int64_t N = xs[0], H = xs[2], W = xs[3];
    if (N == 0 || H == 0 || W == 0) return;

    BandWork w{source.GetTensorData<float>(),
               grid.GetTensorData<float>(),
               y.GetTensorMutableData<float>(),
               W,
               H,
               warpBand()};
    const int64_t bands = H / w.band + (H % w.band != 0 ? 1 : 0);
    for (int64_t n = 0; n < N; ++n) {
      parallelFor(ctx, runBand, static_cast<size_t>(bands), &w);
      w.source += 3 * H * W;
      w.output += 3 * H * W;
      w.grid += 2 * H * W;
    }
  }
};

struct WarpDirectorOp : FloatCpuOp<WarpDirectorOp, WarpDirectorKernel, 2, 1> {
  const char* GetName() const { return "WarpDirector"; }
};

}  // namespace

const OrtCustomOp* warpDirectorOp() {
  static const WarpDirectorOp op;
  return &op;
}

}  // namespace le
