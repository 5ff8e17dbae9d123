// The carriage (which members a bundle carries), the refusal of an incomplete bundle, and the
// loading and cross-checking of the small members.
#include "tessera/le_bundle_tessera.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/le_file.h"
#include "base/le_json.h"
#include "bundle/le_bundle.h"
#include "bundle/le_imx.h"
#include "tessera/le_tessera.h"

namespace le {
namespace {

using json::JVal;

// The order is shared with TesseraSlots::at and with the fixed paths[0] to paths[3] used by
// loadTesseraMembers; change all of them together.
const char* const kSlotKeys[kTesseraSlots] = {"bank_track", "bank_sidecar", "head_weights",
                                              "head_config"};
using tessera::kMaxDonors;

// Opens a path for reading as a file: a directory does not count.
File openFile(const std::string& path) {
  // fopen in read mode can succeed on a directory, so the fstat check is what rules one out. The
  // result is empty on failure, which callers test instead of catching an exception.
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return f;
  struct stat st;
  if (::fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode)) f.reset();
  return f;
}

std::string num(int64_t v) { return std::to_string(v); }

// Values land at the index of their key in kStampKeys, so two stamps can be compared element by
// element. The label names the source object in errors.
std::array<int32_t, 12> readStamp(const JVal& obj, const std::string& label) {
  std::array<int32_t, 12> s{};
  for (int i = 0; i < 12; ++i)
    s[i] = json::truncI32(json::reqNum(obj, tessera::kStampKeys[i], label));
  return s;
}

// Accepts a null obj and returns null for an absent or non-object member, so lookups can be
// chained without a test at each level. The result points into the parsed tree and is valid only
// while that tree lives.
const JVal* objectMember(const JVal* obj, const char* key) {
  const JVal* v = obj ? obj->find(key) : nullptr;
  return v && v->isObject() ? v : nullptr;
}

}  // namespace

namespace tessera {

// readStamp and stampStr both walk this table by index, and GeometryStamp::fromInts receives the
// integers in the same order. Moving a key changes the meaning of each position, not just the
// printed text.
const char* const kStampKeys[12] = {"canvas_w", "canvas_h", "window_x0", "window_y0",
                                    "window_w", "window_h", "pad",       "band_r0",
                                    "band_r1",  "band_c0",  "band_c1",   "shift_margin"};

// The size comes from fstat and the content from a single read that must fill it. An empty file
// yields an empty string without a read. Binary content survives as well, since the length is
// explicit; the head weights are loaded this way.
std::string slurpText(const std::string& path) {
  File f = openFile(path);
  if (!f) throw std::runtime_error("teeth: cannot open " + path);
  struct stat st;
  if (::fstat(fileno(f.get()), &st) != 0) throw std::runtime_error("teeth: short read " + path);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (!text.empty() && std::fread(&text[0], 1, text.size(), f.get()) != text.size())
    throw std::runtime_error("teeth: short read " + path);
  return text;
}

// tesseraCarriage and loadTesseraMembers both choose their manifest here, so they agree on which
// file counts. A directory named manifest.json is passed over and meta.json tried next.
std::string manifestPath(const std::string& dir) {
  for (const char* name : {"manifest.json", "meta.json"}) {
    const std::string p = dir + "/" + name;
    if (openFile(p)) return p;
  }
  return std::string();
}

std::string stampStr(const std::array<int32_t, 12>& stamp) {
  std::string s = "{";
  for (int i = 0; i < 12; ++i)
    s += (i ? ", " : "") + std::string(kStampKeys[i]) + "=" + num(stamp[i]);
  return s + "}";
}

}  // namespace tessera

// The array has no terminator; bound any walk over it with tesseraSlotCount().
const char* const* tesseraSlotKeys() { return kSlotKeys; }
int tesseraSlotCount() { return kTesseraSlots; }

// Returns a reference into the struct, so assigning through it overrides that slot's default name.
std::string& TesseraSlots::at(int slot) {
  switch (slot) {
    case 0:
      return bank_track;
    case 1:
      return bank_sidecar;
    case 2:
      return head_weights;
    case 3:
      return head_config;
  }
  throw std::runtime_error("teeth: no such member slot " + num(slot));
}

const std::string& TesseraSlots::at(int slot) const {
  // Casting away const is sound because the other overload only picks a member and writes nothing.
  return const_cast<TesseraSlots*>(this)->at(slot);
}

const std::string& TesseraCarriage::path(const std::string& slotKey) const {
  for (int i = 0; i < kTesseraSlots; ++i)
    if (slotKey == kSlotKeys[i]) return paths[i];
  throw std::runtime_error("teeth: no such member slot '" + slotKey + "'");
}

// Gathers facts without judging them: names start at their defaults, the manifest may override
// them, and then each resolved path is tried. Missing members are recorded here and refused by
// requireTesseraMembers.
TesseraCarriage tesseraCarriage(const std::string& bundle) {
  const std::string dir = resolveBundlePath(bundle);
  TesseraCarriage c;
  std::string text;
  const std::string mpath = tessera::manifestPath(dir);
  if (!mpath.empty()) {
    try {
      text = tessera::slurpText(mpath);
    } catch (const std::exception&) {
      // A manifest that can't be read is treated like an absent one, and the empty text skips
      // parsing below.
      text.clear();
    }
  }
  if (!text.empty()) {
    try {
      json::JParser parser(text.data(), text.data() + text.size());
      // The whole text is parsed before c is touched, so malformed JSON leaves no half-applied
      // overrides.
      const JVal root = parser.val();
      if (const JVal* t = objectMember(&root, "tessera")) {
        c.declared = true;
        if (const JVal* members = objectMember(t, "members")) {
          for (int i = 0; i < kTesseraSlots; ++i) {
            const JVal* name = members->find(kSlotKeys[i]);
            // Overrides apply slot by slot. A manifest that names only head_config changes that
            // one, and an absent, empty or non-string name keeps the default.
            if (name && name->isString() && !name->str.empty()) c.names.at(i) = name->str;
          }
        }
        const JVal* planes = t->find("planes");
        if (planes && planes->isArray())
          for (const JVal& p : planes->arr)
            if (p.isString()) c.planes.push_back(p.str);
      }
    } catch (const std::exception&) {
      // An unreadable manifest leaves the defaults; loading the members reports it.
    }
  }
  // Paths are filled for absent files too, while missing collects keys in slot order, which fixes
  // the order of the refusal text.
  for (int i = 0; i < kTesseraSlots; ++i) {
    c.paths[i] = resolveMember(dir, c.names.at(i));
    if (!openFile(c.paths[i])) c.missing.push_back(kSlotKeys[i]);
  }
  c.complete = c.missing.empty();
  return c;
}

// Only the directory is taken from the Manifest; the file is read again from disk, so changes made
// to the object in memory have no effect.
TesseraCarriage tesseraCarriage(const Manifest& manifest) { return tesseraCarriage(manifest.dir); }

void requireTesseraMembers(const TesseraCarriage& c) {
  if (c.complete) return;
  // With only head_config absent under its default name, the text begins "missing teeth member(s):
  // head_config (tessera_head.v1.json) — carries 3 of 4".
  std::string msg = "missing teeth member(s): ";
  for (size_t i = 0; i < c.missing.size(); ++i) {
    // Maps the key back to its slot to find the file name. A key that matches no slot, possible in
    // a carriage filled by hand, ends the search at kTesseraSlots and prints empty parentheses.
    int slot = 0;
    while (slot < kTesseraSlots && c.missing[i] != kSlotKeys[slot]) ++slot;
    const std::string file = slot < kTesseraSlots ? c.names.at(slot) : std::string();
    msg += (i ? ", " : "") + c.missing[i] + " (" + file + ")";
  }
  // The count is widened to a signed type before subtracting, so the arithmetic does not happen in
  // size_t.
  msg += " — carries " + num(kTesseraSlots - static_cast<int64_t>(c.missing.size())) + " of 4";
  if (c.declared) msg += " and declares a manifest.tessera block the members do not keep";
  msg +=
      ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every "
      "plane; any missing = REFUSED on every plane. The borrow is a SWITCH, not a gradient — "
      "there is no rendering mode that proceeds without them (ostrane-2 IS borrowed teeth). "
      "Re-stage the bundle with the bank builder.";
  throw MissingTesseraMember(msg, c.missing);
}

namespace {

// The sidecar's donor arrays: track_order, cent and aperture of n_donors entries each and the
// c_canon pair. track_order must be a permutation of the donors and every measure finite.
void readDonorArrays(const JVal& sidecar, const std::string& SIDECAR, TesseraAttachInputs& in) {
  // in.n_donors must already be set and range-checked, because it sizes every array below.
  const int32_t n = in.n_donors;
  const JVal* order = sidecar.find("track_order");
  const JVal* cent = sidecar.find("cent");
  const JVal* aperture = sidecar.find("aperture");
  const JVal* canon = sidecar.find("c_canon");
  if (!order || !order->isArray() || !cent || !cent->isArray() || !aperture ||
      !aperture->isArray() || !canon || !canon->isArray())
    throw std::runtime_error(SIDECAR +
                             " lacks one of track_order/cent/aperture/c_canon as an array");
  // Equal lengths are established before any element is read, so the loops below can index all
  // three arrays up to n.
  if (order->arr.size() != size_t(n) || cent->arr.size() != size_t(n) ||
      aperture->arr.size() != size_t(n))
    throw std::runtime_error(SIDECAR + " says n_donors=" + num(n) + " but carries track_order=" +
                             num(order->arr.size()) + ", cent=" + num(cent->arr.size()) +
                             ", aperture=" + num(aperture->arr.size()) +
                             " — a count mismatch silently mis-orders the donors.");
  if (canon->arr.size() != 2) throw std::runtime_error(SIDECAR + " c_canon is not a pair");

  std::vector<bool> seen(n, false);
  in.track_order.resize(n);
  for (int32_t i = 0; i < n; ++i) {
    // NaN or a non-number would truncate to reference 0 and could pass for a permutation.
    const json::JVal& e = order->arr[i];
    if (e.kind != json::JVal::Number || std::isnan(e.num)) {
      char value[32];
      std::snprintf(value, sizeof value, "%g", e.num);
      throw std::runtime_error(
          SIDECAR + " track_order[" + num(i) + "] is " +
          (e.kind == json::JVal::Number ? std::string(value) : "not a number") +
          " \u2014 not a reference index, refusing");
    }
    const int32_t v = json::truncI32(e.num);
    // Has to precede seen[v], which would otherwise be indexed out of bounds.
    if (v < 0 || v >= n)
      throw std::runtime_error(SIDECAR + " track_order[" + num(i) + "]=" + num(v) +
                               " is outside [0," + num(n) + ")");
    // With n entries in range, ruling out repeats is enough to prove a permutation: {2, 0, 1}
    // passes, while {2, 0, 2} fails at index 2 and would have left slot 1 unfilled.
    if (seen[v])
      throw std::runtime_error(
          SIDECAR + " track_order is not a permutation (reference " + num(v) +
          " appears twice) — the inverse permutation would leave a reference slot never written "
          "and the pass would blend uninitialised memory into a real mouth.");
    seen[v] = true;
    in.track_order[i] = v;
  }
  in.cent.resize(2 * size_t(n));
  for (int32_t i = 0; i < n; ++i) {
    const JVal& pair = cent->arr[i];
    if (!pair.isArray() || pair.arr.size() != 2)
      throw std::runtime_error(SIDECAR + " cent[" + num(i) + "] is not an (x,y) pair");
    // Pairs are flattened, so donor 3 has its x in cent[6] and its y in cent[7].
    in.cent[2 * i] = pair.arr[0].num;
    in.cent[2 * i + 1] = pair.arr[1].num;
  }
  in.aperture.resize(n);
  for (int32_t i = 0; i < n; ++i) in.aperture[i] = aperture->arr[i].num;
  in.c_canon = {canon->arr[0].num, canon->arr[1].num};
  // Finiteness is checked once the values are stored, so the caller should use in only if this
  // function returns.
  tessera::requireFinite(in.cent.data(), in.cent.size(), SIDECAR + " cent", 2);
  tessera::requireFinite(in.aperture.data(), in.aperture.size(), SIDECAR + " aperture", 1);
  tessera::requireFinite(in.c_canon.data(), in.c_canon.size(), SIDECAR + " c_canon", 1);
}

}  // namespace

// Checks run from cheap to specific: all members present, then the files read, then format,
// geometry, donor count and arrays, and finally the codec strings. The first failure throws, so no
// partly filled record is returned.
TesseraAttachInputs loadTesseraMembers(const std::string& bundle) {
  const std::string DIR = resolveBundlePath(bundle);
  const TesseraCarriage carriage = tesseraCarriage(DIR);
  requireTesseraMembers(carriage);
  const std::string SIDECAR = carriage.names.bank_sidecar;

  const std::string mpath = tessera::manifestPath(DIR);
  // tesseraCarriage tolerates a bundle without a manifest, but loading does not.
  if (mpath.empty())
    throw std::runtime_error(DIR +
                             " carries no manifest.json or meta.json — the compose descriptor "
                             "(unified.pi) the pass places its window by lives there, and placing "
                             "a borrow window without it is guessing.");
  TesseraAttachInputs in;
  in.manifest_json = tessera::slurpText(mpath);
  in.head_json = tessera::slurpText(carriage.paths[3]);
  const std::string pt = tessera::slurpText(carriage.paths[2]);
  // The weights go through a string only because slurpText returns one; they are kept as raw bytes
  // and not parsed here.
  in.head_pt.assign(pt.begin(), pt.end());
  in.bank_track_path = carriage.paths[0];

  const JVal sidecar = json::parseJson(tessera::slurpText(carriage.paths[1]), SIDECAR);
  const JVal manifest = json::parseJson(in.manifest_json, mpath);

  const std::string format = json::optStr(sidecar, "format", "");
  // Comes before the other sidecar keys are read, since their meaning depends on the format.
  if (format != "tessera_bank.v1")
    throw std::runtime_error(SIDECAR + " declares format '" + format +
                             "', not 'tessera_bank.v1' — this reader does not know that "
                             "generation and will not guess at its keys.");
  const JVal* geometry = objectMember(&sidecar, "geometry");
  if (!geometry) throw std::runtime_error(SIDECAR + " carries no `geometry` stamp");
  in.stamp = readStamp(*geometry, SIDECAR + ".geometry");

  const JVal* T = objectMember(&manifest, "tessera");
  // The manifest's geometry is optional. When it is present, all twelve values must equal the
  // sidecar's; when absent, or when there is no tessera object, the sidecar's stamp stands alone.
  if (const JVal* mgeom = objectMember(T, "geometry")) {
    const std::array<int32_t, 12> ms = readStamp(*mgeom, "manifest.tessera.geometry");
    if (ms != in.stamp)
      throw std::runtime_error(
          "teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " +
          tessera::stampStr(ms) + " vs " + SIDECAR + " " + tessera::stampStr(in.stamp) +
          "; refusing to place a window on a rectangle the two halves of the bundle do not agree "
          "on.");
  }

  // The stored band's sides; a stamp whose band is not positive or implausibly large is refused.
  tessera::storedBandSides(tessera::GeometryStamp::fromInts(in.stamp.data()), &in.band_h,
                           &in.band_w);

  const int32_t n = json::truncI32(json::reqNum(sidecar, "n_donors", SIDECAR));
  // Both bounds are applied before readDonorArrays allocates by n; a negative count turned into
  // size_t would become enormous.
  if (n < 1) throw std::runtime_error(SIDECAR + " says n_donors=" + num(n));
  if (n > kMaxDonors)
    throw std::runtime_error(
        SIDECAR + " carries n_donors=" + num(n) +
        ", over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather than "
        "capping: the selector is the bank's BUILD-time cap selector, and a second one here would "
        "change which donors reach the mouth while every count-based check stayed green. Rebuild "
        "the bank.");
  // Must be stored before the next call, which takes its count from in rather than from an
  // argument.
  in.n_donors = n;
  readDonorArrays(sidecar, SIDECAR, in);

  // The sidecar's codec values serve as fallbacks for the manifest's. If the manifest gives no
  // bank_pix_fmt and the sidecar says "yuv444p", that value is used. An empty pixel format is
  // refused below, while an empty codec name is passed on.
  std::string c, p;
  if (const JVal* codec = objectMember(&sidecar, "codec")) {
    c = json::optStr(*codec, "codec", "");
    p = json::optStr(*codec, "pix_fmt", "");
  }
  in.bank_container = T ? json::optStr(*T, "bank_container", "mp4") : "mp4";
  in.bank_packing = T ? json::optStr(*T, "bank_packing", "rgb24_frames") : "rgb24_frames";
  in.bank_codec = T ? json::optStr(*T, "bank_codec", c) : c;
  in.bank_pix_fmt = T ? json::optStr(*T, "bank_pix_fmt", p) : p;
  if (in.bank_pix_fmt.empty())
    throw std::runtime_error(
        DIR + ": neither manifest.tessera.bank_pix_fmt nor " + SIDECAR +
        ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format "
        "negotiates one, and the one it settles on is 4:2:0 — lossy chroma on reference pixels IS "
        "the borrow degrading. Refusing rather than letting it guess.");
  return in;
}

TesseraAttachInputs loadTesseraMembers(const Manifest& manifest) {
  return loadTesseraMembers(manifest.dir);
}

// For tracks still in track order. decodeBankTrack already writes to donor slots when given the
// same order, so passing its output through here would permute it a second time.
void reorderTrackToDonor(const TesseraAttachInputs& in, const uint8_t* track, uint8_t* donor) {
  if (!track || !donor) throw std::runtime_error("teeth: null band buffer");
  if (in.track_order.size() != size_t(in.n_donors) || in.n_donors < 0)
    throw std::runtime_error("teeth: track_order does not match n_donors");
  if (in.band_h <= 0 || in.band_w <= 0) throw std::runtime_error("teeth: zero reference stride");
  // Loading proved the order a permutation; a record built by hand is at least kept in range.
  for (int32_t i = 0; i < in.n_donors; ++i)
    if (in.track_order[i] < 0 || in.track_order[i] >= in.n_donors)
      throw std::runtime_error("teeth: track_order[" + num(i) + "]=" + num(in.track_order[i]) +
                               " is outside [0," + num(in.n_donors) + ")");
  // The bytes of one frame, computed in size_t: a 100 x 40 band gives 12000. Both buffers must
  // hold n_donors times this.
  const size_t S = size_t(in.band_h) * size_t(in.band_w) * 3;
  // With track_order {2, 0, 1}, frame 0 goes to slot 2, frame 1 to slot 0 and frame 2 to slot 1.
  // The buffers must not overlap: memcpy forbids it, and an in-place shuffle would overwrite
  // frames not yet copied.
  for (int32_t i = 0; i < in.n_donors; ++i)
    std::memcpy(donor + size_t(in.track_order[i]) * S, track + size_t(i) * S, S);
}

}  // namespace le
