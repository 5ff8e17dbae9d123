// A context and the utterance sessions built on it may be destroyed in either order: a session
// keeps its context alive, so destroying the context first leaves the session running (frames
// keep flowing) until it is destroyed itself. Run under AddressSanitizer and ThreadSanitizer by
// scripts/sanitize.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kKit = LE_DEMO_KIT_DIR;
const std::string kBundle = kKit + "/bundle";

// Pulls frames until `want` of kind `kind` (any kind when -1) arrived or 30 s passed; counts
// every frame by kind.
void pullUntil(le_utt* u, size_t frameBytes, int kind, int want, int* kinds) {
  std::vector<uint8_t> buf(frameBytes);
  const auto end = Clock::now() + std::chrono::seconds(30);
  int got = 0;
  while (got < want && Clock::now() < end) {
    le_utt_frame_info info{};
    if (le_utt_pull_frame(u, buf.data(), buf.size(), &info) == 1) {
      ++kinds[info.kind];
      got += kind < 0 || info.kind == kind;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

enum class Order { kSessionFirst, kContextFirst, kContextFirstBeforeReady };

struct Row {
  const char* what;
  const char* engine;  // motion directory under the kit
  Order order;
};

TEST(UttLifetime, EitherOrderOfDestructionIsClean) {
  ::setenv("W2V_ONNX", (kKit + "/a2x/w2v.onnx").c_str(), 1);
  const std::vector<int16_t> pcm = le_test::readWavPcm16(kKit + "/speech/speech.wav");
  ASSERT_GT(pcm.size(), 16000u * 2);
  const Row rows[] = {
      {"session first, A2X", "a2x", Order::kSessionFirst},
      {"context first mid-speech, A2X", "a2x", Order::kContextFirst},
      {"context first mid-speech, motion", "motion", Order::kContextFirst},
      {"context first during warm-up, motion", "motion", Order::kContextFirstBeforeReady},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    le_ctx* ctx = le_create(kBundle.c_str(), "b1", 0, nullptr);
    ASSERT_NE(ctx, nullptr) << le_last_error();
    const size_t frameBytes = static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3;
    le_utt* u = le_utt_open(ctx, (kKit + "/" + r.engine).c_str());
    ASSERT_NE(u, nullptr) << le_utt_last_error();
    int kinds[3] = {0, 0, 0};
    if (r.order == Order::kContextFirstBeforeReady) {
      le_destroy(ctx);  // warm-up is still loading the engine and rendering on the context
      const auto end = Clock::now() + std::chrono::seconds(60);
      while (le_utt_ready(u) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(le_utt_ready(u), 1) << le_utt_last_error();
      pullUntil(u, frameBytes, LE_UTT_IDLE, 3, kinds);
      EXPECT_EQ(kinds[LE_UTT_IDLE], 3);
      le_utt_destroy(u);
      continue;
    }
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (le_utt_ready(u) == 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(le_utt_ready(u), 1) << le_utt_last_error();
    for (size_t i = 0; i < 16000 * 2; i += 320) ASSERT_EQ(le_utt_push_audio(u, &pcm[i], 320), 1);
    le_utt_end_utterance(u);
    pullUntil(u, frameBytes, LE_UTT_SPEECH, 2, kinds);
    ASSERT_EQ(kinds[LE_UTT_SPEECH], 2);
    if (r.order == Order::kSessionFirst) {
      le_utt_destroy(u);
      le_destroy(ctx);
      continue;
    }
    le_destroy(ctx);  // the session still renders, composites and decodes on it
    int after[3] = {0, 0, 0};
    pullUntil(u, frameBytes, -1, 4, after);
    EXPECT_EQ(after[0] + after[1] + after[2], 4);
    le_utt_destroy(u);  // the context goes with it
  }
}

}  // namespace
