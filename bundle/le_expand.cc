/*
 * Locates a bundle's warp prior and refuses bundles that have none. findWarpPrior turns the
 * manifest's optional names into resolved paths without testing that the files exist;
 * ensureIdentityMembers does that testing, and refuseMissingWarpPrior words the error. The
 * Identity constructor runs the check before it maps any array.
 */
#include "bundle/le_expand.h"

#include <stdexcept>

#include "base/le_file.h"

namespace le {

WarpPrior findWarpPrior(const Manifest& m) {
  // The loaders read the manifest before they look for the prior; one that is gone by now
  // names nothing, and the defaults apply.
  std::string text;
  try {
    text = readText(m.dir + "/manifest.json");
  } catch (const std::exception&) {
  }
  WarpPrior p;
  // Outside the try block on purpose of effect: an ambiguous P_rgb or P_hevc still throws to the
  // caller, while a failed read does not.
  p.rawName = manifestOptionalString(text, "P_rgb");
  if (p.rawName.empty()) p.rawName = "P.f16";
  // Resolved from the fixed name, not from rawName; ensureIdentityMembers depends on the two being
  // able to differ.
  p.raw = resolveMember(m.dir, "P.f16");
  p.reduced = resolveMember(m.dir, "fs_red.f16");
  p.videoName = manifestOptionalString(text, "P_hevc");
  // Must be recorded before the default name is filled in, since afterwards a named and an unnamed
  // video look alike.
  p.videoNamed = !p.videoName.empty();
  if (!p.videoNamed) p.videoName = "P_hevc.mov";
  p.video = resolveMember(m.dir, p.videoName);
  return p;
}

void refuseMissingWarpPrior(PriorNeed need, const WarpPrior& p) {
  switch (need) {
    case PriorNeed::kIdentity:
      if (!p.videoNamed)
        throw std::runtime_error(
            "this bundle carries neither " + p.rawName +
            " nor fs_red.f16, and its manifest names no P_hevc member to play one from \u2014 "
            "the renderer has no warp prior and le::Identity would hand it a null pointer. "
            "REFUSING to create a session.");
      throw std::runtime_error("this bundle's manifest names P_hevc '" + p.videoName +
                               "' and the file is not there (" + p.video +
                               ") \u2014 the renderer has no warp prior. REFUSING to create a "
                               "session.");
    case PriorNeed::kPlayback:
      throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + p.videoName + " (" +
                               p.video +
                               ") \u2014 there is no warp prior to play. REFUSING to create a "
                               "session.");
    // Leaves the switch for the throw below it, so every path ends in an exception as [[noreturn]]
    // demands.
    case PriorNeed::kStandardGraph:
      break;
  }
  throw std::runtime_error(
      "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor "
      "fs_red.f16, nor a P_hevc.mov to play in place is present, so le::Identity mapped "
      "NOTHING and Identity::P(si) would be an offset from a null pointer \xE2\x80\x94 a "
      "SEGFAULT on the first frame, not a refusal. REFUSING to create a session.");
}

void ensureIdentityMembers(const Manifest& m) {
  const WarpPrior p = findWarpPrior(m);
  const bool weldedPresent = path::exists(p.raw);
  const bool reducedPresent = path::exists(p.reduced);
  // Example: P_rgb names Q.f16, that file exists, and P.f16 and fs_red.f16 do not. This is refused
  // even when a prior video is present, because the test comes before the video is considered.
  if (p.rawName != "P.f16" && path::exists(resolveMember(m.dir, p.rawName)) && !weldedPresent &&
      !reducedPresent) {
    throw std::runtime_error(
        "this bundle's manifest names its raw warp prior '" + p.rawName +
        "' (P_rgb) but le::Identity maps the welded name P.f16 and would find nothing \u2014 it "
        "maps NOTHING silently and Identity::P(si) is then an offset from a null pointer. "
        "REFUSING rather than rendering off a prior nothing will read.");
  }
  if (weldedPresent || reducedPresent) return;
  // The video counts only if the manifest names it; a P_hevc.mov that merely lies in the bundle is
  // not enough.
  if (!p.videoNamed || !path::exists(p.video)) refuseMissingWarpPrior(PriorNeed::kIdentity, p);
}

}  // namespace le
