// The stream session against the utterance session as le-render drives it, on the same clip:
// frames per second of wall time and CPU milliseconds per frame, the two measured in turn in
// every repetition (medians reported). No video is encoded; each frame is only received.
//
//   LE_CORE_THREADS=1 stream_bench --kit build/demo --threads 1 [--reps 5] [--clip speech.wav]
//   LE_CORE_THREADS=2 stream_bench --kit build/demo --threads 2
//
// Stream: one le_stream_run over the whole clip (offsets, render, paste), the session created
// beforehand. Utterance: a context and a session on the kit's A2X directory, created and warm
// beforehand; speech pushed in 20 ms pieces two seconds ahead of what was pulled, every frame
// pulled, from the first push to the end of the ramp back to idle (the frames le-render
// writes: the first speech frame through the first idle frame after the end).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "tests/wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  int frames = 0;
  double seconds = 0, cpu = 0;
  double fps() const { return seconds > 0 ? frames / seconds : 0; }
  double cpuMsPerFrame() const { return frames > 0 ? 1000.0 * cpu / frames : 0; }
};

void noFrame(void*, int, const uint8_t*, int, int) {}

Run streamRun(le_stream* s, const std::vector<float>& pcm) {
  Run r;
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  r.frames = le_stream_run(s, pcm.data(), int(pcm.size()), noFrame, nullptr);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpuSeconds() - c0;
  if (r.frames < 0) std::fprintf(stderr, "stream_bench: %s\n", le_stream_last_error());
  return r;
}

Run uttRun(const std::string& kit, int threads, const std::vector<int16_t>& speech) {
  Run r;
  le_ctx* ctx = le_create((kit + "/bundle").c_str(), "b1", threads, nullptr);
  if (!ctx) {
    std::fprintf(stderr, "stream_bench: %s\n", le_last_error());
    return r;
  }
  const std::string motion = kit + "/a2x";
  le_utt_opts opts{};
  opts.motion_dir = motion.c_str();
  opts.threads = threads;
  le_utt* utt = le_utt_create(ctx, &opts);
  while (utt && le_utt_ready(utt) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!utt || le_utt_ready(utt) != 1) {
    std::fprintf(stderr, "stream_bench: %s\n", le_utt_last_error());
    le_utt_destroy(utt);
    le_destroy(ctx);
    return r;
  }
  std::vector<uint8_t> rgb(size_t(le_width(ctx)) * le_height(ctx) * 3);
  le_utt_frame_info info{};
  size_t pushed = 0;
  bool ended = false, speechSeen = false;
  int pulled = 0;
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (;;) {
    const size_t ahead = size_t(pulled + 50) * 640;
    while (pushed < speech.size() && pushed < ahead) {
      const int n = int(std::min<size_t>(320, speech.size() - pushed));
      le_utt_push_audio(utt, speech.data() + pushed, n);
      pushed += size_t(n);
    }
    if (pushed == speech.size() && !ended) {
      le_utt_end_utterance(utt);
      ended = true;
    }
    if (!le_utt_pull_frame(utt, rgb.data(), rgb.size(), &info)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (info.kind == LE_UTT_SPEECH) speechSeen = true;
    if (!speechSeen) continue;
    ++pulled;
    if (info.kind == LE_UTT_IDLE && ended) break;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpuSeconds() - c0;
  r.frames = pulled;
  le_utt_destroy(utt);
  le_destroy(ctx);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kit, clip;
  int threads = 0, reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--kit")
      kit = v;
    else if (a == "--threads")
      threads = std::atoi(v.c_str());
    else if (a == "--reps")
      reps = std::atoi(v.c_str());
    else if (a == "--clip")
      clip = v;
  }
  if (kit.empty()) {
    std::fprintf(stderr, "usage: stream_bench --kit DIR [--threads N] [--reps N] [--clip WAV]\n");
    return 2;
  }
  if (clip.empty()) clip = kit + "/speech/speech.wav";
  const std::vector<int16_t> speech = le_test::readWavPcm16(clip);
  std::vector<float> pcm(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) pcm[i] = speech[i] / 32768.0f;
  setenv("W2V_ONNX", (kit + "/a2x/w2v.onnx").c_str(), 1);

  le_stream* s =
      le_stream_create((kit + "/bundle").c_str(), (kit + "/a2x/w2v.onnx").c_str(), threads, 0, 1.f);
  if (!s) {
    std::fprintf(stderr, "stream_bench: %s\n", le_stream_last_error());
    return 1;
  }
  streamRun(s, std::vector<float>(pcm.begin(), pcm.begin() + 640 * 8));  // warm the sessions

  std::vector<double> sFps, uFps, sCpu, uCpu, ratio;
  for (int rep = 0; rep < reps; ++rep) {
    const Run a = streamRun(s, pcm);
    const Run b = uttRun(kit, threads, speech);
    std::printf(
        "rep %d: stream %d frames %.2f fps %.1f cpu-ms/frame | utterance %d frames %.2f "
        "fps %.1f cpu-ms/frame\n",
        rep, a.frames, a.fps(), a.cpuMsPerFrame(), b.frames, b.fps(), b.cpuMsPerFrame());
    std::fflush(stdout);
    sFps.push_back(a.fps());
    uFps.push_back(b.fps());
    sCpu.push_back(a.cpuMsPerFrame());
    uCpu.push_back(b.cpuMsPerFrame());
    ratio.push_back(b.fps() > 0 ? a.fps() / b.fps() : 0);
  }
  std::printf(
      "median (threads=%d, %.2f s clip): stream %.2f fps %.1f cpu-ms/frame | utterance "
      "%.2f fps %.1f cpu-ms/frame | stream/utterance fps %.2fx\n",
      threads, speech.size() / 16000.0, median(sFps), median(sCpu), median(uFps), median(uCpu),
      median(ratio));
  le_stream_destroy(s);
  return 0;
}
