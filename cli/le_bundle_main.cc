// le-bundle: look into an avatar bundle without rendering.
//   le-bundle info BUNDLE     manifest summary, members present, prior/driver forms, models,
//                             the teeth borrow's tessera members
//   le-bundle unpack BUNDLE   unpack an IMX container (once) and print where
//   le-bundle verify BUNDLE   every size check the loaders make, without rendering
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/le_file.h"
#include "bundle/le_bundle.h"
#include "bundle/le_expand.h"
#include "bundle/le_identity.h"
#include "bundle/le_imx.h"
#include "driver/le_driver.h"
#include "le/le.h"
#include "tessera/le_bundle_tessera.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_stream.h"

namespace {

// Goes to stdout when help was asked for and to stderr when the arguments were wrong.
void usage(FILE* to) {
  std::fprintf(to,
               "usage: le-bundle info BUNDLE\n"
               "       le-bundle unpack BUNDLE\n"
               "       le-bundle verify BUNDLE\n"
               "       le-bundle --version | --help\n"
               "BUNDLE is a bundle directory or an IMX container (with or without .imx).\n");
}

// stat follows symlinks, so a dangling link counts as absent; a directory counts as present.
bool present(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string sizeText(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "absent";
  if (S_ISDIR(st.st_mode)) return "directory";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(st.st_size));
  return buf;
}

// Renderer model keys offered, from either spelling of the model file names.
std::vector<std::string> modelKeys(const std::string& dir) {
  // An unreadable directory gives an empty list, the same as one without models; info prints
  // "none" for it and verify fails its models step.
  std::vector<std::string> keys;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return keys;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    auto ends = [&](const char* s) {
      const size_t k = std::strlen(s);
      return n.size() > k && n.compare(n.size() - k, k, s) == 0;
    };
    if (n.rfind("model_", 0) == 0 && ends(".onnx")) {
      // Drops the 6 characters of "model_" and the 5 of ".onnx": "model_b1.onnx" gives "b1".
      keys.push_back(n.substr(6, n.size() - 6 - 5));
    } else if (n.rfind("render_model.batch", 0) == 0 && ends(".onnx")) {
      // The prefix is 18 characters long. "render_model.batch1.onnx" gives "b1", and
      // "render_model.batch4.fp16.onnx" leaves "4.fp16", whose first dot becomes an underscore:
      // "b4_fp16".
      std::string mid = n.substr(18, n.size() - 18 - 5);
      const size_t dot = mid.find('.');
      if (dot != std::string::npos) mid[dot] = '_';
      keys.push_back("b" + mid);
    }
  }
  ::closedir(d);
  // unique drops only neighbouring duplicates, so the sort must come first. A model present under
  // both spellings is then listed once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

int info(const std::string& bundle) {
  const le::Manifest m = le::loadManifest(bundle);
  // The raw text is kept beside the parsed manifest because the optional video and JPEG names
  // below are looked up in it.
  const std::string text = le::readText(m.dir + "/manifest.json");
  std::printf("bundle     %s\n", m.dir.c_str());
  std::printf("agent      %s\n", m.agent.c_str());
  std::printf("canvas     %d x %d (paste transforms authored on %d x %d)\n", m.W, m.H, m.M_src_w,
              m.M_src_h);
  std::printf("frames     NT %d source frames, idle loop %d frames, crop %d\n", m.NT, m.frames,
              m.crop);
  std::printf("unsharp    amount %g, sigma %g, ksize %d\n", m.amount, m.sigma, m.ksize);

  std::printf("members\n");
  const char* members[] = {"pooled64.f16", "P.f16",        "fs_red.f16",
                           "M.f32",        "mask_512.u8",  "xs_target.bin",
                           "drive/xs.f32", "drive/xd.f32", "drive/si.i32"};
  for (const char* name : members) {
    const std::string p = le::resolveMember(m.dir, name);
    // The note appears when the member exists but resolveMember found it under a path other than
    // the plain directory plus name.
    std::printf("  %-16s %s%s\n", name, sizeText(p).c_str(),
                present(p) && p != m.dir + "/" + name ? " (canonical name)" : "");
  }

  const std::string hevc = le::manifestOptionalString(text, "P_hevc");
  std::printf("prior      ");
  // The forms are independent tests, so a bundle that carries several prints them all on one line.
  if (present(le::resolveMember(m.dir, "P.f16"))) std::printf("raw half floats (P.f16) ");
  if (present(le::resolveMember(m.dir, "fs_red.f16"))) std::printf("reduced (fs_red.f16) ");
  if (!hevc.empty())
    std::printf("video %s (%s)", hevc.c_str(), sizeText(le::resolveMember(m.dir, hevc)).c_str());
  std::printf("\n");

  std::string jpg = le::manifestOptionalString(text, "target_frames");
  std::string mp4 = le::manifestOptionalString(text, "target_frames_mp4");
  std::printf("driver     ");
  // The driver's names are joined to the bundle directory directly, while the prior's video name
  // above goes through resolveMember.
  if (!jpg.empty())
    std::printf("JPEG directory %s (%s) ", jpg.c_str(), sizeText(m.dir + "/" + jpg).c_str());
  if (!mp4.empty()) std::printf("video %s (%s)", mp4.c_str(), sizeText(m.dir + "/" + mp4).c_str());
  if (jpg.empty() && mp4.empty()) std::printf("none named");
  std::printf("\n");

  const std::vector<std::string> keys = modelKeys(m.dir);
  std::printf("models    ");
  for (const auto& k : keys) std::printf(" %s", k.c_str());
  std::printf("%s\n", keys.empty() ? " none" : "");

  // The teeth borrow's members.
  const le::TesseraCarriage t = le::tesseraCarriage(m);
  std::printf("tessera   ");
  // Only a bundle that neither declares the members nor has them all stops here. A declared but
  // partial set goes on to the slot list, where the size column shows which files are absent.
  if (!t.declared && !t.complete) {
    std::printf(" none carried\n");
    return 0;
  }
  std::printf(" %s%s\n", t.complete ? "complete" : "incomplete",
              t.declared ? "" : " (no tessera block in the manifest)");
  for (int i = 0; i < le::kTesseraSlots; ++i) {
    const char* key = le::tesseraSlotKeys()[i];
    std::printf("  %-16s %s (%s)\n", key, t.paths[static_cast<size_t>(i)].c_str(),
                sizeText(t.paths[static_cast<size_t>(i)]).c_str());
  }
  return 0;
}

// Runs every check the loaders make when a context opens the bundle, without rendering:
// manifest, prior presence, identity array sizes, drive loop, paste mask, driver video (and
// prior video), renderer model files.
int verify(const std::string& bundle) {
  int failures = 0;
  // Runs one check and prints its line. A check fails by throwing: the exception is caught here
  // and counted, so the later steps still run and one call reports every problem it meets.
  auto step = [&](const char* what, const std::function<std::string()>& check) {
    try {
      const std::string detail = check();
      std::printf("ok    %-14s %s\n", what, detail.c_str());
    } catch (const std::exception& e) {
      std::printf("FAIL  %-14s %s\n", what, e.what());
      ++failures;
    }
  };
  // Declared outside the step because the later checks all work on this manifest.
  le::Manifest m;
  bool manifestOk = false;
  step("manifest", [&] {
    m = le::loadManifest(bundle);
    manifestOk = true;
    char buf[160];
    std::snprintf(buf, sizeof buf, "NT %d, %dx%d, crop %d, stamp %dx%d", m.NT, m.W, m.H, m.crop,
                  m.M_src_w, m.M_src_h);
    return std::string(buf);
  });
  // Without a manifest the other steps have nothing to test, so this ends at once, without the
  // closing summary line.
  if (!manifestOk) return 1;
  step("prior", [&] {
    le::ensureIdentityMembers(m);
    return std::string("present");
  });
  step("identity", [&] {
    // Building the object is the check itself: whatever its constructor throws becomes the FAIL
    // line. The prior backend is named only when it is not "none".
    le::Identity identity(m, le::openPriorPlayer);
    return "pooled, prior and paste transforms for " + std::to_string(identity.NT) + " frames" +
           (identity.priorBackend() != "none" ? " (prior: " + identity.priorBackend() + ")"
                                              : std::string());
  });
  step("drive loop", [&] {
    const le::Drive d = le::loadDrive(m);
    return std::to_string(d.frames) + " frames";
  });
  step("paste mask", [&] {
    const size_t n = le::readPasteMask(m).size();
    return std::to_string(n) + " bytes";
  });
  step("driver video", [&] {
    // Frames are numbered from 0, so with NT = 100 the frame pulled is 99. The buffer takes its
    // size from the cursor, which must be open first.
    auto cursor = le::DriverCursor::open(m, 2, 0);
    std::vector<uint8_t> frame(cursor->frameBytes);
    cursor->pullAt(m.NT - 1, frame.data());  // the last frame must exist at the stated size
    return cursor->name;
  });
  step("models", [&] {
    const std::vector<std::string> keys = modelKeys(m.dir);
    // An empty list raises no error by itself, so it is turned into an exception for step to
    // count.
    if (keys.empty()) throw std::runtime_error("no renderer model (model_b<N>.onnx)");
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : " ") + k;
    return list;
  });
  step("tessera", [&] {
    const le::TesseraCarriage t = le::tesseraCarriage(m);
    // Carrying no tessera members counts as a pass. A declared but incomplete set does not return
    // here and goes on to the load below.
    if (!t.declared && !t.complete) return std::string("none carried");
    // The members read and cross-checked, the bank track decoded whole, and a teeth pass
    // built from them on this bundle's crop.
    const le::TesseraAttachInputs in = le::loadTesseraMembers(m);
    namespace tt = le::tessera;
    tt::BankData bank;
    bank.stamp = tt::GeometryStamp::fromInts(in.stamp.data());
    bank.stamp.validate();
    // Compared before the track is read and decoded, so a bank made for another crop is reported
    // without that work. With a crop of 512, the stamp must say 512 x 512.
    if (bank.stamp.canvas_w != m.crop || bank.stamp.canvas_h != m.crop)
      throw std::runtime_error("bank canvas " + std::to_string(bank.stamp.canvas_w) + "x" +
                               std::to_string(bank.stamp.canvas_h) +
                               " != this bundle's render crop " + std::to_string(m.crop));
    const std::string track = le::readFile(in.bank_track_path);
    // The decoder takes the order as a vector of int, so the loaded values are copied into one.
    const std::vector<int> order(in.track_order.begin(), in.track_order.end());
    bank.bands = tt::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), track.size(),
                                     in.n_donors, in.band_h, in.band_w, order);
    bank.cent = in.cent;
    bank.c_canon = in.c_canon;
    bank.aperture = in.aperture;
    bank.n_donors = in.n_donors;
    // The pass is built only to see whether its construction throws; nothing is rendered with it.
    // The bank must be completely filled in before this line.
    const tt::TeethPass pass(bank, tt::loadHeadPt(in.head_pt),
                             tt::ServeConfig::fromHeadMemberJson(in.head_json));
    return std::to_string(in.n_donors) + " donors, bands " + std::to_string(in.band_w) + "x" +
           std::to_string(in.band_h) + ", " + in.bank_codec + " " + in.bank_pix_fmt;
  });
  std::printf("%s\n", failures ? "bundle has problems" : "bundle ok");
  return failures ? 1 : 0;
}

// Uses the library's C interface, which reports failure by its return value rather than by an
// exception: anything but 1 is an error, with its text in le_last_error. On success stdout holds
// only the path, so a script can capture it.
int unpack(const std::string& bundle) {
  char out[4096];
  if (le_bundle_resolve_handle(bundle.c_str(), out, sizeof out) != 1) {
    std::fprintf(stderr, "le-bundle: unpack failed: %s\n", le_last_error());
    return 1;
  }
  std::printf("%s\n", out);
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 when a command fails or verify finds problems, 2 for wrong usage.
// "le-bundle info" without a bundle has argc 2, so it prints the usage text and returns 2.
int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    usage(stdout);
    return 0;
  }
  if (argc == 2 && !std::strcmp(argv[1], "--version")) {
    std::printf("le-bundle (le_core %s)\n", le_version());
    return 0;
  }
  if (argc != 3) {
    usage(stderr);
    return 2;
  }
  const std::string cmd = argv[1], bundle = argv[2];
  // Exceptions from info and unpack end up here, as does anything verify throws outside its steps;
  // the message is prefixed with the command's name.
  try {
    if (cmd == "info") return info(bundle);
    if (cmd == "unpack") return unpack(bundle);
    if (cmd == "verify") return verify(bundle);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "le-bundle: %s: %s\n", cmd.c_str(), e.what());
    return 1;
  }
  // Reached only when the command matched none of the three names, since each match returns from
  // inside the try block.
  usage(stderr);
  return 2;
}
