// Unpacking a 256 MiB IMX container, next to the system's `cp` copying the same bytes.
// Both read a warm page cache and write to the same file system (LE_BENCH_DIR, default
// /var/tmp).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bundle/le_imx.h"

namespace {

// Builds one synthetic container on first use and times two ways of reading it in full:
// le::unwrapOnce and a shelled-out cp. Both benchmarks share that fixture, created before their
// timed loops and deleted at process exit. Each iteration first removes the previous output with
// the clock paused, so neither side starts from leftovers.
constexpr uint64_t kTotal = 256ull << 20;
constexpr int kMembers = 8;

struct Fixture {
  std::string dir, container, payloadCopy;

  Fixture() {
    const char* base = std::getenv("LE_BENCH_DIR");
    // An empty LE_BENCH_DIR counts as unset. mkdtemp rewrites the X's in place, so dir is taken
    // from tmpl only afterwards.
    std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/le_imx_bench_XXXXXX";
    if (!mkdtemp(&tmpl[0])) std::abort();
    dir = tmpl;
    container = dir + "/big.imx";
    payloadCopy = dir + "/copy.bin";
    write();
  }
  ~Fixture() { le::path::rmTree(dir); }

  void write() {
    FILE* f = std::fopen(container.c_str(), "wb");
    if (!f) std::abort();
    const uint64_t each = kTotal / kMembers;
    // The explicit length keeps the trailing NUL, which a plain C-string constructor would drop.
    std::string head("IMX\0", 4);
    // Appends the low n bytes of v, least significant first: put(8, 2) gives 08 00.
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) head.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(2, 2);
    put(kMembers, 2);
    // Per entry: 2-byte name length, 10-byte name, 8-byte offset, 8-byte size. Eight entries take
    // 224 bytes.
    const uint64_t tocSize = kMembers * (2 + 10 + 16);
    for (int i = 0; i < kMembers; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "member%04d", i);
      put(10, 2);
      head.append(name, 10);
      // Offsets count from the file start, past the 8-byte header and the table: member 0 begins
      // at 232, member 1 at 232 + 33554432.
      put(8 + tocSize + i * each, 8);
      put(each, 8);
    }
    std::fwrite(head.data(), 1, head.size(), f);
    std::vector<uint8_t> chunk(1 << 20);
    uint32_t x = 12345;
    for (auto& b : chunk) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    // The 1 MiB chunk divides kTotal exactly, so 256 writes fill all members back to back.
    for (uint64_t done = 0; done < kTotal; done += chunk.size())
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ImxUnpack(benchmark::State& state) {
  Fixture& fx = fixture();
  const le::ImxUnpackPaths paths = le::imxUnpackPaths(fx.container);
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(paths.marker.c_str());
    le::path::rmTree(paths.outDir);
    state.ResumeTiming();
    std::FILE* devnull = std::freopen("/dev/null", "w", stderr);  // the one "unwrapped" line
    (void)devnull;
    benchmark::DoNotOptimize(le::unwrapOnce(fx.container));
  }
  // Counts payload only, leaving out the 232 bytes of header and table.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_SystemCp(benchmark::State& state) {
  Fixture& fx = fixture();
  const std::string cmd = "cp '" + fx.container + "' '" + fx.payloadCopy + "'";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(fx.payloadCopy.c_str());
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_SystemCp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImxUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
