/*
 * Runs the director model through ONNX Runtime over float buffers that are allocated and bound
 * once. Construction goes in a fixed order: build the session, probe its inputs for graph kind and
 * batch size, size the buffers, check that the source has what the graph needs, start the cone
 * cache if the hoist succeeded, then bind. Each render widens half floats from the RenderSource
 * into those buffers, copies the keypoints, runs the session and returns the output buffer. The
 * bound tensors point into the vectors, which must not be resized afterwards.
 */
#include "render/le_renderer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "base/le_log.h"
#include "base/le_ort.h"
#include "base/le_text.h"
#include "bundle/le_expand.h"
#include "bundle/le_identity.h"
#include "render/cone_cache.h"
#include "render/le_conv.h"
#include "render/renderer_build.h"
#include "render/renderer_levers.h"
#include "runtime/le_half.h"
#include "runtime/le_pool.h"

namespace le {
namespace {

// Floats per sample: 64·32·32 = 65536 here, 64·64·64 = 262144 for the reduced features. They must
// agree with the shapes in bindBuffers, because sample k starts at k times this length.
constexpr size_t kPooledLen = 64 * 32 * 32;
constexpr size_t kFsRedLen = 64 * 64 * 64;
constexpr size_t kKpLen = static_cast<size_t>(kKpFloats);

class IdentitySource : public RenderSource {
 public:
  explicit IdentitySource(const Identity& identity) : id_(identity) {}
  const uint16_t* pooled64(int si) const override { return id_.pooled64(si); }
  const uint16_t* prior(int si) const override { return id_.P(si); }
  const uint16_t* fsRed(int si) const override { return id_.fsRed(si); }
  bool hasPrior() const override { return id_.priorBackend() != "none"; }
  // Frame 0 speaks for the whole bundle: a null pointer there makes init reject a FeatSynth graph.
  bool hasFsRed() const override { return id_.fsRed(0) != nullptr; }
  int frameCount() const override { return id_.NT; }

 private:
  const Identity& id_;
};

// Builds the message probeInputs throws when a graph declares a different keypoint row count. Rows
// count from 0, so the index of one surplus row equals kHostKpRows and the text can reuse that
// number.
std::string keypointContractText(const std::string& path, const std::string& input, int64_t rows) {
  const std::string feed = std::to_string(kHostKpRows);
  std::string extra;
  if (rows == kHostKpRows + 1) {
    extra = "That is the recipe_v4 / kd_v4 shape: row " + feed +
            " is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's second output. This "
            "engine has no width feed (see le_a2x_width / le_a2x_pull_wn in le/le_a2x, which "
            "nothing on this path calls yet), so it cannot drive this director. ";
  }
  return "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path +
         " \xE2\x80\x94 the graph declares " + input + " with " + std::to_string(rows) +
         " keypoint rows, and this renderer feeds " + feed + " (le::kHostKpRows, le/le). " + extra +
         "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not "
         "have been published to a host that links this renderer: "
         "training/recipe/host_kp_contract is the publish gate that exists to prevent it.";
}

}  // namespace

struct Renderer::Impl {
  std::string ep;
  Ort::SessionOptions options;
  std::unique_ptr<Ort::Session> session;
  std::unique_ptr<Ort::IoBinding> binding;
  Ort::RunOptions runOptions;
  bool profiling = false;
  double runMs = 0.0;
  int64_t runs = 0;
  const RenderSource* identity = nullptr;
  int32_t batch = 0;
  int32_t crop = 0;
  size_t pooledLen = kPooledLen;
  size_t pLen = 0;
  size_t fsRedLen = kFsRedLen;
  bool featSynth = false;
  // Storage behind the bound tensors, which ONNX Runtime reads and writes in place. A reallocation
  // after bindBuffers would leave those tensors with dangling pointers.
  std::vector<float> pooledBuf, pBuf, fsRedBuf, kdBuf, ksBuf, outBuf;
  std::vector<Ort::Value> values;
  std::unique_ptr<ConvBackend> neonBackend;
  std::string note;
  SourceCone cone;  // the hoisted source cone; empty unless the hoist succeeded
  // Set by the session build when the warp node replaced the director's warp (and its source
  // cone with it): the source-cone hoist then has nothing to take out of the per-frame graph.
  bool warpNodeApplied = false;

  int threads = 1;
  std::string modelKey;
  std::string modelPath;
  std::string dir;

  ~Impl();
  void buildSession(const std::string& epText);
  void probeInputs();
  void bindBuffers();
  const float* renderHoisted(const int32_t* si, const float* ks, const float* kd, int n);
};

// The order matters: the cone shuts down while the source and buffers it was started with still
// exist, and profiling ends while the session is alive.
Renderer::Impl::~Impl() {
  if (runs > 0) {
    logf(
        "[le-director-ort] %ld frames: %.2f ms/frame in Session::Run (the director this plane "
        "serves today; its Adreno counterpart prints the same line)",
        static_cast<long>(runs), runMs / static_cast<double>(runs));
  }
  cone.shutdown();
  // The session is null if building it threw. Errors are caught here because an exception leaving
  // a destructor would terminate the process.
  if (profiling && session) {
    try {
      Ort::AllocatorWithDefaultOptions allocator;
      Ort::AllocatedStringPtr file = session->EndProfilingAllocated(allocator);
      logf("[le_ort_profile] %s", file.get());
    } catch (const std::exception& e) {
      logWarnf("[le_ort_profile] FAILED: %s", e.what());
    }
  }
  // Bindings before the values and the session they refer to; the members then go in reverse
  // declaration order.
  binding.reset();
  values.clear();
  session.reset();
}

// The session is built in steps: the execution provider, the operator domains, the graph
// rewrites, the source-cone hoist and what the rewrites did, then the session itself.
void Renderer::Impl::buildSession(const std::string& epText) {
  // This may run twice, the second time after a refused CoreML attempt, so it drops the earlier
  // session and cone and starts from fresh options.
  session.reset();
  cone.reset();
  options = ort::sessionOptions(ort::SessionKind::kDirector, threads, &profiling);
  SessionPlan plan;
  plan.modelKey = modelKey;
  plan.modelPath = modelPath;
  plan.ep = epText;
  plan.levers = rendererLevers();

  chooseExecutionProvider(plan, dir, options);
  registerOperatorDomains(plan, options);
  std::vector<uint8_t> model = readModel(modelPath);
  const RewriteResults edits = applyGraphRewrites(plan, model);
  warpNodeApplied = edits[kWarpNodeRewrite].nodes > 0;
  session =
      hoistSourceConeWhenItPays(plan, warpNodeApplied, identity->hasPrior(), model, options, cone);
  logRewrites(plan, edits);
  // A null session means the source cone was not hoisted, so the whole graph becomes one session.
  if (!session) session = createSession(plan, model, edits, options);
  ep = epText.empty() ? "cpu" : epText;
  logExecutionProvider(plan, ep);
}

void Renderer::Impl::probeInputs() {
  Ort::AllocatorWithDefaultOptions allocator;
  const size_t count = session->GetInputCount();
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
  for (size_t i = 0; i < count; ++i) {
    std::string name = session->GetInputNameAllocated(i, allocator).get();
    std::vector<int64_t> shape;
    Ort::TypeInfo info = session->GetInputTypeInfo(i);
    if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
      shape = info.GetTensorTypeAndShapeInfo().GetShape();
    }
    if (name == "fs_red") featSynth = true;
    inputs.emplace_back(std::move(name), std::move(shape));
  }
  const std::string batchInput = featSynth ? "pooled" : "pooled64";
  batch = 0;
  // Only a fixed, positive leading dimension counts: [4, 64, 32, 32] gives batch 4, while a
  // dynamic one, reported as -1, leaves 0 and leads to the throw below.
  for (const auto& in : inputs) {
    if (in.first == batchInput && in.second.size() == 4 && in.second[0] > 0) {
      batch = static_cast<int32_t>(in.second[0]);
    }
  }
  if (batch < 1) throw std::runtime_error(batchInput + " input not found / bad shape");

  const char* kd = featSynth ? "kd" : "kp_driving";
  const char* ks = featSynth ? "ks" : "kp_source";
  // A dynamic row count (-1) passes, since it cannot contradict the feed. With 21 host rows, [1,
  // 22, 3] throws and [1, 21, 3] is accepted.
  for (const auto& in : inputs) {
    if ((in.first == kd || in.first == ks) && in.second.size() == 3 && in.second[1] >= 1 &&
        in.second[1] != kHostKpRows) {
      throw std::runtime_error(keypointContractText(modelPath, in.first, in.second[1]));
    }
  }
}

// Wraps the buffers this graph uses in tensors that borrow their memory and binds them by name.
// Renders then only overwrite the contents, and Run writes its result straight into outBuf.
void Renderer::Impl::bindBuffers() {
  const int64_t B = batch, c = crop;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  binding = std::make_unique<Ort::IoBinding>(*session);
  values.clear();
  values.reserve(5);
  auto bind = [&](const char* name, std::vector<float>& buf, std::vector<int64_t> shape,
                  bool output) {
    values.push_back(Ort::Value::CreateTensor<float>(memory, buf.data(), buf.size(), shape.data(),
                                                     shape.size()));
    if (output) {
      binding->BindOutput(name, values.back());
    } else {
      binding->BindInput(name, values.back());
    }
  };
  if (featSynth) {
    bind("fs_red", fsRedBuf, {B, 64, 64, 64}, false);
    bind("pooled", pooledBuf, {B, 64, 32, 32}, false);
    bind("kd", kdBuf, {B, kHostKpRows, 3}, false);
    bind("ks", ksBuf, {B, kHostKpRows, 3}, false);
  } else {
    bind("pooled64", pooledBuf, {B, 64, 32, 32}, false);
    // A hoisted graph reads the boundary from a cache slot instead, bound per render.
    if (!cone.hoisted()) bind("P_rgb", pBuf, {B, 3, c, c}, false);
    bind("kp_driving", kdBuf, {B, kHostKpRows, 3}, false);
    bind("kp_source", ksBuf, {B, kHostKpRows, 3}, false);
  }
  bind("rgb", outBuf, {B, 3, c, c}, true);
}

// ownedSource_ is declared before impl_ and so destroyed after it, which keeps the adapter alive
// until the cone has shut down.
Renderer::Renderer(const Manifest& manifest, const Identity& identity, const std::string& modelKey,
                   int threads, const std::string& ep)
    : ownedSource_(std::make_unique<IdentitySource>(identity)) {
  init(manifest, *ownedSource_, modelKey, threads, ep);
}

Renderer::Renderer(const Manifest& manifest, const RenderSource& source,
                   const std::string& modelKey, int threads, const std::string& ep) {
  init(manifest, source, modelKey, threads, ep);
}

void Renderer::init(const Manifest& manifest, const RenderSource& source,
                    const std::string& modelKey, int threads, const std::string& ep) {
  impl_ = std::make_unique<Impl>();
  Impl& d = *impl_;
  d.identity = &source;
  d.crop = manifest.crop;
  d.threads = threads < 1 ? le::pool::threads() : threads;
  d.modelKey = modelKey;
  d.modelPath = manifest.modelPath(modelKey);
  d.dir = manifest.dir;

  std::string epText = ep;
  const char* convEnv = std::getenv("LE_CONV_BACKEND");
  // The environment variable counts only when the caller named no provider: with ep "coreml",
  // LE_CONV_BACKEND=neon has no effect.
  const bool neon =
      ep == "neon" || (ep.empty() && convEnv != nullptr && std::strcmp(convEnv, "neon") == 0);
  if (neon) {
    // Each refusal clears epText, so the session build never sees "neon" as a provider name and
    // ep() reports "cpu". Asking first also keeps the throwing create() out of reach.
    if (!ConvBackend::available()) {
      logWarnf("[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT");
      epText.clear();
    } else if (!ConvBackend::graphSupported(d.modelPath)) {
      logWarnf(
          "[le] NEON backend refused: %s is not the fused m4b graph (golden/unified "
          "director?); using ORT",
          modelKey.c_str());
      epText.clear();
    } else {
      if (manifest.crop != 512) throw std::runtime_error("le_conv: only crop=512 m4b bundles");
      d.neonBackend = ConvBackend::create(d.modelPath, d.threads);
    }
  }

  // Asks ONNX Runtime to release unused CPU arena memory after each Run, at the price of
  // allocating it again later.
  if (startsWith(std::getenv("LE_ARENA_SHRINK"), '1')) {
    d.runOptions.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
  }

  try {
    d.buildSession(epText);
  } catch (const std::exception& e) {
    // Only a CoreML request, with or without units, has a fallback; other failures reach the
    // caller unchanged. The retry passes an empty text, so ep() then reports "cpu".
    if (!startsWith(epText, "coreml")) throw;
    logWarnf("[le] CoreML EP session refused: %s \xE2\x80\x94 falling back to the ORT CPU EP",
             e.what());
    d.session.reset();
    d.buildSession("");
  }

  d.probeInputs();

  // The sizes depend on what the probe found. Casting before multiplying keeps the products in
  // size_t rather than 32-bit int; crop 512 gives pLen = 3·512·512 = 786432 floats per sample.
  const size_t B = static_cast<size_t>(d.batch);
  d.pLen = 3 * static_cast<size_t>(d.crop) * static_cast<size_t>(d.crop);
  d.pooledBuf.assign(B * d.pooledLen, 0.0f);
  d.pBuf.assign(B * d.pLen, 0.0f);
  d.kdBuf.assign(B * kKpLen, 0.0f);
  d.ksBuf.assign(B * kKpLen, 0.0f);
  d.outBuf.assign(B * d.pLen, 0.0f);
  if (d.featSynth) d.fsRedBuf.assign(B * d.fsRedLen, 0.0f);

  // Checked only now because the graph kind, and with it the per-frame input the source must
  // supply, is unknown before the probe.
  if (d.featSynth) {
    if (!source.hasFsRed()) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
  } else if (!source.hasPrior()) {
    refuseMissingWarpPrior(PriorNeed::kStandardGraph);
  }

  // The cone receives the address of pBuf, so this has to follow the allocation above.
  if (d.cone.hoisted()) d.cone.start(source, d.pBuf.data(), d.pLen, d.crop);
  d.bindBuffers();
}

Renderer::~Renderer() = default;

// Batch 1: the boundary of si[0] from the cone cache, then one main run; the next source frame's
// boundary is prepared on the prefetch thread meanwhile.
const float* Renderer::Impl::renderHoisted(const int32_t* si, const float* ks, const float* kd,
                                           int n) {
  // The hoisted path has batch 1, so n = 1 is the only value that passes, and the code below fills
  // sample 0 alone.
  if (n < 1 || n > batch) throw std::runtime_error("render: bad n");
  const int slot = cone.acquire(si[0]);
  // Rebound on each call because the slot holding this frame's boundary can change between
  // renders; binding the same name again replaces the earlier value.
  binding->BindInput(cone.boundaryName.c_str(), cone.slots[static_cast<size_t>(slot)]->value);
  le::simd::f16ToF32(identity->pooled64(si[0]), pooledBuf.data(), pooledLen);
  std::memcpy(ksBuf.data(), ks, kKpLen * sizeof(float));
  std::memcpy(kdBuf.data(), kd, kKpLen * sizeof(float));
  // Requested before Run so that the preparation overlaps the inference instead of following it.
  cone.prefetchAfter(si[0]);
  const auto t0 = std::chrono::steady_clock::now();
  session->Run(runOptions, *binding);
  runMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ++runs;
  return outBuf.data();
}

const float* Renderer::render(const int32_t* si, const float* ks, const float* kd, int n) {
  Impl& d = *impl_;
  if (d.cone.hoisted()) return d.renderHoisted(si, ks, kd, n);
  if (n < 1 || n > d.batch) throw std::runtime_error("render: bad n");
  const size_t priorLen = d.featSynth ? d.fsRedLen : d.pLen;
  std::vector<float>& priorBuf = d.featSynth ? d.fsRedBuf : d.pBuf;
  // Goes up to batch, not n, because the bound shapes are fixed. With batch 4 and n = 2, samples 0
  // and 1 come from the source and samples 2 and 3 repeat sample 1.
  for (int k = 0; k < d.batch; ++k) {
    const size_t kk = static_cast<size_t>(k);
    if (k < n) {
      le::simd::f16ToF32(d.identity->pooled64(si[k]), d.pooledBuf.data() + kk * d.pooledLen,
                         d.pooledLen);
      const uint16_t* prior = d.featSynth ? d.identity->fsRed(si[k]) : d.identity->prior(si[k]);
      le::simd::f16ToF32(prior, priorBuf.data() + kk * priorLen, priorLen);
      std::memcpy(d.ksBuf.data() + kk * kKpLen, ks + kk * kKpLen, kKpLen * sizeof(float));
      std::memcpy(d.kdBuf.data() + kk * kKpLen, kd + kk * kKpLen, kKpLen * sizeof(float));
    } else {
      // Padding samples repeat the last real one.
      const size_t last = static_cast<size_t>(n - 1);
      // Sample n - 1 was widened earlier in this loop, so its floats are copied rather than
      // converted again.
      std::memcpy(d.pooledBuf.data() + kk * d.pooledLen, d.pooledBuf.data() + last * d.pooledLen,
                  d.pooledLen * sizeof(float));
      std::memcpy(priorBuf.data() + kk * priorLen, priorBuf.data() + last * priorLen,
                  priorLen * sizeof(float));
      std::memcpy(d.ksBuf.data() + kk * kKpLen, ks + last * kKpLen, kKpLen * sizeof(float));
      std::memcpy(d.kdBuf.data() + kk * kKpLen, kd + last * kKpLen, kKpLen * sizeof(float));
    }
  }
  // The clock covers Run alone, so the average logged at destruction leaves out half-float
  // conversion and copying.
  const auto t0 = std::chrono::steady_clock::now();
  d.session->Run(d.runOptions, *d.binding);
  d.runMs +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ++d.runs;
  return d.outBuf.data();
}

int Renderer::batch() const { return impl_->batch; }
const char* Renderer::ep() const { return impl_->ep.c_str(); }
// Depends on whether init created a native backend; available() is false in this build, so the
// pointer stays null.
const char* Renderer::backend() const { return impl_->neonBackend ? "neon" : "ort"; }
const char* Renderer::directorNote() const { return impl_->note.c_str(); }

}  // namespace le
