/*
 * Prepares what an ONNX Runtime session is created with: the shared environment, options tuned to
 * the kind of session, and the CoreML or CUDA provider. A provider is appended to options that
 * sessionOptions has returned, before a session is built from them. Runtime messages come back
 * through logThroughSink into the library's log, so its level filter applies to them too.
 */
#include "base/le_ort.h"

#include <cstdlib>
#include <cstring>

#include "base/le_log.h"
#include "base/le_text.h"

namespace le {

std::string coremlCacheDir(const std::string& dir) {
  const OrtApiBase* base = OrtGetApiBase();
  const char* version = base != nullptr ? base->GetVersionString() : nullptr;
  // The version in the directory name keeps models compiled under one runtime version apart from
  // those of another.
  return dir + "/.coreml_cache/ort" + (version != nullptr && *version ? version : "unknown");
}

namespace ort {
namespace {

bool exactlyOne(const char* s) { return s != nullptr && std::strcmp(s, "1") == 0; }

char severityLetter(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      return 'V';
    case ORT_LOGGING_LEVEL_INFO:
      return 'I';
    case ORT_LOGGING_LEVEL_WARNING:
      return 'W';
    case ORT_LOGGING_LEVEL_ERROR:
      return 'E';
    case ORT_LOGGING_LEVEL_FATAL:
      return 'F';
  }
  return '?';
}

// ONNX Runtime's lines, in its own layout less the timestamp, through the library's sink.
void ORT_API_CALL logThroughSink(void* /*param*/, OrtLoggingLevel severity, const char* category,
                                 const char* logid, const char* codeLocation, const char* message) {
  // The sink gets two levels: verbose and info become info, while warning, error and fatal all
  // become warning. The letter in the text keeps the exact severity.
  const int level = severity >= ORT_LOGGING_LEVEL_WARNING ? LE_LOG_WARN : LE_LOG_INFO;
  logAt(level, "[%c:%s:%s, %s] %s", severityLetter(severity), category ? category : "",
        logid ? logid : "", codeLocation ? codeLocation : "", message ? message : "");
}

}  // namespace

Ort::Env& env() {
  // Never destroyed: the speech encoders live until the process ends, and threads may still
  // log while it exits.
  static Ort::Env* e = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "le", logThroughSink, nullptr);
  return *e;
}

Ort::SessionOptions sessionOptions(SessionKind kind, int threads, bool* profiling) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  // Cleared before the switch, so the caller reads false for the kinds that never profile.
  if (profiling) *profiling = false;
  switch (kind) {
    case SessionKind::kDirector: {
      // An unset variable counts as off. A value such as "10" enables spinning here but not for
      // kMotion, which compares the whole string.
      if (!startsWith(std::getenv("LE_ORT_SPIN"), '1'))
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
      if (!startsWith(std::getenv("LE_KLEIDIAI"), '1'))
        options.AddConfigEntry("mlas.disable_kleidiai", "1");
      const char* profile = std::getenv("LE_ORT_PROFILE");
      if (setNonEmpty(profile)) {
        options.EnableProfiling(profile);
        if (profiling) *profiling = true;
      }
      break;
    }
    case SessionKind::kConePrep:
      options.AddConfigEntry("session.intra_op.allow_spinning", "0");
      options.AddConfigEntry("mlas.disable_kleidiai", "1");
      break;
    case SessionKind::kSpeech:
      options.AddConfigEntry("session.intra_op.allow_spinning", "0");
      break;
    case SessionKind::kMotion:
      if (!exactlyOne(std::getenv("LE_ORT_SPIN")))
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
      break;
    case SessionKind::kPlain:
      break;
  }
  return options;
}

const char* coremlComputeUnits(const std::string& units) {
  if (units == "cpu") return "CPUOnly";
  if (units == "gpu") return "CPUAndGPU";
  if (units == "ane") return "CPUAndNeuralEngine";
  // Unrecognised names, the empty string included, end here rather than fail.
  return "ALL";
}

void appendCoreML(Ort::SessionOptions& options, const std::string& units,
                  const std::string& cacheDir) {
  options.AppendExecutionProvider("CoreML", {{"ModelFormat", "MLProgram"},
                                             {"MLComputeUnits", coremlComputeUnits(units)},
                                             {"ModelCacheDirectory", cacheDir}});
}

void appendCuda(Ort::SessionOptions& options, size_t memMiB) {
  // The shift turns MiB into bytes, so 2048 gives 2147483648; widening first avoids overflow where
  // size_t has 32 bits. The string must outlive the update call, because values holds only its
  // pointer.
  const std::string bytes = std::to_string(static_cast<unsigned long long>(memMiB) << 20);
  Ort::CUDAProviderOptions cuda;
  const char* keys[5] = {"device_id", "arena_extend_strategy", "gpu_mem_limit",
                         "cudnn_conv_use_max_workspace", "use_tf32"};
  const char* values[5] = {"0", "kSameAsRequested", bytes.c_str(), "0", "0"};
  // Keys and values pair up by index, and the count must match both arrays. The C call reports
  // failure through a status, which ThrowOnError turns into an exception.
  Ort::ThrowOnError(Ort::GetApi().UpdateCUDAProviderOptions(cuda, keys, values, 5));
  options.AppendExecutionProvider_CUDA_V2(*cuda);
}

}  // namespace ort
}  // namespace le
