/*
 * Turns the text of a bundle's manifest.json into a checked Manifest record. Values are found by
 * position, not through a parsed tree: keyHits lists where a quoted key occurs, scalarValuePos
 * settles on one occurrence or throws, and small readers convert the bytes found there.
 * loadManifest has the whole text checked as JSON before it pulls out fields and refuses bad ones.
 * Nothing is cached, so each lookup scans the text again from its start.
 */
#include "bundle/le_bundle.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/le_file.h"
#include "base/le_json.h"
#include "base/le_log.h"
#include "bundle/le_imx.h"

namespace le {
namespace manifest_key {

// Strings are consumed whole, so brackets or key names inside them neither change the depth nor
// count as hits. In {"x":[{"H":4}]} the key H is reported at depth 3, because arrays count as
// levels too.
std::vector<KeyHit> keyHits(const std::string& text, const std::string& key) {
  std::vector<KeyHit> hits;
  const size_t n = text.size();
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      --depth;
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    const size_t open = i;
    // A backslash skips the byte after it, so an escaped quote does not end the string. A
    // backslash as the last byte pushes j to n + 1, which is why the test below is >= and not ==.
    size_t j = i + 1;
    while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    if (j >= n) break;  // the text ends inside a string
    const size_t close = j;
    size_t k = close + 1;
    while (k < n && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
    // Only a string followed by a colon is a key. The comparison is on raw bytes, so a key spelled
    // with escapes does not match its plain form.
    if (k < n && text[k] == ':' && close - open - 1 == key.size() &&
        text.compare(open + 1, key.size(), key) == 0) {
      size_t v = k + 1;
      while (v < n && std::isspace(static_cast<unsigned char>(text[v]))) ++v;
      // A text that ends right after the colon gives v == n and counts as not scalar, so a
      // position taken from a scalar hit can always be indexed.
      const bool scalar = v < n && text[v] != '[' && text[v] != '{';
      hits.push_back(KeyHit{v, depth, scalar});
    }
    // Resumes after the key, not after its value, so a nested object is still walked and its
    // brackets keep the depth right.
    i = close + 1;
  }
  return hits;
}

namespace {

[[noreturn]] void throwAmbiguous(const std::string& key, const std::vector<uint64_t>& positions) {
  std::string list;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i) list += ", ";
    list += "byte " + std::to_string(positions[i]);
  }
  throw std::runtime_error(
      "manifest: key \"" + key + "\" is AMBIGUOUS \u2014 " + std::to_string(positions.size()) +
      " scalar occurrences (" + list +
      "). A loader that picks one silently installs a number nobody checks. Rename the "
      "colliding key (a nested block must not reuse a name the bundle loader reads: "
      "NT/frame_count, H, W, crop/crop_size, amount, sigma, ksize, frames, "
      "M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with "
      "the legacy manifest layout.");
}

}  // namespace

// A single top-level scalar wins over nested ones: {"NT":8,"x":{"NT":3}} gives 6, the byte of the
// 8. Nested hits matter only when the top level has no scalar of that name, and then there must be
// exactly one.
uint64_t scalarValuePos(const std::string& text, const std::string& key) {
  std::vector<uint64_t> all, top;
  for (const KeyHit& h : keyHits(text, key)) {
    if (!h.scalar) continue;
    all.push_back(h.pos);
    if (h.depth == 1) top.push_back(h.pos);
  }
  if (top.size() == 1) return top[0];
  if (top.size() > 1) throwAmbiguous(key, top);
  if (all.size() == 1) return all[0];
  if (all.size() > 1) throwAmbiguous(key, all);
  return kNotFound;
}

}  // namespace manifest_key

namespace {

constexpr double kAbsent = -1e300;  // internal sentinel for "no value"

// The pointer leads into text's own buffer, so it is good only while text lives unchanged.
const char* findKey(const std::string& text, const char* key) {
  const uint64_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == manifest_key::kNotFound)
    throw std::runtime_error(std::string("manifest: missing key ") + key);
  return text.c_str() + pos;
}

double numOptional(const std::string& text, const char* key) {
  const uint64_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == manifest_key::kNotFound) return kAbsent;
  // strtod stops at the first byte that cannot continue a number, so the comma or brace after the
  // value needs no handling.
  return std::strtod(text.c_str() + pos, nullptr);
}

double numField(const std::string& text, const char* key) {
  return std::strtod(findKey(text, key), nullptr);
}

// The second spelling is looked up only when the first is absent; an ambiguous first spelling
// throws instead of falling through.
double numFieldEither(const std::string& text, const char* a, const char* b) {
  double v = numOptional(text, a);
  if (v == kAbsent) v = numOptional(text, b);
  if (v == kAbsent) throw std::runtime_error(std::string("manifest: missing key ") + a + "/" + b);
  return v;
}

// Integer fields truncate toward zero. A value outside int's range (or NaN) has no integer
// to truncate to; it is refused rather than converted with undefined results.
int toInt(double v, const char* key) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // bounds lie one past int's range because truncation follows: 2147483647.9 passes and becomes
  // 2147483647.
  if (!(v > -2147483649.0 && v < 2147483648.0))
    throw std::runtime_error(std::string("manifest: number out of range for key ") + key);
  return static_cast<int>(v);
}

std::string strField(const std::string& text, const char* key) {
  const char* p = findKey(text, key);
  const char* open = std::strchr(p, '"');
  if (!open) throw std::runtime_error(std::string("manifest: bad string ") + key);
  const char* close = std::strchr(open + 1, '"');
  if (!close) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return std::string(open + 1, close);
}

}  // namespace

// Absence is not an error here, but a key with several competing scalar values still throws from
// scalarValuePos.
std::string manifestOptionalString(const std::string& text, const char* key) {
  const uint64_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == manifest_key::kNotFound || text[pos] != '"') return std::string();
  const size_t close = text.find('"', pos + 1);
  if (close == std::string::npos) return std::string();
  return text.substr(pos + 1, close - pos - 1);
}

std::string Manifest::modelPath(const std::string& key) const {
  return resolveMember(dir, "model_" + key + ".onnx");
}

Manifest loadManifest(const std::string& path) {
  Manifest m;
  m.dir = resolveBundlePath(path);
  const std::string text = readFile(m.dir + "/manifest.json");
  // One complete JSON document: a truncated or malformed manifest is refused with the reader's
  // own text, however many of the loader's keys it still carries.
  json::parseDocument(text, m.dir + "/manifest.json");

  // Checked before the other fields, so a manifest of another format is reported as that and not
  // as a missing key.
  if (strField(text, "format") != "le-bundle-v0")
    throw std::runtime_error("not an le-bundle-v0: " + m.dir);
  m.agent = strField(text, "agent");
  // Every field from here on is required under one of its spellings, so the defaults in Manifest
  // do not survive a successful load.
  m.NT = toInt(numFieldEither(text, "NT", "frame_count"), "NT");
  m.H = toInt(numField(text, "H"), "H");
  m.W = toInt(numField(text, "W"), "W");
  m.crop = toInt(numFieldEither(text, "crop", "crop_size"), "crop");
  m.amount = static_cast<float>(numField(text, "amount"));
  m.sigma = static_cast<float>(numField(text, "sigma"));
  m.ksize = toInt(numField(text, "ksize"), "ksize");
  m.frames = toInt(numField(text, "frames"), "frames");
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");
  // A negative drive length would be read as an empty loop and reported back as a negative
  // frame count.
  if (m.frames < 0)
    throw std::runtime_error(m.dir + "/manifest.json: \"frames\" is " + std::to_string(m.frames) +
                             " \u2014 the drive loop cannot hold a negative number of frames, "
                             "refusing");

  // Width and height each choose their spelling independently, but both must be found: one alone
  // is treated as no stamp at all.
  double sw = numOptional(text, "M_src_w");
  if (sw == kAbsent) sw = numOptional(text, "paste_source_width");
  double sh = numOptional(text, "M_src_h");
  if (sh == kAbsent) sh = numOptional(text, "paste_source_height");
  if (sw != kAbsent && sh != kAbsent) {
    m.M_src_w = toInt(sw, "M_src_w");
    m.M_src_h = toInt(sh, "M_src_h");
  } else {
    const char* override_ = std::getenv("OSTRANE2_MSRC_MISSING_OK");
    // Only the exact value "1" opts in.
    if (override_ && std::string(override_) == "1") {
      logWarnf(
          "[le] WARNING OSTRANE2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space "
          "stamp; ASSUMING M was authored on this %dx%d canvas. If it was not, the face pastes "
          "off-target (qz#144) and nothing will say so.",
          m.dir.c_str(), m.W, m.H);
      // With the stamp equal to the canvas, Identity::rescaleM returns early and leaves the
      // transforms as stored.
      m.M_src_w = m.W;
      m.M_src_h = m.H;
    } else {
      throw std::runtime_error(
          m.dir +
          "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
          "paste_source_width/height) \u2014 the canvas is " +
          std::to_string(m.W) + "x" + std::to_string(m.H) +
          ", so M cannot be placed: absence is not evidence that M was authored at that size. "
          "Re-stamp the bundle (models/ostrane-2/inference/backfill_msrc), or set "
          "OSTRANE2_MSRC_MISSING_OK=1 to restore the legacy assumption.");
    }
  }
  // Runs after truncation, so a stamp of 0.5 has become 0 and is refused. The fallback values
  // cannot fail here, since W and H were already checked.
  if (m.M_src_h < 1 || m.M_src_w < 1)
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
  return m;
}

}  // namespace le
