#include "render/le_renderer.h"

#include <array>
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
#include "render/corvadyn_domain.h"
#include "render/gridsample_fast.h"
#include "render/head_cubic.h"
#include "render/int8conv_vnni.h"
#include "render/le_conv.h"
#include "render/renderer_levers.h"
#include "render/student_blend.h"
#include "render/warp_director_rewrite.h"
#include "runtime/le_half.h"
#include "runtime/le_pool.h"

namespace le {
namespace {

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
  bool hasFsRed() const override { return id_.fsRed(0) != nullptr; }
  int frameCount() const override { return id_.NT; }

 private:
  const Identity& id_;
};

std::vector<uint8_t> readModel(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("Renderer: cannot open " + path);
  const std::streamoff size = f.tellg();
  std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  f.seekg(0);
  if (!f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    throw std::runtime_error("Renderer: short read on " + path);
  }
  return bytes;
}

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

// ---- the session build, step by step ----

// What the steps of one session build decide and hand on.
struct SessionPlan {
  std::string modelKey;
  std::string modelPath;
  std::string ep;             // as asked: "" (the ORT CPU provider) or "coreml[:units]"
  bool coreml = false;        // the CoreML provider is appended
  std::string units;          // its compute units
  bool corvadyn = false;      // the domain "com.corvadyn" is registered on the options
  bool gsRewrite = false;     // std GridSample nodes become GridSampleFast
  bool gsRewriteOff = false;  // LE_GS_REWRITE=0 with the domain registered
  RendererLevers levers;
};

// The execution provider. The ORT CPU provider is the default; CoreML is appended with its
// compute units. XNNPACK is refused: it crashes while partitioning a graph that carries the
// custom-domain nodes this renderer writes, and a crash cannot be reported.
void chooseExecutionProvider(SessionPlan& plan, const std::string& dir,
                             Ort::SessionOptions& options) {
  const std::string& epText = plan.ep;
  plan.coreml = startsWith(epText, "coreml");
  if (epText.empty()) return;
  if (startsWith(epText, "xnnpack")) {
    throw std::runtime_error(
        "Renderer: ep '" + epText +
        "' is REFUSED. This renderer rewrites its graph to Corvadyn custom-domain nodes "
        "(com.corvadyn::GridSampleFast, and com.corvadyn::WarpDirector wherever LE_WARP_NODE is "
        "on), and ORT's XNNPACK execution provider SEGFAULTS while partitioning a graph that "
        "carries them \xE2\x80\x94 measured 2026-09-15 on a published ostrane2-android AAR, null "
        "deref inside libonnxruntime.so at session create, on both a door-served and a "
        "hand-staged copy of the same identity. It is a signal, not an exception, so it cannot "
        "be caught and reported. Use the default ep (\"\", the ORT CPU EP), which opens the "
        "same bundle on the same bytes.");
  }
  if (!plan.coreml) throw std::runtime_error("Renderer: unknown ep '" + epText + "'");
  plan.units = epText.size() > 7 ? epText.substr(7) : "all";
  ort::appendCoreML(options, plan.units, coremlCacheDir(dir));
}

// The custom-operator domains. "com.corvadyn" is registered unless LE_GS_FAST=0, which a model
// with GridSampleFast baked into its graph refuses (there would be no kernel to bind);
// LE_GS_REWRITE=0 keeps the domain but leaves std GridSample nodes alone. The int8 domain is
// registered unless LE_INT8=0.
void registerOperatorDomains(SessionPlan& plan, Ort::SessionOptions& options) {
  if (startsWith(std::getenv("LE_GS_FAST"), '0')) {
    std::ifstream probe(plan.modelPath, std::ios::binary);
    if (probe && graphHasBakedGridSampleFast(readModel(plan.modelPath))) {
      throw std::runtime_error(
          "Renderer: LE_GS_FAST=0 (or CORVADYN_OSTRANE2_GRIDSAMPLE_FAST=0, which sets it) was "
          "asked for, but " +
          plan.modelPath +
          " has com.corvadyn::GridSampleFast BAKED INTO THE GRAPH. That flag disables the "
          "custom-op registration, so there would be no kernel to bind and this session would "
          "die inside ORT with 'GridSampleFast(-1) is not a registered function/op'. There is no "
          "standard-GridSample arm on this bundle to measure: the artifact itself is "
          "non-standard. Run the A/B on a STANDARD-ONNX bundle (the shipping format since "
          "INFERENCE_STANDARDIZATION.md #1), or unset the flag to load this one.");
    }
  } else {
    registerCorvadynDomain(options);
    plan.corvadyn = true;
    plan.gsRewriteOff = startsWith(std::getenv("LE_GS_REWRITE"), '0');
    plan.gsRewrite = !plan.gsRewriteOff;
  }
  if (!startsWith(std::getenv("LE_INT8"), '0')) registerInt8ConvVNNI(options);
  if (plan.gsRewriteOff && !plan.coreml) {
    logf(
        "[le] LE_GS_REWRITE=0: load-time std GridSample -> com.corvadyn::GridSampleFast rewrite "
        "DISABLED (%s); the custom op is still registered, so a baked bundle loads and runs its "
        "baked kernel. A standard bundle now runs ORT's own GridSample.",
        plan.modelKey.c_str());
  }
}

// What one graph rewrite did: the nodes it changed, and why it left the graph alone when it
// did (empty when it has nothing to say).
struct RewriteResult {
  size_t nodes = 0;
  std::string note;
};

// One load-time graph rewrite: when it applies, the edit of the model bytes, and what it logs.
// The warp node says what it did at once (the hoist decision depends on it); the others report
// after the hoist decision, with the line for a positive count (count, model key) and, where
// the edit explains a near miss, the line for that (model key, reason).
struct GraphRewrite {
  const char* name;
  bool (*applies)(const SessionPlan& plan);
  RewriteResult (*edit)(std::vector<uint8_t>& model, bool corvadyn);
  void (*logAtOnce)(const RewriteResult& result);
  const char* appliedText;
  const char* missedText;
};

// The warp block becomes one com.corvadyn::WarpDirector node, source cone included. Asked for
// by LE_WARP_NODE (set, not 0); not on CoreML.
bool warpNodeAsked(const SessionPlan& plan) {
  const char* env = std::getenv("LE_WARP_NODE");
  return setNonEmpty(env) && !startsWith(env, '0') && !plan.coreml;
}
RewriteResult editWarpNode(std::vector<uint8_t>& model, bool corvadyn) {
  RewriteResult r;
  if (!corvadyn) {
    // A WarpDirector node would have no kernel to bind.
    r.note = "LE_GS_FAST=0: the com.corvadyn domain that carries WarpDirector is not registered";
    return r;
  }
  r.nodes = rewriteWarpBlockToCustomOp(model, r.note);
  return r;
}
void logWarpNode(const RewriteResult& r) {
  if (r.nodes > 0) {
    logf(
        "[le] director warp -> com.corvadyn::WarpDirector (%zu nodes removed, the source cone "
        "with them)",
        r.nodes);
  } else {
    logf(
        "[le] director warp NOT moved to one node (%s) \xE2\x80\x94 the graph loads exactly as "
        "it did before",
        r.note.empty() ? "no reason given" : r.note.c_str());
  }
}

// std GridSample nodes become com.corvadyn::GridSampleFast; not on CoreML.
bool gridSampleFastWanted(const SessionPlan& plan) { return plan.gsRewrite && !plan.coreml; }
RewriteResult editGridSampleFast(std::vector<uint8_t>& model, bool) {
  RewriteResult r;
  r.nodes = rewriteGridSampleToFast(model);
  return r;
}

// An edit that explains a near miss in its reason text.
template <size_t (*Edit)(std::vector<uint8_t>&, std::string*)>
RewriteResult editWithReason(std::vector<uint8_t>& model, bool) {
  RewriteResult r;
  r.nodes = Edit(model, &r.note);
  return r;
}

bool always(const SessionPlan&) { return true; }
// The head's cubic x2 Resize becomes pad, depthwise convolution and depth-to-space unless the
// lever is off.
bool headCubicWanted(const SessionPlan& plan) { return plan.levers.headCubic; }

enum RewriteIndex {
  kWarpNodeRewrite,
  kGridSampleFastRewrite,
  kStudentBlendRewrite,
  kHeadCubicRewrite,
  kRewriteCount
};

// The rewrites in the order they are applied (indexed by RewriteIndex).
const GraphRewrite kGraphRewrites[kRewriteCount] = {
    {"warp node", warpNodeAsked, editWarpNode, logWarpNode, nullptr, nullptr},
    {"GridSampleFast", gridSampleFastWanted, editGridSampleFast, nullptr,
     "[le] std GridSample -> com.corvadyn::GridSampleFast load-time rewrite: %zu node(s) (%s)",
     nullptr},
    // The student blend's MatMul becomes a Gemm.
    {"student blend", always, editWithReason<normaliseStudentBlend>, nullptr,
     "[le] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) "
     "\xE2\x80\x94 a pre-2026-09-11 student; as MatMul this graph aborts Apple's MPSGraph "
     "compiler on every CoreML unit that includes the GPU",
     "[le] L3 student blend NOT normalised (%s): %s \xE2\x80\x94 the MatMul stays in the graph"},
    {"head cubic", headCubicWanted, editWithReason<rewriteHeadCubicResize>, nullptr,
     "[le] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: "
     "%zu node(s) (%s) \xE2\x80\x94 the same filter to fp32 round-off; ORT's cubic Resize "
     "kernel is the pole on every CPU-class EP and no CoreML/NNAPI EP can claim it",
     "[le] head cubic x2 rewrite NOT applied (%s): %s \xE2\x80\x94 the Resize stays in the "
     "graph"},
};

using RewriteResults = std::array<RewriteResult, kRewriteCount>;

// Applies every rewrite that applies, in order; the warp node logs at once.
RewriteResults applyGraphRewrites(const SessionPlan& plan, std::vector<uint8_t>& model) {
  RewriteResults results;
  for (size_t i = 0; i < kRewriteCount; ++i) {
    const GraphRewrite& rewrite = kGraphRewrites[i];
    if (!rewrite.applies(plan)) continue;
    results[i] = rewrite.edit(model, plan.corvadyn);
    if (rewrite.logAtOnce != nullptr) rewrite.logAtOnce(results[i]);
  }
  return results;
}

// What the other rewrites did, in table order, once the hoist is decided.
void logRewrites(const SessionPlan& plan, const RewriteResults& results) {
  for (size_t i = 0; i < kRewriteCount; ++i) {
    const GraphRewrite& rewrite = kGraphRewrites[i];
    const RewriteResult& r = results[i];
    if (r.nodes > 0 && rewrite.appliedText != nullptr) {
      logf(rewrite.appliedText, r.nodes, plan.modelKey.c_str());
    } else if (r.nodes == 0 && !r.note.empty() && rewrite.missedText != nullptr) {
      logf(rewrite.missedText, plan.modelKey.c_str(), r.note.c_str());
    }
  }
}

// The source-cone hoist: the first matching rule decides. Returns the session built from the
// per-frame graph when the hoist took the cone out, else null.
std::unique_ptr<Ort::Session> hoistSourceConeWhenItPays(const SessionPlan& plan, bool warpNode,
                                                        bool hasPrior,
                                                        const std::vector<uint8_t>& model,
                                                        const Ort::SessionOptions& options,
                                                        SourceCone& cone) {
  if (warpNode) {
    logf(
        "[le] source-cone hoist SKIPPED (%s): the warp node subsumes the cone \xE2\x80\x94 there "
        "is nothing left to hoist",
        plan.modelKey.c_str());
    return nullptr;
  }
  if (plan.coreml && (plan.units == "all" || plan.units == "gpu")) {
    logf(
        "[le] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on "
        "the GPU and the 12.58 MB boundary input would cross that partition every frame "
        "(measured 0.61x on an M4) \xE2\x80\x94 the cone stays in the graph",
        plan.modelKey.c_str(), plan.units.c_str());
    return nullptr;
  }
  if (hasPrior && !model.empty() && plan.levers.coneHoist)
    return hoistSourceCone(model, options, plan.modelKey, cone);
  return nullptr;
}

// The session from the edited bytes when a rewrite changed them, else from the file.
std::unique_ptr<Ort::Session> createSession(const SessionPlan& plan,
                                            const std::vector<uint8_t>& model,
                                            const RewriteResults& edits,
                                            const Ort::SessionOptions& options) {
  size_t edited = 0;
  for (const RewriteResult& r : edits) edited += r.nodes;
  if (edited > 0)
    return std::make_unique<Ort::Session>(ort::env(), model.data(), model.size(), options);
  return std::make_unique<Ort::Session>(ort::env(), plan.modelPath.c_str(), options);
}

void logExecutionProvider(const SessionPlan& plan, const std::string& ep) {
  logf("[le] director ep=%s (%s)", ep.c_str(),
       plan.coreml
           ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph"
           : "ORT CPU EP");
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

Renderer::Impl::~Impl() {
  if (runs > 0) {
    logf(
        "[le-director-ort] %ld frames: %.2f ms/frame in Session::Run (the director this plane "
        "serves today; its Adreno counterpart prints the same line)",
        static_cast<long>(runs), runMs / static_cast<double>(runs));
  }
  cone.shutdown();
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
  for (const auto& in : inputs) {
    if (in.first == batchInput && in.second.size() == 4 && in.second[0] > 0) {
      batch = static_cast<int32_t>(in.second[0]);
    }
  }
  if (batch < 1) throw std::runtime_error(batchInput + " input not found / bad shape");

  const char* kd = featSynth ? "kd" : "kp_driving";
  const char* ks = featSynth ? "ks" : "kp_source";
  for (const auto& in : inputs) {
    if ((in.first == kd || in.first == ks) && in.second.size() == 3 && in.second[1] >= 1 &&
        in.second[1] != kHostKpRows) {
      throw std::runtime_error(keypointContractText(modelPath, in.first, in.second[1]));
    }
  }
}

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
  const bool neon =
      ep == "neon" || (ep.empty() && convEnv != nullptr && std::strcmp(convEnv, "neon") == 0);
  if (neon) {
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

  if (startsWith(std::getenv("LE_ARENA_SHRINK"), '1')) {
    d.runOptions.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
  }

  try {
    d.buildSession(epText);
  } catch (const std::exception& e) {
    if (!startsWith(epText, "coreml")) throw;
    logWarnf("[le] CoreML EP session refused: %s \xE2\x80\x94 falling back to the ORT CPU EP",
             e.what());
    d.session.reset();
    d.buildSession("");
  }

  d.probeInputs();

  const size_t B = static_cast<size_t>(d.batch);
  d.pLen = 3 * static_cast<size_t>(d.crop) * static_cast<size_t>(d.crop);
  d.pooledBuf.assign(B * d.pooledLen, 0.0f);
  d.pBuf.assign(B * d.pLen, 0.0f);
  d.kdBuf.assign(B * kKpLen, 0.0f);
  d.ksBuf.assign(B * kKpLen, 0.0f);
  d.outBuf.assign(B * d.pLen, 0.0f);
  if (d.featSynth) d.fsRedBuf.assign(B * d.fsRedLen, 0.0f);

  if (d.featSynth) {
    if (!source.hasFsRed()) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
  } else if (!source.hasPrior()) {
    refuseMissingWarpPrior(PriorNeed::kStandardGraph);
  }

  if (d.cone.hoisted()) d.cone.start(source, d.pBuf.data(), d.pLen, d.crop);
  d.bindBuffers();
}

Renderer::~Renderer() = default;

// Batch 1: the boundary of si[0] from the cone cache, then one main run; the next source frame's
// boundary is prepared on the prefetch thread meanwhile.
const float* Renderer::Impl::renderHoisted(const int32_t* si, const float* ks, const float* kd,
                                           int n) {
  if (n < 1 || n > batch) throw std::runtime_error("render: bad n");
  const int slot = cone.acquire(si[0]);
  binding->BindInput(cone.boundaryName.c_str(), cone.slots[static_cast<size_t>(slot)]->value);
  le::simd::f16ToF32(identity->pooled64(si[0]), pooledBuf.data(), pooledLen);
  std::memcpy(ksBuf.data(), ks, kKpLen * sizeof(float));
  std::memcpy(kdBuf.data(), kd, kKpLen * sizeof(float));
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
      std::memcpy(d.pooledBuf.data() + kk * d.pooledLen, d.pooledBuf.data() + last * d.pooledLen,
                  d.pooledLen * sizeof(float));
      std::memcpy(priorBuf.data() + kk * priorLen, priorBuf.data() + last * priorLen,
                  priorLen * sizeof(float));
      std::memcpy(d.ksBuf.data() + kk * kKpLen, ks + last * kKpLen, kKpLen * sizeof(float));
      std::memcpy(d.kdBuf.data() + kk * kKpLen, kd + last * kKpLen, kKpLen * sizeof(float));
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  d.session->Run(d.runOptions, *d.binding);
  d.runMs +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ++d.runs;
  return d.outBuf.data();
}

int Renderer::batch() const { return impl_->batch; }
const char* Renderer::ep() const { return impl_->ep.c_str(); }
const char* Renderer::backend() const { return impl_->neonBackend ? "neon" : "ort"; }
const char* Renderer::directorNote() const { return impl_->note.c_str(); }

}  // namespace le
