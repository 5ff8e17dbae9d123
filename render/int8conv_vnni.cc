// Int8ConvVNNI: registration with the inference runtime, the kernel's attributes, shape checks
// and the order of its phases. The computation itself is in int8conv_core.h.
#include "render/int8conv_vnni.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "base/le_log.h"
#include "render/int8conv_core.h"
#include "runtime/le_simd.h"

namespace le {
namespace int8 {
namespace {

// The sets are numbered as the dispatch numbers them.
static_assert(static_cast<int>(Isa::kScalar) == static_cast<int>(le::simd::Int8Kernels::kScalar) &&
                  static_cast<int>(Isa::kAvx2) == static_cast<int>(le::simd::Int8Kernels::kAvx2) &&
                  static_cast<int>(Isa::kAvxVnni) ==
                      static_cast<int>(le::simd::Int8Kernels::kAvxVnni) &&
                  static_cast<int>(Isa::kAvx512Vnni) ==
                      static_cast<int>(le::simd::Int8Kernels::kAvx512Vnni),
              "one numbering of the int8 kernel sets");

// Starts at the highest set, so nothing is capped until setIsaCapForTest lowers it. The value is
// read only while a kernel is constructed; kernels that already exist keep their set.
std::atomic<int> g_isaCap{static_cast<int>(Isa::kAvx512Vnni)};

// Takes the lower of two set numbers, which works only while the numbering runs from the plain
// scalar set up to AVX-512 VNNI. With AVX-512 VNNI available and a cap of kAvx2 the result is
// kAvx2; a cap above the available set changes nothing.
Isa kernelIsa() {
  const int best = static_cast<int>(detail::bestIsa());
  const int cap = g_isaCap.load(std::memory_order_relaxed);
  return static_cast<Isa>(best < cap ? best : cap);
}

// ---- Profile totals ----

struct ProfRecord {
  Prof p;
  ProfRecord() {
    // Read once, when g_prof is constructed, so changing the variable later has no effect. Only
    // the first character counts: "10" enables profiling too.
    const char* e = std::getenv("LE_INT8_PROF");
    p.enabled = e != nullptr && e[0] == '1';
  }
  // The totals are nanoseconds, divided by 1e6 for print: 3,400,000 appears as 3. The gemm and
  // requant totals are added up by every thread that runs rows, so they can exceed the elapsed
  // time.
  ~ProfRecord() {
    if (!p.enabled) return;
    le::logf(
        "[int8 prof] minmax %.0f  transpose %.0f  gemm %.0f  requant %.0f  (ms total over all "
        "convs/runs)",
        static_cast<double>(p.minmax.load()) / 1e6, static_cast<double>(p.transpose.load()) / 1e6,
        static_cast<double>(p.gemm.load()) / 1e6, static_cast<double>(p.requant.load()) / 1e6);
  }
};
ProfRecord g_prof;  // set up at library load; its line goes out at exit

using Clock = std::chrono::steady_clock;

// Relaxed order is enough because each total is an independent counter that orders no other data.
// Call it only with profiling enabled: otherwise the callers leave t0 at the clock's epoch and the
// difference means nothing.
void addSince(std::atomic<uint64_t>& total, Clock::time_point t0) {
  total.fetch_add(
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()),
      std::memory_order_relaxed);
}

// ---- Attributes ----

// The attribute's values, or `def` when it is missing or holds fewer than `need` values.
std::vector<int64_t> listAttr(const Ort::ConstKernelInfo& info, const char* name, size_t need,
                              std::vector<int64_t> def) {
  try {
    std::vector<int64_t> v = info.GetAttributes<int64_t>(name);
    // A longer list is kept whole, and Compute reads only its leading entries. A single-value
    // "strides" falls short of the needed 2 and gives the default.
    if (v.size() >= need) return v;
  } catch (const Ort::Exception&) {
    // Missing: the default applies.
  }
  return def;
}

int64_t intAttr(const Ort::ConstKernelInfo& info, const char* name, int64_t def) {
  try {
    return info.GetAttribute<int64_t>(name);
  } catch (const Ort::Exception&) {
    return def;
  }
}

// ---- Shape checks ----

[[noreturn]] void refuse(const std::string& what) {
  // The exception ends the run: ComputeV2 turns it into an ORT_FAIL status with this text. Since
  // this never returns, code after a check may rely on the condition that was checked.
  throw std::runtime_error("Int8ConvVNNI: " + what + " \xE2\x80\x94 refusing to run this node");
}

// The values {1, 3, 8} become "[1, 3, 8]", and an empty shape becomes "[]".
std::string shapeText(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// Must run before a shape is indexed by 0 to 3. The upper bound makes the later casts to int32_t
// lossless; a dimension of 0 passes here and is dealt with by the later checks.
void needRank4(const std::vector<int64_t>& s, const char* what) {
  if (s.size() != 4) refuse(std::string(what) + " have shape " + shapeText(s) + ", not rank 4");
  for (int64_t d : s) {
    if (d < 0 || d > INT32_MAX) refuse(std::string(what) + " have shape " + shapeText(s));
  }
}

// One output size in 64 bits; below 1 (also when the dilated kernel is larger than the padded
// input, where a truncating division would still give 1) is refused.
int32_t outputSize(int64_t in, int64_t padA, int64_t padB, int64_t k, int64_t s, int64_t d,
                   const char* axis) {
  // Input 5, pads 1 and 1, kernel 3, stride 2, dilation 1 give a span of 5 + 2 - 2 - 1 = 4 and an
  // output of 4 / 2 + 1 = 3. Input 2 without pads gives a span of -1; -1 / 2 truncates to 0 and
  // would yield 1, hence the separate test for a negative span.
  const int64_t span = in + padA + padB - d * (k - 1) - 1;
  const int64_t out = span < 0 ? 0 : span / s + 1;
  if (out < 1 || out > INT32_MAX) {
    refuse(std::string("the output ") + axis + " would be " + std::to_string(out) + " (input " +
           std::to_string(in) + ", pads " + std::to_string(padA) + " and " + std::to_string(padB) +
           ", kernel " + std::to_string(k) + ", dilation " + std::to_string(d) + ", stride " +
           std::to_string(s) + ")");
  }
  return static_cast<int32_t>(out);
}

// ---- The kernel ----

struct Int8ConvKernel {
  std::vector<int64_t> strides, pads, dilations;
  int64_t group = 1;
  bool vnni = false;  // a byte dot-product set runs
  // Fixed at construction, because the weights are packed for this set and convolve must be given
  // the same one.
  Isa isa = Isa::kScalar;
  // Guards the filling of w when several runs enter the same kernel at once: one packs, the others
  // wait. If packing throws, the flag stays unset and the next run tries again.
  std::once_flag packOnce;
  PreparedWeights w;  // cin, cinPad, cinGroups, cout, coutPad, kh, kw, kSize and the arrays

  explicit Int8ConvKernel(const OrtKernelInfo* info) {
    const Ort::ConstKernelInfo k(info);
    strides = listAttr(k, "strides", 2, {1, 1});
    pads = listAttr(k, "pads", 4, {0, 0, 0, 0});
    dilations = listAttr(k, "dilations", 2, {1, 1});
    group = intAttr(k, "group", 1);
    isa = kernelIsa();
    vnni = isa == Isa::kAvxVnni || isa == Isa::kAvx512Vnni;
  }

  // Exceptions must not cross into the runtime, so they become status objects here; a null status
  // means success. Ort::Exception derives from std::exception and has to be caught first to keep
  // its own error code.
  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    try {
      Compute(context);
      return nullptr;
    } catch (const Ort::Exception& e) {
      return Ort::GetApi().CreateStatus(e.GetOrtErrorCode(), e.what());
    } catch (const std::exception& e) {
      return Ort::GetApi().CreateStatus(ORT_FAIL, e.what());
    }
  }

  void Compute(OrtKernelContext* context);
};

// The order matters: the checks come first so that the casts, the output size and the packing work
// on valid numbers. The range must be known before quantising, and the quantised buffer must be
// complete before convolve reads it.
void Int8ConvKernel::Compute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  const Ort::ConstValue X = ctx.GetInput(0), Wt = ctx.GetInput(1);
  const Ort::ConstValue WS = ctx.GetInput(2), B = ctx.GetInput(3);
  const std::vector<int64_t> xs = X.GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> wsh = Wt.GetTensorTypeAndShapeInfo().GetShape();
  needRank4(xs, "the activations");
  needRank4(wsh, "the weights");
  const int32_t N = static_cast<int32_t>(xs[0]), C = static_cast<int32_t>(xs[1]);
  const int32_t H = static_cast<int32_t>(xs[2]), W = static_cast<int32_t>(xs[3]);
  const int32_t M = static_cast<int32_t>(wsh[0]), kh = static_cast<int32_t>(wsh[2]);
  const int32_t kw = static_cast<int32_t>(wsh[3]);
  if (wsh[1] != xs[1]) {
    refuse("the activations " + shapeText(xs) + " have " + std::to_string(C) +
           " channels but the weights " + shapeText(wsh) + " expect " + std::to_string(wsh[1]) +
           " (an ungrouped convolution)");
  }
  if (kh < 1 || kw < 1) refuse("the weights " + shapeText(wsh) + " have an empty kernel");
  const int64_t sH = strides[0], sW = strides[1], dH = dilations[0], dW = dilations[1];
  if (sH < 1 || sW < 1 || dH < 1 || dW < 1 || sH > INT32_MAX || sW > INT32_MAX || dH > INT32_MAX ||
      dW > INT32_MAX) {
    refuse("strides " + shapeText(strides) + " and dilations " + shapeText(dilations) +
           " must be at least 1");
  }
  for (size_t i = 0; i < 4; ++i) {
    if (pads[i] < 0 || pads[i] > INT32_MAX) refuse("pads " + shapeText(pads) + " must be >= 0");
  }
  // Each product of a uint8 and an int8 is at most 255 · 128 = 32640 in magnitude, so limiting
  // their number bounds the int32 sum. The cast widens before the first multiplication.
  if (static_cast<int64_t>(kh) * C * kw > kMaxKSize) {
    refuse("the weights " + shapeText(wsh) + " sum " + std::to_string(int64_t{kh} * C * kw) +
           " products per output, more than the " + std::to_string(kMaxKSize) +
           " whose sum stays exact in 32 bits");
  }
  // Only element counts are compared, so scales or biases of another rank pass as long as they
  // hold M values.
  const size_t nScale = WS.GetTensorTypeAndShapeInfo().GetElementCount();
  const size_t nBias = B.GetTensorTypeAndShapeInfo().GetElementCount();
  if (nScale != static_cast<size_t>(M) || nBias != static_cast<size_t>(M)) {
    refuse("the weights " + shapeText(wsh) + " have " + std::to_string(M) +
           " output channels but the scales hold " + std::to_string(nScale) +
           " values and the bias " + std::to_string(nBias));
  }
  // Pads are ordered top, left, bottom, right, so entries 0 and 2 belong to the height and 1 and 3
  // to the width.
  const int32_t Ho = outputSize(H, pads[0], pads[2], kh, sH, dH, "height");
  const int32_t Wo = outputSize(W, pads[1], pads[3], kw, sW, dW, "width");
  Ort::UnownedValue Y = ctx.GetOutput(0, {N, M, Ho, Wo});

  // Weights: once per kernel; later runs reuse them, so they must keep their shape.
  std::call_once(packOnce,
                 [&] { prepareWeights(Wt.GetTensorData<int8_t>(), M, C, kh, kw, isa, w); });
  // Reading w needs no lock: call_once makes the finished contents visible to every caller that
  // returns from it.
  if (w.cout != M || w.cin != C || w.kh != kh || w.kw != kw) {
    refuse("the weights " + shapeText(wsh) + " differ in shape from the [" +
           std::to_string(w.cout) + ", " + std::to_string(w.cin) + ", " + std::to_string(w.kh) +
           ", " + std::to_string(w.kw) + "] this node prepared on its first run");
  }
  // The output has no elements in this case. The return comes after packing, so even an empty
  // first batch fixes the weights for later runs.
  if (N == 0 || M == 0) return;

  const float* x = X.GetTensorData<float>();
  const size_t count = static_cast<size_t>(N) * static_cast<size_t>(C) * static_cast<size_t>(H) *
                       static_cast<size_t>(W);
  Prof& pr = prof();

  // Range.
  Clock::time_point t0 = pr.enabled ? Clock::now() : Clock::time_point();
  float lo = 0.0f, hi = 0.0f;
  // One range covers all N items, so a large value in one item coarsens the quantisation step of
  // the whole batch.
  minmax_par(x, count, lo, hi);
  if (pr.enabled) addSince(pr.minmax, t0);

  // Quantise into per-thread storage reused across runs (bytes, and for a set that reads them
  // widened, 16-bit values too).
  const QuantParams qp = quantParams(lo, hi);
  t0 = pr.enabled ? Clock::now() : Clock::time_point();
  // The buffers only grow, and kernels that run on the same thread share them, so values past qLen
  // may be left from an earlier run. Pool threads read the calling thread's buffers through the
  // pointer handed to convolve.
  thread_local std::vector<uint8_t> qbuf;
  thread_local std::vector<uint16_t> qbuf16;
  // Counts values, not bytes, so the same number sizes both buffers; convolve doubles its byte
  // step for the 16-bit one.
  const size_t qLen = static_cast<size_t>(N) * static_cast<size_t>(H) * static_cast<size_t>(W) *
                      static_cast<size_t>(w.cinPad);
  if (qbuf.size() < qLen) qbuf.resize(qLen);
  const bool wide = readsWide(isa);
  if (wide && qbuf16.size() < qLen) qbuf16.resize(qLen);
  quantise(x, N, C, H, W, w.cinPad, qp, qbuf.data(), wide ? qbuf16.data() : nullptr);
  if (pr.enabled) addSince(pr.transpose, t0);

  // Filled by position, so the order must match the fields of Geometry. Only the top and left pads
  // are passed, since the bottom and right ones already went into Ho and Wo.
  const Geometry g{C,
                   H,
                   W,
                   M,
                   kh,
                   kw,
                   w.cinPad,
                   w.cinGroups,
                   w.coutPad,
                   static_cast<int32_t>(sH),
                   static_cast<int32_t>(sW),
                   static_cast<int32_t>(dH),
                   static_cast<int32_t>(dW),
                   static_cast<int32_t>(pads[0]),
                   static_cast<int32_t>(pads[1])};
  convolve(g, w, isa, N, Ho, Wo, wide ? static_cast<const void*>(qbuf16.data()) : qbuf.data(), qp,
           WS.GetTensorData<float>(), B.GetTensorData<float>(), Y.GetTensorMutableData<float>());
}

// The last template argument selects the status-returning CreateKernelV2 and ComputeV2 entry
// points.
struct Int8ConvOp : Ort::CustomOpBase<Int8ConvOp, Int8ConvKernel, true> {
  // On success the runtime holds the kernel through *kernel, and CustomOpBase deletes it later. A
  // throwing constructor is reported as a status instead.
  OrtStatusPtr CreateKernelV2(const OrtApi& /*api*/, const OrtKernelInfo* info,
                              void** kernel) const {
    try {
      *kernel = new Int8ConvKernel(info);
      return nullptr;
    } catch (const std::exception& e) {
      return Ort::GetApi().CreateStatus(ORT_FAIL, e.what());
    }
  }
  const char* GetName() const { return "Int8ConvVNNI"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 4; }
  // Input 1 holds the weights; the activations, scales and bias are float, in the order Compute
  // fetches them.
  ONNXTensorElementDataType GetInputType(size_t index) const {
    return index == 1 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t /*index*/) const {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
};

}  // namespace

Prof& prof() { return g_prof.p; }

namespace detail {

// The cast is valid because the static_assert above ties the two numberings together.
Isa bestIsa() { return static_cast<Isa>(le::simd::int8Kernels()); }

const char* isaName(Isa isa) {
  return le::simd::int8KernelsName(static_cast<le::simd::Int8Kernels>(isa));
}

void setIsaCapForTest(Isa cap) { g_isaCap.store(static_cast<int>(cap)); }

}  // namespace detail
}  // namespace int8

// The operator and domain are static because sessions keep using them after this call. The
// initialiser of `added` runs once, even with concurrent callers, so the operator joins the domain
// a single time while each call adds the domain to its own options.
void registerInt8ConvVNNI(Ort::SessionOptions& options) {
  static int8::Int8ConvOp op;
  static Ort::CustomOpDomain dom("com.corvadyn.int8");  // released at process exit
  static const bool added = [] {
    dom.Add(&op);
    return true;
  }();
  (void)added;
  options.Add(dom);
}

}  // namespace le
