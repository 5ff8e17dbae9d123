// The library's one ONNX Runtime set-up, shared by the renderer and the audio engines: the
// process environment, the session options of each kind of session the library creates, and
// the execution providers it can append.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <string>

namespace le {

// dir + "/.coreml_cache/ort" + the ONNX Runtime version ("unknown" when it reports none): where
// the CoreML provider keeps its compiled models.
std::string coremlCacheDir(const std::string& dir);

namespace ort {

// The process's environment (warning level, log id "le"), created on first use and never
// released; every session of the library is created in it. ONNX Runtime's own log lines reach
// the library's log sink (le::logf), formatted "[W:onnxruntime:<log id>, <where>] <message>".
// (ONNX Runtime keeps one environment per process: when the host created one first, the host's
// logging stays in place.)
Ort::Env& env();

// The kinds of session the library creates. Every kind gets the given intra-op thread count,
// one inter-op thread and every graph optimisation (ORT_ENABLE_ALL); then:
enum class SessionKind {
  // The renderer's main session: intra-op threads spin only when LE_ORT_SPIN starts with '1';
  // KleidiAI kernels are disabled unless LE_KLEIDIAI starts with '1'; LE_ORT_PROFILE, when set
  // and non-empty, turns on profiling with its value as the file prefix.
  kDirector,
  // The renderer's hoisted source-cone session: never spins, KleidiAI disabled; the
  // environment is not consulted.
  kConePrep,
  // Every A2X session (speech encoder, short-window pair, the engine's encoder and decoder):
  // never spins, whatever LE_ORT_SPIN says.
  kSpeech,
  // The motion engine's networks: intra-op threads spin only when LE_ORT_SPIN is exactly "1".
  kMotion,
  // Nothing beyond the common settings (the runtime's own defaults apply).
  kPlain,
};

// New session options of `kind` with `threads` intra-op threads (callers resolve their own
// default first). *profiling, when given, says whether profiling was turned on.
Ort::SessionOptions sessionOptions(SessionKind kind, int threads, bool* profiling = nullptr);

// The CoreML unit set of an ep suffix ("cpu", "gpu", "ane", anything else) as the provider
// names it: "CPUOnly", "CPUAndGPU", "CPUAndNeuralEngine", "ALL".
const char* coremlComputeUnits(const std::string& units);

// Appends the CoreML provider: model format "MLProgram", the unit set of `units`, compiled
// models cached in `cacheDir`. Throws the runtime's exception when it has no such provider.
void appendCoreML(Ort::SessionOptions& options, const std::string& units,
                  const std::string& cacheDir);

// Appends the CUDA provider (version 2 options: device 0, arena grown as requested, memory
// capped at memMiB MiB, no maximum cuDNN workspace, no TF32). Throws the runtime's exception
// when it cannot.
void appendCuda(Ort::SessionOptions& options, size_t memMiB);

}  // namespace ort
}  // namespace le
