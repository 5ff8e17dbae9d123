// Shared by the fuzz harnesses: one scratch directory per process, and whole-file writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace le_fuzz {

// A directory under $TMPDIR made on first use and removed at normal process exit.
inline std::string scratchDir(const char* name) {
  struct Owner {
    std::string path;
    ~Owner() {
      if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
  };
  static Owner owner;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/le_fuzz_" + name + "_XXXXXX";
  if (!mkdtemp(&tmpl[0])) std::abort();
  owner.path = tmpl;
  return tmpl;
}

inline void writeAll(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

}  // namespace le_fuzz
