// Fuzz harness: the bank track decoder over arbitrary bytes. The first three bytes choose a
// small geometry (1 to 8 donors, bands of 8 to 64 pixels a side) and a rotation of the track
// order; the rest is the track. A decode either refuses or returns exactly the geometry's bytes.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tessera/le_tessera_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int n = 1 + data[0] % 8, w = 8 + data[1] % 57, h = 8 + data[2] % 57;
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = (i + data[0] / 8) % n;
  try {
    const std::vector<uint8_t> out =
        le::tessera::decodeBankTrack(data + 3, size - 3, n, h, w, order);
    if (out.size() != static_cast<size_t>(n) * h * w * 3) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
