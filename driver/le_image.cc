#include "driver/le_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// The free blocks of one decoder, smallest first when looked up, and the caller's buffer the
// next image may be decoded into: the first request that fits in `destBytes` and needs more
// than half of it is served from there. For a frame of the caller's size that is the output
// image (the reader's working buffers are a plane each at most); had a working buffer taken
// it instead, the result would be copied in afterwards, so either way the caller's buffer ends
// up holding the image.
struct ImageDecoder::Blocks {
  static constexpr int kSlots = 8;
  void* slot[kSlots] = {};
  uint8_t* dest = nullptr;
  size_t destBytes = 0;
  bool destTaken = false;
};

namespace {

thread_local ImageDecoder::Blocks* tlBlocks = nullptr;

size_t& sizeOf(void* block) { return *static_cast<size_t*>(block); }

void* allocBlock(size_t bytes) {
  if (ImageDecoder::Blocks* b = tlBlocks) {
    if (b->dest && !b->destTaken && bytes <= b->destBytes && bytes > b->destBytes / 2) {
      b->destTaken = true;
      return b->dest;
    }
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

bool isDest(const void* p) {
  const ImageDecoder::Blocks* b = tlBlocks;
  return b && b->dest && p == b->dest;
}

void freeBlock(void* p) {
  if (!p) return;
  if (isDest(p)) {
    tlBlocks->destTaken = false;  // the caller's memory: nothing to free or keep
    return;
  }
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
  const size_t had = isDest(p) ? tlBlocks->destBytes : sizeOf(static_cast<char*>(p) - kHeader);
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

// Routes the reader's allocations on this thread to `b` for one scope, offering `dest` (when
// given) as the memory of the output image.
struct UseBlocks {
  UseBlocks(ImageDecoder::Blocks* b, uint8_t* dest = nullptr, size_t destBytes = 0)
      : b(b), prev(tlBlocks) {
    b->dest = dest;
    b->destBytes = destBytes;
    b->destTaken = false;
    tlBlocks = b;
  }
  ~UseBlocks() {
    b->dest = nullptr;
    b->destBytes = 0;
    b->destTaken = false;
    tlBlocks = prev;
  }
  ImageDecoder::Blocks* b;
  ImageDecoder::Blocks* prev;
};

// The whole of `path` into `buf`, which keeps its capacity from one file to the next; false
// when the file cannot be read.
bool readWhole(const std::string& path, std::vector<uint8_t>* buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0;
  if (ok) {
    buf->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < buf->size()) {
      const ssize_t n = ::read(fd, buf->data() + got, buf->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == buf->size();
  }
  ::close(fd);
  return ok;
}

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

const uint8_t* ImageDecoder::decodeRGB(const std::string& path, int* w, int* h, uint8_t* dest,
                                       size_t destRoom) {
  UseBlocks use(blocks, dest, dest ? destRoom : 0);
  stbi_image_free(last);  // its block serves this image
  last = nullptr;
  int iw = 0, ih = 0, channels = 0;
  if (!readWhole(path, &file) || file.size() > static_cast<size_t>(INT32_MAX))
    throw std::runtime_error("decode failed: " + path);
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &iw, &ih, &channels, 3));
  if (!pixels || iw <= 0 || ih <= 0) throw std::runtime_error("decode failed: " + path);
  *w = iw;
  *h = ih;
  if (dest && pixels.get() == dest) {
    pixels.release();  // the caller's memory
    return dest;
  }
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
