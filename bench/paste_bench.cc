// The compositor on a 1920 × 1080 frame with a 512 crop scaled by 1.25 and turned by 8 degrees
// (a footprint of about 740 × 740 pixels):
//   BM_PasteFull         the whole composite(): planes, unsharp mask, Lanczos composite;
//   BM_CompositeStage    the composite stage alone (interleave + Lanczos rows);
//   BM_OpenCvLanczosBlend the peer for that stage: cv::warpAffine INTER_LANCZOS4 of the 8-bit
//                        crop and a linear warp of the mask into the footprint, then a mask
//                        blend over the same footprint.
// The thread count is the worker pool's (LE_CORE_THREADS); OpenCV is given the same count. The
// compositor rows run on the dispatched target and, suffixed _AVX2, on the AVX2 variant.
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

constexpr int kW = 1920, kH = 1080, kSide = 512;

struct Scene {
  std::vector<float> crop;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> frame;
  float M[6];
  // Footprint and inverse-map terms, computed as the compositor does.
  int x0, x1, y0, y1;
  double B, C, E, F;

  Scene() : crop(3 * kSide * kSide), mask(kSide * kSide), frame(size_t{kW} * kH * 3) {
    for (int c = 0; c < 3; ++c) {
      for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
          crop[(c * kSide + y) * kSide + x] =
              static_cast<float>(0.5 + 0.45 * std::sin(0.05 * x + c) * std::cos(0.037 * y));
        }
      }
    }
    const double r = kSide / 2.0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const double d = std::hypot(x + 0.5 - r, y + 0.5 - r) / r;
        mask[y * kSide + x] = static_cast<uint8_t>(std::clamp((1.0 - d) * 4 * 255, 0.0, 255.0));
      }
    }
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 % 251);
    const double s = 1.25, a = 8.0 * 3.14159265358979 / 180.0;
    const double m0 = s * std::cos(a), m1 = -s * std::sin(a), m3 = s * std::sin(a);
    const double m4 = s * std::cos(a);
    const double m2 = 960 - (m0 * r + m1 * r), m5 = 540 - (m3 * r + m4 * r);
    const double in[6] = {m0, m1, m2, m3, m4, m5};
    for (int i = 0; i < 6; ++i) M[i] = static_cast<float>(in[i]);
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    for (float u : {-4.0f, kSide + 3.0f}) {
      for (float v : {-4.0f, kSide + 3.0f}) {
        minX = std::min(minX, M[0] * u + M[1] * v + M[2]);
        maxX = std::max(maxX, M[0] * u + M[1] * v + M[2]);
        minY = std::min(minY, M[3] * u + M[4] * v + M[5]);
        maxY = std::max(maxY, M[3] * u + M[4] * v + M[5]);
      }
    }
    x0 = std::max(0, static_cast<int>(std::floor(minX)));
    x1 = std::min(kW - 1, static_cast<int>(std::ceil(maxX)));
    y0 = std::max(0, static_cast<int>(std::floor(minY)));
    y1 = std::min(kH - 1, static_cast<int>(std::ceil(maxY)));
    const double det = static_cast<double>(M[4]) * M[0] - static_cast<double>(M[1]) * M[3];
    const double inv = 1.0 / det;
    B = -M[1] * inv;
    E = M[0] * inv;
    C = -(static_cast<double>(M[4]) * M[2] - static_cast<double>(M[1]) * M[5]) * inv;
    F = -(static_cast<double>(M[0]) * M[5] - static_cast<double>(M[3]) * M[2]) * inv;
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

// `who`: the target that ran, or the peer.
void label(benchmark::State& state, const std::string& who) {
  const Scene& s = scene();
  state.SetLabel(who + " threads=" + std::to_string(le::pool::threads()) + " footprint=" +
                 std::to_string(s.x1 - s.x0 + 1) + "x" + std::to_string(s.y1 - s.y0 + 1));
}

void BM_PasteFull(benchmark::State& state) {
  Scene& s = scene();
  le::Paste paste(s.mask, kSide, {0.6f, 1.5f, 7});
  for (auto _ : state) {
    paste.composite(s.crop.data(), 255.0f, s.M, s.frame.data(), kW, kH);
    benchmark::DoNotOptimize(s.frame.data());
  }
  label(state, le_bench::targetLabel());
}

void BM_CompositeStage(benchmark::State& state) {
  Scene& s = scene();
  le::Paste paste(s.mask, kSide, {0.6f, 1.5f, 7});
  paste.composite(s.crop.data(), 255.0f, s.M, s.frame.data(), kW, kH);  // column terms
  for (auto _ : state) {
    paste.compositeTail(s.frame.data(), kW, s.x0, s.x1, s.y0, s.y1, s.B, s.E, s.C, s.F);
    benchmark::DoNotOptimize(s.frame.data());
  }
  label(state, le_bench::targetLabel());
}

void BM_OpenCvLanczosBlend(benchmark::State& state) {
  Scene& s = scene();
  cv::setNumThreads(le::pool::threads());
  // The same (sharpened) crop as 8-bit interleaved RGB, which is what the warp takes.
  le::Paste paste(s.mask, kSide, {0.6f, 1.5f, 7});
  paste.fillPlanes(s.crop.data(), 255.0f);
  cv::Mat crop8(kSide, kSide, CV_8UC3);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      for (int c = 0; c < 3; ++c) {
        crop8.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uint8_t>(paste.plane(c)[y * kSide + x]);
      }
    }
  }
  const cv::Mat mask(kSide, kSide, CV_8UC1, s.mask.data());
  const int fw = s.x1 - s.x0 + 1, fh = s.y1 - s.y0 + 1;
  const cv::Mat M =
      (cv::Mat_<double>(2, 3) << s.M[0], s.M[1], s.M[2] - s.x0, s.M[3], s.M[4], s.M[5] - s.y0);
  cv::Mat warped(fh, fw, CV_8UC3), alpha(fh, fw, CV_8UC1);
  cv::Mat frame(kH, kW, CV_8UC3, s.frame.data());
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
  label(state, "OpenCV");
}

LE_BENCHMARK_BESIDE_AVX2(BM_PasteFull)->Unit(benchmark::kMillisecond)->UseRealTime();
LE_BENCHMARK_BESIDE_AVX2(BM_CompositeStage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCvLanczosBlend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
