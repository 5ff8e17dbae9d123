// Fuzz harness: the IMX container reader and unpacker. Each input is written as a container
// in a scratch directory and unpacked beside it; nothing may appear outside that directory.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "bundle/le_imx.h"
#include "fuzz_common.h"

namespace {

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = le_fuzz::scratchDir("imx");
  static const std::string work = root + "/work";
  static const std::set<std::string> rootBefore = [] {
    le::path::mkdirs(work);
    return entries(root);
  }();
  const std::string container = work + "/c.imx";
  const le::ImxUnpackPaths out = le::imxUnpackPaths(container);
  le::path::rmTree(out.outDir);
  ::unlink(out.marker.c_str());
  le_fuzz::writeAll(container, std::string(reinterpret_cast<const char*>(data), size));

  le::isImxV2File(container);
  bool ok = false;
  try {
    ok = le::resolveBundlePath(container) == out.outDir;
  } catch (const std::runtime_error&) {
  }
  // Only the container, its directory and (after success) the marker may exist in work/,
  // and nothing new beside work/.
  for (const std::string& n : entries(work)) {
    if (n == "." || n == ".." || n == "c.imx" || n == "c.lebundle") continue;
    if (n == "c.lebundle.imx_unwrapped" && ok) continue;
    std::abort();
  }
  if (entries(root) != rootBefore) std::abort();
  return 0;
}
