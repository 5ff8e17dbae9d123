// The caller-buffer error convention of the teeth-borrow C functions.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

namespace le {
namespace tessera {

// Copies `msg` into (err, err_len): at most err_len - 1 bytes, always terminated; nothing is
// written when err is null or err_len <= 0.
inline void fillErr(char* err, int err_len, const std::string& msg) {
  if (!err || err_len <= 0) return;
  const size_t n = std::min(msg.size(), static_cast<size_t>(err_len) - 1);
  std::memcpy(err, msg.data(), n);
  err[n] = 0;
}

}  // namespace tessera
}  // namespace le
