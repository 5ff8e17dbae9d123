// The compositor's start-up line, alone in its process: it is printed by the first composite of
// the process and never again, however many compositors exist.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paste/le_paste.h"
#include "runtime/le_pool.h"
#include "runtime/le_simd.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PasteLog, PrintedOncePerProcess) {
  const int side = 16;
  const std::vector<float> crop(3 * side * side, 0.5f);
  std::vector<uint8_t> frame(64 * 48 * 3, 0);
  const float M[6] = {1, 0, 4, 0, 1, 4};
  const float singular[6] = {0, 0, 0, 0, 0, 0};

  le::simd::dispatchedTarget();  // the vector kernels' own one-time line comes first

  testing::internal::CaptureStderr();
  le::Paste first(std::vector<uint8_t>(side * side, 255), side, {0.5f, 1.0f, 5});
  first.composite(crop.data(), 255.0f, singular, frame.data(), 64, 48);  // draws nothing
  const std::string beforeAny = testing::internal::GetCapturedStderr();
  EXPECT_EQ(beforeAny, "");

  testing::internal::CaptureStderr();
  first.composite(crop.data(), 255.0f, M, frame.data(), 64, 48);
  first.composite(crop.data(), 255.0f, M, frame.data(), 64, 48);
  le::Paste second(std::vector<uint8_t>(side * side, 255), side, {0.5f, 1.0f, 3});
  second.composite(crop.data(), 255.0f, M, frame.data(), 64, 48);
  const std::string log = testing::internal::GetCapturedStderr();

  const std::string line =
      "[le-paste] executor=cpu (side=16, ksize=5, threads=" + std::to_string(le::pool::threads()) +
      ") \xE2\x80\x94 1080p composite\n";
  EXPECT_EQ(log, line);
  EXPECT_EQ(count(log, "[le-paste]"), 1u);
}

}  // namespace
