// A long-running host of the utterance session, for soaks: speech of random lengths at real
// time, random interrupts at random points, and one pull per 40 ms tick, for each
// configuration in turn. The random choices come from a fixed seed, so a run can be repeated.
//
//   utt_soak_host --kit DIR [--seconds S] [--seed N] [--engines a2x,motion] [--model b1]
//                 [--teeth none,inline,pipelined] [--threads N] [--sample-every S]
//                 [--min-speech-frames N] [--start-buffer N]
//
// The configurations are every engine with every teeth mode: "none" runs without the teeth
// stage, "inline" and "pipelined" attach it from the kit bundle's tessera members before the
// first speech, with the session's paste stage inline or on its own thread.
//
// Per configuration it reports the frames pulled (by kind), empty ticks during speech,
// first-frame latency, render failures, the resident memory sampled every --sample-every
// seconds (10 by default), and the CPU it used: the whole process as a share of one core, and
// each thread's CPU milliseconds per pulled frame, by thread name (the library names its
// threads by stage; the threads the renderer's inference runtime starts when the context is
// created are named "soak-create" here, after the host thread that creates it). It exits with 1
// when a configuration fails: no ready engine, a fatal render failure, fewer speech frames than
// --min-speech-frames, or a session that stops producing frames.
//
// --start-buffer N plays a host with a small jitter buffer: after the first speech frame of an
// utterance it shows that frame until N more frames are ready (or 1 s has passed), so an
// engine's first short block does not leave a gap in the speech that follows. The ticks it
// holds are counted apart, not as empty.
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "teeth_attach.h"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the teeth stage ------------------------------------------------------------------------

enum class TeethMode { kNone, kInline, kPipelined };

const char* teethName(TeethMode m) {
  switch (m) {
    case TeethMode::kNone:
      return "none";
    case TeethMode::kInline:
      return "inline";
    case TeethMode::kPipelined:
      return "pipelined";
  }
  return "?";
}

bool parseTeeth(const std::string& name, TeethMode* m) {
  for (TeethMode t : {TeethMode::kNone, TeethMode::kInline, TeethMode::kPipelined})
    if (name == teethName(t)) {
      *m = t;
      return true;
    }
  return false;
}

// The session reads its paste-stage mode when it is created.
void selectPasteStage(TeethMode m) {
  if (m == TeethMode::kNone)
    ::unsetenv("LE_UTT_PIPELINE_PASTE");
  else
    ::setenv("LE_UTT_PIPELINE_PASTE", m == TeethMode::kPipelined ? "1" : "0", 1);
}

// Attaches the teeth stage a configuration asks for; false (with a reason) when it cannot.
bool attachTeeth(le_utt* utt, const std::string& bundle, TeethMode mode, std::string* why) {
  return mode == TeethMode::kNone || le_test::attachBundleTeeth(utt, bundle, why);
}

struct TeethCounts {
  uint64_t borrowed = 0, skipped = 0;
  int state = 0;  // le_utt_tessera_stats: 0 none attached, 1 running, -1 stopped by a fault
  std::string why;
};

TeethCounts teethCounts(le_utt* utt, TeethMode mode) {
  TeethCounts c;
  if (mode == TeethMode::kNone) return c;
  char why[512] = {};
  c.state = le_utt_tessera_stats(utt, &c.borrowed, &c.skipped, why, sizeof why);
  c.why = why;
  return c;
}

// ---- measuring ------------------------------------------------------------------------------

double residentMiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// CPU seconds of this process's live threads, summed by thread name.
std::map<std::string, double> threadCpuByName() {
  std::map<std::string, double> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;  // the thread ended meanwhile
    char line[1024] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // "tid (name) state ...": the name may hold spaces or parentheses, so it ends at the last
    // ')'; utime and stime are the 12th and 13th fields after it.
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (!open || !close || close < open) continue;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(close + 2, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &utime,
                    &stime) != 2)
      continue;
    out[std::string(open + 1, close)] += (utime + stime) / tick;
  }
  closedir(dir);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Config {
  std::string engine;  // "a2x" or "motion": the kit's motion directory of that name
  TeethMode teeth = TeethMode::kNone;
};

struct Options {
  std::string kit, model = "b1";
  double seconds = 600, sampleEvery = 10;
  uint32_t seed = 24;
  int threads = 0, startBuffer = 0;
  long minSpeechFrames = 1;
  std::vector<Config> configs;
};

// The CPU milliseconds per pulled frame each thread name used between two samples, largest
// first, on the rest of the current line.
void printThreadCpu(const std::map<std::string, double>& before,
                    const std::map<std::string, double>& after, long frames) {
  std::vector<std::pair<double, std::string>> used;
  for (const auto& [name, seconds] : after) {
    const auto it = before.find(name);
    const double delta = seconds - (it == before.end() ? 0.0 : it->second);
    if (delta > 0) used.emplace_back(delta, name);
  }
  std::sort(used.rbegin(), used.rend());
  std::printf(" per pulled frame, by thread:");
  for (const auto& [seconds, name] : used)
    std::printf(" %s %.2f ms", name.c_str(), frames > 0 ? 1000.0 * seconds / frames : 0.0);
  std::printf("\n");
}

// One configuration for opt.seconds. Returns 0 when it passed.
int soak(const Options& opt, const Config& cfg, const std::vector<int16_t>& speech) {
  std::printf("== engine=%s teeth=%s model=%s seconds=%.0f seed=%u\n", cfg.engine.c_str(),
              teethName(cfg.teeth), opt.model.c_str(), opt.seconds, opt.seed);
  std::fflush(stdout);
  const double rss0 = residentMiB();
  const std::string bundle = opt.kit + "/bundle", motion = opt.kit + "/" + cfg.engine;
  selectPasteStage(cfg.teeth);
  // Threads started while the context is created (the inference runtime's) take this name.
  pthread_setname_np(pthread_self(), "soak-create");
  le_ctx* ctx = le_create(bundle.c_str(), opt.model.c_str(), opt.threads, nullptr);
  if (!ctx) {
    std::printf("FAIL le_create: %s\n", le_last_error());
    return 1;
  }
  le_utt_opts o{};
  o.motion_dir = motion.c_str();
  o.threads = opt.threads;
  le_utt* utt = le_utt_create(ctx, &o);
  if (!utt) {
    std::printf("FAIL le_utt_create: %s\n", le_utt_last_error());
    le_destroy(ctx);
    return 1;
  }
  int status = 0;
  const auto readyBy = Clock::now() + std::chrono::seconds(600);
  while (le_utt_ready(utt) == 0 && Clock::now() < readyBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string why;
  if (le_utt_ready(utt) != 1) {
    std::printf("FAIL engine not ready: %s\n", le_utt_last_error());
    status = 1;
  } else if (!attachTeeth(utt, bundle, cfg.teeth, &why)) {
    std::printf("FAIL teeth stage: %s\n", why.c_str());
    status = 1;
  }
  if (status) {
    le_utt_destroy(utt);
    le_destroy(ctx);
    return status;
  }

  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<double> latencies;
  long interrupts = 0, utterances = 0;

  // The audio side: utterances of 0.5 to 4 s cut from the clip at random places, 0.2 to 1.5 s
  // apart; one in three is interrupted at a random point instead of ended.
  pthread_setname_np(pthread_self(), "soak-pull");
  std::thread pusher([&] {
    pthread_setname_np(pthread_self(), "soak-push");
    std::mt19937 rng(opt.seed);
    std::uniform_real_distribution<double> length(0.5, 4.0), gap(0.2, 1.5), cutAt(0.05, 0.95);
    std::uniform_int_distribution<int> oneIn3(0, 2);
    const size_t piece = 320;
    auto next = Clock::now();
    while (!done) {
      const size_t len = static_cast<size_t>(16000 * length(rng));
      const size_t from = std::uniform_int_distribution<size_t>(0, speech.size() - 1)(rng);
      const bool cut = oneIn3(rng) == 0;
      const size_t stopAt = cut ? static_cast<size_t>(len * cutAt(rng)) : len;
      le_utt_stats before{};
      le_utt_get_stats(utt, &before);
      for (size_t i = 0; i < stopAt && !done; i += piece) {
        const size_t at = (from + i) % (speech.size() - piece);
        le_utt_push_audio(utt, speech.data() + at, static_cast<int>(piece));
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      if (cut)
        le_utt_interrupt(utt);
      else
        le_utt_end_utterance(utt);
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(rng)));
      std::this_thread::sleep_until(next);
      le_utt_stats after{};
      le_utt_get_stats(utt, &after);
      std::lock_guard<std::mutex> lock(mu);
      ++utterances;
      interrupts += cut;
      if (after.utterances > before.utterances) latencies.push_back(after.first_frame_latency_ms);
    }
  });

  // The display side: one pull per 40 ms tick. "During speech" counts the ticks between two
  // speech frames of one utterance, so the wait for an utterance's first frame is not counted
  // but every gap inside its speech is.
  std::vector<uint8_t> frame(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  long ticks = 0, empty = 0, speechTicks = 0, emptySpeech = 0, pendingEmpty = 0;
  long byKind[3] = {0, 0, 0}, longestDry = 0, dry = 0;
  long held = 0;  // ticks the host's start buffer chose not to pull
  bool holding = false;
  Clock::time_point holdSince{};
  std::vector<double> rss{residentMiB()};
  const std::map<std::string, double> threadCpu0 = threadCpuByName();
  const double cpu0 = processCpuSeconds();
  const auto start = Clock::now();
  const auto every =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.sampleEvery));
  Clock::time_point tick = start, nextSample = start + every;
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(opt.seconds));
  while (Clock::now() < end) {
    tick += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(tick);
    if (Clock::now() >= nextSample) {
      rss.push_back(residentMiB());
      nextSample += every;
    }
    if (holding) {
      holding = le_utt_frames_available(utt) < opt.startBuffer &&
                Clock::now() - holdSince < std::chrono::seconds(1);
      if (holding) {
        ++ticks;
        ++held;
        continue;
      }
    }
    le_utt_frame_info info{};
    const bool got = le_utt_pull_frame(utt, frame.data(), frame.size(), &info) == 1;
    ++ticks;
    if (got && info.kind == LE_UTT_SPEECH && info.seq == 0 && opt.startBuffer > 0) {
      holding = true;
      holdSince = Clock::now();
    }
    if (!got) {
      ++empty;
      ++pendingEmpty;
      longestDry = std::max(longestDry, ++dry);
      continue;
    }
    dry = 0;
    ++byKind[info.kind];
    if (info.kind == LE_UTT_SPEECH) {
      speechTicks += info.seq > 0 ? 1 + pendingEmpty : 1;
      if (info.seq > 0) emptySpeech += pendingEmpty;
    }
    pendingEmpty = 0;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = processCpuSeconds() - cpu0;
  const std::map<std::string, double> threadCpu1 = threadCpuByName();
  done = true;
  pusher.join();
  le_utt_stats st{};
  le_utt_get_stats(utt, &st);
  uint64_t failures = 0;
  char failText[512] = {};
  const int fatal = le_utt_render_status(utt, failText, sizeof failText, &failures);
  const TeethCounts teeth = teethCounts(utt, cfg.teeth);
  le_utt_destroy(utt);
  le_destroy(ctx);
  rss.push_back(residentMiB());

  const long frames = byKind[0] + byKind[1] + byKind[2];
  double worst = 0;
  for (double l : latencies) worst = std::max(worst, l);
  std::printf(
      "frames: %ld in %.0f s (%.2f fps; idle %ld, speech %ld, ramp %ld); %ld of %ld "
      "ticks empty, longest run %ld\n",
      frames, wall, frames / wall, byKind[0], byKind[1], byKind[2], empty, ticks, longestDry);
  std::printf("empty ticks during speech: %ld of %ld (%.2f%%)\n", emptySpeech, speechTicks,
              speechTicks ? 100.0 * emptySpeech / speechTicks : 0.0);
  std::printf(
      "utterances: %ld pushed (%ld interrupted), %zu with a first frame; first-frame "
      "latency median %.1f ms, worst %.1f ms\n",
      utterances, interrupts, latencies.size(), median(latencies), worst);
  std::printf("teeth: state %d, borrowed %llu, skipped %llu%s%s\n", teeth.state,
              static_cast<unsigned long long>(teeth.borrowed),
              static_cast<unsigned long long>(teeth.skipped), teeth.why.empty() ? "" : ", ",
              teeth.why.c_str());
  std::printf("render: %.2f ms average, %llu failures%s%s\n", st.render_ms,
              static_cast<unsigned long long>(failures), failures ? ", latest: " : "", failText);
  std::printf("start buffer: %d frames, %ld ticks held\n", opt.startBuffer, held);
  std::printf("cpu: %.0f%% of one core;", 100.0 * cpu / wall);
  printThreadCpu(threadCpu0, threadCpu1, frames);
  std::printf("rss MiB: before %.1f;", rss0);
  for (double r : rss) std::printf(" %.1f", r);
  std::printf(" (every %.0f s, the last after destroy)\n", opt.sampleEvery);

  if (fatal) {
    std::printf("FAIL fatal render failure\n");
    status = 1;
  }
  if (teeth.state < 0) {
    std::printf("FAIL the teeth stage stopped: %s\n", teeth.why.c_str());
    status = 1;
  }
  if (cfg.teeth != TeethMode::kNone && teeth.borrowed == 0) {
    std::printf("FAIL the teeth stage borrowed nothing\n");
    status = 1;
  }
  if (byKind[1] < opt.minSpeechFrames) {
    std::printf("FAIL %ld speech frames, fewer than %ld\n", byKind[1], opt.minSpeechFrames);
    status = 1;
  }
  // A session that keeps running hands out a frame at least every few seconds (idle frames
  // never stop); a long dry run is a stall.
  if (longestDry * 0.04 > 20) {
    std::printf("FAIL no frame for %.1f s\n", longestDry * 0.04);
    status = 1;
  }
  std::fflush(stdout);
  return status;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string engines = "a2x,motion", teethModes = "none";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--kit")
      opt.kit = v;
    else if (a == "--seconds")
      opt.seconds = std::atof(v.c_str());
    else if (a == "--seed")
      opt.seed = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (a == "--engines")
      engines = v;
    else if (a == "--teeth")
      teethModes = v;
    else if (a == "--model")
      opt.model = v;
    else if (a == "--threads")
      opt.threads = std::atoi(v.c_str());
    else if (a == "--sample-every")
      opt.sampleEvery = std::atof(v.c_str());
    else if (a == "--min-speech-frames")
      opt.minSpeechFrames = std::atol(v.c_str());
    else if (a == "--start-buffer")
      opt.startBuffer = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.kit.empty() || opt.seconds <= 0 || opt.sampleEvery <= 0 || opt.startBuffer < 0) {
    std::fprintf(stderr,
                 "usage: utt_soak_host --kit DIR [--seconds S] [--seed N] [--engines a2x,motion] "
                 "[--model KEY] [--teeth none,inline,pipelined] [--threads N] [--sample-every S] "
                 "[--min-speech-frames N] [--start-buffer N]\n");
    return 2;
  }
  for (const std::string& engine : splitList(engines))
    for (const std::string& name : splitList(teethModes)) {
      Config c{engine, TeethMode::kNone};
      if (!parseTeeth(name, &c.teeth)) {
        std::fprintf(stderr, "--teeth: unknown mode '%s' (none, inline, pipelined)\n",
                     name.c_str());
        return 2;
      }
      opt.configs.push_back(c);
    }
  const char* w2v = std::getenv("W2V_ONNX");
  if (!w2v || !*w2v) ::setenv("W2V_ONNX", (opt.kit + "/a2x/w2v.onnx").c_str(), 1);
  const std::vector<int16_t> speech = le_test::readWavPcm16(opt.kit + "/speech/speech.wav");
  if (speech.size() < 16000) return 1;
  int status = 0;
  for (const Config& c : opt.configs) status |= soak(opt, c, speech);
  return status;
}
