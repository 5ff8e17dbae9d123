// Reads the 16 kHz mono 16-bit PCM WAV files the demo kit writes, for tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace le_test {

// The samples of a 16 kHz mono PCM16 WAV file; throws on any other format.
inline std::vector<int16_t> readWavPcm16(const std::string& path) {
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
      if (!fmtOk) throw std::runtime_error("not 16 kHz mono PCM16: " + path);
      std::vector<int16_t> out(std::min<size_t>(size, b.size() - at - 8) / 2);
      std::memcpy(out.data(), b.data() + at + 8, out.size() * 2);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk: " + path);
}

// The same samples scaled to floats in [-1, 1).
inline std::vector<float> readWav16k(const std::string& path) {
  const std::vector<int16_t> pcm = readWavPcm16(path);
  std::vector<float> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) out[i] = pcm[i] / 32768.0f;
  return out;
}

}  // namespace le_test
