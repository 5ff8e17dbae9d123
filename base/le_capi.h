// The C boundary's helpers, shared by every family: the last-error text each family keeps per
// thread, the one handler every entry point runs its body in, so no exception crosses the
// boundary, and the caller-buffer copy.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace le {
namespace capi {

// One family's last-error text on one thread. Its storage is allocated once, when the thread
// first touches it, and never moves: the pointer a *_last_error function hands out stays
// valid for the life of the thread and always reads the current text, so a host holding it
// across a later failing call reads that call's text, never freed memory. A text longer than
// kCapacity - 1 bytes is cut there.
class ErrorText {
 public:
  static constexpr size_t kCapacity = 16384;

  ErrorText() { text_.reserve(kCapacity); }
  ErrorText(const ErrorText&) = delete;
  ErrorText& operator=(const ErrorText&) = delete;

  ErrorText& operator=(const std::string& s) {
    set(s.data(), s.size());
    return *this;
  }
  ErrorText& operator=(const char* s) {
    set(s, s ? std::char_traits<char>::length(s) : 0);
    return *this;
  }
  // Within the reserved capacity assign() copies in place: the buffer never moves.
  void set(const char* s, size_t n) {
    if (n > kCapacity - 1) n = kCapacity - 1;
    text_.assign(s ? s : "", s ? n : 0);
  }
  void clear() { text_.clear(); }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Runs `body`; on an exception stores `where` + ": " + what() into `err` (an ErrorText or a
// std::string) and returns `failure`.
template <class R, class E, class F>
R guarded(E& err, const char* where, R failure, F&& body) {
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
