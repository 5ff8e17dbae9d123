#include "bundle/le_expand.h"

#include <sys/stat.h>

#include <stdexcept>

#include "bundle/le_imx.h"

namespace le {
namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

void ensureIdentityMembers(const Manifest& m) {
  const std::string text = readText(m.dir + "/manifest.json");
  std::string prior = manifestOptionalString(text, "P_rgb");
  if (prior.empty()) prior = "P.f16";

  const bool weldedPresent = exists(resolveMember(m.dir, "P.f16"));
  const bool reducedPresent = exists(resolveMember(m.dir, "fs_red.f16"));
  if (prior != "P.f16" && exists(resolveMember(m.dir, prior)) && !weldedPresent &&
      !reducedPresent) {
    throw std::runtime_error(
        "this bundle's manifest names its raw warp prior '" + prior +
        "' (P_rgb) but le::Identity maps the welded name P.f16 and would find nothing \u2014 it "
        "maps NOTHING silently and Identity::P(si) is then an offset from a null pointer. "
        "REFUSING rather than rendering off a prior nothing will read.");
  }
  if (weldedPresent || reducedPresent) return;

  const std::string hevc = manifestOptionalString(text, "P_hevc");
  if (hevc.empty()) {
    throw std::runtime_error(
        "this bundle carries neither " + prior +
        " nor fs_red.f16, and its manifest names no P_hevc member to play one from \u2014 the "
        "renderer has no warp prior and le::Identity would hand it a null pointer. REFUSING to "
        "create a session.");
  }
  const std::string hevcPath = resolveMember(m.dir, hevc);
  if (!exists(hevcPath)) {
    throw std::runtime_error("this bundle's manifest names P_hevc '" + hevc +
                             "' and the file is not there (" + hevcPath +
                             ") \u2014 the renderer has no warp prior. REFUSING to create a "
                             "session.");
  }
}

}  // namespace le
