// The C functions of the tessera carriage and members handles. No exception leaves them;
// failures go to the caller's error buffer.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/le_file.h"

#include "le/le_tessera.h"
#include "tessera/le_bundle_tessera.h"
#include "tessera/le_tessera_capi.h"
#include "tessera/le_tessera_stream.h"

// Handle passed to C callers as a bare pointer. le_tessera_carriage_open allocates it and
// le_tessera_carriage_close deletes it; strings returned out of c or pathBuf die with it.
struct le_tessera_carriage {
  le::TesseraCarriage c;
  std::string pathBuf;  // what le_tessera_carriage_path returned last
};

// Owns the loaded members for the getters below. The arrays and texts they return are views into
// `in`, not copies, so they stay valid only until le_tessera_members_close.
struct le_tessera_members {
  le::TesseraAttachInputs in;
};

using le::tessera::fillErr;

namespace {

// A carriage of nothing: every slot missing (a bundle that could not be read).
le::TesseraCarriage emptyCarriage() {
  le::TesseraCarriage c;
  for (int i = 0; i < le::kTesseraSlots; ++i) c.missing.push_back(le::tesseraSlotKeys()[i]);
  return c;
}

}  // namespace

extern "C" {

LE_API int le_tessera_slot_count(void) { return le::tesseraSlotCount(); }

LE_API const char* le_tessera_slot_key(int i) {
  // Valid i runs from 0 to kTesseraSlots - 1; anything else gives null instead of reading past the
  // key table.
  return i >= 0 && i < le::kTesseraSlots ? le::tesseraSlotKeys()[i] : nullptr;
}

// Null comes back only for a null bundle or exhausted memory. Any other failure while reading the
// bundle still yields a handle, one whose missing list names every slot, so callers must look at
// that list and not just at the pointer.
LE_API le_tessera_carriage* le_tessera_carriage_open(const char* bundle) {
  if (!bundle) return nullptr;
  try {
    std::unique_ptr<le_tessera_carriage> h(new le_tessera_carriage);
    try {
      h->c = le::tesseraCarriage(bundle);
    } catch (const std::bad_alloc&) {
      // Passed on to the outer handler. Without this clause the catch-all below would report
      // exhausted memory as a bundle with every slot missing.
      throw;
    } catch (...) {
      h->c = emptyCarriage();
    }
    // Until this point the unique_ptr frees the handle if something throws; from here the caller
    // owns it and must close it.
    return h.release();
  } catch (...) {
    return nullptr;  // out of memory
  }
}

LE_API void le_tessera_carriage_close(le_tessera_carriage* h) { delete h; }

LE_API int le_tessera_carriage_complete(const le_tessera_carriage* h) {
  return h && h->c.complete ? 1 : 0;
}

LE_API int le_tessera_carriage_declared(const le_tessera_carriage* h) {
  return h && h->c.declared ? 1 : 0;
}

LE_API const char* le_tessera_carriage_path(le_tessera_carriage* h, const char* slot_key) {
  if (!h || !slot_key) return "";
  try {
    // The result is stored in the handle because the returned pointer needs storage that outlives
    // the call. Each further call on the same handle overwrites it, so a caller that needs two
    // paths at once must copy the first.
    h->pathBuf = h->c.path(slot_key);
    return h->pathBuf.c_str();
  } catch (...) {
    return "";
  }
}

LE_API int le_tessera_carriage_missing_count(const le_tessera_carriage* h) {
  return h ? static_cast<int>(h->c.missing.size()) : 0;
}

LE_API const char* le_tessera_carriage_missing(const le_tessera_carriage* h, int i) {
  // The sign is tested before the cast to size_t, so the unsigned comparison only sees values of 0
  // or more. With 3 missing slots, 0 to 2 are valid and 3 gives null.
  if (!h || i < 0 || static_cast<size_t>(i) >= h->c.missing.size()) return nullptr;
  return h->c.missing[i].c_str();
}

// Unlike le_tessera_carriage_open, a failed load gives no handle: the result is null and err holds
// the reason.
LE_API le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len) {
  if (!bundle_dir) {
    fillErr(err, err_len, "le_tessera_members_open: null bundle_dir");
    return nullptr;
  }
  try {
    std::unique_ptr<le_tessera_members> h(new le_tessera_members);
    h->in = le::loadTesseraMembers(bundle_dir);
    return h.release();
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this clause has to come before the general one for
    // its message to be used.
    fillErr(err, err_len, "le_tessera_members_open: out of memory");
  } catch (const std::exception& e) {
    fillErr(err, err_len, e.what());
  } catch (...) {
    fillErr(err, err_len, "le_tessera_members_open: unknown failure");
  }
  return nullptr;
}

LE_API void le_tessera_members_close(le_tessera_members* h) { delete h; }

LE_API int32_t le_tessera_members_n_donors(const le_tessera_members* h) {
  return h ? h->in.n_donors : 0;
}
LE_API int32_t le_tessera_members_band_w(const le_tessera_members* h) {
  return h ? h->in.band_w : 0;
}
LE_API int32_t le_tessera_members_band_h(const le_tessera_members* h) {
  return h ? h->in.band_h : 0;
}

LE_API uint64_t le_tessera_members_band_bytes(const le_tessera_members* h) {
  // Each factor is widened before multiplying, since the product can pass 32 bits: 1024 donors of
  // 1024 x 1024 bands need 3,221,225,472 bytes, above the int32_t limit of 2,147,483,647.
  if (!h) return 0;
  return static_cast<uint64_t>(h->in.n_donors) * static_cast<uint64_t>(h->in.band_h) *
         static_cast<uint64_t>(h->in.band_w) * 3u;
}

LE_API const double* le_tessera_members_cent(const le_tessera_members* h) {
  // data() of an empty vector may or may not be null, so emptiness is tested explicitly and
  // callers can rely on null meaning no values.
  return h && !h->in.cent.empty() ? h->in.cent.data() : nullptr;
}
LE_API const double* le_tessera_members_aperture(const le_tessera_members* h) {
  return h && !h->in.aperture.empty() ? h->in.aperture.data() : nullptr;
}
LE_API const double* le_tessera_members_c_canon(const le_tessera_members* h) {
  return h ? h->in.c_canon.data() : nullptr;
}
LE_API const int32_t* le_tessera_members_stamp(const le_tessera_members* h) {
  return h ? h->in.stamp.data() : nullptr;
}

LE_API const uint8_t* le_tessera_members_head_pt(const le_tessera_members* h) {
  return h && !h->in.head_pt.empty() ? h->in.head_pt.data() : nullptr;
}
// Goes with le_tessera_members_head_pt: the bytes are binary with no terminator, so this length is
// the only bound for reading them.
LE_API uint32_t le_tessera_members_head_pt_len(const le_tessera_members* h) {
  return h ? static_cast<uint32_t>(h->in.head_pt.size()) : 0;
}

// This and the text getters below answer a null handle with an empty string, never null, so the
// result can be used as a C string without a check.
LE_API const char* le_tessera_members_head_json(const le_tessera_members* h) {
  return h ? h->in.head_json.c_str() : "";
}
LE_API const char* le_tessera_members_manifest_json(const le_tessera_members* h) {
  return h ? h->in.manifest_json.c_str() : "";
}
LE_API const char* le_tessera_members_bank_track_path(const le_tessera_members* h) {
  return h ? h->in.bank_track_path.c_str() : "";
}
LE_API const char* le_tessera_members_bank_container(const le_tessera_members* h) {
  return h ? h->in.bank_container.c_str() : "";
}
LE_API const char* le_tessera_members_bank_codec(const le_tessera_members* h) {
  return h ? h->in.bank_codec.c_str() : "";
}
LE_API const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* h) {
  return h ? h->in.bank_pix_fmt.c_str() : "";
}
LE_API const char* le_tessera_members_bank_packing(const le_tessera_members* h) {
  return h ? h->in.bank_packing.c_str() : "";
}

// Returns 0 on success and 1 on failure. err is written only on failure, so its content means
// nothing after a 0.
LE_API int le_tessera_members_reorder(const le_tessera_members* h, const uint8_t* track,
                                      uint8_t* donor_out, char* err, int err_len) {
  if (!h || !track || !donor_out) {
    fillErr(err, err_len, "le_tessera_members_reorder: null argument");
    return 1;
  }
  try {
    le::reorderTrackToDonor(h->in, track, donor_out);
    return 0;
  } catch (const std::exception& e) {
    fillErr(err, err_len, e.what());
  } catch (...) {
    fillErr(err, err_len, "le_tessera_members_reorder: unknown failure");
  }
  return 1;
}

// Decodes the bank from the track file named by the handle. Nothing is cached in the handle, so
// every call reads and decodes the file again, and the file must still exist at that time.
LE_API int le_tessera_members_decode_bank(const le_tessera_members* h, uint8_t* donor_out,
                                          char* err, int err_len) {
  if (!h || !donor_out) {
    fillErr(err, err_len, "le_tessera_members_decode_bank: null argument");
    return 1;
  }
  try {
    const le::TesseraAttachInputs& in = h->in;
    const std::string track = le::readFile(in.bank_track_path);
    const std::vector<int> order(in.track_order.begin(), in.track_order.end());
    const std::vector<uint8_t> bands =
        le::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), track.size(),
                                     in.n_donors, in.band_h, in.band_w, order);
    // The copy comes last, so a failed read or decode leaves donor_out untouched. The function
    // takes no buffer size: the caller must provide room for all the decoded bands.
    std::memcpy(donor_out, bands.data(), bands.size());
    return 0;
  } catch (const std::exception& e) {
    fillErr(err, err_len, std::string("le_tessera_members_decode_bank: ") + e.what());
  } catch (...) {
    fillErr(err, err_len, "le_tessera_members_decode_bank: unknown failure");
  }
  return 1;
}

}  // extern "C"
