// Shared helpers of the audio tests: fixture paths, stderr capture, synthetic speech and a
// streaming driver that pushes a clip in pieces with avail and pull interleaved.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/le_a2x.h"
#include "le/le_a2x.h"

namespace a2x_test {

inline std::string fixture(const std::string& name) {
  return std::string(LE_TEST_BINARY_DIR) + "/tests/audio/fixtures/" + name;
}

// Redirects file descriptor 2 into a temporary file for its lifetime; text() returns what was
// written so far.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char tmpl[] = "/tmp/le_a2x_stderr_XXXXXX";
    fd_ = mkstemp(tmpl);
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() {
    std::fflush(stderr);
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Speech-like test audio: noise under a syllable-rate envelope with silent stretches.
inline std::vector<float> syntheticClip(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.1 * t);
    if (std::fmod(t, 1.7) > 1.3) env = 0.0;
    x[i] = float(0.3 * env * (0.6 * std::sin(2.0 * M_PI * 180.0 * t) + 0.4 * noise(rng)));
  }
  return x;
}

struct Stream {
  std::vector<int> src;
  std::vector<float> base, kp, wn;
  int frames() const { return int(src.size()); }
};

// Pushes `clip` in pieces of `piece` samples; after every push one avail and one pull of at
// most `pullMax` frames; then finish and drain.
inline Stream streamClip(le_a2x* e, const std::vector<float>& clip, size_t piece, int pullMax = 5) {
  Stream out;
  const size_t cap = static_cast<size_t>(pullMax);
  std::vector<int> src(cap);
  std::vector<float> base(cap * 63), kp(cap * 63), wn(cap);
  auto take = [&](int got) {
    for (int i = 0; i < got; ++i) {
      out.src.push_back(src[size_t(i)]);
      out.base.insert(out.base.end(), base.begin() + i * 63, base.begin() + (i + 1) * 63);
      out.kp.insert(out.kp.end(), kp.begin() + i * 63, kp.begin() + (i + 1) * 63);
      out.wn.push_back(wn[size_t(i)]);
    }
  };
  for (size_t at = 0; at < clip.size(); at += piece) {
    const size_t n = std::min(piece, clip.size() - at);
    le_a2x_push(e, clip.data() + at, int(n));
    le_a2x_avail(e);
    take(le_a2x_pull_wn(e, src.data(), base.data(), kp.data(), wn.data(), pullMax));
  }
  le_a2x_finish(e);
  const int total = le_a2x_total(e);
  for (int guard = 0; out.frames() < total && guard < 100000; ++guard) {
    le_a2x_avail(e);
    take(le_a2x_pull_wn(e, src.data(), base.data(), kp.data(), wn.data(), pullMax));
  }
  return out;
}

}  // namespace a2x_test
