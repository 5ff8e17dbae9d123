#include "bundle/le_imx.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace le {
namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

constexpr size_t kCopyChunk = 8u << 20;          // one streaming buffer for every member
constexpr uint64_t kManifestPeekMax = 4u << 20;  // placeholder manifests are small
const char kSyntheticTag[] = "_imx_synthetic_manifest";

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::mutex& unwrapMutex() {
  static std::mutex m;
  return m;
}

uint64_t fileSize(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Reads the header and table of contents. Every size read from the file bounds only reads,
// never an allocation beyond the 16-bit name length.
std::vector<ImxEntry> readToc(FILE* f, const std::string& c) {
  unsigned char head[8];
  if (std::fread(head, 1, 8, f) != 8 || std::memcmp(head, "IMX\0", 4) != 0)
    throw std::runtime_error(c + ": not an IMX\\0 container");
  const unsigned version = le16(head + 4);
  if (version != 2)
    throw std::runtime_error(c + ": unsupported IMX container version " + std::to_string(version));
  const unsigned count = le16(head + 6);
  std::vector<ImxEntry> toc;
  toc.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    unsigned char lenBytes[2];
    if (std::fread(lenBytes, 1, 2, f) != 2)
      throw std::runtime_error(c + ": truncated TOC at member " + std::to_string(i));
    ImxEntry e;
    e.name.resize(le16(lenBytes));
    if (!e.name.empty() && std::fread(&e.name[0], 1, e.name.size(), f) != e.name.size())
      throw std::runtime_error(c + ": truncated member name at " + std::to_string(i));
    unsigned char pair[16];
    if (std::fread(pair, 1, 16, f) != 16)
      throw std::runtime_error(c + ": truncated TOC offsets at member " + e.name);
    e.offset = le64(pair);
    e.size = le64(pair + 8);
    toc.push_back(std::move(e));
  }
  return toc;
}

bool unsafeMemberName(const std::string& name) {
  return name.empty() || name[0] == '/' || name[0] == '\\' ||
         name.find("..") != std::string::npos || name.find('\0') != std::string::npos;
}

// Zero bytes would cut an exception's text short; they are shown as "\0".
std::string printableName(const std::string& name) {
  std::string out;
  for (char ch : name) {
    if (ch == '\0')
      out += "\\0";
    else
      out += ch;
  }
  return out;
}

bool seekTo(FILE* f, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// A "manifest.json" payload that only marks a container built without one is not extracted.
bool isSyntheticManifest(FILE* f, const ImxEntry& e, uint64_t containerSize) {
  if (e.name != "manifest.json" || e.size < 1 || e.size > kManifestPeekMax) return false;
  if (e.offset > containerSize || e.size > containerSize - e.offset) return false;
  if (!seekTo(f, e.offset)) return false;
  std::string text(static_cast<size_t>(e.size), '\0');
  if (std::fread(&text[0], 1, text.size(), f) != text.size()) return false;
  return text.find(kSyntheticTag) != std::string::npos;
}

void extractMember(FILE* f, const std::string& c, const ImxEntry& e, const std::string& outDir,
                   uint64_t containerSize, std::vector<char>& buf) {
  const std::string dest = outDir + "/" + e.name;
  const std::string destDir = path::dirName(dest);
  if (!path::mkdirs(destDir)) throw std::runtime_error("cannot create " + destDir);
  if (!seekTo(f, e.offset)) throw std::runtime_error(c + ": cannot seek to member " + e.name);
  // A payload that runs past the end of the container can only end in a short read: say so
  // before anything is written rather than after filling the disk with a partial member.
  if (e.offset > containerSize || e.size > containerSize - e.offset)
    throw std::runtime_error(c + ": truncated payload for member " + e.name);
  const std::string part = dest + ".part";
  File out(std::fopen(part.c_str(), "wb"));
  if (!out) throw std::runtime_error("cannot write " + part);
  auto fail = [&](const std::string& msg) {
    out.reset();
    ::unlink(part.c_str());
    throw std::runtime_error(msg);
  };
  uint64_t left = e.size;
  while (left > 0) {
    const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    const size_t got = std::fread(buf.data(), 1, want, f);
    if (got == 0) fail(c + ": truncated payload for member " + e.name);
    if (std::fwrite(buf.data(), 1, got, out.get()) != got)
      fail("short write materialising " + dest);
    left -= got;
  }
  if (std::fflush(out.get()) != 0) fail("flush failed materialising " + dest);
  FILE* raw = out.release();
  const bool closed = std::fclose(raw) == 0;
  if (!closed || std::rename(part.c_str(), dest.c_str()) != 0) {
    ::unlink(part.c_str());
    throw std::runtime_error("cannot place member " + dest);
  }
}

}  // namespace

namespace path {

std::string rstripSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string baseName(const std::string& s) {
  const std::string t = rstripSlash(s);
  const size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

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

bool mkdirs(const std::string& p) {
  if (p.empty() || p == "." || p == "/" || isDir(p)) return true;
  const std::string parent = dirName(p);
  if (parent != p && !mkdirs(parent)) return false;
  if (::mkdir(p.c_str(), 0755) == 0) return true;
  return isDir(p);  // another process may have created it meanwhile
}

void rmTree(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(p.c_str());
    return;
  }
  if (DIR* d = ::opendir(p.c_str())) {
    while (const dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      rmTree(p + "/" + name);
    }
    ::closedir(d);
  }
  ::rmdir(p.c_str());
}

}  // namespace path

std::string readText(const std::string& p) {
  File f(std::fopen(p.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + p);
  std::string text;
  char chunk[8192];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) text.append(chunk, got);
  return text;
}

bool isImxV2File(const std::string& p) {
  if (p.empty() || !path::isRegularFile(p)) return false;
  File f(std::fopen(p.c_str(), "rb"));
  if (!f) return false;
  unsigned char head[8];
  if (std::fread(head, 1, 8, f.get()) != 8) return false;
  return std::memcmp(head, "IMX\0", 4) == 0 && le16(head + 4) == 2;
}

ImxUnpackPaths imxUnpackPaths(const std::string& container) {
  std::string stem = path::baseName(container);
  if (endsWith(stem, ".imx")) stem.resize(stem.size() - 4);
  if (!endsWith(stem, ".lebundle")) stem += ".lebundle";
  const char* env = std::getenv("LE_IMX_UNWRAP_ROOT");
  std::string root = (env && *env) ? std::string(env) : path::dirName(container);
  while (!root.empty() && root.back() == '/') root.pop_back();
  ImxUnpackPaths out;
  out.outDir = root + "/" + stem;
  out.marker = out.outDir + ".imx_unwrapped";
  return out;
}

std::string unwrapOnce(const std::string& c) {
  const ImxUnpackPaths paths = imxUnpackPaths(c);
  const std::string& outDir = paths.outDir;
  std::lock_guard<std::mutex> lock(unwrapMutex());
  if (path::isDir(outDir) && path::canOpen(paths.marker)) return outDir;

  // A container named like its own unpack directory ("x.lebundle" with no extension) would
  // be removed by the rebuild below; refuse instead of destroying the only copy.
  struct stat cst, ost;
  if (::stat(c.c_str(), &cst) == 0 && ::stat(outDir.c_str(), &ost) == 0 &&
      cst.st_dev == ost.st_dev && cst.st_ino == ost.st_ino)
    throw std::runtime_error(c + ": refusing to unpack over the container itself (" + outDir + ")");

  path::rmTree(outDir);
  if (!path::mkdirs(outDir)) throw std::runtime_error("cannot create unwrap dir " + outDir);

  File f(std::fopen(c.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open container " + c);
  const uint64_t containerSize = fileSize(f.get());
  const std::vector<ImxEntry> toc = readToc(f.get(), c);
  std::vector<char> buf(kCopyChunk, 0);
  for (const ImxEntry& e : toc) {
    if (unsafeMemberName(e.name))
      throw std::runtime_error(c + ": refusing unsafe member name '" + printableName(e.name) + "'");
    if (isSyntheticManifest(f.get(), e, containerSize)) continue;
    extractMember(f.get(), c, e, outDir, containerSize, buf);
  }
  f.reset();

  File marker(std::fopen(paths.marker.c_str(), "wb"));
  if (!marker) throw std::runtime_error("cannot write unwrap marker " + paths.marker);
  const std::string content = path::baseName(c);
  const bool wrote = std::fwrite(content.data(), 1, content.size(), marker.get()) == content.size();
  const bool closed = std::fclose(marker.release()) == 0;
  if (!wrote || !closed) {
    ::unlink(paths.marker.c_str());
    throw std::runtime_error("short write on unwrap marker " + paths.marker);
  }
  std::fprintf(stderr, "[le] unwrapped %s -> %s\n", c.c_str(), outDir.c_str());
  return outDir;
}

std::string resolveBundlePath(const std::string& p) {
  if (p.empty()) return p;
  if (path::isDir(p)) return p;
  if (endsWith(p, ".imx") && isImxV2File(p)) return unwrapOnce(p);
  const std::string withExt = path::rstripSlash(p) + ".imx";
  if (isImxV2File(withExt)) return unwrapOnce(withExt);
  if (isImxV2File(p)) return unwrapOnce(p);
  return p;
}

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

  if (startsWith(name, "model_b") && endsWith(name, ".onnx") && name.size() > 12) {
    const std::string mid = name.substr(7, name.size() - 7 - 5);
    const size_t us = mid.find('_');
    const std::string head = us == std::string::npos ? mid : mid.substr(0, us);
    const std::string tail = us == std::string::npos ? std::string() : mid.substr(us + 1);
    return "render_model.batch" + head + (tail.empty() ? "" : "." + tail) + ".onnx";
  }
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
  return shortPath;
}

}  // namespace le
