// The bundle's manifest: a scan for quoted keys with an explicit ambiguity rule, and the
// record every loader of the bundle takes by const reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace le {

struct Manifest {
  std::string dir;    // resolved bundle directory; every member path is formed from it
  std::string agent;  // agent identifier carried for callers
  int NT = 0;         // identity (source) frames
  int H = 0;          // canvas height
  int W = 0;          // canvas width
  int M_src_w = 0;    // canvas width the paste transforms were authored on
  int M_src_h = 0;    // canvas height the paste transforms were authored on
  int crop = 512;     // side of the square face crop
  float amount = 1.3f;
  float sigma = 2.0f;
  int ksize = 13;
  int frames = 0;  // frames of the idle drive loop

  // Path of the renderer model "model_" + key + ".onnx", short or canonical spelling.
  std::string modelPath(const std::string& key) const;
};

// Reads and checks `path`/manifest.json; `path` may be a directory or an IMX container. The
// file must be one complete JSON document (base/le_json.h); its values are then found with the
// key scan below.
Manifest loadManifest(const std::string& path);

// The optional string member `key` of a manifest text ("" when absent, not a string, or
// empty): the value must start with a double quote and runs to the next one, no escapes.
std::string manifestOptionalString(const std::string& text, const char* key);

namespace manifest_key {

struct KeyHit {
  uint64_t pos;  // byte index of the value's first character
  int depth;     // nesting depth of the key; top-level keys have depth 1
  bool scalar;   // the value opens neither an object nor an array
};

constexpr uint64_t kNotFound = UINT64_MAX;

// Every occurrence of "key": in text order.
std::vector<KeyHit> keyHits(const std::string& text, const std::string& key);

// The position of the one scalar value of `key`, or kNotFound; throws the AMBIGUOUS error
// when the choice is not unique.
uint64_t scalarValuePos(const std::string& text, const std::string& key);

}  // namespace manifest_key
}  // namespace le
