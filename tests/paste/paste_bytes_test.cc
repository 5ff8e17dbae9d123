// The compositor's exact output, pinned: for a table of scenes (the two kits' settings at full
// size, and small ones that reach the crop's edges, mirror it or shrink it) the frame it writes
// and the sharpened planes it leaves must hash to the values recorded here, on every compiled
// target. Any change of the arithmetic (order of sums, rounding, fused products, skipped pixels)
// shows as a changed hash; a faster compositor must keep every one of them.
//
// The inputs are made with integer arithmetic alone, so they do not depend on the C library.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "paste/le_paste.h"
#include "simd_targets.h"

namespace {

uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

uint32_t nextRand(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Smooth ramps with noise, values k / 1024 in [0, 1]: sharpening pushes some past 255.
std::vector<float> makeCrop(int side, uint32_t seed) {
  std::vector<float> crop(3 * static_cast<size_t>(side) * side);
  uint32_t st = seed;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const int wave = ((x * (3 + c) + y * 5) % 97) * 8;  // 0 … 768
        const int v = 100 + wave + static_cast<int>(nextRand(st) % 160);
        crop[(static_cast<size_t>(c) * side + y) * side + x] = (v > 1024 ? 1024 : v) / 1024.0f;
      }
    }
  }
  return crop;
}

// disc: 255 inside a circle, a ramp over its rim, 0 outside; feather: a square ramp over the
// outer eighth on each side, 255 inside.
std::vector<uint8_t> makeMask(int side, bool disc) {
  std::vector<uint8_t> mask(static_cast<size_t>(side) * side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int m;
      if (disc) {
        const int dx = 2 * x + 1 - side, dy = 2 * y + 1 - side;  // twice the distance
        const long long d2 = 1LL * dx * dx + 1LL * dy * dy, r2 = 1LL * side * side;
        m = d2 >= r2 ? 0 : static_cast<int>((r2 - d2) * 1020 / r2);
      } else {
        const int e = std::min(std::min(x, side - 1 - x), std::min(y, side - 1 - y));
        m = e * 255 * 8 / side;
      }
      mask[static_cast<size_t>(y) * side + x] = static_cast<uint8_t>(m > 255 ? 255 : m);
    }
  }
  return mask;
}

struct Case {
  const char* name;
  int W, H, side;
  bool disc;
  le::Unsharp unsharp;
  float M[6];
  uint64_t frameHash, planesHash;
};

// The transforms are similarities (scale, turn, shift) written out as floats.
const Case kCases[] = {
    // 1920 × 1080, a 512 crop scaled by 1.25 and turned by 8 degrees.
    {"1080p",
     1920,
     1080,
     512,
     true,
     {0.6f, 1.5f, 7},
     {1.2378350f, -0.17396638f, 687.64960f, 0.17396638f, 1.2378350f, 178.57883f},
     0x9c9508db065e0a50ull,
     0x4be7759b23d522ceull},
    // 1280 × 720, a 256 crop scaled by 1.3186 and turned by 0.6 degrees.
    {"720p",
     1280,
     720,
     256,
     false,
     {0.6f, 1.5f, 7},
     {1.3185060f, -0.013794058f, 484.51022f, 0.013794058f, 1.3185060f, 143.62175f},
     0x013650008628be31ull,
     0x3d8dca8e8ac166b6ull},
    // Mirrored and turned, crossing the frame's left and bottom edges.
    {"mirrored_partly_outside",
     320,
     240,
     64,
     true,
     {0.8f, 1.2f, 5},
     {-1.4f, 0.35f, 40.25f, 0.35f, 1.4f, 180.5f},
     0x66a5702d1fa17674ull,
     0x61266becda6cb78eull},
    // Shrunk and turned by 30 degrees: several taps per output pixel step.
    {"scaled_down",
     200,
     160,
     96,
     false,
     {1.1f, 2.0f, 9},
     {0.39f, -0.225f, 60.0f, 0.225f, 0.39f, 40.0f},
     0xd920d2dcaea02078ull,
     0xbb421d60caef3676ull},
    // A crop too small for interior pixels: the border path everywhere.
    {"tiny_border_path",
     64,
     48,
     6,
     false,
     {0.3f, 1.0f, 3},
     {3.05f, 0.6f, 20.5f, -0.6f, 3.05f, 12.25f},
     0x5687325efdda8b34ull,
     0x9b938e8e0aff5d87ull},
};

TEST(PasteBytes, EveryTargetWritesTheRecordedBytes) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::vector<float> crop = makeCrop(k.side, 17);
    le::Paste paste(makeMask(k.side, k.disc), k.side, k.unsharp);
    std::vector<uint8_t> start(static_cast<size_t>(k.W) * k.H * 3);
    uint32_t st = 5;
    for (auto& b : start) b = static_cast<uint8_t>(nextRand(st));
    const int ran = le_test::forEachSimdTarget([&](const char*) {
      std::vector<uint8_t> frame = start;
      paste.composite(crop.data(), 255.0f, k.M, frame.data(), k.W, k.H);
      uint64_t planes = fnv1a(nullptr, 0);
      for (int c = 0; c < 3; ++c) {
        planes = fnv1a(paste.plane(c).data(), paste.plane(c).size() * sizeof(float), planes);
      }
      EXPECT_EQ(fnv1a(frame.data(), frame.size()), k.frameHash)
          << std::hex << "frame 0x" << fnv1a(frame.data(), frame.size());
      EXPECT_EQ(planes, k.planesHash) << std::hex << "planes 0x" << planes;
      EXPECT_NE(frame, start);
    });
    EXPECT_GE(ran, 1);
  }
}

}  // namespace
