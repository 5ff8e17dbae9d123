// The vector kernels are compiled without the thread checker's instrumentation; what they
// write must still reach it. Each case runs a kernel on one thread while another reads its
// output unordered (the checker must report the race) or after joining (it must not).
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/le_half.h"
#include "runtime/le_tsan.h"

namespace {

#ifdef LE_TSAN
constexpr size_t kN = 4096;

struct Buffers {
  std::vector<uint16_t> half = std::vector<uint16_t>(kN, 0x3C00);
  std::vector<float> full = std::vector<float>(kN, 1.0f);
};

struct Kernel {
  const char* name;
  void (*run)(Buffers&);
  const void* (*output)(const Buffers&);
};

const Kernel kKernels[] = {
    {"f16ToF32", [](Buffers& b) { le::simd::f16ToF32(b.half.data(), b.full.data(), kN); },
     [](const Buffers& b) -> const void* { return b.full.data(); }},
    {"f32ToF16", [](Buffers& b) { le::simd::f32ToF16(b.full.data(), b.half.data(), kN); },
     [](const Buffers& b) -> const void* { return b.half.data(); }},
};

// Reads the kernel's output byte by byte (through the checker's own instrumentation of this
// file), either while the kernel runs or after the thread that runs it has been joined.
void readOutputWhileOrAfter(const Kernel& k, bool joinFirst) {
  Buffers b;
  std::thread t([&] { k.run(b); });
  if (joinFirst) t.join();
  const auto* bytes = static_cast<const volatile uint8_t*>(k.output(b));
  for (size_t i = 0; i < kN * 2; ++i) (void)bytes[i];
  if (!joinFirst) t.join();
}

TEST(ThreadChecker, SeesWhatTheUninstrumentedKernelsWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Kernel& k : kKernels) {
    SCOPED_TRACE(k.name);
    // The checker's exit status after a report is 66.
    EXPECT_EXIT(
        {
          readOutputWhileOrAfter(k, false);
          std::exit(0);
        },
        ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
    EXPECT_EXIT(
        {
          readOutputWhileOrAfter(k, true);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
#else
TEST(ThreadChecker, SeesWhatTheUninstrumentedKernelsWrite) {
  GTEST_SKIP() << "only a thread-checked build has a checker to tell";
}
#endif

}  // namespace
