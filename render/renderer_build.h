// The steps that build the renderer's main session, in the order Renderer runs them: the
// execution provider, the custom-operator domains, the model read into memory, the load-time
// graph rewrites (a table of named rewrites applied in order), the source-cone hoist decision,
// what the rewrites did, the session, and the execution provider's line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "render/renderer_levers.h"

namespace le {

struct SourceCone;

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
// compute units; XNNPACK and unknown providers are refused.
void chooseExecutionProvider(SessionPlan& plan, const std::string& dir,
                             Ort::SessionOptions& options);

// The custom-operator domains, from LE_GS_FAST, LE_GS_REWRITE and LE_INT8.
void registerOperatorDomains(SessionPlan& plan, Ort::SessionOptions& options);

// The whole model file ("Renderer: cannot open " + path, "Renderer: short read on " + path).
std::vector<uint8_t> readModel(const std::string& path);

// What one graph rewrite did: the nodes it changed, and why it left the graph alone when it
// did (empty when it has nothing to say).
struct RewriteResult {
  size_t nodes = 0;
  std::string note;
};

enum RewriteIndex {
  kWarpNodeRewrite,
  kGridSampleFastRewrite,
  kStudentBlendRewrite,
  kHeadCubicRewrite,
  kRewriteCount
};

using RewriteResults = std::array<RewriteResult, kRewriteCount>;

// Applies every rewrite that applies, in order; the warp node logs at once.
RewriteResults applyGraphRewrites(const SessionPlan& plan, std::vector<uint8_t>& model);

// What the other rewrites did, in table order, once the hoist is decided.
void logRewrites(const SessionPlan& plan, const RewriteResults& results);

// The source-cone hoist: the first matching rule decides. Returns the session built from the
// per-frame graph when the hoist took the cone out, else null.
std::unique_ptr<Ort::Session> hoistSourceConeWhenItPays(const SessionPlan& plan, bool warpNode,
                                                        bool hasPrior,
                                                        const std::vector<uint8_t>& model,
                                                        const Ort::SessionOptions& options,
                                                        SourceCone& cone);

// The session from the edited bytes when a rewrite changed them, else from the file.
std::unique_ptr<Ort::Session> createSession(const SessionPlan& plan,
                                            const std::vector<uint8_t>& model,
                                            const RewriteResults& edits,
                                            const Ort::SessionOptions& options);

// "[le] director ep=..." for the provider the session runs on.
void logExecutionProvider(const SessionPlan& plan, const std::string& ep);

}  // namespace le
