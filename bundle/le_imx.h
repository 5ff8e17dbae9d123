// Bundle paths: IMX v2 containers unpacked once beside themselves. The member-name resolution
// and the path helpers every loader uses come with base/le_file.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/le_file.h"

namespace le {

// The directory to use for `path`: a directory as is; an IMX v2 container (with or without
// its ".imx" extension, or named by its path less ".imx") unpacked once and its directory
// returned; anything else unchanged, so later opens fail with their own messages.
std::string resolveBundlePath(const std::string& path);

// True when `path` is a regular file starting with the IMX magic and version 2.
bool isImxV2File(const std::string& path);

// Where a container unpacks to, and the sibling marker that says it is done.
struct ImxUnpackPaths {
  std::string outDir;
  std::string marker;
};
ImxUnpackPaths imxUnpackPaths(const std::string& container);

// One table-of-contents entry of an IMX v2 container.
struct ImxEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Unpacks `container` (once per marker) and returns the output directory.
std::string unwrapOnce(const std::string& container);

}  // namespace le
