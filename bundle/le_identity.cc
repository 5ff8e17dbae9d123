#include "bundle/le_identity.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "bundle/le_expand.h"
#include "bundle/le_imx.h"

namespace le {

namespace {

constexpr size_t kPooledHalves = 65536;  // 64 x 32 x 32
constexpr size_t kFsRedHalves = 262144;  // 64 x 64 x 64

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

MappedFile mapFile(const std::string& path, uint64_t expected) {
  FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != expected)
    throw std::runtime_error("size mismatch " + path);
  MappedFile m;
  if (expected == 0) return m;  // nothing to map
  void* base = ::mmap(nullptr, expected, PROT_READ, MAP_PRIVATE, fd.fd, 0);
  if (base == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  m.base = base;
  m.data = static_cast<const uint8_t*>(base);
  m.bytes = expected;
  return m;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

template <class T>
std::vector<T> readRaw(const std::string& path, size_t n) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + path);
  // The count comes from the manifest: compare it with the file before allocating for it, so a
  // huge count over a small file is a size mismatch rather than an allocation of the count.
  struct stat st;
  if (::fstat(::fileno(f.get()), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(n) * sizeof(T))
    throw std::runtime_error("size mismatch " + path);
  std::vector<T> out(n);
  if (n > 0 && std::fread(out.data(), sizeof(T), n, f.get()) != n)
    throw std::runtime_error("size mismatch " + path);
  if (std::fgetc(f.get()) != EOF) throw std::runtime_error("size mismatch " + path);
  return out;
}

bool canOpen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

MappedFile::MappedFile(MappedFile&& o) noexcept : data(o.data), base(o.base), bytes(o.bytes) {
  o.data = nullptr;
  o.base = nullptr;
  o.bytes = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    reset();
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

Identity::Identity(const Manifest& m) : NT(m.NT), crop(m.crop), manifest(m) {
  ensureIdentityMembers(m);
  const uint64_t nt = static_cast<uint64_t>(NT), side = static_cast<uint64_t>(crop);
  // crop x crop x NT x 6 can exceed 64 bits for manifest values near 2^31; no file is that
  // large, so an overflowing product expects the largest size and never matches.
  uint64_t pBytes = 0;
  if (__builtin_mul_overflow(side, side, &pBytes) || __builtin_mul_overflow(pBytes, nt, &pBytes) ||
      __builtin_mul_overflow(pBytes, uint64_t{6}, &pBytes))
    pBytes = UINT64_MAX;
  pooled64Map = mapFile(resolveMember(m.dir, "pooled64.f16"), nt * kPooledHalves * 2);
  const std::string pPath = resolveMember(m.dir, "P.f16");
  const std::string fsPath = resolveMember(m.dir, "fs_red.f16");
  const bool haveFs = canOpen(fsPath);
  if (canOpen(pPath)) {
    PMap = mapFile(pPath, pBytes);
  } else if (!haveFs) {
    std::string name = manifestOptionalString(readText(m.dir + "/manifest.json"), "P_hevc");
    if (name.empty()) name = "P_hevc.mov";
    const std::string video = resolveMember(m.dir, name);
    if (canOpen(video)) priorVideo = video;
  }
  if (haveFs) fsRedMap = mapFile(fsPath, nt * kFsRedHalves * 2);
  Mvals = readRaw<float>(resolveMember(m.dir, "M.f32"), static_cast<size_t>(nt) * 6);
  rescaleM(m);
}

Identity::~Identity() {
  if (priorCursor)
    std::fprintf(stderr, "[le-prior] closed: %ld source seek(s) over the session (%s)\n",
                 static_cast<long>(priorCursor->seeks()), priorCursor->name.c_str());
  pooled64Map.reset();
  PMap.reset();
  fsRedMap.reset();
  priorCursor.reset();
}

void Identity::rescaleM(const Manifest& m) {
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error(
        "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \u2014 refusing "
        "to paste M without knowing the space it was authored in");
  if (m.M_src_w == m.W && m.M_src_h == m.H) return;
  const double sx = static_cast<double>(m.W) / m.M_src_w;
  const double sy = static_cast<double>(m.H) / m.M_src_h;
  for (size_t f = 0; f + 6 <= Mvals.size(); f += 6) {
    for (int k = 0; k < 3; ++k)
      Mvals[f + k] = static_cast<float>(static_cast<double>(Mvals[f + k]) * sx);
    for (int k = 3; k < 6; ++k)
      Mvals[f + k] = static_cast<float>(static_cast<double>(Mvals[f + k]) * sy);
  }
}

const uint16_t* Identity::pooled64(int i) const {
  return reinterpret_cast<const uint16_t*>(pooled64Map.data) +
         static_cast<size_t>(i) * kPooledHalves;
}

const uint16_t* Identity::P(int i) const {
  if (PMap.mapped())
    return reinterpret_cast<const uint16_t*>(PMap.data) +
           static_cast<size_t>(i) * 3 * static_cast<size_t>(crop) * static_cast<size_t>(crop);
  int idx = -1;
  return reinterpret_cast<const uint16_t*>(prior()->pullAt(i, &idx));
}

const uint16_t* Identity::fsRed(int i) const {
  return reinterpret_cast<const uint16_t*>(fsRedMap.data) + static_cast<size_t>(i) * kFsRedHalves;
}

const float* Identity::M(int i) const { return Mvals.data() + static_cast<size_t>(i) * 6; }

DriverCursor* Identity::prior() const {
  if (DriverCursor* c = priorOpened.load(std::memory_order_acquire)) return c;
  // Concurrent first callers wait here for the one that opens it; a failed open leaves nothing
  // behind, so the next call tries again.
  std::lock_guard<std::mutex> lock(priorOnce);
  if (!priorCursor) {
    priorCursor = DriverCursor::openPrior(manifest, 2, 11);
    priorOpened.store(priorCursor.get(), std::memory_order_release);
  }
  return priorCursor.get();
}

void Identity::walkP(int i) const {
  if (PMap.mapped() || priorVideo.empty()) return;
  int idx = -1;
  prior()->pullAt(i, &idx);
}

std::string Identity::priorBackend() const {
  if (PMap.mapped()) return "mmap P.f16";
  if (!priorVideo.empty()) return prior()->name;
  return "none";
}

size_t Identity::priorResidentBytes() const {
  if (PMap.mapped() || priorVideo.empty()) return 0;
  const DriverCursor* c = priorOpened.load(std::memory_order_acquire);
  return c ? c->residentBytes() : 0;
}

uint64_t Identity::priorSeeks() const {
  if (PMap.mapped() || priorVideo.empty()) return 0;
  const DriverCursor* c = priorOpened.load(std::memory_order_acquire);
  return c ? c->seeks() : 0;
}

Drive loadDrive(const Manifest& m) {
  Drive d;
  d.frames = m.frames;
  const size_t frames = static_cast<size_t>(m.frames > 0 ? m.frames : 0);
  d.xs = readRaw<float>(resolveMember(m.dir, "drive/xs.f32"), frames * 63);
  d.xd = readRaw<float>(resolveMember(m.dir, "drive/xd.f32"), frames * 63);
  d.si = readRaw<int32_t>(resolveMember(m.dir, "drive/si.i32"), frames);
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) throw std::runtime_error("drive: si out of range");
  return d;
}

}  // namespace le
