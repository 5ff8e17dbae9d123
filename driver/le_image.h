// Image files: decoding any format the stb image reader knows into packed RGB, PNG writing.
#ifndef LE_DRIVER_LE_IMAGE_H_
#define LE_DRIVER_LE_IMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace le {

// Decodes `path` forced to 3 channels (R, G, B, rows without padding) and stores its size in
// *w and *h. Throws "decode failed: " + path.
std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h);

// Reads only the header of image `path` and stores its size in *w and *h; false when stb cannot
// read it.
bool imageSize(const std::string& path, int* w, int* h);

// Writes w x h packed RGB pixels (row stride w * 3) as a PNG. Throws "png write failed: " + path.
void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

}  // namespace le

#endif  // LE_DRIVER_LE_IMAGE_H_
