// The compositor's row kernel called directly, every compiled target against the first: random
// crops and masks (zeros and partial weights inside the crop too), transforms that cross the
// crop's edges, rows of every length modulo 8, and bilinear tables other than the compositor's
// own (which the wider targets must not assume).
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "paste/le_paste.h"
#include "simd_targets.h"

namespace {

struct Scene {
  int side;
  std::vector<float> rgbx;
  std::vector<uint8_t> mask;
};

Scene makeScene(int side, std::mt19937& rng) {
  Scene s{side, std::vector<float>(static_cast<size_t>(side) * side * 4),
          std::vector<uint8_t>(static_cast<size_t>(side) * side)};
  std::uniform_real_distribution<float> colour(0.0f, 255.0f);
  std::uniform_int_distribution<int> level(0, 3);
  for (size_t i = 0; i < s.mask.size(); ++i) {
    for (int c = 0; c < 3; ++c) s.rgbx[i * 4 + c] = colour(rng);
    const int l = level(rng);  // 0, 255 or something between
    s.mask[i] = static_cast<uint8_t>(l == 0 ? 0 : l == 1 ? 255 : 1 + rng() % 254);
  }
  return s;
}

TEST(PasteRowKernel, EveryTargetWritesTheSameBytes) {
  std::mt19937 rng(11);
  const le::Paste tables(std::vector<uint8_t>(16 * 16, 255), 16, {0.0f, 1.0f, 3});
  std::vector<float> linearOther = tables.linearTab();
  linearOther[2 * 7] += 1e-3f;  // one phase off the exact (1 - p/32, p/32)
  struct Table {
    const char* name;
    const std::vector<float>* linear;
  };
  const Table linearTables[] = {{"compositor's bilinear table", &tables.linearTab()},
                                {"other bilinear table", &linearOther}};
  const int W = 160;
  for (const int side : {9, 24, 61}) {
    const Scene s = makeScene(side, rng);
    for (const Table& t : linearTables) {
      for (int row = 0; row < 24; ++row) {
        SCOPED_TRACE(testing::Message() << "side " << side << ", " << t.name << ", row " << row);
        // A row of 1 to 150 pixels; crop coordinates from a scaled, turned map that starts
        // outside the crop and crosses it.
        const int x0 = static_cast<int>(rng() % 8);
        const int x1 = x0 + static_cast<int>(rng() % 150);
        const double scale = 0.3 + (rng() % 1000) / 1000.0, turn = (rng() % 360) * M_PI / 180;
        const double du = scale * std::cos(turn), dv = scale * std::sin(turn);
        std::vector<int32_t> colU(x1 - x0 + 1), colV(x1 - x0 + 1);
        for (int x = x0; x <= x1; ++x) {
          colU[x - x0] = static_cast<int32_t>(std::lrint(x * du * 1024));
          colV[x - x0] = static_cast<int32_t>(std::lrint(x * dv * 1024));
        }
        const int32_t uRow = static_cast<int32_t>(rng() % (side * 2048)) - side * 1024 + 16;
        const int32_t vRow = static_cast<int32_t>(rng() % (side * 2048)) - side * 1024 + 16;
        std::vector<uint8_t> start(W * 3);
        for (auto& b : start) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> first;
        const int ran = le_test::forEachSimdTarget([&](const char*) {
          std::vector<uint8_t> out = start;
          le::simd::pasteLanczos8Row(s.rgbx.data(), side, s.mask.data(), tables.lanczosTab().data(),
                                     t.linear->data(), colU.data(), colV.data(), uRow, vRow, x0, x1,
                                     out.data());
          if (first.empty()) {
            first = out;
          } else {
            ASSERT_EQ(out, first);
          }
        });
        EXPECT_GE(ran, 1);
      }
    }
  }
}

}  // namespace
