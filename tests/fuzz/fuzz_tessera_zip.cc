// Fuzz harness: the stored-only ZIP directory of a head weights file, and the whole head
// reader on the same bytes. Every entry the directory reports must lie inside the file.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const auto& e : le::tessera::pt::readZipDirectory(data, size))
      if (e.offset > size || size - e.offset < e.size) std::abort();
  } catch (const std::runtime_error&) {
  }
  try {
    const le::tessera::HeadWeights w = le::tessera::loadHeadPt(data, size);
    if (w.params() != le::tessera::kHeadParamTotal) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
