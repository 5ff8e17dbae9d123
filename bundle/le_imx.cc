/*
 * Turns a bundle path into a directory of plain files, unpacking an IMX v2 container when the path
 * leads to one. resolveBundlePath picks the candidate path, isImxV2File checks its first eight
 * bytes, and unwrapOnce does the work: it reads the whole table of contents, then copies the
 * members out through one shared buffer. A marker file beside the output directory is written
 * last, and directory plus marker together let later calls return at once. One mutex covers both
 * that check and the rebuild, so threads of one process cannot unpack over each other.
 */
#include "bundle/le_imx.h"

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

#include "base/le_log.h"
#include "base/le_text.h"

namespace le {
namespace {

constexpr size_t kCopyChunk = 8u << 20;          // one streaming buffer for every member
constexpr uint64_t kManifestPeekMax = 4u << 20;  // placeholder manifests are small
const char kSyntheticTag[] = "_imx_synthetic_manifest";

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Little-endian: the loop starts at the highest byte, p[7], so p[0] ends up lowest. Bytes 00 01 00
// 00 00 00 00 00 give 256.
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::mutex& unwrapMutex() {
  static std::mutex m;
  return m;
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
  // An entry is a 2-byte name length, the name, then an 8-byte offset and an 8-byte size: "P.f16"
  // takes 2 + 5 + 16 = 23 bytes.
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

// ".." is refused anywhere in the name, so even "a..b" fails, while inner slashes pass and become
// subdirectories. A zero byte would end the path early once it is handed to fopen as a C string.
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
  // Subtracting avoids the wrap that offset + size could suffer. In a 100-byte container, offset
  // 90 with size 20 fails because 20 > 10.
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
  // Closes and removes the partial file, then throws, so the copy loop never goes on after a
  // failure.
  auto fail = [&](const std::string& msg) {
    out.reset();
    ::unlink(part.c_str());
    throw std::runtime_error(msg);
  };
  uint64_t left = e.size;
  while (left > 0) {
    // With the 8 MiB buffer a 20 MiB member takes passes of 8, 8 and 4 MiB. A zero-size member
    // skips the loop and leaves an empty file.
    const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    const size_t got = std::fread(buf.data(), 1, want, f);
    if (got == 0) fail(c + ": truncated payload for member " + e.name);
    if (std::fwrite(buf.data(), 1, got, out.get()) != got)
      fail("short write materialising " + dest);
    left -= got;
  }
  if (std::fflush(out.get()) != 0) fail("flush failed materialising " + dest);
  // Taken out of its owner so that fclose runs once and its result can be checked: a buffered
  // write may fail only here. The rename comes after it, so dest never appears half written.
  FILE* raw = out.release();
  const bool closed = std::fclose(raw) == 0;
  if (!closed || std::rename(part.c_str(), dest.c_str()) != 0) {
    ::unlink(part.c_str());
    throw std::runtime_error("cannot place member " + dest);
  }
}

}  // namespace

bool isImxV2File(const std::string& p) {
  if (p.empty() || !path::isRegularFile(p)) return false;
  File f(std::fopen(p.c_str(), "rb"));
  if (!f) return false;
  unsigned char head[8];
  if (std::fread(head, 1, 8, f.get()) != 8) return false;
  return std::memcmp(head, "IMX\0", 4) == 0 && le16(head + 4) == 2;
}

// "/data/a.imx" and "/data/a" both give "/data/a.lebundle", with the marker
// "/data/a.lebundle.imx_unwrapped". A non-empty LE_IMX_UNWRAP_ROOT replaces "/data".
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
  // Tested under the lock: a thread that waited while another unpacked the same container finds
  // the finished result here.
  if (path::isDir(outDir) && path::canOpen(paths.marker)) return outDir;

  // A container named like its own unpack directory ("x.lebundle" with no extension) would
  // be removed by the rebuild below; refuse instead of destroying the only copy.
  struct stat cst, ost;
  // Device and inode are compared rather than the path text, so a symlink or another spelling of
  // the same path is caught too.
  if (::stat(c.c_str(), &cst) == 0 && ::stat(outDir.c_str(), &ost) == 0 &&
      cst.st_dev == ost.st_dev && cst.st_ino == ost.st_ino)
    throw std::runtime_error(c + ": refusing to unpack over the container itself (" + outDir + ")");

  path::rmTree(outDir);
  if (!path::mkdirs(outDir)) throw std::runtime_error("cannot create unwrap dir " + outDir);

  File f(std::fopen(c.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open container " + c);
  uint64_t containerSize = 0;
  // With size 0, a member with a nonzero offset or size is refused as truncated.
  if (!fileSize(f.get(), &containerSize)) containerSize = 0;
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
  logf("[le] unwrapped %s -> %s", c.c_str(), outDir.c_str());
  return outDir;
}

// The order matters. An existing directory wins over a container beside it, and a path already
// ending in ".imx" is tried as it stands before ".imx" is appended. The last test catches a
// container that has no extension.
std::string resolveBundlePath(const std::string& p) {
  if (p.empty()) return p;
  if (path::isDir(p)) return p;
  if (endsWith(p, ".imx") && isImxV2File(p)) return unwrapOnce(p);
  const std::string withExt = path::rstripSlash(p) + ".imx";
  if (isImxV2File(withExt)) return unwrapOnce(withExt);
  if (isImxV2File(p)) return unwrapOnce(p);
  return p;
}

}  // namespace le
