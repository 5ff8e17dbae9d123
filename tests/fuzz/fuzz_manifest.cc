// Fuzz harness: the manifest key scanner and the whole manifest loader on arbitrary text.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bundle/le_bundle.h"
#include "bundle/le_expand.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = le_fuzz::scratchDir("manifest");
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The scanner alone: every hit must point inside the text (or at its end).
  for (const char* key : {"W", "NT", "crop", "M_src_w", "P_hevc"}) {
    for (const auto& hit : le::manifest_key::keyHits(text, key))
      if (hit.pos > text.size()) std::abort();
    try {
      const uint64_t pos = le::manifest_key::scalarValuePos(text, key);
      if (pos != le::manifest_key::kNotFound && pos >= text.size()) std::abort();
      le::manifestOptionalString(text, key);
    } catch (const std::runtime_error&) {
    }
  }

  // The loader on the same text as a bundle's manifest.json.
  le_fuzz::writeAll(dir + "/manifest.json", text);
  try {
    const le::Manifest m = le::loadManifest(dir);
    if (m.NT < 1 || m.W < 1 || m.H < 1 || m.crop < 1 || m.M_src_w < 1 || m.M_src_h < 1)
      std::abort();  // a loaded manifest always has usable dimensions
    le::ensureIdentityMembers(m);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
