// The C boundary's helpers, shared by every family: the one handler every entry point runs
// its body in, so no exception crosses the boundary, and the caller-buffer copy.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace le {
namespace capi {

// Runs `body`; on an exception stores `where` + ": " + what() into `err` and returns
// `failure`.
template <class R, class F>
R guarded(std::string& err, const char* where, R failure, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    err = std::string(where) + ": " + e.what();
  } catch (...) {
    err = std::string(where) + ": unknown exception";
  }
  return failure;
}

// Copies `s` with its terminating zero into (out, cap); false (and out[0] = 0 when cap > 0)
// when it does not fit.
inline bool copyOut(const std::string& s, char* out, size_t cap) {
  if (cap < s.size() + 1) {
    if (out && cap > 0) out[0] = 0;
    return false;
  }
  s.copy(out, s.size());
  out[s.size()] = 0;
  return true;
}

}  // namespace capi

}  // namespace le
