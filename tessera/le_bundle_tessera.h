// The tessera members of a bundle: the four files the teeth borrow needs (bank track, bank
// sidecar, head weights, head configuration). The borrow is a switch: a bundle carries all four
// and is armed, or it is refused; nothing proceeds with some of them missing.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace le {

struct Manifest;

constexpr int kTesseraSlots = 4;

// The slot keys in slot order: "bank_track", "bank_sidecar", "head_weights", "head_config".
const char* const* tesseraSlotKeys();
int tesseraSlotCount();

// One member file name per slot, in slot order; the defaults unless a manifest overrides them.
struct TesseraSlots {
  std::string bank_track = "tessera_bank.v1.mp4";
  std::string bank_sidecar = "tessera_bank.v1.json";
  std::string head_weights = "tessera_head.v1.pt";
  std::string head_config = "tessera_head.v1.json";

  std::string& at(int slot);
  const std::string& at(int slot) const;
};

// What a bundle carries.
struct TesseraCarriage {
  TesseraSlots names;
  std::array<std::string, kTesseraSlots> paths;  // resolved, whether or not the file exists
  bool complete = false;                         // `missing` is empty
  std::vector<std::string> missing;              // slot keys whose file does not open
  bool declared = false;                         // the manifest has a `tessera` object
  std::vector<std::string> planes;               // manifest.tessera.planes, as read

  // The resolved path of a slot; throws "teeth: no such member slot '<key>'".
  const std::string& path(const std::string& slotKey) const;
};

// The refusal of a bundle that does not carry all four members.
class MissingTesseraMember : public std::runtime_error {
 public:
  MissingTesseraMember(const std::string& message, std::vector<std::string> missing)
      : std::runtime_error(message), missing(std::move(missing)) {}
  std::vector<std::string> missing;  // slot keys
};

// The loaded, cross-checked members, ready for the teeth stage's attach.
struct TesseraAttachInputs {
  int32_t n_donors = 0;              // 1..1024
  std::vector<int32_t> track_order;  // track frame i -> donor slot; a permutation
  std::vector<double> cent;          // 2 x n_donors: (x, y) per donor, donor-slot order
  std::array<double, 2> c_canon{};   // the bank's canonical centroid (x, y)
  std::vector<double> aperture;      // n_donors
  std::array<int32_t, 12> stamp{};   // the geometry stamp, tessera::kStampKeys order
  std::vector<uint8_t> head_pt;      // the whole head weights file
  std::string head_json;             // the whole head configuration
  std::string manifest_json;         // the whole manifest
  std::string bank_track_path;
  std::string bank_container, bank_codec, bank_pix_fmt, bank_packing;
  int32_t band_w = 0, band_h = 0;  // stored donor band size, from the stamp
};

// Never throws for a missing, unreadable or malformed manifest (the defaults stand); an error
// resolving the bundle path propagates.
TesseraCarriage tesseraCarriage(const std::string& bundle);
TesseraCarriage tesseraCarriage(const Manifest& manifest);

// Returns when the carriage is complete, else throws MissingTesseraMember.
void requireTesseraMembers(const TesseraCarriage& carriage);

// Reads and cross-checks the members; throws std::runtime_error (MissingTesseraMember for an
// incomplete bundle) with the first failure's text. The bank track is not opened here.
TesseraAttachInputs loadTesseraMembers(const std::string& bundle);
TesseraAttachInputs loadTesseraMembers(const Manifest& manifest);

// Copies a decoded bank track (n_donors frames of band_h x band_w RGB, track order) into
// donor-slot order.
void reorderTrackToDonor(const TesseraAttachInputs& in, const uint8_t* track, uint8_t* donor);

namespace tessera {

// The twelve stamp keys, in stamp order (also their JSON keys).
extern const char* const kStampKeys[12];

// Reads a whole file: "teeth: cannot open <path>" / "teeth: short read <path>".
std::string slurpText(const std::string& path);
// dir/manifest.json, else dir/meta.json, whichever opens first; "" when neither does.
std::string manifestPath(const std::string& dir);
// "{canvas_w=512, canvas_h=512, ...}"
std::string stampStr(const std::array<int32_t, 12>& stamp);

}  // namespace tessera
}  // namespace le
