/*
 * Loads the target keypoints in one read, after checking the file's byte size against the row
 * count, so a wrong size is reported before the float buffer is allocated.
 */
#include "bundle/le_target_kp.h"

#include <cstdio>
#include <stdexcept>

#include "base/le_file.h"
#include "base/le_kp.h"

namespace le {

std::vector<float> readTargetKeypoints(const std::string& dir, int rows) {
  const std::string path = resolveMember(dir, "xs_target.bin");
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + path);
  uint64_t bytes = 0;
  if (!fileSize(f.get(), &bytes)) throw std::runtime_error("short read " + path);
  const uint64_t floats = bytes / sizeof(float);
  const uint64_t row = static_cast<uint64_t>(kKpFloats) * sizeof(float);
  // A row is 63 x 4 = 252 bytes, so rows = 10 demands exactly 2520. The comparison is in bytes
  // because the division above would hide a trailing partial float.
  if (rows > 0) {
    const uint64_t expected = static_cast<uint64_t>(rows) * kKpFloats;
    if (bytes != expected * sizeof(float))
      throw std::runtime_error(path + ": " + std::to_string(floats) + " floats, expected " +
                               std::to_string(expected));
  } else if (bytes == 0 || bytes % row != 0) {
    throw std::runtime_error(path + ": " + std::to_string(floats) +
                             " floats, not a whole number of 63-float rows");
  }
  std::vector<float> v(static_cast<size_t>(floats));
  if (!v.empty() && std::fread(v.data(), sizeof(float), v.size(), f.get()) != v.size())
    throw std::runtime_error("short read " + path);
  return v;
}

}  // namespace le
