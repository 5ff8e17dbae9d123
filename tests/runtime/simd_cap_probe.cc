// Child process of runtime_simd_cap_test: dispatches two kernel families from several threads
// at once under whatever LE_SIMD_TARGET it was given, then prints what ran (the int8 convolution
// set too) and what was logged.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hwy/targets.h>

#include "le/le.h"
#include "runtime/le_half.h"
#include "runtime/le_simd.h"

namespace {

std::mutex mu;
std::vector<std::string> lines;

void collect(int /*level*/, const char* line, void* /*user*/) {
  std::lock_guard<std::mutex> lock(mu);
  lines.emplace_back(line);
}

}  // namespace

int main() {
  le_set_log_callback(collect, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      uint16_t h[37] = {0x3C00};
      float f[37];
      le::simd::f16ToF32(h, f, 37);
      le::simd::f32ToF16(f, h, 37);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("dispatched=%s\n", hwy::TargetName(le::simd::dispatchedTarget()));
  std::printf("processor=%s\n", le::simd::target());
  std::printf("int8=%s\n", le::simd::int8KernelsName(le::simd::int8Kernels()));
  std::lock_guard<std::mutex> lock(mu);
  std::printf("lines=%zu\n", lines.size());
  for (const std::string& l : lines) std::printf("log=%s\n", l.c_str());
  return 0;
}
