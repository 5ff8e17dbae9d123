// Driver video benchmarks, each next to a peer measured in the same run:
//  - a 1920x1080 H.264 clip (made here with the ffmpeg tool) decoded and converted through
//    DriverCursor::pull, in frames per second, next to the ffmpeg tool decoding the same clip
//    to raw rgb24 with the same decoder thread count;
//  - yuv420RowToRgb24 over a whole 1080p frame, in pixels per second, next to sws_scale
//    (yuv420p -> rgb24, one thread) and libyuv's I420ToRGB24;
//  - the 1080p kit's driver frames (LE_DEMO_KIT_DIR + "_hd512", built by the demo_kit_hd512
//    target; skipped when absent) taken one after the other from each way of decoding them:
//    its JPEG directory through the library's source (the image reader straight into the
//    caller's buffer), the same reader into its own memory plus a copy, libjpeg-turbo's
//    TurboJPEG interface into the caller's buffer (accurate and fast IDCT), and its MP4 member
//    through the library's FFmpeg source. The CPU column is the whole process's (the FFmpeg
//    decoder runs worker threads). A last row decodes every JPEG frame with the image reader and
//    with libjpeg-turbo and counts the bytes that differ.
// The rows using the library's kernels run on the dispatched target and, suffixed _AVX2, on the
// AVX2 variant.
//
//   bench_driver --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#if LE_BENCH_TURBOJPEG
#include <turbojpeg.h>
#endif

#include "bench/bench_simd.h"
#include "driver/le_driver.h"
#include "driver/le_image.h"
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

// ---------------------------------------------------------------------------------------------
// The 1080p kit's driver frames.

#ifndef LE_DEMO_KIT_DIR
#define LE_DEMO_KIT_DIR ""
#endif

struct KitDriver {
  std::string jpgDir, mp4;
  int nt = 0;
  KitDriver() {
    const std::string bundle = std::string(LE_DEMO_KIT_DIR) + "_hd512/bundle";
    jpgDir = bundle + "/target_frames";
    mp4 = bundle + "/target_frames.mp4";
    char path[1088];
    for (;;) {
      std::snprintf(path, sizeof path, "%s/frame_%06d.jpg", jpgDir.c_str(), nt);
      struct stat st;
      if (::stat(path, &st) != 0) break;
      ++nt;
    }
  }
  bool present() const {
    struct stat st;
    return nt > 0 && ::stat(mp4.c_str(), &st) == 0;
  }
  std::string frame(int i) const {
    char path[1088];
    std::snprintf(path, sizeof path, "%s/frame_%06d.jpg", jpgDir.c_str(), i);
    return path;
  }
};

const KitDriver& kit() {
  static KitDriver k;
  return k;
}

bool needKit(benchmark::State& state) {
  if (kit().present()) return true;
  state.SkipWithError("no 1080p kit: cmake --build <build> --target demo_kit_hd512");
  return false;
}

void framesCounter(benchmark::State& state, int64_t frames) {
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(frames);
}

// One frame per iteration from a source into a buffer with the cursor's room to spare, rewound
// at its end (as the cursor does).
void pullFrames(benchmark::State& state, le::driver::Source& src) {
  std::vector<uint8_t> out(src.frameBytes() + le::driver::kFrameTail);
  int64_t frames = 0;
  for (auto _ : state) {
    if (!src.nextInto(out.data(), out.size())) {
      src.rewind();
      if (!src.nextInto(out.data(), out.size())) {
        state.SkipWithError("the source yields nothing");
        break;
      }
    }
    benchmark::DoNotOptimize(out.data());
    ++frames;
  }
  framesCounter(state, frames);
  state.SetLabel(src.name());
}

void BM_KitJpegStb_1080p(benchmark::State& state) {
  if (!needKit(state)) return;
  auto src = le::driver::openJpgDir(kit().jpgDir, kit().nt, kW, kH);
  pullFrames(state, *src);
}
BENCHMARK(BM_KitJpegStb_1080p)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The image reader into its own (kept) memory, then a copy into the caller's buffer.
void BM_KitJpegStbCopy_1080p(benchmark::State& state) {
  if (!needKit(state)) return;
  le::ImageDecoder dec;
  std::vector<uint8_t> out(size_t(kW) * kH * 3);
  int i = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    int w = 0, h = 0;
    const uint8_t* px = dec.decodeRGB(kit().frame(i), &w, &h);
    std::memcpy(out.data(), px, out.size());
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % kit().nt;
    ++frames;
  }
  framesCounter(state, frames);
}
BENCHMARK(BM_KitJpegStbCopy_1080p)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_KitMp4Ffmpeg_1080p(benchmark::State& state) {
  if (!needKit(state)) return;
  setenv("LE_DRIVER_HWDEC", "0", 1);
  auto src = le::driver::openMp4(kit().mp4, kit().nt, kW, kH);
  pullFrames(state, *src);
}
BENCHMARK(BM_KitMp4Ffmpeg_1080p)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Every frame of the kit's JPEG directory through the image reader and through `other`
// (frame index, destination): the share of bytes that differ (by 1, by 2, by 3 or more), the
// largest difference, and the frames that come out identical.
template <class Decode>
void compareWithStb(benchmark::State& state, Decode other) {
  le::ImageDecoder dec;
  std::vector<uint8_t> a(size_t(kW) * kH * 3), b(a.size());
  uint64_t differing = 0, total = 0, histogram[4] = {};
  int maxDiff = 0, identical = 0;
  for (auto _ : state) {
    for (int i = 0; i < kit().nt; ++i) {
      int w = 0, h = 0;
      const uint8_t* px = dec.decodeRGB(kit().frame(i), &w, &h);
      std::memcpy(a.data(), px, a.size());
      try {
        other(i, b.data());
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      uint64_t d = 0;
      for (size_t k = 0; k < a.size(); ++k) {
        const int diff = std::abs(int(a[k]) - int(b[k]));
        if (diff) {
          ++d;
          ++histogram[std::min(diff, 3)];
          maxDiff = std::max(maxDiff, diff);
        }
      }
      differing += d;
      total += a.size();
      if (d == 0) ++identical;
    }
  }
  state.counters["frames"] = kit().nt;
  state.counters["identical_frames"] = identical;
  state.counters["differing_pct"] = 100.0 * double(differing) / double(total);
  state.counters["diff1_pct"] = 100.0 * double(histogram[1]) / double(total);
  state.counters["diff2_pct"] = 100.0 * double(histogram[2]) / double(total);
  state.counters["diff3plus_pct"] = 100.0 * double(histogram[3]) / double(total);
  state.counters["max_diff"] = maxDiff;
}

// The kit's MP4 member (the same pictures, coded with H.264) beside its JPEG directory.
void BM_KitMp4VsStbBytes(benchmark::State& state) {
  if (!needKit(state)) return;
  setenv("LE_DRIVER_HWDEC", "0", 1);
  auto src = le::driver::openMp4(kit().mp4, kit().nt, kW, kH);
  compareWithStb(state, [&](int i, uint8_t* out) {
    if (i == 0) src->rewind();
    if (!src->next(out)) throw std::runtime_error("the MP4 member ended early");
  });
}
BENCHMARK(BM_KitMp4VsStbBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

#if LE_BENCH_TURBOJPEG
// The whole of `path` into `buf` (capacity kept).
bool readWhole(const std::string& path, std::vector<uint8_t>* buf) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    buf->resize(static_cast<size_t>(st.st_size));
    ok = ::read(fd, buf->data(), buf->size()) == static_cast<ssize_t>(buf->size());
  }
  ::close(fd);
  return ok;
}

struct Turbo {
  tjhandle tj = tjInitDecompress();
  ~Turbo() { tjDestroy(tj); }
  Turbo() = default;
  Turbo(const Turbo&) = delete;
  Turbo& operator=(const Turbo&) = delete;
  // Decodes `jpeg` as packed RGB into `out` (w x h); false on failure.
  bool decode(const std::vector<uint8_t>& jpeg, uint8_t* out, int w, int h, int flags) {
    return tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out, w, w * 3, h,
                         TJPF_RGB, flags) == 0;
  }
};

// Argument 0: the accurate integer IDCT and smooth chroma upsampling (the library's defaults);
// 1: the fast IDCT and chroma replicated.
void BM_KitJpegTurbo_1080p(benchmark::State& state) {
  if (!needKit(state)) return;
  const int flags =
      state.range(0) == 1 ? (TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) : TJFLAG_ACCURATEDCT;
  Turbo tj;
  std::vector<uint8_t> jpeg, out(size_t(kW) * kH * 3);
  int i = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    if (!readWhole(kit().frame(i), &jpeg) || !tj.decode(jpeg, out.data(), kW, kH, flags)) {
      state.SkipWithError(tjGetErrorStr2(tj.tj));
      break;
    }
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % kit().nt;
    ++frames;
  }
  framesCounter(state, frames);
}
BENCHMARK(BM_KitJpegTurbo_1080p)
    ->ArgName("fast")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Every frame of the kit's JPEG directory through the image reader and through libjpeg-turbo
// (argument as above), compared byte for byte.
void BM_KitJpegTurboVsStbBytes(benchmark::State& state) {
  if (!needKit(state)) return;
  const int flags =
      state.range(0) == 1 ? (TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) : TJFLAG_ACCURATEDCT;
  Turbo tj;
  std::vector<uint8_t> jpeg;
  compareWithStb(state, [&](int i, uint8_t* out) {
    if (!readWhole(kit().frame(i), &jpeg) || !tj.decode(jpeg, out, kW, kH, flags))
      throw std::runtime_error(tjGetErrorStr2(tj.tj));
  });
}
BENCHMARK(BM_KitJpegTurboVsStbBytes)
    ->ArgName("fast")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif  // LE_BENCH_TURBOJPEG

}  // namespace

BENCHMARK_MAIN();
