// The compositor at two footprints, each beside its peer in the same run:
//   1080p  a 1920 × 1080 frame, a 512 crop scaled by 1.25 and turned by 8 degrees through a soft
//          disc mask (a footprint of about 740 × 740 pixels);
//   720p   the 1280 × 720 kit's setting: a 256 crop at a typical frame's pose (scale 1.32,
//          turned 0.6 degrees) through the kit's feathered square mask (about 350 × 350 pixels).
// Rows, each suffixed with the footprint:
//   BM_PasteFull          the whole composite(): planes, unsharp mask, Lanczos composite;
//   BM_CompositeStage     the composite stage alone (interleave + Lanczos rows);
//   BM_OpenCvLanczosBlend the peer: cv::warpAffine INTER_LANCZOS4 of the 8-bit crop and a linear
//                         warp of the mask into the footprint, then a mask blend over the same
//                         footprint.
// The thread count is the worker pool's (LE_CORE_THREADS); OpenCV is given the same count. The
// compositor rows run on the dispatched target and, with _AVX2 after the footprint, on the AVX2
// variant.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_simd.h"
#include "paste/le_paste.h"
#include "runtime/le_pool.h"

namespace {

constexpr double kPi = 3.14159265358979;

struct Scene {
  const char* name;
  int W, H, side;
  std::vector<float> crop;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> frame;
  float M[6];
  // Footprint and inverse-map terms, computed as the compositor does.
  int x0, x1, y0, y1;
  double B, C, E, F;

  // The crop point (at, at) lands on (cx, cy), the crop scaled by `scale` and turned by
  // `radians`.
  Scene(const char* label, int w, int h, int s, double scale, double radians, double at, double cx,
        double cy, bool feathered)
      : name(label),
        W(w),
        H(h),
        side(s),
        crop(3 * size_t(s) * s),
        mask(size_t(s) * s),
        frame(size_t(w) * h * 3) {
    for (int c = 0; c < 3; ++c) {
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          crop[(size_t(c) * side + y) * side + x] =
              static_cast<float>(0.5 + 0.45 * std::sin(0.05 * x + c) * std::cos(0.037 * y));
        }
      }
    }
    const double r = side / 2.0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        double m;
        if (feathered) {  // 255 inside, a smooth ramp to 0 over the outer 14 % (the kit's mask)
          const double ex = std::min(x + 0.5, side - x - 0.5) / side;
          const double ey = std::min(y + 0.5, side - y - 0.5) / side;
          const double t = std::clamp(std::min(ex, ey) / 0.14, 0.0, 1.0);
          m = std::floor(t * t * (3.0 - 2.0 * t) * 255.0 + 0.5);
        } else {  // a soft disc
          const double d = std::hypot(x + 0.5 - r, y + 0.5 - r) / r;
          m = std::clamp((1.0 - d) * 4 * 255, 0.0, 255.0);
        }
        mask[size_t(y) * side + x] = static_cast<uint8_t>(m);
      }
    }
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 % 251);
    const double m0 = scale * std::cos(radians), m1 = -scale * std::sin(radians);
    const double m3 = scale * std::sin(radians), m4 = scale * std::cos(radians);
    const double m2 = cx - (m0 * at + m1 * at), m5 = cy - (m3 * at + m4 * at);
    const double in[6] = {m0, m1, m2, m3, m4, m5};
    for (int i = 0; i < 6; ++i) M[i] = static_cast<float>(in[i]);
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    for (float u : {-4.0f, side + 3.0f}) {
      for (float v : {-4.0f, side + 3.0f}) {
        minX = std::min(minX, M[0] * u + M[1] * v + M[2]);
        maxX = std::max(maxX, M[0] * u + M[1] * v + M[2]);
        minY = std::min(minY, M[3] * u + M[4] * v + M[5]);
        maxY = std::max(maxY, M[3] * u + M[4] * v + M[5]);
      }
    }
    x0 = std::max(0, static_cast<int>(std::floor(minX)));
    x1 = std::min(W - 1, static_cast<int>(std::ceil(maxX)));
    y0 = std::max(0, static_cast<int>(std::floor(minY)));
    y1 = std::min(H - 1, static_cast<int>(std::ceil(maxY)));
    const double det = static_cast<double>(M[4]) * M[0] - static_cast<double>(M[1]) * M[3];
    const double inv = 1.0 / det;
    B = -M[1] * inv;
    E = M[0] * inv;
    C = -(static_cast<double>(M[4]) * M[2] - static_cast<double>(M[1]) * M[5]) * inv;
    F = -(static_cast<double>(M[0]) * M[5] - static_cast<double>(M[3]) * M[2]) * inv;
  }
};

enum Footprint { k1080p, k720p };

Scene& scene(Footprint f) {
  static Scene hd("1080p", 1920, 1080, 512, 1.25, 8.0 * kPi / 180.0, 256.0, 960.0, 540.0, false);
  // The kit's head pose an eighth into its loop: the crop's centre (127.5, 127.5) on the head.
  static Scene sd("720p", 1280, 720, 256, 337.556 / 256.0, 0.0104613, 127.5, 650.861, 313.490,
                  true);
  return f == k1080p ? hd : sd;
}

// `who`: the target that ran, or the peer.
void label(benchmark::State& state, const Scene& s, const std::string& who) {
  state.SetLabel(who + " threads=" + std::to_string(le::pool::threads()) + " footprint=" +
                 std::to_string(s.x1 - s.x0 + 1) + "x" + std::to_string(s.y1 - s.y0 + 1));
}

const le::Unsharp kUnsharp{0.6f, 1.5f, 7};

template <Footprint kF>
void BM_PasteFull(benchmark::State& state) {
  Scene& s = scene(kF);
  le::Paste paste(s.mask, s.side, kUnsharp);
  for (auto _ : state) {
    paste.composite(s.crop.data(), 255.0f, s.M, s.frame.data(), s.W, s.H);
    benchmark::DoNotOptimize(s.frame.data());
  }
  label(state, s, le_bench::targetLabel());
}

template <Footprint kF>
void BM_CompositeStage(benchmark::State& state) {
  Scene& s = scene(kF);
  le::Paste paste(s.mask, s.side, kUnsharp);
  paste.composite(s.crop.data(), 255.0f, s.M, s.frame.data(), s.W, s.H);  // column terms
  for (auto _ : state) {
    paste.compositeTail(s.frame.data(), s.W, s.x0, s.x1, s.y0, s.y1, s.B, s.E, s.C, s.F);
    benchmark::DoNotOptimize(s.frame.data());
  }
  label(state, s, le_bench::targetLabel());
}

template <Footprint kF>
void BM_OpenCvLanczosBlend(benchmark::State& state) {
  Scene& s = scene(kF);
  const int side = s.side;
  cv::setNumThreads(le::pool::threads());
  // The same (sharpened) crop as 8-bit interleaved RGB, which is what the warp takes.
  le::Paste paste(s.mask, side, kUnsharp);
  paste.fillPlanes(s.crop.data(), 255.0f);
  cv::Mat crop8(side, side, CV_8UC3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c) {
        crop8.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uint8_t>(paste.plane(c)[y * side + x]);
      }
    }
  }
  const cv::Mat mask(side, side, CV_8UC1, s.mask.data());
  const int fw = s.x1 - s.x0 + 1, fh = s.y1 - s.y0 + 1;
  const cv::Mat M =
      (cv::Mat_<double>(2, 3) << s.M[0], s.M[1], s.M[2] - s.x0, s.M[3], s.M[4], s.M[5] - s.y0);
  cv::Mat warped(fh, fw, CV_8UC3), alpha(fh, fw, CV_8UC1);
  cv::Mat frame(s.H, s.W, CV_8UC3, s.frame.data());
  cv::Mat roi = frame(cv::Rect(s.x0, s.y0, fw, fh));
  for (auto _ : state) {
    cv::warpAffine(crop8, warped, M, warped.size(), cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
    cv::warpAffine(mask, alpha, M, alpha.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::parallel_for_(cv::Range(0, fh), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        uint8_t* dst = roi.ptr<uint8_t>(y);
        const uint8_t* src = warped.ptr<uint8_t>(y);
        const uint8_t* a = alpha.ptr<uint8_t>(y);
        for (int x = 0; x < fw; ++x) {
          if (a[x] == 0) continue;
          const float w = a[x] / 255.0f;
          for (int c = 0; c < 3; ++c) {
            dst[x * 3 + c] = static_cast<uint8_t>(dst[x * 3 + c] * (1.0f - w) + w * src[x * 3 + c]);
          }
        }
      }
    });
    benchmark::DoNotOptimize(s.frame.data());
  }
  label(state, s, "OpenCV");
}

// Per footprint: the compositor rows (best target and AVX2), then the peer.
template <Footprint kF>
bool registerFootprint(const std::string& suffix) {
  le_bench::registerBesideAvx2(("BM_PasteFull/" + suffix).c_str(), BM_PasteFull<kF>)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  le_bench::registerBesideAvx2(("BM_CompositeStage/" + suffix).c_str(), BM_CompositeStage<kF>)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("BM_OpenCvLanczosBlend/" + suffix).c_str(),
                               BM_OpenCvLanczosBlend<kF>)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}

[[maybe_unused]] const bool kRegistered1080p = registerFootprint<k1080p>("1080p");
[[maybe_unused]] const bool kRegistered720p = registerFootprint<k720p>("720p");

}  // namespace

BENCHMARK_MAIN();
