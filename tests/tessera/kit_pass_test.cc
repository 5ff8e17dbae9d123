// The teeth pass on the demo kit: its bank decoded from memory, crops rendered by the kit's
// director with the mouth closed, half-open and open, pushed through the stream borrow.
// - Donor choice does not depend on the processor or the thread count: the candidate lists,
//   pools, carried selections and output windows are byte-identical on every compiled target
//   and with 1 and 2 worker threads (children of this test run with LE_CORE_THREADS set).
// - A contact sheet of the mouth windows before and after the pass (build/tessera_teeth_pass.png).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"
#pragma GCC diagnostic pop

#include "kit_bank.h"
#include "le/le.h"
#include "runtime/le_pool.h"
#include "simd_targets.h"
#include "tessera/le_tessera_stream.h"

namespace {

using le::tessera::FrameResult;
using le::tessera::StreamBorrow;

const std::string kBundle = std::string(LE_DEMO_KIT_DIR) + "/bundle";

// Mouth openings of the rendered run: closed, half-open, open, and back.
const float kOpen[] = {-0.04f, 0.03f, 0.07f, 0.05f, 0.0f, 0.07f};
constexpr int kFrames = 6;

struct Rendered {
  std::vector<std::vector<float>> crops, kps;
  int crop = 0;
};

const Rendered& rendered(const kit_bank::Kit& k) {
  static Rendered r = [&] {
    Rendered out;
    le_ctx* ctx = le_create(kBundle.c_str(), "b1", 1, nullptr);
    EXPECT_NE(ctx, nullptr) << le_last_error();
    if (!ctx) return out;
    out.crop = le_crop(ctx);
    for (float open : kOpen) {
      const std::vector<float> kd = kit_bank::mouthKp(k, open);
      const float* rgb = le_render_kp_crop(ctx, 0, k.xs.data(), kd.data());
      EXPECT_NE(rgb, nullptr) << le_last_error();
      if (!rgb) break;
      out.crops.emplace_back(rgb, rgb + 3 * out.crop * out.crop);
      out.kps.push_back(kd);
    }
    le_destroy(ctx);
    return out;
  }();
  return r;
}

struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  template <class T>
  void add(const std::vector<T>& v) {
    const uint64_t n = v.size();
    add(&n, sizeof n);
    if (n) add(v.data(), n * sizeof(T));
  }
  void add(const FrameResult& r) {
    add(r.rgb);
    const int32_t f[2] = {r.skipped, r.n_candidates};
    add(f, sizeof f);
    add(r.reason.data(), r.reason.size());
    add(&r.synth_w_mean, sizeof(float));
    add(&r.synth_w_max, sizeof(float));
  }
};

// The whole run through a stream borrow: every list, pool, selection, window and written-back
// crop goes into the digest. `outCrops` receives the crops after the write-back.
uint64_t runDigest(const kit_bank::Kit& k, const Rendered& r,
                   std::vector<std::vector<float>>* outCrops = nullptr) {
  StreamBorrow s(k.bank, k.head, k.cfg, k.pi);
  Digest d;
  std::vector<std::vector<float>> crops = r.crops;
  int emitted = 0;
  auto take = [&](const FrameResult& res) {
    d.add(res);
    d.add(s.pass().lastPool());
    d.add(s.pass().previousSelection());
    StreamBorrow::writeWindowDelta(crops[emitted].data(), r.crop, res, s.stamp());
    d.add(crops[emitted]);
    ++emitted;
  };
  for (int i = 0; i <= kFrames; ++i) {
    FrameResult res;
    const bool got = i < kFrames ? s.push(r.crops[i].data(), r.kps[i].data(), &res) : s.flush(&res);
    if (i < kFrames) d.add(s.pass().heldCandidates());
    if (got) take(res);
  }
  EXPECT_EQ(emitted, kFrames);
  if (outCrops) *outCrops = crops;
  return d.h;
}

// Digests on every compiled target; all equal. Returns the first.
uint64_t digestEveryTarget(const kit_bank::Kit& k, const Rendered& r) {
  uint64_t first = 0;
  const int ran = le_test::forEachSimdTarget([&](const char* name) {
    const uint64_t h = runDigest(k, r);
    if (first == 0) first = h;
    EXPECT_EQ(h, first) << "target " << name;
  });
  EXPECT_GE(ran, 1);
  return first;
}

// Run in a child with LE_CORE_THREADS set: prints the digest (on the best target; the parent
// has compared the targets).
TEST(KitPassChild, DISABLED_Digest) {
  le::pool::detail::setHardwareConcurrencyForTest(64);
  const kit_bank::Kit k = kit_bank::load(kBundle);
  const Rendered& r = rendered(k);
  ASSERT_EQ(static_cast<int>(r.crops.size()), kFrames);
  std::printf("threads %d digest %016llx\n", le::pool::threads(),
              static_cast<unsigned long long>(runDigest(k, r)));
}

std::string childDigest(const char* threads) {
  char self[4096] = "";
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return "no /proc/self/exe";
  self[len] = '\0';
  const std::string cmd = std::string("LE_CORE_THREADS=") + threads + " '" + self +
                          "' --gtest_also_run_disabled_tests "
                          "--gtest_filter=KitPassChild.DISABLED_Digest 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  const size_t at = out.find("threads ");
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

TEST(KitPass, SameDonorsAndBytesOnEveryTargetAndThreadCount) {
  const kit_bank::Kit k = kit_bank::load(kBundle);
  ASSERT_EQ(k.bank.n_donors, 256);
  const Rendered& r = rendered(k);
  ASSERT_EQ(static_cast<int>(r.crops.size()), kFrames);
  char own[64];
  std::snprintf(own, sizeof own, "%016llx",
                static_cast<unsigned long long>(digestEveryTarget(k, r)));
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("LE_CORE_THREADS=") + threads);
    EXPECT_EQ(childDigest(threads), std::string("threads ") + threads + " digest " + own);
  }
}

TEST(KitPass, ContactSheetBeforeAndAfter) {
  const kit_bank::Kit k = kit_bank::load(kBundle);
  const Rendered& r = rendered(k);
  ASSERT_EQ(static_cast<int>(r.crops.size()), kFrames);
  std::vector<std::vector<float>> after;
  runDigest(k, r, &after);
  const auto& st = k.bank.stamp;
  const int N = r.crop, plane = N * N;
  // Columns: the closed, half-open and open frames; rows: before, after. Each panel is the
  // padded window magnified 3 times.
  const int panels[3] = {0, 1, 2}, zoom = 3;
  const int x0 = st.window_x0 - st.pad, y0 = st.window_y0 - st.pad;
  const int pw = st.window_w + 2 * st.pad, ph = st.window_h + 2 * st.pad;
  const int W = 3 * pw * zoom, H = 2 * ph * zoom;
  std::vector<uint8_t> sheet(size_t(W) * H * 3);
  int changed[3] = {0, 0, 0};
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 2; ++row) {
      const std::vector<float>& img = row == 0 ? r.crops[panels[col]] : after[panels[col]];
      for (int y = 0; y < ph * zoom; ++y)
        for (int x = 0; x < pw * zoom; ++x) {
          const int sx = x0 + x / zoom, sy = y0 + y / zoom;
          for (int c = 0; c < 3; ++c) {
            const float v = img[c * plane + sy * N + sx];
            sheet[(size_t(row * ph * zoom + y) * W + col * pw * zoom + x) * 3 + c] =
                le::tessera::quantizeU8(v);
          }
        }
      if (row == 1)
        for (int i = 0; i < 3 * plane; ++i)
          changed[col] += r.crops[panels[col]][i] != after[panels[col]][i];
    }
  // The open and half-open mouths are borrowed; nothing outside the window changes.
  EXPECT_GT(changed[2], 0);
  EXPECT_GT(changed[1], 0);
  for (int f = 0; f < kFrames; ++f)
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
          const bool inside = x >= st.window_x0 && x < st.window_x0 + st.window_w &&
                              y >= st.window_y0 && y < st.window_y0 + st.window_h;
          if (inside) continue;
          const int i = c * plane + y * N + x;
          ASSERT_EQ(after[f][i], r.crops[f][i]) << f << " " << c << " " << y << " " << x;
        }
  const std::string out = std::string(LE_TEST_BINARY_DIR) + "/tessera_teeth_pass.png";
  ASSERT_NE(stbi_write_png(out.c_str(), W, H, 3, sheet.data(), W * 3), 0) << out;
}

}  // namespace
