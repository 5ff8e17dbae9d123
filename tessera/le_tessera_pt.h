// Inside the head weights reader: the stored-only ZIP directory and the pickle machine that
// models exactly the opcodes a saved state dictionary uses. Exposed for the tests and the fuzz
// harnesses; the rest of the library goes through loadHeadPt (tessera/le_tessera.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace le {
namespace tessera {
namespace pt {

struct ZipEntry {
  std::string name;
  uint64_t offset = 0;  // of the entry's data in the file
  uint64_t size = 0;    // of the entry's data
};

// Every entry of the central directory, in directory order. Throws "teeth: head .pt ..." texts
// for a file that is not a ZIP, a malformed directory, a compressed entry or an entry whose
// data does not lie inside the file.
std::vector<ZipEntry> readZipDirectory(const uint8_t* data, size_t size);

// A pickle value. Values are immutable once built, so copies (memo gets) share them.
struct PVal;
using PRef = std::shared_ptr<const PVal>;
struct PVal {
  enum Kind : int32_t {
    None = 0,
    Int = 1,
    Bool = 2,
    Str = 3,
    Tuple = 4,
    Global = 5,
    Storage = 6,
    Tensor = 7,
    Dict = 8
  };
  Kind kind = None;
  int64_t integer = 0;
  std::string text;            // Str; Global "module name"; Storage: its key
  std::vector<PRef> items;     // Tuple
  std::string storage_key;     // Tensor
  int64_t storage_offset = 0;  // Tensor, in elements
  std::vector<int64_t> shape;  // Tensor
  int depth = 0;               // nesting depth of tuples, bounded by kMaxPickleDepth
};

// Deeper tuple nesting than this is refused as malformed.
constexpr int kMaxPickleDepth = 64;

// (parameter name, Tensor) pairs in the order the program stores them.
using PickleEntries = std::vector<std::pair<std::string, PRef>>;

// Runs a pickle program until STOP or its end. Throws "teeth: ..." texts for an unsupported
// opcode, a truncated operand, an unmodelled callable or storage type, and a malformed program
// (too few stack values, no mark, a bad memo index, nesting too deep). Returns the collected
// entries, which may be empty.
PickleEntries runPickle(const uint8_t* prog, size_t size);

}  // namespace pt
}  // namespace tessera
}  // namespace le
