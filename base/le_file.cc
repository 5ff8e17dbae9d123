/*
 * Maps, reads, names and removes files through POSIX and stdio calls. The readers and the mapper
 * throw with the path in the text, while the path helpers report through return values or stay
 * silent. Descriptors and streams sit in owners, so a throw still closes them. Member lookup first
 * translates a name by fixed rules and then probes the directory for whichever spelling opens.
 * Apart from the constant alias table, nothing is kept between calls.
 */
#include "base/le_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "base/le_text.h"

namespace le {
namespace {

// Closes the descriptor at scope exit, on the throwing paths of mapFile as well as on success.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ------------------------------------------------------------------------------ mappings

MappedFile::MappedFile(MappedFile&& o) noexcept : data(o.data), base(o.base), bytes(o.bytes) {
  // The source must forget the mapping, or its destructor would unmap the range this object now
  // owns.
  o.data = nullptr;
  o.base = nullptr;
  o.bytes = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Without this test a self-move would unmap the very range it is meant to keep.
  if (this != &o) {
    reset();
    // After reset() this object is all null, so the swaps leave `o` empty and its destructor has
    // nothing to unmap.
    std::swap(data, o.data);
    std::swap(base, o.base);
    std::swap(bytes, o.bytes);
  }
  return *this;
}

void MappedFile::reset() {
  if (base) ::munmap(base, bytes);
  data = nullptr;
  base = nullptr;
  bytes = 0;
}

MappedFile mapFile(const std::string& path, uint64_t expected) {
  FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat st;
  // The size is asked of the open descriptor, not the path, so it belongs to the very file that
  // gets mapped even if the path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != expected)
    throw std::runtime_error("size mismatch " + path);
  MappedFile m;
  // mmap refuses a length of zero, so an empty file returns here with mapped() false.
  if (expected == 0) return m;  // nothing to map
  // The mapping outlives the descriptor, which is closed on return.
  void* base = ::mmap(nullptr, expected, PROT_READ, MAP_PRIVATE, fd.fd, 0);
  if (base == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  m.base = base;
  m.data = static_cast<const uint8_t*>(base);
  m.bytes = expected;
  return m;
}

// ------------------------------------------------------------------------------- readers

std::string readText(const std::string& p) {
  File f(std::fopen(p.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + p);
  std::string text;
  // Reading in chunks until fread gives 0 means the size need not be known beforehand.
  char chunk[8192];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) text.append(chunk, got);
  return text;
}

std::string readFile(const std::string& p) {
  File f(std::fopen(p.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + p);
  if (fseeko(f.get(), 0, SEEK_END) != 0) throw std::runtime_error("short read " + p);
  const off_t size = ftello(f.get());
  if (size < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) throw std::runtime_error("short read " + p);
  std::string text(static_cast<size_t>(size), '\0');
  // A file that shrinks after being sized throws here; one that grows is cut at the sized length.
  if (size > 0 && std::fread(&text[0], 1, text.size(), f.get()) != text.size())
    throw std::runtime_error("short read " + p);
  return text;
}

bool fileSize(FILE* f, uint64_t* bytes) {
  struct stat st;
  // fstat leaves the stream position alone, so a caller can go on reading from where it was.
  if (::fstat(::fileno(f), &st) != 0 || st.st_size < 0) return false;
  *bytes = static_cast<uint64_t>(st.st_size);
  return true;
}

// ------------------------------------------------------------------------------- members

std::string canonicalMemberName(const std::string& name) {
  static const struct {
    const char* shortName;
    const char* canonical;
  } kAliases[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
  };
  for (const auto& a : kAliases)
    if (name == a.shortName) return a.canonical;

  // The prefix and suffix take 7 + 5 = 12 characters, so a longer name has a non-empty middle.
  // "model_b4_x.onnx" has the middle "4_x", split at its first underscore into
  // "render_model.batch4.x.onnx"; "model_b4.onnx" gives "render_model.batch4.onnx".
  if (startsWith(name, "model_b") && endsWith(name, ".onnx") && name.size() > 12) {
    const std::string mid = name.substr(7, name.size() - 7 - 5);
    const size_t us = mid.find('_');
    const std::string head = us == std::string::npos ? mid : mid.substr(0, us);
    const std::string tail = us == std::string::npos ? std::string() : mid.substr(us + 1);
    return "render_model.batch" + head + (tail.empty() ? "" : "." + tail) + ".onnx";
  }
  // The extension runs from the first dot and keeps it: "drive/xs.f32" becomes
  // "idle_loop/source_keypoints.f32". A stem outside the three below keeps its name but still
  // changes directory.
  if (startsWith(name, "drive/")) {
    const std::string rest = name.substr(6);
    const size_t dot = rest.find('.');
    std::string stem = dot == std::string::npos ? rest : rest.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : rest.substr(dot);
    if (stem == "xs")
      stem = "source_keypoints";
    else if (stem == "xd")
      stem = "driven_keypoints";
    else if (stem == "si")
      stem = "source_index";
    return "idle_loop/" + stem + ext;
  }
  return name;
}

std::string resolveMember(const std::string& dir, const std::string& name) {
  const std::string canonical = canonicalMemberName(name);
  const std::string shortPath = dir + "/" + name;
  if (canonical == name) return shortPath;
  if (path::canOpen(shortPath)) return shortPath;
  const std::string canonicalPath = dir + "/" + canonical;
  if (path::canOpen(canonicalPath)) return canonicalPath;
  // Neither spelling opened, so a returned path is no proof that the file exists.
  return shortPath;
}

// --------------------------------------------------------------------------------- paths

namespace path {

// Stops at one character, so the root "/" survives.
std::string rstripSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "a/b/" gives "b", and "/" gives an empty string.
std::string baseName(const std::string& s) {
  const std::string t = rstripSlash(s);
  const size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// "a/b/" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string dirName(const std::string& s) {
  const std::string t = rstripSlash(s);
  const size_t slash = t.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return t.substr(0, slash);
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool canOpen(const std::string& p) {
  File f(std::fopen(p.c_str(), "rb"));
  return f != nullptr;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool mkdirs(const std::string& p) {
  if (p.empty() || p == "." || p == "/" || isDir(p)) return true;
  // Parents come first, since mkdir creates one level only: for "a/b/c" with just "a" present, the
  // recursion stops at "a", then makes "a/b" and "a/b/c".
  const std::string parent = dirName(p);
  if (parent != p && !mkdirs(parent)) return false;
  if (::mkdir(p.c_str(), 0755) == 0) return true;
  return isDir(p);  // another process may have created it meanwhile
}

void rmTree(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory is itself unlinked and its
  // target's contents stay.
  if (::lstat(p.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(p.c_str());
    return;
  }
  if (DIR* d = ::opendir(p.c_str())) {
    while (const dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      // Following these two entries would recurse into the same directory or climb out of the
      // tree.
      if (name == "." || name == "..") continue;
      rmTree(p + "/" + name);
    }
    ::closedir(d);
  }
  ::rmdir(p.c_str());
}

}  // namespace path
}  // namespace le
