// The demo kit's speech, ramp and idle frames are equally sharp, so the picture does not pop
// when the session switches between them. Edge energy (mean squared luma difference to the
// right and below neighbours) over the face (the central part of the crop's footprint in the
// frame) is compared, frame by frame, with the idle frame of the same driver frame (the plain
// driver frame): crops rendered for speech keypoints, ramp keypoints and the driver's own
// keypoints, pasted as the session pastes them. Prints the ratios it measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "le/le.h"
#include "le/le_a2x.h"
#include "session/le_ctx.h"
#include "wav_util.h"

namespace {

const std::string kKit = LE_DEMO_KIT_DIR;

struct Box {
  int x0, y0, x1, y1;
};

// The frame rectangle the central 60 % of the crop lands in.
Box faceBox(le_ctx* ctx, int si) {
  const float* M = ctx->identity.M(si);
  const float c = static_cast<float>(le_crop(ctx));
  float xs[4], ys[4];
  int k = 0;
  for (float u : {0.2f * c, 0.8f * c})
    for (float v : {0.2f * c, 0.8f * c}) {
      xs[k] = M[0] * u + M[1] * v + M[2];
      ys[k] = M[3] * u + M[4] * v + M[5];
      ++k;
    }
  const int W = le_width(ctx), H = le_height(ctx);
  Box b{static_cast<int>(*std::min_element(xs, xs + 4)),
        static_cast<int>(*std::min_element(ys, ys + 4)),
        static_cast<int>(*std::max_element(xs, xs + 4)),
        static_cast<int>(*std::max_element(ys, ys + 4))};
  b.x0 = std::max(b.x0, 0);
  b.y0 = std::max(b.y0, 0);
  b.x1 = std::min(b.x1, W - 2);
  b.y1 = std::min(b.y1, H - 2);
  return b;
}

double edgeEnergy(const uint8_t* rgb, int W, const Box& b) {
  auto luma = [&](int x, int y) {
    const uint8_t* p = rgb + (static_cast<size_t>(y) * W + x) * 3;
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  };
  double sum = 0;
  long n = 0;
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x) {
      const double l = luma(x, y), dx = luma(x + 1, y) - l, dy = luma(x, y + 1) - l;
      sum += dx * dx + dy * dy;
      ++n;
    }
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

TEST(KitSharpness, SpeechRampAndIdleFramesMatch) {
  ::setenv("W2V_ONNX", (kKit + "/a2x/w2v.onnx").c_str(), 1);
  le_ctx* ctx = le_create((kKit + "/bundle").c_str(), "b1", 0, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  const int NT = le_nt(ctx), W = le_width(ctx), H = le_height(ctx);
  const size_t bytes = static_cast<size_t>(W) * H * 3;

  // Target keypoints, and speech offsets from the kit's A2X engine over two seconds of speech.
  std::vector<float> target(static_cast<size_t>(NT) * 63);
  {
    std::ifstream f(kKit + "/a2x/xs_target.bin", std::ios::binary);
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(target.data()),
                       static_cast<std::streamsize>(target.size() * sizeof(float))));
  }
  const std::vector<int16_t> pcm16 = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  ASSERT_GE(pcm16.size(), 32000u);
  std::vector<float> pcm(32000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = pcm16[i] / 32768.0f;
  le_a2x* a2x = le_a2x_create((kKit + "/a2x").c_str(), 0);
  ASSERT_NE(a2x, nullptr) << le_a2x_last_error();
  std::vector<float> deltas(50 * 63);
  ASSERT_EQ(le_a2x_deltas(a2x, pcm.data(), 32000, deltas.data(), 50), 50) << le_a2x_last_error();
  le_a2x_destroy(a2x);

  // The driver frames whose speech frames open the mouth the most (lower lip row 14, y).
  std::vector<int> frames(50);
  for (int f = 0; f < 50; ++f) frames[f] = f;
  std::sort(frames.begin(), frames.end(), [&](int a, int b) {
    return deltas[a * 63 + 3 * 14 + 1] > deltas[b * 63 + 3 * 14 + 1];
  });
  frames.resize(8);

  std::vector<uint8_t> idle(bytes), out(bytes);
  std::vector<double> speech, ramp, own;
  for (int f : frames) {
    const int si = f % NT;
    const float* tgt = &target[static_cast<size_t>(si) * 63];
    const uint8_t* drv = le_target_frame(ctx, si);
    ASSERT_NE(drv, nullptr) << le_last_error();
    std::memcpy(idle.data(), drv, bytes);
    const Box box = faceBox(ctx, si);
    const double eIdle = edgeEnergy(idle.data(), W, box);
    ASSERT_GT(eIdle, 0.0);
    // Speech (weight 1), two ramp frames (4/6, 2/6) and the ramp's end (0: the driver's own
    // keypoints).
    for (double w : {1.0, 4.0 / 6.0, 2.0 / 6.0, 0.0}) {
      float kp[63];
      for (int j = 0; j < 63; ++j) kp[j] = tgt[j] + static_cast<float>(w) * deltas[f * 63 + j];
      const float* crop = le_render_kp_crop(ctx, si, tgt, kp);
      ASSERT_NE(crop, nullptr) << le_last_error();
      ASSERT_EQ(le_paste_crop(ctx, si, crop, out.data(), bytes), 1) << le_last_error();
      const double r = edgeEnergy(out.data(), W, box) / eIdle;
      (w == 1.0 ? speech : w == 0.0 ? own : ramp).push_back(r);
    }
  }
  const double mSpeech = median(speech), mRamp = median(ramp), mOwn = median(own);
  auto range = [](const std::vector<double>& v) {
    return std::to_string(*std::min_element(v.begin(), v.end())).substr(0, 5) + ".." +
           std::to_string(*std::max_element(v.begin(), v.end())).substr(0, 5);
  };
  std::printf(
      "edge energy over idle, median (range) of %zu frames: speech %.3f (%s), ramp "
      "%.3f (%s), driver keypoints %.3f (%s); unsharp amount %.2f\n",
      frames.size(), mSpeech, range(speech).c_str(), mRamp, range(ramp).c_str(), mOwn,
      range(own).c_str(), static_cast<double>(ctx->manifest.amount));
  RecordProperty("speech_over_idle", std::to_string(mSpeech));
  RecordProperty("ramp_over_idle", std::to_string(mRamp));
  for (const std::vector<double>* v : {&speech, &ramp, &own})
    for (double r : *v) {
      EXPECT_GT(r, 0.9);
      EXPECT_LT(r, 1.1);
    }
  le_destroy(ctx);
}

}  // namespace
