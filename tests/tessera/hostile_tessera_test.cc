// Hostile teeth-borrow members. Sidecars and manifests go through the C function
// le_tessera_members_open, head configurations through the serve-configuration reader, head
// weight archives through the head loader: truncated, deeply nested, huge numbers, NaN,
// duplicate keys, wrong types, archive entries outside the file, a lying central directory, a
// pickle that calls a global nobody modelled, storages too small, and stamps whose products
// overflow. Each row expects its refusal text (or "(opened)" where the reader accepts the
// form), and the ASan build checks that nothing crashes or leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "le/le_tessera.h"
#include "pt_builder.h"
#include "tessera/le_bundle_tessera.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pt.h"
#include "test_util.h"

namespace {

using le_test::TempDir;
using le_test::throwText;
using le_test::writeFile;

const char* const kSidecar = "tessera_bank.v1.json";
const std::string kGeometry =
    R"({"canvas_w": 256, "canvas_h": 256, "window_x0": 96, "window_y0": 157, "window_w": 64,
        "window_h": 48, "pad": 8, "band_r0": 8, "band_r1": 40, "band_c0": 8, "band_c1": 56,
        "shift_margin": 4})";

// The sound sidecar, key by key; a row replaces one value or the whole text.
std::string sidecar(const std::string& replaceKey = "", const std::string& value = "") {
  const std::vector<std::pair<std::string, std::string>> kv = {
      {"format", "\"tessera_bank.v1\""},
      {"n_donors", "3"},
      {"geometry", kGeometry},
      {"track_order", "[1, 0, 2]"},
      {"cent", "[[1, 2], [3, 4], [5, 6]]"},
      {"aperture", "[0.5, 1.5, 2.5]"},
      {"c_canon", "[10.5, 20.25]"},
      {"codec", R"({"codec": "h264", "pix_fmt": "yuv444p"})"}};
  std::string j = "{";
  bool replaced = false;
  for (const auto& [k, v] : kv) {
    j += (j.size() > 1 ? ", \"" : "\"") + k + "\": " + (k == replaceKey ? value : v);
    replaced = replaced || k == replaceKey;
  }
  if (!replaceKey.empty() && !replaced) j += ", \"" + replaceKey + "\": " + value;  // a new key
  return j + "}";
}

const std::string kManifest =
    R"({"format": "le-bundle-v0", "agent": "a", "NT": 4, "W": 64, "H": 64, "crop": 32})";

struct MemberRow {
  const char* name;
  std::string sidecar;
  std::string manifest;
  std::string want;  // "%S": the sidecar's file name; "(opened)": accepted
};

std::string openMembers(const MemberRow& r) {
  TempDir d;
  writeFile(d / "manifest.json", r.manifest.empty() ? kManifest : r.manifest);
  writeFile(d / "tessera_bank.v1.mp4", "track");
  writeFile(d / kSidecar, r.sidecar);
  writeFile(d / "tessera_head.v1.pt", "weights");
  writeFile(d / "tessera_head.v1.json", "{}");
  char err[2048] = {};
  le_tessera_members* h = le_tessera_members_open(d.path().c_str(), err, sizeof err);
  if (!h) return err;
  le_tessera_members_close(h);
  return "(opened)";
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string sub(std::string s) {
  for (size_t at; (at = s.find("%S")) != std::string::npos;) s.replace(at, 2, kSidecar);
  return s;
}

TEST(HostileTessera, MembersThroughTheCInterface) {
  const std::string S = kSidecar;
  const std::string notJson = "teeth: " + S + " is not readable JSON: teeth: ";
  const std::string full = sidecar();
  const std::vector<MemberRow> rows = {
      // Truncated.
      {"sidecar empty", "", "", notJson + "JSON truncated"},
      {"sidecar cut after a key", full.substr(0, full.find("\"n_donors\": ") + 12), "",
       notJson + "JSON truncated"},
      {"sidecar cut inside an array", full.substr(0, full.find("[1, 0") + 3), "",
       notJson + "JSON truncated"},
      {"manifest cut", sidecar(), "{\"format\": \"le-bundle-v0\", \"tessera\": {",
       "teeth: %M is not readable JSON: teeth: JSON truncated"},
      // Deeply nested.
      {"sidecar nested 100000 deep", sidecar("extra", nested(100000)), "",
       notJson + "JSON nests deeper than 256 levels"},
      {"manifest nested 100000 deep", sidecar(),
       kManifest.substr(0, kManifest.size() - 1) + ", \"x\": " + nested(100000) + "}",
       "teeth: %M is not readable JSON: teeth: JSON nests deeper than 256 levels"},
      {"nested 256 deep is read", sidecar("extra", nested(255)), "", "(opened)"},
      // Huge numbers.
      {"n_donors 1e300", sidecar("n_donors", "1e300"), "",
       S + " carries n_donors=2147483647, over the owner's cap of 1024 (ruling 2026-08-28). This "
           "reader REFUSES rather than capping: the selector is the bank's BUILD-time cap "
           "selector, and a second one here would change which donors reach the mouth while "
           "every count-based check stayed green. Rebuild the bank."},
      {"n_donors past the double range", sidecar("n_donors", "1e999"), "",
       S + " carries n_donors=2147483647, over the owner's cap of 1024 (ruling 2026-08-28). This "
           "reader REFUSES rather than capping: the selector is the bank's BUILD-time cap "
           "selector, and a second one here would change which donors reach the mouth while "
           "every count-based check stayed green. Rebuild the bank."},
      {"n_donors -1e300", sidecar("n_donors", "-1e300"), "", S + " says n_donors=-2147483648"},
      {"track_order 1e300", sidecar("track_order", "[1e300, 0, 2]"), "",
       S + " track_order[0]=2147483647 is outside [0,3)"},
      {"cent past the double range", sidecar("cent", "[[1, 2], [1e999, 4], [5, 6]]"), "",
       S + " cent[1][0] is inf \u2014 a donor measure that is not a finite number poisons every "
           "retrieval distance, refusing"},
      // NaN.
      {"n_donors NaN", sidecar("n_donors", "nan"), "", S + " says n_donors=0"},
      {"track_order NaN where 0 belongs", sidecar("track_order", "[1, nan, 2]"), "",
       S + " track_order[1] is nan \u2014 not a reference index, refusing"},
      {"track_order a string where 0 belongs", sidecar("track_order", "[1, \"0\", 2]"), "",
       S + " track_order[1] is not a number \u2014 not a reference index, refusing"},
      {"cent NaN", sidecar("cent", "[[1, 2], [3, 4], [5, nan]]"), "",
       S + " cent[2][1] is nan \u2014 a donor measure that is not a finite number poisons every "
           "retrieval distance, refusing"},
      {"aperture -inf", sidecar("aperture", "[0.5, -inf, 2.5]"), "",
       S + " aperture[1] is -inf \u2014 a donor measure that is not a finite number poisons "
           "every retrieval distance, refusing"},
      {"c_canon NaN", sidecar("c_canon", "[nan, 1]"), "",
       S + " c_canon[0] is nan \u2014 a donor measure that is not a finite number poisons every "
           "retrieval distance, refusing"},
      {"stamp value NaN", sidecar("geometry", R"({"canvas_w": nan})"), "",
       "teeth: " + S + ".geometry lacks numeric 'canvas_h'"},
      // Duplicate keys: the first occurrence is the one read, whatever follows.
      {"n_donors twice, second over the cap",
       "{\"n_donors\": 3, " + full.substr(1, full.size() - 2) + ", \"n_donors\": 5000}", "",
       "(opened)"},
      {"format twice, first wrong", "{\"format\": \"x\", " + sidecar().substr(1), "",
       S + " declares format 'x', not 'tessera_bank.v1' \u2014 this reader does not know that "
           "generation and will not guess at its keys."},
      // Wrong types.
      {"sidecar an array", "[1, 2, 3]", "",
       S + " declares format '', not 'tessera_bank.v1' \u2014 this reader does not know that "
           "generation and will not guess at its keys."},
      {"n_donors a string", sidecar("n_donors", "\"3\""), "",
       "teeth: " + S + " lacks numeric 'n_donors'"},
      {"track_order an object", sidecar("track_order", "{\"0\": 1}"), "",
       S + " lacks one of track_order/cent/aperture/c_canon as an array"},
      {"cent of strings", sidecar("cent", R"([["a", "b"], [3, 4], [5, 6]])"), "", "(opened)"},
      {"geometry value a string", sidecar("geometry", R"({"canvas_w": "256"})"), "",
       "teeth: " + S + ".geometry lacks numeric 'canvas_w'"},
      {"codec a number", sidecar("codec", "7"), "",
       "%D: neither manifest.tessera.bank_pix_fmt nor " + S +
           ".codec.pix_fmt states the reference track's pixel format. A decoder handed no "
           "format negotiates one, and the one it settles on is 4:2:0 \u2014 lossy chroma on "
           "reference pixels IS the borrow degrading. Refusing rather than letting it guess."},
      {"manifest tessera block an array", sidecar(),
       kManifest.substr(0, kManifest.size() - 1) + ", \"tessera\": [1]}", "(opened)"},
      // Stamps whose products overflow 32 bits: the band is measured in 64 bits and refused.
      {"band rows overflow 32 bits",
       sidecar("geometry",
               R"({"canvas_w": 256, "canvas_h": 256, "window_x0": 96, "window_y0": 157,
                   "window_w": 64, "window_h": 48, "pad": 8, "band_r0": -2147483648,
                   "band_r1": 2147483647, "band_c0": 8, "band_c1": 56, "shift_margin": 2147483647})"),
       "",
       "teeth stamp yields an implausible stored patch (4294967342x8589934589) \u2014 larger "
       "than 65536 on a side"},
      {"band from values past the int range",
       sidecar("geometry",
               R"({"canvas_w": 256, "canvas_h": 256, "window_x0": 96, "window_y0": 157,
                   "window_w": 64, "window_h": 48, "pad": 8, "band_r0": -1e300,
                   "band_r1": 1e300, "band_c0": 8, "band_c1": 56, "shift_margin": -1e300})"),
       "", "teeth stamp yields a non-positive stored patch (-4294967248x-1)"},
      {"largest band accepted, its bytes counted in 64 bits",
       sidecar("geometry",
               R"({"canvas_w": 256, "canvas_h": 256, "window_x0": 96, "window_y0": 157,
                   "window_w": 64, "window_h": 48, "pad": 8, "band_r0": 0,
                   "band_r1": 65536, "band_c0": 0, "band_c1": 65536, "shift_margin": 0})"),
       "", "(opened)"},
  };
  for (const MemberRow& r : rows) {
    const std::string got = openMembers(r);
    RecordProperty(r.name, got);
    std::string want = sub(r.want);
    // Directory-dependent texts: compare the part after the path.
    const size_t pathEnd = want.rfind("%M");
    if (want.rfind("%D", 0) == 0 || pathEnd != std::string::npos) {
      const std::string tail = want.substr(want.find('%') + 2);
      const std::string head = want.substr(0, want.find('%'));
      EXPECT_EQ(got.rfind(head, 0), 0u) << r.name << "\n  got: " << got;
      EXPECT_TRUE(got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(),
                                                           tail) == 0)
          << r.name << "\n  got:  " << got << "\n  want: ..." << tail;
    } else {
      EXPECT_EQ(got, want) << r.name;
    }
  }
}

// The largest band the stamp allows, with the most donors, counts its bytes without
// overflowing: 1024 x 65536 x 65536 x 3.
TEST(HostileTessera, LargestBandBytesDoNotOverflow) {
  TempDir d;
  writeFile(d / "manifest.json", kManifest);
  writeFile(d / "tessera_bank.v1.mp4", "track");
  std::string order = "[", cent = "[", aperture = "[";
  for (int i = 0; i < 1024; ++i) {
    order += (i ? ", " : "") + std::to_string(i);
    cent += i ? ", [1, 2]" : "[1, 2]";
    aperture += i ? ", 1" : "1";
  }
  std::string s = sidecar("geometry",
                          R"({"canvas_w": 256, "canvas_h": 256, "window_x0": 96, "window_y0": 157,
                              "window_w": 64, "window_h": 48, "pad": 8, "band_r0": 0,
                              "band_r1": 65536, "band_c0": 0, "band_c1": 65536, "shift_margin": 0})");
  auto put = [&](const std::string& key, const std::string& v) {
    const size_t at = s.find("\"" + key + "\": ") + key.size() + 4;
    const size_t end = key == "n_donors" ? s.find(',', at) : s.find(']', at) + 1;
    s.replace(at, end - at, v);
  };
  put("n_donors", "1024");
  put("track_order", order + "]");
  put("aperture", aperture + "]");
  s.replace(s.find("\"cent\": ") + 8, s.find("]]") + 2 - (s.find("\"cent\": ") + 8), cent + "]");
  writeFile(d / kSidecar, s);
  writeFile(d / "tessera_head.v1.pt", "w");
  writeFile(d / "tessera_head.v1.json", "{}");
  char err[512] = {};
  le_tessera_members* h = le_tessera_members_open(d.path().c_str(), err, sizeof err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_EQ(le_tessera_members_band_bytes(h), 1024ull * 65536 * 65536 * 3);
  le_tessera_members_close(h);
}

// ---- head configuration ----------------------------------------------------------------------

TEST(HostileTessera, HeadConfigurations) {
  using le::tessera::ServeConfig;
  const std::string good =
      R"({"retrieval": {"kshort": 64, "aperture_tol": 0.25, "cut": 48, "K": 8},
          "temporal": {"hysteresis": 4, "lookahead": 2}})";
  struct Row {
    const char* name;
    std::string text, want;
  };
  const std::vector<Row> rows = {
      {"truncated", good.substr(0, good.size() / 2), "teeth: JSON truncated"},
      {"nested 100000 deep", "{\"x\": " + nested(100000) + "}",
       "teeth: JSON nests deeper than 256 levels"},
      {"wrong type at the top", "\"retrieval\"",
       "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema \u2014 "
       "refusing to serve defaults (W3-01)"},
      {"envelope NaN",
       good.substr(0, good.size() - 1) + R"(, "decode": {"envelope_clamp_255": nan}})",
       "teeth: member envelope_clamp_255 != the envelope of record (12/255) \u2014 the envelope "
       "is a gated quantity"},
  };
  for (const Row& r : rows) {
    const std::string got = throwText([&] { ServeConfig::fromHeadMemberJson(r.text); });
    RecordProperty(r.name, got);
    EXPECT_EQ(got, r.want) << r.name;
  }
  // Huge numbers and duplicate keys read as what they saturate to, and the first key wins.
  const ServeConfig huge = ServeConfig::fromHeadMemberJson(
      R"({"retrieval": {"kshort": 1e300, "aperture_tol": 1e999, "cut": -1e300, "K": nan,
                        "K": 5},
          "temporal": {"hysteresis": 4, "lookahead": 2}})");
  EXPECT_EQ(huge.kshort, 2147483647);
  EXPECT_EQ(huge.cut, -2147483647 - 1);
  EXPECT_EQ(huge.K, 0);
}

// ---- head weights ----------------------------------------------------------------------------

std::string headText(const std::string& file) {
  return throwText([&] { le::tessera::loadHeadPt(pt_test::bytes(file)); });
}

// A pickle integer of eight bytes (LONG1), which the small builder does not write.
std::string long8(int64_t v) {
  std::string s = "\x8a\x08";
  pt_test::put(s, static_cast<uint64_t>(v), 8);
  return s;
}

TEST(HostileTessera, HeadWeightArchives) {
  using namespace pt_test;
  const std::vector<Param> ps = headParams();
  const std::string good = buildHeadPt(ps);
  const size_t eocd = good.size() - 22;
  struct Row {
    const char* name;
    std::string file, want;
  };
  std::vector<Row> rows;
  rows.push_back({"empty", "", "teeth: head .pt is not a zip"});
  rows.push_back({"cut in half", good.substr(0, good.size() / 2), "teeth: head .pt has no zip EOCD"});
  {
    std::string f = good;  // the central directory's offset past the end of the file
    f.replace(eocd + 16, 4, std::string("\xff\xff\xff\x7f", 4));
    rows.push_back({"directory offset outside the file", f,
                    "teeth: head .pt central directory is malformed"});
  }
  {
    std::string f = good;  // the directory's size claims more bytes than the file has
    f.replace(eocd + 12, 4, std::string("\x00\x00\x00\x10", 4));
    // The reader walks the entries by count and bounds every one; the size field is not used.
    rows.push_back({"directory size lies", f, "(no exception)"});
  }
  {
    std::string f = good;  // fewer entries declared than written: data.pkl's storages vanish
    f.replace(eocd + 8, 2, std::string("\x01\x00", 2));
    f.replace(eocd + 10, 2, std::string("\x01\x00", 2));
    rows.push_back({"directory lists only data.pkl", f, "teeth: head storage 0 missing"});
  }
  // The pickle: a global nobody modelled, at the top and as a storage type.
  rows.push_back({"calls builtins eval",
                  buildHeadPt(ps, Pickle().proto().global("builtins", "eval").str("1").op("\x85R.").s),
                  "teeth: head .pt calls builtins eval \u2014 this reader refuses code it does not "
                  "model"});
  rows.push_back(
      {"storage of an unmodelled type",
       buildHeadPt(ps, Pickle().proto().global("collections", "OrderedDict").op(")").reduce()
                           .mark().str("cand.0.weight")
                           .tensor("0", 0, {16, 7, 3, 3}, "subprocess.Popen").op("u.").s),
       "teeth: head .pt storage is torch subprocess.Popen, not torch FloatStorage \u2014 refusing "
       "to reinterpret it"});
  // Storages too small, with offsets and shapes whose products overflow 64 bits.
  {
    Pickle p;
    p.proto().global("collections", "OrderedDict").op(")").reduce().mark().str("cand.0.weight");
    // _rebuild_tensor_v2(storage, offset = 2^62, shape, stride, ...)
    p.global("torch._utils", "_rebuild_tensor_v2").mark();
    p.mark().str("storage").global("torch", "FloatStorage").str("0").str("cpu").integer(0).tuple();
    p.op("Q").op(long8(int64_t{1} << 62));
    p.mark().integer(16).integer(7).integer(3).integer(3).tuple();
    p.mark().integer(63).integer(9).integer(3).integer(1).tuple();
    p.op("\x89").global("collections", "OrderedDict").op(")").reduce().tuple().reduce();
    p.op("u.");
    rows.push_back({"offset 2^62 as an eight-byte integer", buildHeadPt(ps, p.s),
                    "teeth: unsupported pickle opcode 0x8a in head .pt"});
  }
  {
    std::vector<Param> big = ps;
    big[0].shape = {1048576, 1048576, 1048576, 4};  // 2^62 elements, 2^64 bytes
    rows.push_back({"shape whose byte count overflows", buildHeadPt(ps, stateDictPickle(big)),
                    "teeth: head 'cand.0.weight' has shape [1048576,1048576,1048576,4] \u2014 not "
                    "the BlendHead(16) arch"});
  }
  {
    std::vector<Param> shortStore = ps;
    shortStore[9].offset = 2147483647;
    rows.push_back({"offset at the int32 limit", buildHeadPt(ps, stateDictPickle(shortStore)),
                    "teeth: head storage 9 too small"});
  }
  for (const Row& r : rows) {
    const std::string got = headText(r.file);
    RecordProperty(r.name, got);
    EXPECT_EQ(got, r.want) << r.name;
  }
}

}  // namespace
