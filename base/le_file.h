// File helpers shared by every subsystem: owners of open files and read-only mappings, whole-
// file readers with the library's failure texts, path operations, and the resolution of a
// member name to the spelling (short or canonical) a bundle or model directory carries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace le {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
// An open stdio file, closed when the owner goes.
using File = std::unique_ptr<FILE, FileCloser>;

// One read-only private mapping of a whole file; unmapped when destroyed. An absent optional
// file leaves it empty (all fields zero).
struct MappedFile {
  const uint8_t* data = nullptr;
  void* base = nullptr;
  size_t bytes = 0;

  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }
  void reset();
  bool mapped() const { return base != nullptr; }
};

// Maps `path`, which must be exactly `expected` bytes long ("cannot open " + path,
// "size mismatch " + path, "mmap failed " + path). A file of zero bytes maps to an empty
// MappedFile.
MappedFile mapFile(const std::string& path, uint64_t expected);

// Reads a whole text file; throws "cannot open " + path.
std::string readText(const std::string& path);

// Reads a whole file, sized first; throws "cannot open " + path or "short read " + path.
std::string readFile(const std::string& path);

// The file's size in bytes as its open descriptor reports it; false when it cannot be asked.
bool fileSize(FILE* f, uint64_t* bytes);

// Exactly n elements of T and then the end of the file ("cannot open " + path,
// "size mismatch " + path). The count is compared with the file's size before anything is
// allocated for it, so a huge count over a small file is a mismatch, not an allocation.
template <class T>
std::vector<T> readRaw(const std::string& path, size_t n) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + path);
  uint64_t bytes = 0;
  if (!fileSize(f.get(), &bytes) || bytes != static_cast<uint64_t>(n) * sizeof(T))
    throw std::runtime_error("size mismatch " + path);
  std::vector<T> out(n);
  if (n > 0 && std::fread(out.data(), sizeof(T), n, f.get()) != n)
    throw std::runtime_error("size mismatch " + path);
  if (std::fgetc(f.get()) != EOF) throw std::runtime_error("size mismatch " + path);
  return out;
}

// The path of member `name` in directory `dir`: the short name when that file opens, else its
// canonical spelling when that one opens, else the short name.
std::string resolveMember(const std::string& dir, const std::string& name);

// The canonical spelling newer bundles use for a short member name (itself when none).
std::string canonicalMemberName(const std::string& name);

namespace path {
std::string rstripSlash(std::string s);
std::string baseName(const std::string& s);
std::string dirName(const std::string& s);
bool mkdirs(const std::string& path);
void rmTree(const std::string& path);
bool isDir(const std::string& path);
bool isRegularFile(const std::string& path);
// Whether the file opens for reading.
bool canOpen(const std::string& path);
// Whether anything (file, directory, ...) is at `path`.
bool exists(const std::string& path);
}  // namespace path

}  // namespace le
