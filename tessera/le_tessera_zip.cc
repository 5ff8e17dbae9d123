// The stored-only ZIP directory of a head weights file. All integers are little-endian; every
// read is checked against the file's size in 64-bit arithmetic.
#include <cstring>
#include <stdexcept>

#include "tessera/le_tessera_pt.h"

namespace le {
namespace tessera {
namespace pt {
namespace {

// Signatures as rd32 returns them: the file holds the bytes 50 4b 05 06 for the first. The sizes
// below cover only the fixed part of each record, before its variable-length fields.
constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint64_t kEocdSize = 22;
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kLocalSize = 30;

// Neither reader checks bounds, so callers must first prove that the bytes exist.
uint32_t rd16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t rd32(const uint8_t* p) { return rd16(p) | (rd16(p + 2) << 16); }

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

}  // namespace

std::vector<ZipEntry> readZipDirectory(const uint8_t* data, size_t size) {
  const uint64_t n = size;
  if (!data || n < kEocdSize) fail("teeth: head .pt is not a zip");
  // The end record may be followed by a comment, so the search starts at the last offset where the
  // record fits and walks back to the file's start.
  uint64_t eocd = n - kEocdSize;
  for (;;) {
    if (rd32(data + eocd) == kEocdSig) break;
    if (eocd == 0) fail("teeth: head .pt has no zip EOCD");
    --eocd;
  }
  const uint32_t count = rd16(data + eocd + 10);
  uint64_t p = rd32(data + eocd + 16);

  std::vector<ZipEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    // p > n is tested first because n - p would otherwise wrap; the previous entry's lengths can
    // carry p past the end.
    if (p > n || n - p < kCentralSize || rd32(data + p) != kCentralSig)
      fail("teeth: head .pt central directory is malformed");
    const uint8_t* h = data + p;
    const uint32_t method = rd16(h + 10);
    const uint64_t csize = rd32(h + 20);
    const uint64_t usize = rd32(h + 24);
    const uint64_t nameLen = rd16(h + 28);
    const uint64_t extraLen = rd16(h + 30);
    const uint64_t commentLen = rd16(h + 32);
    const uint64_t local = rd32(h + 42);
    if (n - p - kCentralSize < nameLen) fail("teeth: head .pt central directory is malformed");
    if (method != 0)
      fail(
          "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a "
          "compressed member");
    if (local > n || n - local < kLocalSize) fail("teeth: head .pt local header out of range");
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char*>(h + kCentralSize), nameLen);
    // The data offset uses the local header's own name and extra lengths, since its extra field
    // may differ from the central one. A header at 0 with lengths 10 and 4 puts the data at 44.
    e.offset = local + kLocalSize + rd16(data + local + 26) + rd16(data + local + 28);
    e.size = usize != 0 ? usize : csize;
    // Subtracting avoids overflow in offset + size; an empty entry may start exactly at the end of
    // the file.
    if (e.offset > n || n - e.offset < e.size) fail("teeth: head .pt entry out of range");
    entries.push_back(std::move(e));
    p += kCentralSize + nameLen + extraLen + commentLen;
  }
  return entries;
}

}  // namespace pt
}  // namespace tessera
}  // namespace le
