// Arms an utterance session's teeth stage from a bundle's tessera members, the way a host
// does it through the C interface, for the soak programs of the tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "le/le.h"
#include "le/le_tessera.h"

namespace le_test {

// Opens the members of `bundle`, decodes the bank track and attaches. False with the reason in
// *why when any step refuses.
inline bool attachBundleTeeth(le_utt* utt, const std::string& bundle, std::string* why) {
  char err[1024] = "";
  le_tessera_members* m = le_tessera_members_open(bundle.c_str(), err, sizeof err);
  if (!m) {
    *why = err;
    return false;
  }
  std::vector<uint8_t> bands(le_tessera_members_band_bytes(m));
  const bool ok = le_tessera_members_decode_bank(m, bands.data(), err, sizeof err) == 0 &&
                  le_utt_tessera_attach(utt, bands.data(), le_tessera_members_n_donors(m),
                                        le_tessera_members_cent(m), le_tessera_members_c_canon(m),
                                        le_tessera_members_aperture(m), le_tessera_members_stamp(m),
                                        le_tessera_members_head_pt(m),
                                        static_cast<int>(le_tessera_members_head_pt_len(m)),
                                        le_tessera_members_head_json(m),
                                        le_tessera_members_manifest_json(m), err, sizeof err) == 0;
  le_tessera_members_close(m);
  if (!ok) *why = err;
  return ok;
}

}  // namespace le_test
