// Teeth borrow, per-frame geometry and load-time readers: the pi mask over the whole canvas
// against the boxed one (the form the pass uses per frame), the mask-and-shift step, the
// delivered lip mask, and the member, head and sidecar readers on the demo kit's files.
//
//   build/bench/bench_tessera --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/le_json.h"
#include "tessera/le_bundle_tessera.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"
#include "tests/tessera/lip_contour.h"

namespace {

// The demo kit's directory is fixed at compile time through LE_DEMO_KIT_DIR. Only the reader
// benchmarks and BM_CanonicalCentroid touch it; the mask benchmarks take their manifest from
// unified() and their landmarks from keypoints().
const std::string kBundle = std::string(LE_DEMO_KIT_DIR) + "/bundle";

// Binary mode keeps the bytes exact for the .pt and .bin members. A file that cannot be opened
// gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Builds the smallest manifest these benchmarks parse. The canvas side in the text and the second
// argument of fromManifestJson come from the same n, and lip_idx names the six points that
// keypoints() fills.
std::string unified(int n) {
  return "{\"unified\": {\"crop\": {\"canvas\": " + std::to_string(n) +
         "}, \"pi\": {\"mode\": \"prop\", \"corner_recovery\": \"lip_landmark_half\", "
         "\"prop_gate_scale\": 1.0, \"lip_idx\": [6, 12, 14, 17, 19, 20], "
         "\"lip_geom_params\": [0.05, 0.08, 0.015]}}}";
}

// Parted lips on the demo face's mouth line.
std::vector<float> keypoints() {
  // 63 floats are 21 points of three coordinates; points outside the table stay at zero.
  std::vector<float> kp(63, 0.0f);
  // Each row is a point index, then its first two coordinates; the third stays zero. Row {17,
  // -0.1, 0.36} writes kp[51] = -0.1 and kp[52] = 0.36.
  const float pts[6][3] = {{6, 0.0f, 0.35f},  {17, -0.1f, 0.36f}, {19, 0.1f, 0.36f},
                           {12, 0.0f, 0.50f}, {14, -0.1f, 0.49f}, {20, 0.1f, 0.49f}};
  for (const auto& p : pts) {
    kp[3 * int(p[0])] = p[1];
    kp[3 * int(p[0]) + 1] = p[2];
  }
  return kp;
}

void BM_PiFull(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const auto pi = le::tessera::UnifiedPi::fromManifestJson(unified(n), n);
  const std::vector<float> kp = keypoints();
  // One byte per canvas pixel, 65,536 for n = 256. The cast comes first so that the product is
  // computed in size_t.
  std::vector<uint8_t> out(size_t(n) * n);
  for (auto _ : st) {
    pi.piU8(kp.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PiFull)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

// Takes the same manifest, keypoints and buffer size as BM_PiFull, so the two rows differ only in
// the call being timed.
void BM_PiBoxed(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const auto pi = le::tessera::UnifiedPi::fromManifestJson(unified(n), n);
  const std::vector<float> kp = keypoints();
  std::vector<uint8_t> out(size_t(n) * n);
  for (auto _ : st) {
    pi.piU8Boxed(kp.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PiBoxed)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_PiAndShift(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const auto pi = le::tessera::UnifiedPi::fromManifestJson(unified(n), n);
  const std::vector<float> kp = keypoints();
  std::vector<uint8_t> out(size_t(n) * n);
  // For n = 256 this is {128, 179.2}; scaling with n keeps the point at the same relative place on
  // both canvases.
  const double canon[2] = {n / 2.0, n * 0.7};
  int dy, dx;
  for (auto _ : st)
    benchmark::DoNotOptimize(pi.piU8AndShift(kp.data(), canon, out.data(), &dy, &dx));
}
BENCHMARK(BM_PiAndShift)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_Delivered(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const auto pi = le::tessera::UnifiedPi::fromManifestJson(unified(n), n);
  std::vector<double> tmpl;
  for (int k = 0; k < 16; ++k) {
    // Sixteen even steps round an ellipse with half-axes 1.9 and 1.3, stored as x, y pairs: k = 0
    // gives (1.9, 0) and k = 4 gives (0, 1.3). The first point is not repeated at the end.
    const double a = 2 * M_PI * k / 16;
    tmpl.push_back(1.9 * std::cos(a));
    tmpl.push_back(1.3 * std::sin(a));
  }
  // The 16 counts points, not the 32 doubles in tmpl, and the 6 must match the length of lip_idx
  // in unified().
  le::tessera::LipContour lc(n, 3.0f, tmpl.data(), 16, pi.lip_idx.data(), 6);
  const std::vector<float> kp = keypoints();
  std::vector<uint8_t> out(size_t(n) * n);
  for (auto _ : st) {
    lc.deliveredU8(kp.data(), pi, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Delivered)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_LoadMembers(benchmark::State& st) {
  // The load sits inside the loop, so every iteration pays for the whole call and for destroying
  // its result.
  for (auto _ : st) benchmark::DoNotOptimize(le::loadTesseraMembers(kBundle).n_donors);
}
BENCHMARK(BM_LoadMembers)->Unit(benchmark::kMicrosecond);

void BM_LoadHeadPt(benchmark::State& st) {
  const std::string s = readFile(kBundle + "/tessera_head.v1.pt");
  // Reading the file and converting it to bytes happen before the loop, which leaves only
  // loadHeadPt and the params() call in the timing.
  const std::vector<uint8_t> bytes(s.begin(), s.end());
  for (auto _ : st) benchmark::DoNotOptimize(le::tessera::loadHeadPt(bytes).params());
}
BENCHMARK(BM_LoadHeadPt)->Unit(benchmark::kMicrosecond);

void BM_ParseSidecar(benchmark::State& st) {
  const std::string text = readFile(kBundle + "/tessera_bank.v1.json");
  for (auto _ : st) benchmark::DoNotOptimize(le::json::parseJson(text, "sidecar").obj.size());
  // Iterations times text size lets the library report parsing speed in bytes per second, which
  // stays comparable if the sidecar grows.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseSidecar)->Unit(benchmark::kMicrosecond);

void BM_CanonicalCentroid(benchmark::State& st) {
  const std::string raw = readFile(kBundle + "/xs_target.bin");
  std::vector<float> xs(raw.size() / 4);
  // Copying bytes into a float vector gives properly aligned floats without reading the string's
  // buffer through a float pointer. The values are taken in the machine's own byte order.
  std::copy(raw.data(), raw.data() + raw.size(), reinterpret_cast<char*>(xs.data()));
  // A frame is 63 floats, as in keypoints(), so 630 floats give nt = 10.
  const int nt = static_cast<int>(xs.size() / 63);
  const auto pi = le::tessera::UnifiedPi::fromManifestJson(unified(256), 256);
  double cx, cy;
  for (auto _ : st) pi.canonicalCentroid(xs.data(), nt, &cx, &cy);
  // Time per iteration covers all nt frames; the counter lets a reader work out the cost of one.
  st.counters["frames"] = nt;
}
BENCHMARK(BM_CanonicalCentroid)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
