// Driver video benchmarks, each next to a peer measured in the same run:
//  - a 1920x1080 H.264 clip (made here with the ffmpeg tool) decoded and converted through
//    DriverCursor::pull, in frames per second, next to the ffmpeg tool decoding the same clip
//    to raw rgb24 with the same decoder thread count;
//  - yuv420RowToRgb24 over a whole 1080p frame, in pixels per second, next to sws_scale
//    (yuv420p -> rgb24, one thread) and libyuv's I420ToRGB24.
// The rows using the library's kernels run on the dispatched target and, suffixed _AVX2, on the
// AVX2 variant.
//
//   bench_driver --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "bench/bench_simd.h"
#include "driver/le_driver.h"
#include "driver/le_yuv2rgb_simd.h"

#ifndef LE_FFMPEG_TOOL
#define LE_FFMPEG_TOOL "ffmpeg"
#endif

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kClipFrames = 125;  // 5 s at 25 fps
constexpr int kDecoderThreads = 4;

// The clip is made once per process in a scratch directory, removed at exit.
struct Clip {
  std::string dir, path;
  Clip() {
    char tmpl[] = "/tmp/le_bench_driver_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir + "/clip1080.mp4";
    const std::string cmd = std::string(LE_FFMPEG_TOOL) +
                            " -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                            "testsrc2=size=1920x1080:rate=25 -frames:v " +
                            std::to_string(kClipFrames) +
                            " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + path + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make " + path);
  }
  ~Clip() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

const Clip& clip() {
  static Clip c;
  return c;
}

// One pass over the clip per iteration, frames taken in order through the cursor.
void BM_CursorPull1080p(benchmark::State& state) {
  setenv("LE_DRIVER_HWDEC", "0", 1);  // the software decoder, like the peer
  auto cursor =
      le::DriverCursor::over(le::driver::openMp4(clip().path, kClipFrames, kW, kH), 2, 11);
  std::vector<uint8_t> out(cursor->frameBytes);
  for (int i = 0; i < kClipFrames; ++i) cursor->pull(out.data());  // warm: one full loop
  for (auto _ : state) {
    for (int i = 0; i < kClipFrames; ++i) benchmark::DoNotOptimize(cursor->pull(out.data()));
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(kClipFrames),
                                             benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(le_bench::targetLabel());
}
LE_BENCHMARK_BESIDE_AVX2(BM_CursorPull1080p)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The ffmpeg tool: decoder with the same thread count; the conversion to rgb24 on one thread
// (argument 1, as the cursor converts on its decode thread) or with the tool's default filter
// threading (argument 0).
void BM_FfmpegToolRgb24_1080p(benchmark::State& state) {
  const std::string filterThreads =
      state.range(0) == 1 ? std::string(" -filter_threads 1") : std::string();
  const std::string cmd = std::string(LE_FFMPEG_TOOL) +
                          " -nostdin -hide_banner -loglevel error -threads " +
                          std::to_string(kDecoderThreads) + " -i '" + clip().path + "'" +
                          filterThreads + " -f rawvideo -pix_fmt rgb24 -y /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ffmpeg tool failed");
      break;
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(kClipFrames),
                                             benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FfmpegToolRgb24_1080p)
    ->ArgName("filter_threads_1")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// One synthetic 1080p yuv420p frame (smooth gradients plus noise-like detail).
struct Frame420 {
  std::vector<uint8_t> y, u, v, rgb;
  Frame420() : y(kW * kH), u(kW / 2 * kH / 2), v(kW / 2 * kH / 2), rgb(size_t(kW) * kH * 3) {
    uint32_t s = 12345;
    auto rnd = [&] { return (s = s * 1664525u + 1013904223u) >> 24; };
    for (int r = 0; r < kH; ++r)
      for (int x = 0; x < kW; ++x) y[r * kW + x] = static_cast<uint8_t>((x + r) / 12 + rnd() % 32);
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<uint8_t>(64 + (i % 960) / 8 + rnd() % 16);
      v[i] = static_cast<uint8_t>(200 - (i / 960) / 5 - rnd() % 16);
    }
  }
};

Frame420& frame() {
  static Frame420 f;
  return f;
}

void pixelsCounter(benchmark::State& state) {
  state.counters["pixels"] = benchmark::Counter(static_cast<double>(kW) * kH,
                                                benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

void BM_Yuv420RowToRgb24_1080p(benchmark::State& state) {
  Frame420& f = frame();
  for (auto _ : state) {
    for (int r = 0; r < kH; ++r)
      le::simd::yuv420RowToRgb24(&f.y[r * kW], &f.u[(r / 2) * (kW / 2)], &f.v[(r / 2) * (kW / 2)],
                                 kW, 1, &f.rgb[size_t(r) * kW * 3]);
    benchmark::ClobberMemory();
  }
  pixelsCounter(state);
  state.SetLabel(le_bench::targetLabel());
}
LE_BENCHMARK_BESIDE_AVX2(BM_Yuv420RowToRgb24_1080p)->Unit(benchmark::kMicrosecond);

void BM_SwsScale_1080p(benchmark::State& state) {
  Frame420& f = frame();
  struct SwsFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
  };
  std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(
      kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr));
  if (!sws) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
  const int srcStride[3] = {kW, kW / 2, kW / 2};
  uint8_t* dst[1] = {f.rgb.data()};
  const int dstStride[1] = {kW * 3};
  for (auto _ : state) {
    sws_scale(sws.get(), src, srcStride, 0, kH, dst, dstStride);
    benchmark::ClobberMemory();
  }
  pixelsCounter(state);
}
BENCHMARK(BM_SwsScale_1080p)->Unit(benchmark::kMicrosecond);

void BM_LibyuvI420ToRGB24_1080p(benchmark::State& state) {
  Frame420& f = frame();
  for (auto _ : state) {
    libyuv::I420ToRGB24(f.y.data(), kW, f.u.data(), kW / 2, f.v.data(), kW / 2, f.rgb.data(),
                        kW * 3, kW, kH);
    benchmark::ClobberMemory();
  }
  pixelsCounter(state);
}
BENCHMARK(BM_LibyuvI420ToRGB24_1080p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
