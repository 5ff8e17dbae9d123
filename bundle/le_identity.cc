#include "bundle/le_identity.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/le_kp.h"
#include "base/le_log.h"
#include "bundle/le_expand.h"

namespace le {

namespace {

constexpr size_t kPooledHalves = 65536;  // 64 x 32 x 32
constexpr size_t kFsRedHalves = 262144;  // 64 x 64 x 64

// A paste transform holding NaN or infinity maps the crop nowhere: every frame through it
// would silently show no face. `rescaledFrom` names the stamp when the values were finite as
// stored and only the rescale to the canvas overflowed them.
void requireFiniteM(const std::string& path, const std::vector<float>& M,
                    const Manifest* rescaledFrom) {
  for (size_t i = 0; i < M.size(); ++i) {
    if (std::isfinite(M[i])) continue;
    char value[32];
    std::snprintf(value, sizeof value, "%g", static_cast<double>(M[i]));
    std::string text = path + ": frame " + std::to_string(i / 6) + " holds a paste transform with m" +
                       std::to_string(i % 6) + " = " + value;
    if (rescaledFrom)
      text += " once rescaled from the " + std::to_string(rescaledFrom->M_src_w) + "x" +
              std::to_string(rescaledFrom->M_src_h) + " paste space to the " +
              std::to_string(rescaledFrom->W) + "x" + std::to_string(rescaledFrom->H) + " canvas";
    throw std::runtime_error(text +
                             " \u2014 a face pasted through it lands nowhere, refusing");
  }
}

}  // namespace

Identity::Identity(const Manifest& m, PriorOpener opener)
    : NT(m.NT), crop(m.crop), manifest(m), openPrior(opener) {
  ensureIdentityMembers(m);
  const uint64_t nt = static_cast<uint64_t>(NT), side = static_cast<uint64_t>(crop);
  // crop x crop x NT x 6 can exceed 64 bits for manifest values near 2^31; no file is that
  // large, so an overflowing product expects the largest size and never matches.
  uint64_t pBytes = 0;
  if (__builtin_mul_overflow(side, side, &pBytes) || __builtin_mul_overflow(pBytes, nt, &pBytes) ||
      __builtin_mul_overflow(pBytes, uint64_t{6}, &pBytes))
    pBytes = UINT64_MAX;
  pooled64Map = mapFile(resolveMember(m.dir, "pooled64.f16"), nt * kPooledHalves * 2);
  const WarpPrior prior = findWarpPrior(m);
  const bool haveFs = path::canOpen(prior.reduced);
  if (path::canOpen(prior.raw)) {
    PMap = mapFile(prior.raw, pBytes);
  } else if (!haveFs && path::canOpen(prior.video)) {
    priorVideo = prior.video;
  }
  if (haveFs) fsRedMap = mapFile(prior.reduced, nt * kFsRedHalves * 2);
  const std::string mPath = resolveMember(m.dir, "M.f32");
  Mvals = readRaw<float>(mPath, static_cast<size_t>(nt) * 6);
  requireFiniteM(mPath, Mvals, nullptr);
  rescaleM(m);
  requireFiniteM(mPath, Mvals, &m);
}

Identity::~Identity() {
  if (priorPlayer)
    logf("[le-prior] closed: %ld source seek(s) over the session (%s)",
         static_cast<long>(priorPlayer->seeks()), priorPlayer->name().c_str());
  pooled64Map.reset();
  PMap.reset();
  fsRedMap.reset();
  priorPlayer.reset();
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
  return prior()->frame(i);
}

const uint16_t* Identity::fsRed(int i) const {
  return reinterpret_cast<const uint16_t*>(fsRedMap.data) + static_cast<size_t>(i) * kFsRedHalves;
}

const float* Identity::M(int i) const { return Mvals.data() + static_cast<size_t>(i) * 6; }

PriorPlayer* Identity::prior() const {
  if (PriorPlayer* p = priorOpened.load(std::memory_order_acquire)) return p;
  // Concurrent first callers wait here for the one that opens it; a failed open leaves nothing
  // behind, so the next call tries again.
  std::lock_guard<std::mutex> lock(priorOnce);
  if (!priorPlayer) {
    if (openPrior == nullptr)
      throw std::runtime_error(
          "le::Identity: no prior player was given to play this bundle's "
          "prior video");
    priorPlayer = openPrior(manifest);
    priorOpened.store(priorPlayer.get(), std::memory_order_release);
  }
  return priorPlayer.get();
}

void Identity::walkP(int i) const {
  if (PMap.mapped() || priorVideo.empty()) return;
  prior()->frame(i);
}

std::string Identity::priorBackend() const {
  if (PMap.mapped()) return "mmap P.f16";
  if (!priorVideo.empty()) return prior()->name();
  return "none";
}

size_t Identity::priorResidentBytes() const {
  if (PMap.mapped() || priorVideo.empty()) return 0;
  const PriorPlayer* p = priorOpened.load(std::memory_order_acquire);
  return p ? p->residentBytes() : 0;
}

uint64_t Identity::priorSeeks() const {
  if (PMap.mapped() || priorVideo.empty()) return 0;
  const PriorPlayer* p = priorOpened.load(std::memory_order_acquire);
  return p ? p->seeks() : 0;
}

Drive loadDrive(const Manifest& m) {
  Drive d;
  d.frames = m.frames;
  const size_t frames = static_cast<size_t>(m.frames > 0 ? m.frames : 0);
  d.xs = readRaw<float>(resolveMember(m.dir, "drive/xs.f32"), frames * kKpFloats);
  d.xd = readRaw<float>(resolveMember(m.dir, "drive/xd.f32"), frames * kKpFloats);
  d.si = readRaw<int32_t>(resolveMember(m.dir, "drive/si.i32"), frames);
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) throw std::runtime_error("drive: si out of range");
  return d;
}

std::vector<uint8_t> readPasteMask(const Manifest& m) {
  // The mask must hold exactly crop x crop weights: a shorter one cannot be read and a longer
  // one was made for another crop (its first rows would be pasted as if they were this one).
  const size_t n = static_cast<size_t>(m.crop) * static_cast<size_t>(m.crop);
  File f(std::fopen(resolveMember(m.dir, "mask_512.u8").c_str(), "rb"));
  uint64_t bytes = 0;
  const bool sized = f && fileSize(f.get(), &bytes) && bytes == uint64_t{n};
  std::vector<uint8_t> mask(sized ? n : 0);
  const bool ok = sized && std::fread(mask.data(), 1, n, f.get()) == n;
  if (!ok) throw std::runtime_error("mask read failed");
  return mask;
}

}  // namespace le
