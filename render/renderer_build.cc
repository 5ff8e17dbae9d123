#include "render/renderer_build.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/le_log.h"
#include "base/le_ort.h"
#include "base/le_text.h"
#include "render/cone_cache.h"
#include "render/corvadyn_domain.h"
#include "render/gridsample_fast.h"
#include "render/head_cubic.h"
#include "render/int8conv_vnni.h"
#include "render/student_blend.h"
#include "render/warp_director_rewrite.h"

namespace le {
namespace {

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

}  // namespace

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

}  // namespace le
