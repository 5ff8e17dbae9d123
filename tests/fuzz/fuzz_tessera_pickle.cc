// Fuzz harness: the pickle machine of the head weights reader, on its own and as the program
// of an archive that carries the ten storages a valid head names ("0" to "9").
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pt.h"

namespace {

// Little-endian, up to 8 bytes; zero runs of any length go through zeros().
void put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void zeros(std::string& s, int bytes) { s.append(static_cast<size_t>(bytes), '\0'); }

// A stored archive of (name, data) entries.
std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    const uint64_t at = out.size();
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0, 8);  // flags, method (stored), time, date
    put(out, 0, 4);  // crc, not checked
    put(out, e.second.size(), 4);
    put(out, e.second.size(), 4);
    put(out, e.first.size(), 2);
    put(out, 0, 2);
    out += e.first + e.second;
    put(cd, 0x02014b50, 4);
    put(cd, 20, 2);
    put(cd, 20, 2);
    zeros(cd, 12);
    put(cd, e.second.size(), 4);
    put(cd, e.second.size(), 4);
    put(cd, e.first.size(), 2);
    zeros(cd, 12);
    put(cd, at, 4);
    cd += e.first;
  }
  const uint64_t cdAt = out.size();
  out += cd;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, cd.size(), 4);
  put(out, cdAt, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const auto& e : le::tessera::pt::runPickle(data, size))
      if (!e.second || e.second->kind != le::tessera::pt::PVal::Tensor) std::abort();
  } catch (const std::runtime_error&) {
  }
  static const std::vector<std::pair<std::string, std::string>> storages = [] {
    std::vector<std::pair<std::string, std::string>> s;
    const le::tessera::HeadParam* hp = le::tessera::headParams();
    for (int i = 0; i < le::tessera::kHeadParamCount; ++i) {
      size_t n = 1;
      for (int d = 0; d < hp[i].rank; ++d) n *= static_cast<size_t>(hp[i].shape[d]);
      s.emplace_back("h/data/" + std::to_string(i), std::string(n * 4, '\x01'));
    }
    return s;
  }();
  std::vector<std::pair<std::string, std::string>> entries = storages;
  entries.emplace_back("h/data.pkl", std::string(reinterpret_cast<const char*>(data), size));
  const std::string file = zip(entries);
  try {
    const le::tessera::HeadWeights w =
        le::tessera::loadHeadPt(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    if (w.params() != le::tessera::kHeadParamTotal) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
