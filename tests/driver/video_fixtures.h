// Small videos and image directories made with the ffmpeg tool at test time, and the integer
// colour rules the decoded frames are compared against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

namespace le_test {

#ifndef LE_FFMPEG_TOOL
#define LE_FFMPEG_TOOL "ffmpeg"
#endif

// Runs the ffmpeg tool quietly with `args`; throws when it fails.
inline void ffmpeg(const std::string& args) {
  const std::string cmd =
      std::string(LE_FFMPEG_TOOL) + " -nostdin -hide_banner -loglevel error -y " + args;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
}

// `frames` frames of the moving test pattern at w x h, 25 frames per second.
inline std::string testsrc(int w, int h, int frames) {
  return "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
         ":rate=25 -frames:v " + std::to_string(frames);
}

// The decoded planes of a video as the ffmpeg tool produces them (pix_fmt yuv420p or
// yuv444p), frame after frame.
inline std::string decodeRaw(const std::string& video, const std::string& pixFmt,
                             const std::string& out) {
  ffmpeg("-i '" + video + "' -f rawvideo -pix_fmt " + pixFmt + " '" + out + "'");
  return readFile(out);
}

inline uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Packed RGB of frame `i` of a raw yuv420p stream, by the integer rule.
inline std::vector<uint8_t> rgbOfYuv420(const std::string& raw, int w, int h, int i) {
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t frame = static_cast<size_t>(w) * h + 2 * cw * ch;
  if (raw.size() < (i + 1) * frame) throw std::runtime_error("raw stream too short");
  const uint8_t* Y = reinterpret_cast<const uint8_t*>(raw.data()) + i * frame;
  const uint8_t* U = Y + static_cast<size_t>(w) * h;
  const uint8_t* V = U + cw * ch;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const int C = Y[r * w + x] - 16, D = U[(r / 2) * cw + x / 2] - 128,
                E = V[(r / 2) * cw + x / 2] - 128;
      uint8_t* o = &out[3 * (static_cast<size_t>(r) * w + x)];
      o[0] = clampByte((298 * C + 409 * E + 128) >> 8);
      o[1] = clampByte((298 * C - 100 * D - 208 * E + 128) >> 8);
      o[2] = clampByte((298 * C + 516 * D + 128) >> 8);
    }
  return out;
}

}  // namespace le_test
