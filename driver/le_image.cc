#include "driver/le_image.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace le {
namespace {

// The image reader's allocations carry their size in front of them so that a decoder can keep
// a freed block for the next image of the same size. Outside an ImageDecoder they go straight
// back to the C heap.
constexpr size_t kHeader = 16;  // keeps malloc's alignment for the caller's part

void* allocBlock(size_t bytes);
void freeBlock(void* p);
void* reallocBlock(void* p, size_t bytes);

}  // namespace
}  // namespace le

#define STBI_MALLOC(sz) ::le::allocBlock(sz)
#define STBI_FREE(p) ::le::freeBlock(p)
#define STBI_REALLOC(p, newsz) ::le::reallocBlock(p, newsz)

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

// The free blocks of one decoder, smallest first when looked up.
struct ImageDecoder::Blocks {
  static constexpr int kSlots = 8;
  void* slot[kSlots] = {};
};

namespace {

thread_local ImageDecoder::Blocks* tlBlocks = nullptr;

size_t& sizeOf(void* block) { return *static_cast<size_t*>(block); }

void* allocBlock(size_t bytes) {
  if (ImageDecoder::Blocks* b = tlBlocks) {
    // The smallest kept block that holds `bytes` without wasting more than half of itself.
    int best = -1;
    for (int i = 0; i < ImageDecoder::Blocks::kSlots; ++i) {
      void* s = b->slot[i];
      if (s && sizeOf(s) >= bytes && sizeOf(s) / 2 <= bytes &&
          (best < 0 || sizeOf(s) < sizeOf(b->slot[best])))
        best = i;
    }
    if (best >= 0) {
      void* s = b->slot[best];
      b->slot[best] = nullptr;
      return static_cast<char*>(s) + kHeader;
    }
  }
  void* s = std::malloc(bytes + kHeader);
  if (!s) return nullptr;
  sizeOf(s) = bytes;
  return static_cast<char*>(s) + kHeader;
}

void freeBlock(void* p) {
  if (!p) return;
  void* s = static_cast<char*>(p) - kHeader;
  if (ImageDecoder::Blocks* b = tlBlocks) {
    for (void*& slot : b->slot) {
      if (!slot) {
        slot = s;
        return;
      }
    }
  }
  std::free(s);
}

void* reallocBlock(void* p, size_t bytes) {
  if (!p) return allocBlock(bytes);
  const size_t had = sizeOf(static_cast<char*>(p) - kHeader);
  if (had >= bytes) return p;
  void* q = allocBlock(bytes);
  if (!q) return nullptr;
  std::memcpy(q, p, had);
  freeBlock(p);
  return q;
}

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

// Routes the reader's allocations on this thread to `b` for one scope.
struct UseBlocks {
  explicit UseBlocks(ImageDecoder::Blocks* b) : prev(tlBlocks) { tlBlocks = b; }
  ~UseBlocks() { tlBlocks = prev; }
  ImageDecoder::Blocks* prev;
};

}  // namespace

ImageDecoder::ImageDecoder() : blocks(new Blocks) {}

ImageDecoder::~ImageDecoder() {
  {
    UseBlocks use(blocks);
    stbi_image_free(last);
  }
  for (void* s : blocks->slot) std::free(s);
  delete blocks;
}

const uint8_t* ImageDecoder::decodeRGB(const std::string& path, int* w, int* h) {
  UseBlocks use(blocks);
  stbi_image_free(last);  // its block serves this image
  last = nullptr;
  int iw = 0, ih = 0, channels = 0;
  std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load(path.c_str(), &iw, &ih, &channels, 3));
  if (!pixels || iw <= 0 || ih <= 0) throw std::runtime_error("decode failed: " + path);
  *w = iw;
  *h = ih;
  last = pixels.release();
  return last;
}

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
