// Colour conversion of one 4:2:0 row to packed RGB24 (integer BT.601, limited range), compiled
// for several x86 targets and dispatched per call to the best one the processor supports.
#pragma once

#include <cstdint>

namespace le {
namespace simd {

// Converts `width` pixels. `y` is the luma row; `u` and `v` point at the first chroma samples of
// the chroma row serving it, `step` bytes apart (1 for planar chroma, 2 for interleaved chroma).
// Pixel x takes the chroma sample at index (x / 2) * step. Writes width * 3 bytes R, G, B.
void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step,
                      uint8_t* out);

}  // namespace simd
}  // namespace le
