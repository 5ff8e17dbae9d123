// The tessera members of a bundle: the carriage, the refusal of an incomplete bundle, every
// check of the member loader in its order, the reordering of a decoded track, and the C
// functions with their caller-buffer errors. Bundles are built in scratch directories.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "le/le_tessera.h"
#include "tessera/le_bundle_tessera.h"
#include "test_util.h"

namespace {

using le_test::TempDir;
using le_test::throwText;
using le_test::writeFile;

// In the order of kStampKeys. The stored patch follows from the last five: height 40 - 8 + 2 * 4 =
// 40 and width 56 - 8 + 2 * 4 = 56.
const int32_t kStamp[12] = {256, 256, 96, 157, 64, 48, 8, 8, 40, 8, 56, 4};

// Reads exactly 12 values and pairs them with kStampKeys by position, so an array in another order
// would give valid JSON with the wrong meaning.
std::string stampJson(const int32_t* s) {
  std::string j = "{";
  for (int i = 0; i < 12; ++i)
    j += std::string(i ? ", " : "") + "\"" + le::tessera::kStampKeys[i] +
         "\": " + std::to_string(s[i]);
  return j + "}";
}

// The sidecar's members as JSON texts; an empty text leaves the member out.
struct Sidecar {
  // The quotes are part of the text because each field is pasted in as raw JSON. This lets a case
  // swap in a value of another kind, such as 1 for the format.
  std::string format = "\"tessera_bank.v1\"";
  std::string n_donors = "3";
  std::string geometry = stampJson(kStamp);
  // Entry f is the donor slot of track frame f. The order is not the identity, so a loader that
  // ignored or sorted it would be noticed.
  std::string track_order = "[1, 0, 2]";
  std::string cent = "[[1, 2], [3, 4], [5, 6]]";
  std::string aperture = "[0.5, 1.5, 2.5]";
  std::string c_canon = "[10.5, 20.25]";
  std::string codec = R"({"codec": "h264", "pix_fmt": "yuv444p"})";

  std::string json() const {
    std::string j = "{";
    auto add = [&](const char* k, const std::string& v) {
      if (v.empty()) return;
      // The comma depends on what has been written so far, not on a position, so leaving out the
      // first members still gives valid JSON.
      j += std::string(j.size() > 1 ? ", " : "") + "\"" + k + "\": " + v;
    };
    add("format", format);
    add("n_donors", n_donors);
    add("geometry", geometry);
    add("track_order", track_order);
    add("cent", cent);
    add("aperture", aperture);
    add("c_canon", c_canon);
    add("codec", codec);
    return j + "}";
  }
};

// Indexed by slot: bank_track, bank_sidecar, head_weights, head_config. The `present` lists and
// the order of reported missing members use the same numbering.
const char* kDefaultNames[4] = {"tessera_bank.v1.mp4", "tessera_bank.v1.json", "tessera_head.v1.pt",
                                "tessera_head.v1.json"};

// A manifest text: the usual keys plus `tessera` (a JSON text, or nothing when empty).
std::string manifest(const std::string& tessera = "") {
  std::string m =
      R"({"format": "le-bundle-v0", "agent": "a", "NT": 4, "W": 64, "H": 64, "crop": 32)";
  if (!tessera.empty()) m += ", \"tessera\": " + tessera;
  return m + "}";
}

// Writes its files in the constructor, so a manifest or sidecar must be altered before the Bundle
// is built. An empty manifest text means no manifest.json at all, not an empty file.
struct Bundle {
  TempDir dir;
  explicit Bundle(const std::string& manifestText = manifest(), const Sidecar& sidecar = Sidecar(),
                  const std::vector<int>& present = {0, 1, 2, 3}) {
    if (!manifestText.empty()) writeFile(dir / "manifest.json", manifestText);
    for (int slot : present) {
      const std::string name = kDefaultNames[slot];
      // The sidecar and the head config get JSON. The other two hold "bytes-" plus their own name,
      // which lets a test recognise the content; the bank track is therefore not a playable video.
      writeFile(dir / name, slot == 1   ? sidecar.json()
                            : slot == 3 ? "{\"cfg\": 1}"
                                        : "bytes-" + name);
    }
  }
  std::string path() const { return dir.path(); }
};

// The refusal text is compared whole, so any change to its wording, spacing or dashes in the
// library must be repeated here.
const char* kTail =
    ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every "
    "plane; any missing = REFUSED on every plane. The borrow is a SWITCH, not a gradient — there "
    "is no rendering mode that proceeds without them (ostrane-2 IS borrowed teeth). Re-stage "
    "the bundle with the bank builder.";

// ---- Carriage ------------------------------------------------------------------------------

TEST(TesseraCarriage, SlotsAndDefaults) {
  ASSERT_EQ(le::tesseraSlotCount(), 4);
  const char* want[4] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
  // The C++ key list, the C accessor and TesseraSlots::at must agree on the slot order, since
  // results such as `paths` are addressed by this index.
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(le::tesseraSlotKeys()[i], want[i]);
    EXPECT_STREQ(le_tessera_slot_key(i), want[i]);
    EXPECT_EQ(le::TesseraSlots().at(i), kDefaultNames[i]);
  }
  EXPECT_EQ(le_tessera_slot_count(), 4);
  // Just below and just past the valid range 0 to 3: the C accessor answers null instead of
  // indexing the key table.
  EXPECT_EQ(le_tessera_slot_key(-1), nullptr);
  EXPECT_EQ(le_tessera_slot_key(4), nullptr);
}

TEST(TesseraCarriage, CompleteWithoutDeclaration) {
  Bundle b;
  const le::TesseraCarriage c = le::tesseraCarriage(b.path());
  EXPECT_TRUE(c.complete);
  // `declared` tells whether the manifest has a tessera block and does not depend on completeness:
  // this bundle has all four files under their default names and no block.
  EXPECT_FALSE(c.declared);
  EXPECT_TRUE(c.missing.empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.paths[i], b.dir / kDefaultNames[i]);
  EXPECT_EQ(c.path("head_config"), b.dir / "tessera_head.v1.json");
  // An unknown slot key is an error in C++, while le_tessera_carriage_path answers it with an
  // empty string.
  EXPECT_EQ(throwText([&] { c.path("bank"); }), "teeth: no such member slot 'bank'");
  EXPECT_NO_THROW(le::requireTesseraMembers(c));
}

TEST(TesseraCarriage, RefusalTexts) {
  struct Case {
    const char* what;
    std::string manifest;
    std::vector<int> present;
    std::string head;  // the refusal text up to the fixed tail
    std::vector<std::string> missing;
  };
  // In the last row the manifest renames the track to bank.mp4, which is not on disk. The default
  // file is there but is not used instead, so the slot counts as missing. The empty head_config
  // name keeps its default and is found.
  const std::vector<Case> cases = {
      {"head files missing",
       manifest(),
       {0, 1},
       "missing teeth member(s): head_weights (tessera_head.v1.pt), head_config "
       "(tessera_head.v1.json) — carries 2 of 4",
       {"head_weights", "head_config"}},
      {"nothing there, declared",
       manifest(R"({"planes": ["a"]})"),
       {},
       "missing teeth member(s): bank_track (tessera_bank.v1.mp4), bank_sidecar "
       "(tessera_bank.v1.json), head_weights (tessera_head.v1.pt), head_config "
       "(tessera_head.v1.json) — carries 0 of 4 and declares a manifest.tessera block the "
       "members do not keep",
       {"bank_track", "bank_sidecar", "head_weights", "head_config"}},
      {"a renamed member",
       manifest(R"({"members": {"bank_track": "bank.mp4", "head_config": ""}})"),
       {0, 1, 2, 3},
       "missing teeth member(s): bank_track (bank.mp4) — carries 3 of 4 and declares a "
       "manifest.tessera block the members do not keep",
       {"bank_track"}},
  };
  for (const Case& c : cases) {
    Bundle b(c.manifest, Sidecar(), c.present);
    const le::TesseraCarriage car = le::tesseraCarriage(b.path());
    EXPECT_FALSE(car.complete) << c.what;
    // Caught by type rather than through throwText because the exception also carries the list of
    // missing slot keys, which is checked beside the text.
    try {
      le::requireTesseraMembers(car);
      ADD_FAILURE() << c.what << ": no refusal";
    } catch (const le::MissingTesseraMember& e) {
      EXPECT_EQ(std::string(e.what()), c.head + kTail) << c.what;
      EXPECT_EQ(e.missing, c.missing) << c.what;
    }
    // The loader refuses first, with the same text.
    EXPECT_EQ(throwText([&] { le::loadTesseraMembers(b.path()); }), c.head + kTail) << c.what;
  }
}

TEST(TesseraCarriage, ManifestOverridesAndPlanes) {
  // Only a non-empty string overrides a member name, and entries of `planes` that are not strings
  // are dropped while the rest keep their order.
  Bundle b(manifest(R"({"members": {"bank_track": "bank.mp4", "head_config": "",
                                    "head_weights": 7}, "planes": ["utt", 3, "run"]})"));
  // The renamed file has to exist before tesseraCarriage runs, because completeness is judged by
  // what is on disk under the resolved names.
  writeFile(b.dir / "bank.mp4", "x");
  const le::TesseraCarriage c = le::tesseraCarriage(b.path());
  EXPECT_TRUE(c.declared);
  EXPECT_TRUE(c.complete);
  EXPECT_EQ(c.names.bank_track, "bank.mp4");
  EXPECT_EQ(c.names.head_config, "tessera_head.v1.json");  // empty keeps the default
  EXPECT_EQ(c.names.head_weights, "tessera_head.v1.pt");   // not a string
  EXPECT_EQ(c.planes, (std::vector<std::string>{"utt", "run"}));
  EXPECT_EQ(c.paths[0], b.dir / "bank.mp4");
}

TEST(TesseraCarriage, UnreadableManifestFallsBackToDefaults) {
  // The first text is cut off inside the tessera block, the second gives no manifest file. The
  // carriage treats both as undeclared and does not throw, whereas loadTesseraMembers refuses a
  // manifest that is not valid JSON.
  for (const std::string& text :
       {std::string("{\"tessera\": {\"members\": [1,"), std::string("")}) {
    Bundle b(text);
    const le::TesseraCarriage c = le::tesseraCarriage(b.path());
    EXPECT_TRUE(c.complete);
    EXPECT_FALSE(c.declared);
  }
  // A directory in a member's place does not count as the member.
  Bundle d(manifest(), Sidecar(), {1, 2, 3});
  // Slot 0 was left out of the bundle, so the directory takes the default track name. A test for
  // mere existence would accept it.
  ASSERT_EQ(::mkdir((d.dir / "tessera_bank.v1.mp4").c_str(), 0755), 0);
  EXPECT_EQ(le::tesseraCarriage(d.path()).missing, std::vector<std::string>{"bank_track"});
}

// ---- Loading ---------------------------------------------------------------------------------

TEST(TesseraMembers, LoadsAndDefaults) {
  Bundle b;
  const le::TesseraAttachInputs in = le::loadTesseraMembers(b.path());
  EXPECT_EQ(in.n_donors, 3);
  EXPECT_EQ(in.track_order, (std::vector<int32_t>{1, 0, 2}));
  // The pairs are flattened: donor i has x at 2 * i and y at 2 * i + 1.
  EXPECT_EQ(in.cent, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(in.aperture, (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(in.c_canon[0], 10.5);
  EXPECT_EQ(in.c_canon[1], 20.25);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(in.stamp[i], kStamp[i]);
  EXPECT_EQ(in.band_h, 40);  // 40 - 8 + 2 * 4
  EXPECT_EQ(in.band_w, 56);  // 56 - 8 + 2 * 4
  EXPECT_EQ(std::string(in.head_pt.begin(), in.head_pt.end()), "bytes-tessera_head.v1.pt");
  EXPECT_EQ(in.head_json, "{\"cfg\": 1}");
  // The manifest is handed on as its original text, not as rebuilt JSON, so it compares equal to
  // what was written.
  EXPECT_EQ(in.manifest_json, manifest());
  EXPECT_EQ(in.bank_track_path, b.dir / "tessera_bank.v1.mp4");
  // Neither the manifest nor the sidecar states a container or packing here, so these two are
  // defaults; the codec and pixel format come from the sidecar's codec block.
  EXPECT_EQ(in.bank_container, "mp4");
  EXPECT_EQ(in.bank_packing, "rgb24_frames");
  EXPECT_EQ(in.bank_codec, "h264");
  EXPECT_EQ(in.bank_pix_fmt, "yuv444p");
}

TEST(TesseraMembers, ManifestStorageStringsWin) {
  // A geometry that is not an object, such as 5, is passed over and the sidecar's stamp stands
  // alone. Once it is an object it must hold every key and agree with the sidecar.
  Bundle b(manifest(R"({"bank_container": "mkv", "bank_codec": "", "bank_pix_fmt": "gbrp",
                        "geometry": 5})"));
  const le::TesseraAttachInputs in = le::loadTesseraMembers(b.path());
  EXPECT_EQ(in.bank_container, "mkv");
  // Not named in this manifest, so the default stays: each storage string is settled on its own.
  EXPECT_EQ(in.bank_packing, "rgb24_frames");
  EXPECT_EQ(in.bank_codec, "");  // a String, even empty, wins over the sidecar
  EXPECT_EQ(in.bank_pix_fmt, "gbrp");
}

TEST(TesseraMembers, MetaJsonServesAsManifest) {
  // No manifest.json is written, so meta.json is the only manifest the loader can find.
  Bundle b("");
  writeFile(b.dir / "meta.json", manifest());
  EXPECT_EQ(le::loadTesseraMembers(b.path()).manifest_json, manifest());
}

// One row of the loader's refusals: how the bundle differs from the good one, and the text.
struct LoadCase {
  const char* what;
  std::function<void(std::string& manifest, Sidecar& s)> change;
  std::string want;  // "%D" stands for the bundle directory, "%M" for the manifest path
};

// The expected texts are written before any bundle exists, so the path is filled in afterwards.
// Each loop runs until its mark is gone, which relies on the directory name not containing the
// mark itself.
std::string expand(std::string s, const std::string& dir) {
  for (size_t p; (p = s.find("%D")) != std::string::npos;) s.replace(p, 2, dir);
  for (size_t p; (p = s.find("%M")) != std::string::npos;) s.replace(p, 2, dir + "/manifest.json");
  return s;
}

TEST(TesseraMembers, RefusalsInOrder) {
  const std::string S = "tessera_bank.v1.json";
  // The loader's printed form of kStamp, with bare keys and equals signs. It must list the values
  // in the same order as kStampKeys.
  const std::string stampS =
      "{canvas_w=256, canvas_h=256, window_x0=96, window_y0=157, "
      "window_w=64, window_h=48, pad=8, band_r0=8, band_r1=40, "
      "band_c0=8, band_c1=56, shift_margin=4}";
  // The rows follow the order of the loader's checks. The donor count is cut to a whole number
  // before it is judged: -3.5 is reported as -3, and NaN as 0. An empty pixel format in the
  // manifest hides the sidecar's good one, and is then refused.
  std::vector<LoadCase> cases = {
      {"manifest not JSON", [](std::string& m, Sidecar&) { m = "{\"format\": "; },
       "teeth: %M is not readable JSON: teeth: JSON truncated"},
      {"sidecar not JSON", [](std::string&, Sidecar& s) { s.n_donors = "[1,"; },
       "teeth: " + S + " is not readable JSON: teeth: bad JSON number"},
      {"wrong format", [](std::string&, Sidecar& s) { s.format = "\"tessera_bank.v2\""; },
       S + " declares format 'tessera_bank.v2', not 'tessera_bank.v1' — this reader does not "
           "know that generation and will not guess at its keys."},
      {"format not a string", [](std::string&, Sidecar& s) { s.format = "1"; },
       S + " declares format '', not 'tessera_bank.v1' — this reader does not know that "
           "generation and will not guess at its keys."},
      {"no geometry", [](std::string&, Sidecar& s) { s.geometry = ""; },
       S + " carries no `geometry` stamp"},
      {"geometry not an object", [](std::string&, Sidecar& s) { s.geometry = "[1]"; },
       S + " carries no `geometry` stamp"},
      {"geometry lacks pad",
       [](std::string&, Sidecar& s) {
         // `pad` is present but is a string, so it counts as lacking. The six keys before it are
         // numeric, which makes it the first complaint even though the later keys are absent.
         s.geometry = R"({"canvas_w": 1, "canvas_h": 1, "window_x0": 1, "window_y0": 1,
           "window_w": 1, "window_h": 1, "pad": "8"})";
       },
       "teeth: " + S + ".geometry lacks numeric 'pad'"},
      {"manifest geometry lacks a key",
       [](std::string& m, Sidecar&) { m = manifest(R"({"geometry": {"canvas_w": 256}})"); },
       "teeth: manifest.tessera.geometry lacks numeric 'canvas_h'"},
      {"non-positive patch",
       [](std::string&, Sidecar& s) {
         // band_r0 equals band_r1 and the margin is 0, so the height is 8 - 8 + 0 = 0 while the
         // width is 56 - 8 = 48. The message gives width first.
         const int32_t st[12] = {256, 256, 96, 157, 64, 48, 8, 8, 8, 8, 56, 0};
         s.geometry = stampJson(st);
       },
       "teeth stamp yields a non-positive stored patch (48x0)"},
      {"oversized patch",
       [](std::string&, Sidecar& s) {
         // The height is 2147483647 + 2147483648 + 2 * 4 = 4294967303, which does not fit 32 bits.
         // The exact number in the message shows that the sum is done in a wider type; a wrapped
         // one could pass as a small patch.
         const int32_t st[12] = {256,        256, 96, 157, 64, 48, 8, -2147483647 - 1,
                                 2147483647, 8,   56, 4};
         s.geometry = stampJson(st);
       },
       "teeth stamp yields an implausible stored patch (56x4294967303) — larger than 65536 on a "
       "side"},
      {"n_donors missing", [](std::string&, Sidecar& s) { s.n_donors = ""; },
       "teeth: " + S + " lacks numeric 'n_donors'"},
      {"n_donors zero", [](std::string&, Sidecar& s) { s.n_donors = "0"; }, S + " says n_donors=0"},
      {"n_donors negative", [](std::string&, Sidecar& s) { s.n_donors = "-3.5"; },
       S + " says n_donors=-3"},
      {"n_donors NaN", [](std::string&, Sidecar& s) { s.n_donors = "nan"; },
       S + " says n_donors=0"},
      {"n_donors over the cap", [](std::string&, Sidecar& s) { s.n_donors = "1025"; },
       S + " carries n_donors=1025, over the owner's cap of 1024 (ruling 2026-08-28). This reader "
           "REFUSES rather than capping: the selector is the bank's BUILD-time cap selector, and "
           "a second one here would change which donors reach the mouth while every count-based "
           "check stayed green. Rebuild the bank."},
      {"an array missing", [](std::string&, Sidecar& s) { s.aperture = ""; },
       S + " lacks one of track_order/cent/aperture/c_canon as an array"},
      {"an array of the wrong kind", [](std::string&, Sidecar& s) { s.c_canon = "{}"; },
       S + " lacks one of track_order/cent/aperture/c_canon as an array"},
      {"count mismatch", [](std::string&, Sidecar& s) { s.cent = "[[1, 2]]"; },
       S + " says n_donors=3 but carries track_order=3, cent=1, aperture=3 — a count mismatch "
           "silently mis-orders the donors."},
      {"c_canon not a pair", [](std::string&, Sidecar& s) { s.c_canon = "[1, 2, 3]"; },
       S + " c_canon is not a pair"},
      {"track_order repeats", [](std::string&, Sidecar& s) { s.track_order = "[0, 0, 2]"; },
       S + " track_order is not a permutation (reference 0 appears twice) — the inverse "
           "permutation would leave a reference slot never written and the pass would blend "
           "uninitialised memory into a real mouth."},
      {"track_order out of range", [](std::string&, Sidecar& s) { s.track_order = "[0, 3, 1]"; },
       S + " track_order[1]=3 is outside [0,3)"},
      {"track_order negative", [](std::string&, Sidecar& s) { s.track_order = "[0, 1, -1]"; },
       S + " track_order[2]=-1 is outside [0,3)"},
      {"cent element not a pair",
       [](std::string&, Sidecar& s) { s.cent = "[[1, 2], [3], [5, 6]]"; },
       S + " cent[1] is not an (x,y) pair"},
      {"cent element not an array",
       [](std::string&, Sidecar& s) { s.cent = "[[1, 2], [3, 4], 5]"; },
       S + " cent[2] is not an (x,y) pair"},
      {"no pixel format", [](std::string&, Sidecar& s) { s.codec = R"({"codec": "h264"})"; },
       "%D: neither manifest.tessera.bank_pix_fmt nor " + S +
           ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format "
           "negotiates one, and the one it settles on is 4:2:0 — lossy chroma on reference "
           "pixels IS the borrow degrading. Refusing rather than letting it guess."},
      {"manifest states an empty pixel format",
       [](std::string& m, Sidecar&) { m = manifest(R"({"bank_pix_fmt": ""})"); },
       "%D: neither manifest.tessera.bank_pix_fmt nor " + S +
           ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format "
           "negotiates one, and the one it settles on is 4:2:0 — lossy chroma on reference "
           "pixels IS the borrow degrading. Refusing rather than letting it guess."},
      // Checks run in order: the format is refused before the geometry is looked at.
      {"wrong format and no geometry",
       [](std::string&, Sidecar& s) {
         // Two faults at once: only the format may be reported, since the meaning of the other
         // keys depends on it.
         s.format = "\"x\"";
         s.geometry = "";
       },
       S + " declares format 'x', not 'tessera_bank.v1' — this reader does not know that "
           "generation and will not guess at its keys."},
  };
  // Every one of the twelve stamp values, changed in the manifest alone, is a disagreement.
  for (int k = 0; k < 12; ++k) {
    // For k = 6, for example, the manifest says pad=9 and the sidecar pad=8. Values that do not
    // affect the patch size must agree as well.
    int32_t st[12];
    std::copy(kStamp, kStamp + 12, st);
    st[k] += 1;
    std::string mst = "{";
    for (int i = 0; i < 12; ++i)
      mst += std::string(i ? ", " : "") + le::tessera::kStampKeys[i] + "=" + std::to_string(st[i]);
    mst += "}";
    const std::string geom = stampJson(st);
    // The lambda holds its own copy of geom because it runs in the loop below, after this
    // iteration's locals are gone.
    cases.push_back(
        {"manifest geometry differs",
         [geom](std::string& m, Sidecar&) { m = manifest("{\"geometry\": " + geom + "}"); },
         "teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " + mst +
             " vs " + S + " " + stampS +
             "; refusing to place a window on a rectangle the two halves of the "
             "bundle do not agree on."});
  }
  for (const LoadCase& c : cases) {
    // Both start afresh for each row, so one row's edits cannot reach the next.
    std::string m = manifest();
    Sidecar s;
    c.change(m, s);
    Bundle b(m, s);
    EXPECT_EQ(throwText([&] { le::loadTesseraMembers(b.path()); }), expand(c.want, b.path()))
        << c.what;
  }
}

TEST(TesseraMembers, AcceptedEdges) {
  struct Case {
    const char* what;
    std::function<void(std::string&, Sidecar&)> change;
  };
  // 3.9 donors becomes 3, which matches the three entries of each array. For the apertures only
  // the count is checked, so a string and a null get through. The last row shows that the
  // sidecar's codec block is optional once the manifest names the pixel format.
  const std::vector<Case> cases = {
      {"agreeing manifest geometry",
       [](std::string& m, Sidecar&) { m = manifest("{\"geometry\": " + stampJson(kStamp) + "}"); }},
      {"fractional donors truncate", [](std::string&, Sidecar& s) { s.n_donors = "3.9"; }},
      {"apertures are not type-checked",
       [](std::string&, Sidecar& s) { s.aperture = "[\"a\", null, 1]"; }},
      {"no codec block, manifest names the format",
       [](std::string& m, Sidecar& s) {
         s.codec = "";
         m = manifest(R"({"bank_pix_fmt": "yuv444p"})");
       }},
  };
  for (const Case& c : cases) {
    std::string m = manifest();
    Sidecar s;
    c.change(m, s);
    Bundle b(m, s);
    EXPECT_EQ(throwText([&] { le::loadTesseraMembers(b.path()); }), "(no exception)") << c.what;
  }
}

TEST(TesseraMembers, ThousandTwentyFourDonorsLoad) {
  Sidecar s;
  // The largest count allowed; 1025 is refused above, so the two tests together fix the cap as
  // inclusive.
  const int n = 1024;
  s.n_donors = std::to_string(n);
  s.track_order = s.cent = s.aperture = "[";
  for (int i = 0; i < n; ++i) {
    const char* sep = i ? ", " : "";
    // A reversed order is still a permutation: the first frame goes to slot 1023 and the last to
    // slot 0.
    s.track_order += sep + std::to_string(n - 1 - i);
    // The separator is made a std::string first because adding two character pointers does not
    // compile.
    s.cent += std::string(sep) + "[" + std::to_string(i) + ", 1]";
    s.aperture += sep + std::to_string(i);
  }
  s.track_order += "]";
  s.cent += "]";
  s.aperture += "]";
  Bundle b(manifest(), s);
  const le::TesseraAttachInputs in = le::loadTesseraMembers(b.path());
  EXPECT_EQ(in.n_donors, n);
  EXPECT_EQ(in.track_order.front(), n - 1);
  // The x of donor 1000, whose pair starts at index 2000.
  EXPECT_EQ(in.cent[2 * 1000], 1000.0);
}

// ---- Reordering ------------------------------------------------------------------------------

TEST(TesseraMembers, ReorderPlacesEachFrameInItsSlot) {
  le::TesseraAttachInputs in;
  in.n_donors = 3;
  // Applied backwards this order would give {1, 2, 0}, so mixing up source and destination is
  // caught. An order such as {1, 0, 2} is its own inverse and would hide that mistake.
  in.track_order = {2, 0, 1};
  in.band_h = 2;
  in.band_w = 3;
  // One frame is band_h * band_w pixels of 3 bytes, here 18 bytes.
  const size_t S = 2 * 3 * 3;
  // No track byte exceeds 37, so a slot still holding 0xEE was never written.
  std::vector<uint8_t> track(3 * S), donor(3 * S, 0xEE);
  // At the same offset two frames differ by at least 10: byte 5 is 5 in frame 0, 15 in frame 1 and
  // 25 in frame 2. Any swap of frames therefore changes the bytes.
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<uint8_t>(i / S * 10 + i % S);
  le::reorderTrackToDonor(in, track.data(), donor.data());
  // Frame 0 must land in slot 2, frame 1 in slot 0 and frame 2 in slot 1.
  for (int f = 0; f < 3; ++f)
    for (size_t k = 0; k < S; ++k) EXPECT_EQ(donor[in.track_order[f] * S + k], track[f * S + k]);

  struct Case {
    const char* what;
    std::function<void(le::TesseraAttachInputs&)> change;
    bool nullTrack;
    std::string want;
  };
  // The inputs are a plain struct that can be filled in without the loader, so the reorder checks
  // them itself. Entry 7 would otherwise write at byte 7 * 18 = 126 of a 54-byte buffer.
  const std::vector<Case> cases = {
      {"null track", [](le::TesseraAttachInputs&) {}, true, "teeth: null band buffer"},
      {"order shorter than n", [](le::TesseraAttachInputs& x) { x.track_order.pop_back(); }, false,
       "teeth: track_order does not match n_donors"},
      {"zero stride", [](le::TesseraAttachInputs& x) { x.band_w = 0; }, false,
       "teeth: zero reference stride"},
      {"order entry out of range", [](le::TesseraAttachInputs& x) { x.track_order[1] = 7; }, false,
       "teeth: track_order[1]=7 is outside [0,3)"},
  };
  for (const Case& c : cases) {
    // Each case edits a copy, so `in` stays valid for the next one.
    le::TesseraAttachInputs x = in;
    c.change(x);
    EXPECT_EQ(throwText([&] {
                le::reorderTrackToDonor(x, c.nullTrack ? nullptr : track.data(), donor.data());
              }),
              c.want)
        << c.what;
  }
}

// ---- C functions -----------------------------------------------------------------------------

TEST(TesseraC, CarriageHandle) {
  // An empty tessera object already counts as a declaration. Slots 1 and 3 are absent and are
  // reported in slot order.
  Bundle b(manifest("{}"), Sidecar(), {0, 2});
  le_tessera_carriage* h = le_tessera_carriage_open(b.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(le_tessera_carriage_complete(h), 0);
  EXPECT_EQ(le_tessera_carriage_declared(h), 1);
  ASSERT_EQ(le_tessera_carriage_missing_count(h), 2);
  EXPECT_STREQ(le_tessera_carriage_missing(h, 0), "bank_sidecar");
  EXPECT_STREQ(le_tessera_carriage_missing(h, 1), "head_config");
  EXPECT_EQ(le_tessera_carriage_missing(h, 2), nullptr);
  EXPECT_EQ(le_tessera_carriage_missing(h, -1), nullptr);
  EXPECT_EQ(le_tessera_carriage_path(h, "head_weights"), b.dir / "tessera_head.v1.pt");
  EXPECT_STREQ(le_tessera_carriage_path(h, "nope"), "");
  // Path lookups give an empty string and not null for an unknown key, a null key or a null
  // handle, so the result can always be read as a C string.
  EXPECT_STREQ(le_tessera_carriage_path(h, nullptr), "");
  le_tessera_carriage_close(h);

  // A null path is the one case here that gives no handle. The calls below show that a null handle
  // reads as an incomplete, undeclared carriage with nothing listed as missing, and that closing
  // it does nothing.
  EXPECT_EQ(le_tessera_carriage_open(nullptr), nullptr);
  EXPECT_EQ(le_tessera_carriage_complete(nullptr), 0);
  EXPECT_EQ(le_tessera_carriage_declared(nullptr), 0);
  EXPECT_EQ(le_tessera_carriage_missing_count(nullptr), 0);
  EXPECT_EQ(le_tessera_carriage_missing(nullptr, 0), nullptr);
  EXPECT_STREQ(le_tessera_carriage_path(nullptr, "bank_track"), "");
  le_tessera_carriage_close(nullptr);
}

TEST(TesseraC, CarriageOfAnUnreadableBundle) {
  TempDir d;
  // A path that does not exist: four slots missing.
  le_tessera_carriage* h = le_tessera_carriage_open((d / "nowhere").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(le_tessera_carriage_missing_count(h), 4);
  EXPECT_EQ(le_tessera_carriage_complete(h), 0);
  le_tessera_carriage_close(h);
  // A container that fails to unpack: the resolver throws, the carriage has empty paths.
  std::string imx("IMX\0\x02\x00\x05\x00", 8);
  // imx was built with an explicit length of 8 because its content has zero bytes in it; without
  // the length the string would end after "IMX".
  writeFile(d / "broken.imx", imx);
  h = le_tessera_carriage_open((d / "broken.imx").c_str());
  // The failure to unpack does not come out as a null handle. Callers learn of it from `complete`
  // and the missing list, as for a bundle that lacks its files.
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(le_tessera_carriage_missing_count(h), 4);
  EXPECT_EQ(le_tessera_carriage_declared(h), 0);
  EXPECT_STREQ(le_tessera_carriage_path(h, "bank_track"), "");
  le_tessera_carriage_close(h);
}

TEST(TesseraC, MembersHandle) {
  Bundle b;
  // Success must leave the caller's buffer alone, so the error text means something only after a
  // null return.
  char err[256] = "untouched";
  le_tessera_members* h = le_tessera_members_open(b.path().c_str(), err, sizeof err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(le_tessera_members_n_donors(h), 3);
  EXPECT_EQ(le_tessera_members_band_w(h), 56);
  EXPECT_EQ(le_tessera_members_band_h(h), 40);
  // Three donors of 40 x 56 pixels at 3 bytes each, 20160 bytes: the size that both buffers of the
  // reorder call must have.
  EXPECT_EQ(le_tessera_members_band_bytes(h), 3u * 40 * 56 * 3);
  // Index 3 is the y of donor 1 in the flattened pairs.
  EXPECT_EQ(le_tessera_members_cent(h)[3], 4.0);
  EXPECT_EQ(le_tessera_members_aperture(h)[2], 2.5);
  EXPECT_EQ(le_tessera_members_c_canon(h)[1], 20.25);
  EXPECT_EQ(le_tessera_members_stamp(h)[11], 4);
  // The weights are raw bytes and may contain zeros, so they come with a length and are compared
  // by memcmp, not as a C string.
  ASSERT_EQ(le_tessera_members_head_pt_len(h), 24u);
  EXPECT_EQ(std::memcmp(le_tessera_members_head_pt(h), "bytes-tessera_head.v1.pt", 24), 0);
  EXPECT_STREQ(le_tessera_members_head_json(h), "{\"cfg\": 1}");
  EXPECT_EQ(le_tessera_members_manifest_json(h), manifest());
  EXPECT_EQ(le_tessera_members_bank_track_path(h), b.dir / "tessera_bank.v1.mp4");
  EXPECT_STREQ(le_tessera_members_bank_container(h), "mp4");
  EXPECT_STREQ(le_tessera_members_bank_codec(h), "h264");
  EXPECT_STREQ(le_tessera_members_bank_pix_fmt(h), "yuv444p");
  EXPECT_STREQ(le_tessera_members_bank_packing(h), "rgb24_frames");

  const size_t bytes = le_tessera_members_band_bytes(h), S = bytes / 3;
  std::vector<uint8_t> track(bytes), donor(bytes);
  // Every byte of frame f is f + 1, so the first byte of a donor slot tells which frame landed
  // there.
  for (size_t i = 0; i < bytes; ++i) track[i] = static_cast<uint8_t>(i / S + 1);
  EXPECT_EQ(le_tessera_members_reorder(h, track.data(), donor.data(), err, sizeof err), 0);
  EXPECT_EQ(donor[0], 2);  // track frame 1 is donor 0
  EXPECT_EQ(donor[S], 1);
  EXPECT_EQ(donor[2 * S], 3);
  // The C function tests its pointers before calling the C++ reorder, so the text names the C
  // function and not the band buffer. It returns 0 for success and 1 for failure.
  EXPECT_EQ(le_tessera_members_reorder(h, nullptr, donor.data(), err, sizeof err), 1);
  EXPECT_STREQ(err, "le_tessera_members_reorder: null argument");
  EXPECT_EQ(le_tessera_members_reorder(nullptr, track.data(), donor.data(), err, sizeof err), 1);
  le_tessera_members_close(h);

  // With a null handle, counts and sizes are 0, data pointers are null and texts are empty
  // strings.
  EXPECT_EQ(le_tessera_members_n_donors(nullptr), 0);
  EXPECT_EQ(le_tessera_members_band_w(nullptr), 0);
  EXPECT_EQ(le_tessera_members_band_h(nullptr), 0);
  EXPECT_EQ(le_tessera_members_band_bytes(nullptr), 0u);
  EXPECT_EQ(le_tessera_members_cent(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_aperture(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_c_canon(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_stamp(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_head_pt(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_head_pt_len(nullptr), 0u);
  for (auto fn : {le_tessera_members_head_json, le_tessera_members_manifest_json,
                  le_tessera_members_bank_track_path, le_tessera_members_bank_container,
                  le_tessera_members_bank_codec, le_tessera_members_bank_pix_fmt,
                  le_tessera_members_bank_packing})
    EXPECT_STREQ(fn(nullptr), "");
  le_tessera_members_close(nullptr);
}

TEST(TesseraC, MembersErrorsAndTheCallerBuffer) {
  char err[256];
  EXPECT_EQ(le_tessera_members_open(nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "le_tessera_members_open: null bundle_dir");

  Sidecar s;
  // The sidecar is well formed up to this value, which gives a short, known refusal for the buffer
  // checks below.
  s.n_donors = "0";
  Bundle b(manifest(), s);
  const std::string want = "tessera_bank.v1.json says n_donors=0";
  EXPECT_EQ(le_tessera_members_open(b.path().c_str(), err, sizeof err), nullptr);
  EXPECT_EQ(err, want);
  // Cut to err_len - 1 bytes and terminated; nothing written for no buffer or no room.
  char small[8];
  // The buffer is larger than the length passed on. With a length of 5 it gets "tess" and a
  // terminator at index 4, so index 5 must keep its 'z'.
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(le_tessera_members_open(b.path().c_str(), small, 5), nullptr);
  EXPECT_EQ(std::string(small), want.substr(0, 4));
  EXPECT_EQ(small[5], 'z');
  // A length of 1 has room for the terminator only, so the text is empty but still ends properly.
  char one[2] = {'z', 'z'};
  EXPECT_EQ(le_tessera_members_open(b.path().c_str(), one, 1), nullptr);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(one[1], 'z');
  // The length is signed: 0 and -3 both mean no room. A negative value taken as an unsigned size
  // would look like a huge buffer.
  char none[2] = {'z', 'z'};
  EXPECT_EQ(le_tessera_members_open(b.path().c_str(), none, 0), nullptr);
  EXPECT_EQ(le_tessera_members_open(b.path().c_str(), none, -3), nullptr);
  EXPECT_EQ(none[0], 'z');
  // A null buffer is allowed whatever the length; the null handle alone then signals the failure.
  EXPECT_EQ(le_tessera_members_open(b.path().c_str(), nullptr, 64), nullptr);

  // An incomplete bundle through the C function: the refusal text.
  Bundle partial(manifest(), Sidecar(), {0, 1, 2});
  EXPECT_EQ(le_tessera_members_open(partial.path().c_str(), err, sizeof err), nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test. The full refusal
  // is longer than err, so its end is cut off and only the beginning can be compared.
  EXPECT_EQ(
      std::string(err).rfind(
          "missing teeth member(s): head_config (tessera_head.v1.json) — carries 3 of 4. ONE", 0),
      0u)
      << err;
}

}  // namespace
