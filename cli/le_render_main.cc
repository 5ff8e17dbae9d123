// le-render: renders a speech file with an avatar bundle into an MP4 (H.264 + AAC).
//
// By default it drives an utterance session through the public C interface exactly as a
// real-time host would: speech goes in as 20 ms pieces, every frame is pulled, the utterance is
// ended after the last sample, and pulling goes on until the ramp is over and idle frames
// resume. The speech track is placed so that it starts with the first speech frame.
//
// With --engine stream it renders the whole clip in one call of a stream session instead; the
// speech track is placed so that video frame r shows the audio of clip frame r + skip-frames.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "le/le.hpp"
#include "le_render_media.h"

namespace {

using le_render::decodeSpeech;
using le_render::fail;
using le_render::kFps;
using le_render::kRate;
using le_render::Mp4Writer;

constexpr int kSamplesPerFrame = kRate / kFps;
constexpr int kPiece = kRate / 50;  // 20 ms

// ---- options ----

struct Options {
  std::string bundle, motion, audio, out;
  std::string model = "b1";
  std::string motionEp;
  int threads = 0;
  double silenceTimeout = 0;
  bool timeoutSet = false;
  int crf = 20;
  double maxSeconds = -1;
  bool quiet = false;
  std::string engine = "utt";
  int skipFrames = 0;
  float gain = 1.0f;
  bool teeth = false;
};

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: le-render --bundle DIR|IMX --motion DIR --audio FILE --out FILE.mp4 [options]\n"
      "\n"
      "Renders the avatar of the bundle speaking the audio file into an MP4 (H.264 video\n"
      "at 25 fps, AAC audio). The video starts with the first speech frame and ends when\n"
      "the face has eased back to the driver video after the speech.\n"
      "\n"
      "The renderer takes its fast path, the director's warp as one node (LE_WARP_NODE=1),\n"
      "unless the environment sets LE_WARP_NODE.\n"
      "\n"
      "options:\n"
      "  --model KEY            renderer model key of the bundle (default b1)\n"
      "  --threads N            worker threads (default: the library's count)\n"
      "  --motion-ep EP         execution provider of the motion engine (default CPU)\n"
      "  --silence-timeout S    seconds of silence that end an utterance (default 0.6;\n"
      "                         negative disables)\n"
      "  --crf N                H.264 quality, 0 (lossless) to 51 (default 20)\n"
      "  --max-seconds S        stop after S seconds of video (frame-accurate)\n"
      "  --engine utt|stream    utt (default): the utterance session with the motion\n"
      "                         directory's engine; stream: the whole clip in one call of the\n"
      "                         stream session (the bundle's model_render.onnx and\n"
      "                         fca_stream.onnx; the speech encoder is $W2V_ONNX, else the\n"
      "                         motion directory's w2v.onnx)\n"
      "  --skip-frames N        stream: leave out the first N frames of the clip (default 0)\n"
      "  --gain G               stream: scale of the speech offsets (default 1)\n"
      "  --teeth                utt: borrow the teeth from the bundle's tessera members\n"
      "  --quiet                no progress line\n"
      "  --help, --version\n");
}

Options parse(int argc, char** argv, bool* exitNow) {
  Options o;
  *exitNow = false;
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    given.push_back(a);
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("option " + a + " needs a value");
      return argv[++i];
    };
    auto number = [&](const std::string& v) {
      char* end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end) fail("option " + a + ": not a number: " + v);
      return d;
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      *exitNow = true;
      return o;
    } else if (a == "--version") {
      std::printf("le-render (le_core %s)\n", le_version());
      *exitNow = true;
      return o;
    } else if (a == "--bundle") {
      o.bundle = value();
    } else if (a == "--motion") {
      o.motion = value();
    } else if (a == "--audio") {
      o.audio = value();
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--model") {
      o.model = value();
    } else if (a == "--motion-ep") {
      o.motionEp = value();
    } else if (a == "--threads") {
      o.threads = static_cast<int>(number(value()));
    } else if (a == "--silence-timeout") {
      o.silenceTimeout = number(value());
      o.timeoutSet = true;
    } else if (a == "--crf") {
      o.crf = static_cast<int>(number(value()));
      if (o.crf < 0 || o.crf > 51) fail("option --crf: must be 0 to 51");
    } else if (a == "--max-seconds") {
      o.maxSeconds = number(value());
      if (!(o.maxSeconds > 0)) fail("option --max-seconds: must be positive");
    } else if (a == "--engine") {
      o.engine = value();
      if (o.engine != "utt" && o.engine != "stream") fail("option --engine: utt or stream");
    } else if (a == "--skip-frames") {
      const double v = number(value());
      if (!(v >= 0 && v <= 1e9) || v != std::floor(v))
        fail("option --skip-frames: must be a whole number >= 0");
      o.skipFrames = static_cast<int>(v);
    } else if (a == "--gain") {
      o.gain = static_cast<float>(number(value()));
      if (!std::isfinite(o.gain)) fail("option --gain: must be finite");
    } else if (a == "--teeth") {
      o.teeth = true;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else {
      fail("unknown option " + a + " (see --help)");
    }
  }
  // Options of one engine are refused with the other.
  const bool stream = o.engine == "stream";
  for (const char* only :
       {"--model", "--motion-ep", "--silence-timeout", "--skip-frames", "--gain"}) {
    const bool streamOption =
        std::strcmp(only, "--skip-frames") == 0 || std::strcmp(only, "--gain") == 0;
    if (streamOption != stream && std::find(given.begin(), given.end(), only) != given.end())
      fail(std::string("option ") + only + " is not used by --engine " + o.engine);
  }
  if (stream && o.teeth) fail("option --teeth is not used by --engine stream");
  if (stream) {
    if (o.bundle.empty() || o.audio.empty() || o.out.empty())
      fail("--bundle, --audio and --out are required (see --help)");
    if (o.motion.empty() && !std::getenv("W2V_ONNX"))
      fail("--engine stream needs the speech encoder: --motion DIR (its w2v.onnx) or $W2V_ONNX");
  } else if (o.bundle.empty() || o.motion.empty() || o.audio.empty() || o.out.empty()) {
    fail("--bundle, --motion, --audio and --out are required (see --help)");
  }
  return o;
}

// ---- the session ----

struct Progress {
  bool on;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double lastShown = -1;

  void show(int64_t done, int64_t total, bool last = false) {
    if (!on) return;
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!last && t - lastShown < 0.25) return;
    lastShown = t;
    const double fps = t > 0 ? done / t : 0;
    const double left = fps > 0 ? std::max<double>(total - done, 0) / fps : 0;
    std::fprintf(stderr, "\rle-render: frame %lld/%lld  %.1f fps  %.0f s left   ",
                 static_cast<long long>(done), static_cast<long long>(total), fps, left);
    if (last) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
};

// The output is written to OUT.part and renamed into place when complete; a failure leaves
// nothing behind. An unwritable destination fails before any work.
class PartFile {
 public:
  explicit PartFile(const std::string& out) : out_(out), path_(out + ".part") {
    FILE* probe = std::fopen(path_.c_str(), "wb");
    if (!probe) fail("cannot write " + out + ": " + std::strerror(errno));
    std::fclose(probe);
    std::remove(path_.c_str());
  }
  ~PartFile() {
    if (!placed_) std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void place() {
    if (std::rename(path_.c_str(), out_.c_str()) != 0)
      fail("cannot place " + out_ + ": " + std::strerror(errno));
    placed_ = true;
  }

 private:
  std::string out_, path_;
  bool placed_ = false;
};

// --teeth needs the bundle's tessera members; a bundle without them is refused before the
// session starts, naming what is missing. The session itself reads them, decodes the bank
// track and arms the stage (le_utt_config.teeth).
void requireTeethMembers(const Options& o) {
  const le::own::TesseraCarriage carriage(le_tessera_carriage_open(o.bundle.c_str()));
  if (carriage && le_tessera_carriage_complete(carriage.get())) return;
  std::string missing;
  const int n = carriage ? le_tessera_carriage_missing_count(carriage.get()) : 0;
  for (int i = 0; i < n; ++i)
    missing += std::string(i ? ", " : "") + le_tessera_carriage_missing(carriage.get(), i);
  fail("--teeth: the bundle " + o.bundle + " carries no tessera members" +
       (n > 0 && n < le_tessera_slot_count() ? " (missing: " + missing + ")" : std::string()));
}

// The armed stage, once the session is created.
void reportArmed(const Options& o, le_utt* utt) {
  char corpus[16] = "";
  le_utt_tessera_geometry(utt, corpus, sizeof corpus);
  if (!o.quiet) std::fprintf(stderr, "le-render: teeth stage armed (corpus %s)\n", corpus);
}

// Fails when the teeth stage has stopped the session.
void checkTeeth(le_utt* utt) {
  char why[512] = "";
  if (le_utt_tessera_stats(utt, nullptr, nullptr, why, sizeof why) < 0)
    fail(std::string("the teeth stage failed: ") + why);
}

void reportTeeth(const Options& o, le_utt* utt) {
  if (!o.teeth || o.quiet) return;
  uint64_t borrowed = 0, skipped = 0;
  char why[256] = "";
  le_utt_tessera_stats(utt, &borrowed, &skipped, why, sizeof why);
  std::fprintf(stderr, "le-render: teeth borrowed on %llu frames, skipped %llu%s%s\n",
               static_cast<unsigned long long>(borrowed), static_cast<unsigned long long>(skipped),
               skipped ? " — last reason: " : "", skipped ? why : "");
}

void reportWritten(const Options& o, int64_t frames) {
  if (!o.quiet)
    std::fprintf(stderr, "le-render: wrote %s (%lld frames, %.2f s)\n", o.out.c_str(),
                 static_cast<long long>(frames), frames / double(kFps));
}

// --max-seconds as frames of video plus `extraFrames`; -1 without --max-seconds.
int64_t frameCap(const Options& o, int extraFrames) {
  return o.maxSeconds > 0 ? std::llround(o.maxSeconds * kFps) + extraFrames : -1;
}

// The speech file decoded, what a damaged file lost said in one line, and the samples cut to
// `capFrames` of video (-1: all of them).
std::vector<int16_t> loadSpeech(const Options& o, int64_t capFrames) {
  le_render::Speech speech = decodeSpeech(o.audio);
  const std::string damage = le_render::damageReport(o.audio, speech);
  if (!damage.empty()) std::fprintf(stderr, "le-render: %s\n", damage.c_str());
  if (capFrames >= 0) {
    const size_t cap = static_cast<size_t>(capFrames) * kSamplesPerFrame;
    if (speech.pcm.size() > cap) speech.pcm.resize(cap);
  }
  return std::move(speech.pcm);
}

// The A2X engine's speech encoder: W2V_ONNX when set, else the motion directory's w2v.onnx
// when it carries one (else none: the session then reports what is missing).
std::string uttSpeechEncoder(const Options& o) {
  const char* env = std::getenv("W2V_ONNX");
  const std::string w2v = o.motion + "/w2v.onnx";
  return env && *env ? std::string(env) : ::access(w2v.c_str(), R_OK) == 0 ? w2v : std::string();
}

// The utterance session over `ctx`, its motion models loaded.
le::own::Utt startUtt(const Options& o, le_ctx* ctx, const std::string& encoder) {
  le_utt_config cfg;
  le_utt_config_init(&cfg);
  cfg.opts.motion_dir = o.motion.c_str();
  cfg.opts.threads = o.threads;
  cfg.opts.motion_ep = o.motionEp.empty() ? nullptr : o.motionEp.c_str();
  cfg.opts.silence_timeout = o.timeoutSet ? o.silenceTimeout : 0;
  cfg.speech_encoder = encoder.empty() ? nullptr : encoder.c_str();
  cfg.teeth = o.teeth ? 1 : 0;
  le::own::Utt utt(le_utt_create_with(ctx, &cfg));
  if (!utt)
    fail(std::string(o.teeth ? "--teeth: " : "") +
         "cannot start the session: " + le_utt_last_error());
  if (o.teeth) reportArmed(o, utt.get());
  for (;;) {
    const int r = le_utt_ready(utt.get());
    if (r == 1) break;
    if (r < 0) fail(std::string("cannot load the motion models: ") + le_utt_last_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return utt;
}

// Feeds the speech as a real-time host would and writes the frames from the first speech frame
// until idle resumes after the utterance (or `maxFrames`). Returns the frame the speech starts at.
int64_t runUtt(const Options& o, le_utt* utt, const std::vector<int16_t>& speech, int64_t maxFrames,
               Mp4Writer& writer, std::vector<uint8_t>& rgb) {
  le_utt_frame_info info{};
  size_t pushed = 0;
  bool ended = false, speechSeen = false, done = false;
  int64_t firstSpeech = -1;
  const int64_t speechFrames =
      (static_cast<int64_t>(speech.size()) + kSamplesPerFrame - 1) / kSamplesPerFrame;
  int64_t expected = speechFrames + 8;
  if (maxFrames > 0) expected = std::min(expected, maxFrames);
  Progress progress{isatty(2) && !o.quiet};
  const auto start = std::chrono::steady_clock::now();
  auto secondsSinceStart = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  while (!done) {
    // Keep the speech about two seconds ahead of what has been pulled, in 20 ms pieces.
    const size_t ahead = static_cast<size_t>(writer.frames() + 50) * kSamplesPerFrame;
    while (pushed < speech.size() && pushed < ahead) {
      const int n = static_cast<int>(std::min<size_t>(kPiece, speech.size() - pushed));
      le_utt_push_audio(utt, speech.data() + pushed, n);
      pushed += static_cast<size_t>(n);
    }
    if (pushed < speech.size()) le_utt_push_audio(utt, speech.data(), 0);  // still speaking
    if (pushed == speech.size() && !ended) {
      le_utt_end_utterance(utt);
      ended = true;
    }

    if (!le_utt_pull_frame(utt, rgb.data(), rgb.size(), &info)) {
      uint64_t failures = 0;
      char why[512];
      if (le_utt_render_status(utt, why, sizeof why, &failures) < 0)
        fail(std::string("rendering failed: ") + why);
      if (o.teeth) checkTeeth(utt);
      if (!speechSeen && ended && secondsSinceStart() > 600) fail("no speech frame was produced");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Idle frames before the utterance's first speech frame are dropped: the video starts
    // with the speech.
    if (info.kind == LE_UTT_SPEECH && !speechSeen) {
      speechSeen = true;
      firstSpeech = writer.frames();
    }
    if (!speechSeen) continue;
    if (info.kind == LE_UTT_IDLE && ended) done = true;  // ramp over, idle resumed
    writer.addFrame(rgb.data());
    if (info.kind != LE_UTT_IDLE) expected = std::max(expected, writer.frames() + 1);
    if (maxFrames > 0 && writer.frames() >= maxFrames) done = true;
    progress.show(writer.frames(), expected);
  }
  progress.show(writer.frames(), writer.frames(), true);
  return firstSpeech;
}

int render(const Options& o) {
  PartFile part(o.out);
  struct stat st;
  if (::stat(o.motion.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    fail("motion directory not found: " + o.motion);
  const int64_t maxFrames = frameCap(o, 0);
  const std::vector<int16_t> speech = loadSpeech(o, maxFrames);
  const std::string encoder = uttSpeechEncoder(o);
  if (o.teeth) requireTeethMembers(o);

  const le::own::Ctx ctx(le_create(o.bundle.c_str(), o.model.c_str(), o.threads, nullptr));
  if (!ctx) fail(std::string("cannot open bundle: ") + le_last_error());
  const int W = le_width(ctx.get()), H = le_height(ctx.get());
  const le::own::Utt utt = startUtt(o, ctx.get(), encoder);

  Mp4Writer writer(part.path(), W, H, o.crf);
  std::vector<uint8_t> rgb(static_cast<size_t>(W) * H * 3);
  const int64_t firstSpeech = runUtt(o, utt.get(), speech, maxFrames, writer, rgb);

  writer.finish(speech, firstSpeech * kSamplesPerFrame, writer.frames() * kSamplesPerFrame);
  part.place();
  reportTeeth(o, utt.get());
  reportWritten(o, writer.frames());
  return 0;
}

// ---- the stream session ----

// What the stream session's frame callback works with. No exception crosses the callback: the
// first failure is kept and the remaining frames are dropped.
struct StreamHost {
  Mp4Writer& writer;
  Progress& progress;
  int64_t expected;
  std::string error;
};

void onStreamFrame(void* user, int, const uint8_t* rgb, int, int) {
  StreamHost& h = *static_cast<StreamHost*>(user);
  if (!h.error.empty()) return;
  try {
    h.writer.addFrame(rgb);
    h.progress.show(h.writer.frames(), h.expected);
  } catch (const std::exception& e) {
    h.error = e.what();
  }
}

int renderStream(const Options& o) {
  PartFile part(o.out);
  const char* env = std::getenv("W2V_ONNX");
  const std::string encoder = env && *env ? std::string(env) : o.motion + "/w2v.onnx";
  if (::access(encoder.c_str(), R_OK) != 0) fail("speech encoder not found: " + encoder);
  // --max-seconds counts video: the skipped frames come on top.
  const std::vector<int16_t> speech = loadSpeech(o, frameCap(o, o.skipFrames));
  if (speech.size() > static_cast<size_t>(INT32_MAX)) fail("the audio is too long for one call");
  std::vector<float> pcm(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) pcm[i] = speech[i] / 32768.0f;

  const le::own::Stream session(
      le_stream_create(o.bundle.c_str(), encoder.c_str(), o.threads, o.skipFrames, o.gain));
  if (!session) fail(std::string("cannot open the stream session: ") + le_stream_last_error());
  const int W = le_stream_width(session.get()), H = le_stream_height(session.get());

  Mp4Writer writer(part.path(), W, H, o.crf);
  Progress progress{isatty(2) && !o.quiet};
  const int64_t clipFrames =
      (static_cast<int64_t>(pcm.size()) + kSamplesPerFrame - 1) / kSamplesPerFrame;
  StreamHost host{writer, progress, std::max<int64_t>(clipFrames - o.skipFrames, 0), {}};
  const int n =
      le_stream_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), onStreamFrame, &host);
  if (n < 0) fail(std::string("rendering failed: ") + le_stream_last_error());
  if (!host.error.empty()) fail(host.error);
  if (n == 0) fail("nothing to render: the clip has no frame after --skip-frames");
  progress.show(writer.frames(), writer.frames(), true);

  // Video frame r shows clip frame r + skip-frames: the speech starts before the video.
  const int64_t offset = -static_cast<int64_t>(o.skipFrames) * kSamplesPerFrame;
  writer.finish(speech, offset, writer.frames() * kSamplesPerFrame);
  part.place();
  reportWritten(o, writer.frames());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  // The renderer's fast path: the director's warp as one node. The library leaves it off
  // unless asked; this program asks, unless the environment already says.
  ::setenv("LE_WARP_NODE", "1", 0);
  try {
    bool exitNow = false;
    const Options o = parse(argc, argv, &exitNow);
    if (exitNow) return 0;
    return o.engine == "stream" ? renderStream(o) : render(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "le-render: %s\n", e.what());
    return 1;
  }
}
