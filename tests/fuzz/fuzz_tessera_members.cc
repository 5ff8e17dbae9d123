// Fuzz harness: the tessera member loader over a scratch bundle. The input holds the manifest,
// the bank sidecar and the head configuration, separated by lines "@@"; the bank track and the
// head weights are fixed placeholders. Whatever loads must be coherent: a donor count within
// the cap, a permutation for track_order, arrays of the stated length, a positive band.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "le/le_tessera.h"
#include "tessera/le_bundle_tessera.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t sep = text.find("\n@@\n", at);
    parts.push_back(text.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
    if (sep == std::string::npos || parts.size() == 3) break;
    at = sep + 4;
  }
  parts.resize(3);
  return parts;
}

void check(const le::TesseraAttachInputs& in) {
  const int n = in.n_donors;
  if (n < 1 || n > 1024) std::abort();
  if (in.track_order.size() != size_t(n) || in.cent.size() != 2 * size_t(n) ||
      in.aperture.size() != size_t(n))
    std::abort();
  std::vector<bool> seen(n, false);
  for (int32_t v : in.track_order) {
    if (v < 0 || v >= n || seen[v]) std::abort();
    seen[v] = true;
  }
  if (in.band_w < 1 || in.band_h < 1 || in.bank_pix_fmt.empty()) std::abort();
  // Reorder a small decoded track (large bands are skipped to keep the run fast).
  const uint64_t bytes = uint64_t(n) * in.band_h * in.band_w * 3;
  if (bytes <= (1u << 20)) {
    std::vector<uint8_t> track(bytes, 1), donor(bytes, 0);
    le::reorderTrackToDonor(in, track.data(), donor.data());
    for (uint8_t b : donor)
      if (b != 1) std::abort();  // every slot written
  }
  try {
    le::tessera::GeometryStamp::fromInts(in.stamp.data()).validate();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    const std::string d = le_fuzz::scratchDir("tessera_members");
    le_fuzz::writeAll(d + "/tessera_bank.v1.mp4", "track");
    le_fuzz::writeAll(d + "/tessera_head.v1.pt", "weights");
    return d;
  }();
  const std::vector<std::string> parts =
      split(std::string(reinterpret_cast<const char*>(data), size));
  le_fuzz::writeAll(dir + "/manifest.json", parts[0]);
  le_fuzz::writeAll(dir + "/tessera_bank.v1.json", parts[1]);
  le_fuzz::writeAll(dir + "/tessera_head.v1.json", parts[2]);

  // The carriage never fails on the manifest's content.
  const le::TesseraCarriage c = le::tesseraCarriage(dir);
  if (c.complete != c.missing.empty()) std::abort();
  try {
    check(le::loadTesseraMembers(dir));
  } catch (const std::runtime_error&) {
  }
  // Through the C function: a failure's text is cut to the buffer and terminated.
  char err[64];
  std::memset(err, 'x', sizeof err);
  le_tessera_members* h = le_tessera_members_open(dir.c_str(), err, sizeof err);
  if (!h && !std::memchr(err, 0, sizeof err)) std::abort();
  le_tessera_members_close(h);
  le_tessera_carriage_close(le_tessera_carriage_open(dir.c_str()));
  try {
    le::tessera::ServeConfig::fromHeadMemberJson(parts[2]);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
