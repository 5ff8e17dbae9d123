// BlendHead(16) parameters from a saved state dictionary, and the serve configuration.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/le_json.h"
#include "base/le_text.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pt.h"

namespace le {
namespace tessera {
namespace {

// Loads the blend head's weights and the serving settings, refusing input that does not fit. This
// table drives the weight loading: each row ties a dictionary name to a member and the shape it
// must have. The loader reads the archive directory, runs the pickle to get the named tensors,
// then lets each row find, check and copy its own values before the total is compared. The
// settings come separately from JSON, and their ranges are checked later, when the pass is
// constructed.
const HeadParam kParams[kHeadParamCount] = {
    {"cand.0.weight", &HeadWeights::cand0_w, 4, {16, 7, 3, 3}},
    {"cand.0.bias", &HeadWeights::cand0_b, 1, {16}},
    {"cand.2.weight", &HeadWeights::cand2_w, 4, {16, 16, 3, 3}},
    {"cand.2.bias", &HeadWeights::cand2_b, 1, {16}},
    {"cand.4.weight", &HeadWeights::cand4_w, 4, {1, 16, 3, 3}},
    {"cand.4.bias", &HeadWeights::cand4_b, 1, {1}},
    {"syn.0.weight", &HeadWeights::syn0_w, 4, {16, 3, 3, 3}},
    {"syn.0.bias", &HeadWeights::syn0_b, 1, {16}},
    {"syn.2.weight", &HeadWeights::syn2_w, 4, {1, 16, 3, 3}},
    {"syn.2.bias", &HeadWeights::syn2_b, 1, {1}},
};

// The returned reference points into the caller's directory vector, which must outlive it.
const pt::ZipEntry& pickleEntry(const std::vector<pt::ZipEntry>& zip) {
  const pt::ZipEntry* found = nullptr;
  for (const auto& e : zip)
    if (endsWith(e.name, "/data.pkl")) found = &e;  // the last one wins
  if (!found) throw std::runtime_error("teeth: head .pt has no data.pkl");
  return *found;
}

// The rank is compared first, so the loop never indexes past the end of a shorter shape.
bool shapeMatches(const HeadParam& p, const std::vector<int64_t>& shape) {
  if (shape.size() != static_cast<size_t>(p.rank)) return false;
  for (int i = 0; i < p.rank; ++i)
    if (shape[i] != p.shape[i]) return false;
  return true;
}

std::string joinShape(const std::vector<int64_t>& shape) {
  std::string s;
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s;
}

// For cand.0.weight this is 16 * 7 * 3 * 3 = 1008.
uint64_t elementCount(const HeadParam& p) {
  uint64_t n = 1;
  for (int i = 0; i < p.rank; ++i) n *= static_cast<uint64_t>(p.shape[i]);
  return n;
}

// Checks run from name to kind, shape, storage and range, and the copy comes last. The shape check
// fixes how many floats are read, so the range check can rely on the table's count rather than on
// the file's.
std::vector<float> readParam(const HeadParam& p, const pt::PickleEntries& entries,
                             const std::vector<pt::ZipEntry>& zip, const uint8_t* data) {
  const pt::PVal* tensor = nullptr;
  int count = 0;
  for (const auto& e : entries) {
    if (e.first != p.name) continue;
    // Counting goes on after the first hit, so that a repeated name is refused instead of silently
    // resolved to one of its tensors.
    ++count;
    if (!tensor) tensor = e.second.get();
  }
  const std::string name = p.name;
  if (count > 1)
    throw std::runtime_error("teeth: head .pt names '" + name + "' " + std::to_string(count) +
                             " times — ambiguous");
  if (count == 0) throw std::runtime_error("teeth: head .pt lacks '" + name + "'");
  if (tensor->kind != pt::PVal::Tensor)
    throw std::runtime_error("teeth: '" + name + "' is not a tensor");
  if (!shapeMatches(p, tensor->shape))
    throw std::runtime_error("teeth: head '" + name + "' has shape [" + joinShape(tensor->shape) +
                             "] — not the BlendHead(16) arch");
  const std::string& key = tensor->storage_key;
  const pt::ZipEntry* storage = nullptr;
  for (const auto& e : zip) {
    // The leading "/data/" keeps key "1" from matching an entry that ends in "/data/11".
    if (endsWith(e.name, "/data/" + key)) {
      storage = &e;
      break;
    }
  }
  if (!storage) throw std::runtime_error("teeth: head storage " + key + " missing");
  const uint64_t n = elementCount(p);
  // A negative offset would read before the storage: refused with the size text, as is any
  // offset whose end lies beyond the entry (checked without overflow).
  const int64_t off = tensor->storage_offset;
  // Offsets count floats, not bytes. A 64-byte entry holds 16 of them: offset 10 with n = 6 just
  // fits, while offset 11 leaves 5 and is refused. Subtracting only after the offset is known to
  // be within the entry keeps the unsigned result from wrapping.
  if (off < 0 || static_cast<uint64_t>(off) > storage->size / 4 ||
      storage->size / 4 - static_cast<uint64_t>(off) < n)
    throw std::runtime_error("teeth: head storage " + key + " too small");
  std::vector<float> out(n);
  std::memcpy(out.data(), data + storage->offset + static_cast<uint64_t>(off) * 4, n * 4);
  return out;
}

}  // namespace

// Sums the sizes actually held, so an unfilled member counts as 0.
uint32_t HeadWeights::params() const {
  uint64_t n = 0;
  for (const HeadParam& p : kParams) n += (this->*p.field).size();
  return static_cast<uint32_t>(n);
}

const HeadParam* headParams() { return kParams; }

HeadWeights loadHeadPt(const uint8_t* data, size_t size) {
  const std::vector<pt::ZipEntry> zip = pt::readZipDirectory(data, size);
  const pt::ZipEntry& pkl = pickleEntry(zip);
  const pt::PickleEntries entries = pt::runPickle(data + pkl.offset, pkl.size);
  if (entries.empty()) throw std::runtime_error("teeth: head .pt state_dict is empty");
  HeadWeights w;
  for (const HeadParam& p : kParams) w.*p.field = readParam(p, entries, zip, data);
  // The table's shapes add up to 1024 + 2320 + 145 for the cand layers and 448 + 145 for the syn
  // layers, 4082 in all.
  if (w.params() != kHeadParamTotal)
    throw std::runtime_error("teeth: head has " + std::to_string(w.params()) +
                             " params, not the 4,082 of BlendHead(16)");
  return w;
}

HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes) {
  return loadHeadPt(bytes.data(), bytes.size());
}

ServeConfig ServeConfig::fromHeadMemberJson(const std::string& text) {
  // A reader error propagates with the reader's own text.
  json::JParser parser(text.data(), text.data() + text.size());
  const json::JVal root = parser.val();
  const json::JVal* retrieval = root.find("retrieval");
  const json::JVal* temporal = root.find("temporal");
  // Both blocks must be present as objects before any field is read from them.
  if (!retrieval || !retrieval->isObject() || !temporal || !temporal->isObject())
    throw std::runtime_error(
        "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — "
        "refusing to serve defaults (W3-01)");
  ServeConfig c;
  c.kshort = json::truncI32(retrieval->req("kshort").num);
  c.aperture_tol = retrieval->req("aperture_tol").num;
  c.cut = json::truncI32(retrieval->req("cut").num);
  c.K = json::truncI32(retrieval->req("K").num);
  c.hysteresis = json::truncI32(temporal->req("hysteresis").num);
  c.lookahead = json::truncI32(temporal->req("lookahead").num);
  // The decode block is optional. Its clamp value is only compared with 12 and not stored, so
  // 12.0000005 passes, 12.01 is refused, and neither changes the configuration.
  const json::JVal* decode = root.find("decode");
  if (decode && decode->isObject()) {
    if (const json::JVal* clamp = decode->find("envelope_clamp_255")) {
      // Written so that a NaN is refused as well.
      if (!(std::fabs(clamp->num - 12.0) <= 1e-6))
        throw std::runtime_error(
            "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope "
            "is a gated quantity");
    }
  }
  return c;
}

}  // namespace tessera
}  // namespace le
