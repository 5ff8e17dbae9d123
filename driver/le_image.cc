#include "driver/le_image.h"

#include <memory>
#include <stdexcept>

// The stb implementations stay private to this file so no other object of the library can
// collide with them.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#endif
#include "stb_image.h"
#include "stb_image_write.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace le {

namespace {
struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};
}  // namespace

std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) {
  int iw = 0, ih = 0, channels = 0;
  std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load(path.c_str(), &iw, &ih, &channels, 3));
  if (!pixels || iw <= 0 || ih <= 0) throw std::runtime_error("decode failed: " + path);
  *w = iw;
  *h = ih;
  const size_t bytes = static_cast<size_t>(iw) * static_cast<size_t>(ih) * 3;
  return std::vector<uint8_t>(pixels.get(), pixels.get() + bytes);
}

bool imageSize(const std::string& path, int* w, int* h) {
  int channels = 0;
  return stbi_info(path.c_str(), w, h, &channels) != 0;
}

void writePNG(const std::string& path, const uint8_t* rgb, int w, int h) {
  if (!stbi_write_png(path.c_str(), w, h, 3, rgb, w * 3))
    throw std::runtime_error("png write failed: " + path);
}

}  // namespace le
