// A real-time soak of the utterance session: this program plays a host. It pushes speech in
// 20 ms pieces at real-time pace, pulls frames on a 25 fps clock, interrupts every few
// utterances, and reports first-frame latency, empty pull ticks during speech, sustained
// frame rate, CPU use and minor page faults per delivered frame (memory the frame path touches
// for the first time).
//
//   utt_soak --kit DIR [--engine a2x|motion] [--seconds 120] [--model b1] [--threads N]
//            [--interrupt-every 3] [--start-buffer N] [--teeth 1]
//
// --teeth 1 attaches the teeth stage from the kit bundle's tessera members before the first
// speech and reports its borrowed and skipped counts (LE_UTT_PIPELINE_PASTE picks the inline
// or the pipelined stage; LE_UTT_STAGE_REPORT adds the stage timing line).
//
// --start-buffer N plays a host with a small jitter buffer: after the first speech frame of an
// utterance it keeps showing that frame until N more frames are ready (or 1 s has passed), so
// the engine's first short block does not leave a gap in the speech that follows.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "tests/teeth_attach.h"
#include "tests/wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

long minorFaults() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string kit, engine = "a2x", model = "b1";
  double seconds = 120;
  int threads = 0, interruptEvery = 3, startBuffer = 0, trace = 0, teeth = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--kit")
      kit = v;
    else if (a == "--engine")
      engine = v;
    else if (a == "--seconds")
      seconds = std::atof(v.c_str());
    else if (a == "--model")
      model = v;
    else if (a == "--threads")
      threads = std::atoi(v.c_str());
    else if (a == "--interrupt-every")
      interruptEvery = std::atoi(v.c_str());
    else if (a == "--start-buffer")
      startBuffer = std::atoi(v.c_str());
    else if (a == "--teeth")
      teeth = std::atoi(v.c_str());
    else if (a == "--trace")  // one character per tick on stderr: I S R frames, _ empty, h held
      trace = std::atoi(v.c_str());
  }
  if (kit.empty()) {
    std::fprintf(stderr, "usage: utt_soak --kit DIR [--engine a2x|motion] [--seconds S]\n");
    return 2;
  }
  const std::string motionDir = kit + "/" + engine;
  const char* w2v = std::getenv("W2V_ONNX");
  if (!w2v || !*w2v) ::setenv("W2V_ONNX", (kit + "/a2x/w2v.onnx").c_str(), 1);
  const std::vector<int16_t> speech = le_test::readWavPcm16(kit + "/speech/speech.wav");
  if (speech.empty()) return 1;

  le_ctx* ctx = le_create((kit + "/bundle").c_str(), model.c_str(), threads, nullptr);
  if (!ctx) {
    std::fprintf(stderr, "le_create: %s\n", le_last_error());
    return 1;
  }
  le_utt_opts o{};
  o.motion_dir = motionDir.c_str();
  o.threads = threads;
  le_utt* utt = le_utt_create(ctx, &o);
  if (!utt) return 1;
  while (le_utt_ready(utt) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (le_utt_ready(utt) < 0) {
    std::fprintf(stderr, "engine: %s\n", le_utt_last_error());
    return 1;
  }

  std::string refusal;
  if (teeth && !le_test::attachBundleTeeth(utt, kit + "/bundle", &refusal)) {
    std::fprintf(stderr, "teeth: %s\n", refusal.c_str());
    return 1;
  }

  std::atomic<bool> done{false};
  std::vector<double> latencies;
  std::mutex latMu;

  // The host's audio side: utterances of 2-5 s cut from the clip, 1 s apart, at real time.
  std::thread pusher([&] {
    const int piece = 320;
    size_t offset = 0;
    int n = 0;
    auto next = Clock::now();
    while (!done) {
      const size_t len = static_cast<size_t>(16000 * (2 + n % 4));
      const bool cut = interruptEvery > 0 && n % interruptEvery == interruptEvery - 1;
      const size_t stopAt = cut ? len / 2 : len;
      le_utt_stats before{};
      le_utt_get_stats(utt, &before);
      for (size_t i = 0; i < stopAt && !done; i += piece) {
        const size_t at = (offset + i) % (speech.size() - piece);
        le_utt_push_audio(utt, speech.data() + at, piece);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      if (cut)
        le_utt_interrupt(utt);
      else
        le_utt_end_utterance(utt);
      offset += len;
      ++n;
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      le_utt_stats after{};
      le_utt_get_stats(utt, &after);
      if (after.utterances > before.utterances) {
        std::lock_guard<std::mutex> lock(latMu);
        latencies.push_back(after.first_frame_latency_ms);
      }
    }
  });

  // The host's display side: one pull per 40 ms tick.
  std::vector<uint8_t> frame(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  // "During speech": ticks between two speech frames of the same utterance, so the wait for
  // an utterance's first frame (the engine's look-ahead) is not counted, but every gap in its
  // speech is.
  long ticks = 0, empty = 0, speechTicks = 0, emptySpeech = 0, frames = 0, pendingEmpty = 0;
  long held = 0;  // ticks the host chose not to pull (start buffer)
  bool holding = false;
  Clock::time_point holdSince{};
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  auto tick = start;
  const auto end = start + std::chrono::duration<double>(seconds);
  // Page faults are counted over the second half of the run, and not before the first speech
  // frame has been pulled: past the warm-up (the chunk renderer's warm-up run takes seconds on a
  // loaded machine), when every buffer of the frame path has been used once.
  const auto faultsFrom = start + std::chrono::duration<double>(seconds / 2);
  long faults0 = -1, faultFrames0 = 0;
  bool spoke = false;
  Clock::time_point faultsStart{};
  while (Clock::now() < end) {
    tick += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(tick);
    if (faults0 < 0 && spoke && Clock::now() >= faultsFrom) {
      faults0 = minorFaults();
      faultFrames0 = frames;
      faultsStart = Clock::now();
    }
    le_utt_frame_info info{};
    if (holding) {
      const bool ready = le_utt_frames_available(utt) >= startBuffer ||
                         Clock::now() - holdSince > std::chrono::seconds(1);
      holding = !ready;
      if (holding) {
        if (ticks < trace) std::fputc('h', stderr);
        ++ticks;
        ++held;
        continue;
      }
    }
    const bool got = le_utt_pull_frame(utt, frame.data(), frame.size(), &info) == 1;
    if (ticks < trace) std::fputc(got ? "ISR"[info.kind] : '_', stderr);
    if (got && info.kind == LE_UTT_SPEECH && info.seq == 0 && startBuffer > 0) {
      holding = true;
      holdSince = Clock::now();
    }
    ++ticks;
    if (!got) {
      ++empty;
      ++pendingEmpty;
      continue;
    }
    ++frames;
    if (info.kind == LE_UTT_SPEECH) spoke = true;
    if (info.kind == LE_UTT_SPEECH) {
      if (info.seq > 0) {
        speechTicks += 1 + pendingEmpty;
        emptySpeech += pendingEmpty;
      } else {
        ++speechTicks;
      }
    }
    pendingEmpty = 0;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  const long faults = faults0 < 0 ? 0 : minorFaults() - faults0;
  const long faultFrames = frames - faultFrames0;
  const double faultWall =
      faults0 < 0 ? 0 : std::chrono::duration<double>(Clock::now() - faultsStart).count();
  done = true;
  pusher.join();
  le_utt_stats st{};
  le_utt_get_stats(utt, &st);
  uint64_t borrowed = 0, skipped = 0;
  char why[256] = "";
  const int teethState = le_utt_tessera_stats(utt, &borrowed, &skipped, why, sizeof why);
  le_utt_destroy(utt);
  le_destroy(ctx);

  double worst = 0;
  for (double l : latencies) worst = std::max(worst, l);
  std::printf("engine=%s model=%s seconds=%.0f\n", engine.c_str(), model.c_str(), wall);
  std::printf(
      "sustained fps: %.2f (%ld frames, %ld of %ld ticks empty, %ld held by the start "
      "buffer of %d)\n",
      frames / wall, frames, empty, ticks, held, startBuffer);
  std::printf("empty pull ticks during speech: %ld of %ld (%.2f%%)\n", emptySpeech, speechTicks,
              speechTicks ? 100.0 * emptySpeech / speechTicks : 0.0);
  std::printf("first-frame latency: median %.1f ms, worst %.1f ms over %zu utterances\n",
              median(latencies), worst, latencies.size());
  std::printf("render_ms %.2f, speech frames pulled %llu, cpu use %.0f%% of one core\n",
              st.render_ms, static_cast<unsigned long long>(st.speech_frames_pulled),
              100.0 * cpu / wall);
  std::printf(
      "minor page faults: %.1f per delivered frame over the last %.0f s (%ld faults, %ld "
      "frames)\n",
      faultFrames > 0 ? double(faults) / faultFrames : 0.0, faultWall, faults, faultFrames);
  if (teeth)
    std::printf("teeth: state %d, borrowed %llu, skipped %llu%s%s\n", teethState,
                static_cast<unsigned long long>(borrowed), static_cast<unsigned long long>(skipped),
                *why ? ", text: " : "", why);
  return 0;
}
