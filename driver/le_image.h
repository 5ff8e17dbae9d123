// Image files: decoding any format the stb image reader knows into packed RGB, PNG writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le {

// Decodes `path` forced to 3 channels (R, G, B, rows without padding) and stores its size in
// *w and *h. Throws "decode failed: " + path.
std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h);

// Decodes image after image on one thread, reusing the decoder's working memory and its output
// from one call to the next: a stream of same-size frames touches no fresh page after the
// first. Not for use by two threads at once.
class ImageDecoder {
 public:
  ImageDecoder();
  ~ImageDecoder();
  ImageDecoder(const ImageDecoder&) = delete;
  ImageDecoder& operator=(const ImageDecoder&) = delete;

  // As loadImageRGB; the pixels stay valid until the next call or the decoder's end. Given
  // `dest` of `destRoom` bytes, an image whose output block fits it (w x h x 3 plus one byte of
  // fill the reader writes past the last pixel, and more than half of `destRoom`) is decoded
  // straight into it and `dest` is returned; any other image is decoded into the decoder's own
  // memory as without it (the caller compares the returned pointer). `dest` may be written
  // either way.
  const uint8_t* decodeRGB(const std::string& path, int* w, int* h, uint8_t* dest = nullptr,
                           size_t destRoom = 0);

  struct Blocks;

 private:
  Blocks* blocks;
  uint8_t* last = nullptr;
  std::vector<uint8_t> file;  // the compressed image, kept from one call to the next
};

// Reads only the header of image `path` and stores its size in *w and *h; false when stb cannot
// read it.
bool imageSize(const std::string& path, int* w, int* h);

// Writes w x h packed RGB pixels (row stride w * 3) as a PNG. Throws "png write failed: " + path.
void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

}  // namespace le
