// The demo kit's teeth bank as the pass takes it, for the kit tests and the pass benchmark:
// the members read and cross-checked, the bank track decoded from memory into donor slots, the
// head and its configuration, and the compose descriptor identified from the kit's frames.
// `copies` > 1 repeats the donors (each copy a little brighter) to make a larger bank.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessera/le_bundle_tessera.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"
#include "tessera/le_tessera_stream.h"

namespace kit_bank {

struct Kit {
  le::TesseraAttachInputs in;
  le::tessera::BankData bank;
  le::tessera::HeadWeights head;
  le::tessera::ServeConfig cfg;
  le::tessera::UnifiedPi pi;
  std::vector<float> xs;  // the kit's keypoint frames, NT x 63
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline Kit load(const std::string& bundle, int copies = 1) {
  Kit k;
  k.in = le::loadTesseraMembers(bundle);
  const std::string track = slurp(k.in.bank_track_path);
  const std::vector<int> order(k.in.track_order.begin(), k.in.track_order.end());
  const std::vector<uint8_t> bands =
      le::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), track.size(),
                                   k.in.n_donors, k.in.band_h, k.in.band_w, order);
  le::tessera::BankData& b = k.bank;
  b.stamp = le::tessera::GeometryStamp::fromInts(k.in.stamp.data());
  b.c_canon = k.in.c_canon;
  b.n_donors = k.in.n_donors * copies;
  for (int c = 0; c < copies; ++c) {
    for (uint8_t v : bands) b.bands.push_back(static_cast<uint8_t>(std::min(255, v + 2 * c)));
    b.cent.insert(b.cent.end(), k.in.cent.begin(), k.in.cent.end());
    b.aperture.insert(b.aperture.end(), k.in.aperture.begin(), k.in.aperture.end());
  }
  k.head = le::tessera::loadHeadPt(k.in.head_pt);
  k.cfg = le::tessera::ServeConfig::fromHeadMemberJson(k.in.head_json);
  const std::string xs = slurp(bundle + "/xs_target.bin");
  k.xs.resize(xs.size() / 4);
  std::memcpy(k.xs.data(), xs.data(), k.xs.size() * 4);
  k.pi = le::tessera::UnifiedPi::corpusFromManifestJson(
      k.in.manifest_json, b.stamp.canvas_w, k.xs.data(), static_cast<int>(k.xs.size() / 63),
      b.c_canon.data(), nullptr);
  return k;
}

// The kit's first keypoint frame with the lips pressed (open < 0) or parted (open > 0), as the
// mask picture of the member tests moves them.
inline std::vector<float> mouthKp(const Kit& k, float open) {
  std::vector<float> kd(k.xs.begin(), k.xs.begin() + 63);
  for (int r : {6, 17, 19}) kd[3 * r + 1] -= (open < 0 ? 1.0f : 0.45f) * open;
  for (int r : {12, 14, 20}) kd[3 * r + 1] += open;
  return kd;
}

}  // namespace kit_bank
