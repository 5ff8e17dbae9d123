// Reads a 16 kHz mono 16-bit PCM WAV file into floats in [-1, 1).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace le_test {

// Reads the whole file, checks the RIFF and WAVE tags and walks the chunks until it can return the
// samples. A wrong format or a missing data chunk throws std::runtime_error. Values are copied
// byte for byte, so the host must be little-endian.
inline std::vector<float> readWav16k(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error("not a WAV file: " + path);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  bool fmtOk = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      fmtOk = u16(at + 8) == 1 && u16(at + 10) == 1 && u32(at + 12) == 16000 && u16(at + 22) == 16;
    } else if (id == "data") {
      // The format chunk has to come before the data.
      if (!fmtOk) throw std::runtime_error("not 16 kHz mono PCM16: " + path);
      // A declared size beyond the end of the file is cut to the bytes present.
      const size_t n = std::min<size_t>(size, b.size() - at - 8) / 2;
      std::vector<float> out(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, b.data() + at + 8 + 2 * i, 2);
        out[i] = s / 32768.0f;
      }
      return out;
    }
    // Chunks are padded to an even length: a size of 5 advances by 14.
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk: " + path);
}

}  // namespace le_test
