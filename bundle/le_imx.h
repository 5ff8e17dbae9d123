// Bundle paths: IMX v2 containers unpacked once beside themselves, and member names resolved
// to whichever spelling (short or canonical) a bundle carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace le {

// The directory to use for `path`: a directory as is; an IMX v2 container (with or without
// its ".imx" extension, or named by its path less ".imx") unpacked once and its directory
// returned; anything else unchanged, so later opens fail with their own messages.
std::string resolveBundlePath(const std::string& path);

// True when `path` is a regular file starting with the IMX magic and version 2.
bool isImxV2File(const std::string& path);

// The path of member `name` in bundle directory `dir`: the short name when that file opens,
// else its canonical spelling when that one opens, else the short name.
std::string resolveMember(const std::string& dir, const std::string& name);

// The canonical spelling newer bundles use for a short member name (itself when none).
std::string canonicalMemberName(const std::string& name);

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

// Reads a whole text file; throws "cannot open " + path.
std::string readText(const std::string& path);

namespace path {
std::string rstripSlash(std::string s);
std::string baseName(const std::string& s);
std::string dirName(const std::string& s);
bool mkdirs(const std::string& path);
void rmTree(const std::string& path);
bool isDir(const std::string& path);
bool isRegularFile(const std::string& path);
bool canOpen(const std::string& path);
}  // namespace path

}  // namespace le
