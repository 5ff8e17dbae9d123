// Small text tests shared by every subsystem: a string's prefix and suffix, and the way the
// library reads its environment switches (set, and by their first character).
#pragma once

#include <string>

namespace le {

inline bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

inline bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when `s` is set and starts with `c`: LE_GS_FAST=0 turns a switch off, LE_ORT_SPIN=1 on.
inline bool startsWith(const char* s, char c) { return s != nullptr && s[0] == c; }

// True when `s` (an environment value) is set and not empty.
inline bool setNonEmpty(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace le
