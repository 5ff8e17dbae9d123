// Hostile teeth members handed to the two entry points that take them whole: the batch run
// (le_tessera_run) and the utterance session's attach (le_utt_tessera_attach). Each row starts
// from the demo kit's members, breaks one of them (head configurations truncated, nested,
// huge, NaN, with duplicate keys or wrong types; head archives with entries outside the file,
// a lying directory, an unmodelled global, a storage too small; stamps with negative or
// enormous values whose products overflow) and expects the same refusal from both, with the
// session left as it was. Bank tracks that are truncated, carry an extra frame or have another
// size are refused whole by the bundle's bank decoder before anything can be attached. The
// address-sanitizer build runs every row too: no crash, no leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "le/le.h"
#include "le/le_tessera.h"
#include "tessera/pt_builder.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kKit = LE_DEMO_KIT_DIR;
const std::string kBundle = kKit + "/bundle";

// Everything an attach or a run takes, as owned copies a row can break.
struct Inputs {
  std::vector<uint8_t> bands;
  int n = 0;
  std::vector<double> cent, canon, aperture;
  std::vector<int32_t> stamp;
  std::string pt, headJson, manifest;
};

// The kit's members, read and decoded through the C functions.
const Inputs& kit() {
  static const Inputs in = [] {
    Inputs k;
    char err[512] = "";
    le_tessera_members* h = le_tessera_members_open(kBundle.c_str(), err, sizeof err);
    if (!h) {
      ADD_FAILURE() << err;
      return k;
    }
    k.n = le_tessera_members_n_donors(h);
    k.bands.resize(le_tessera_members_band_bytes(h));
    if (le_tessera_members_decode_bank(h, k.bands.data(), err, sizeof err)) ADD_FAILURE() << err;
    const size_t n = static_cast<size_t>(k.n);
    k.cent.assign(le_tessera_members_cent(h), le_tessera_members_cent(h) + 2 * n);
    k.canon.assign(le_tessera_members_c_canon(h), le_tessera_members_c_canon(h) + 2);
    k.aperture.assign(le_tessera_members_aperture(h), le_tessera_members_aperture(h) + n);
    k.stamp.assign(le_tessera_members_stamp(h), le_tessera_members_stamp(h) + 12);
    k.pt.assign(reinterpret_cast<const char*>(le_tessera_members_head_pt(h)),
                le_tessera_members_head_pt_len(h));
    k.headJson = le_tessera_members_head_json(h);
    k.manifest = le_tessera_members_manifest_json(h);
    le_tessera_members_close(h);
    return k;
  }();
  return in;
}

const std::string kAccepted = "(accepted)";

// One frame through le_tessera_run (a blank crop with an empty pi mask, which the pass skips):
// the error text, or kAccepted.
std::string viaRun(const Inputs& in) {
  const size_t canvas = 256 * 256;
  std::vector<uint8_t> crop(canvas * 3, 0), pi(canvas, 0), window(64 * 48 * 3, 0);
  int32_t skipped = -1;
  char err[2048] = "";
  const int32_t r = le_tessera_run(
      in.bands.data(), in.n, in.cent.data(), in.canon.data(), in.aperture.data(), in.stamp.data(),
      reinterpret_cast<const uint8_t*>(in.pt.data()), static_cast<int32_t>(in.pt.size()),
      in.headJson.c_str(), crop.data(), pi.data(), 1, window.data(), &skipped, err, sizeof err);
  if (r != 0) return err;
  EXPECT_EQ(skipped, 1);
  return kAccepted;
}

// An attach to `u`: the error text without the function's prefix, or kAccepted.
std::string viaAttach(le_utt* u, const Inputs& in) {
  char err[2048] = "";
  const int r = le_utt_tessera_attach(
      u, in.bands.data(), in.n, in.cent.data(), in.canon.data(), in.aperture.data(),
      in.stamp.data(), reinterpret_cast<const uint8_t*>(in.pt.data()),
      static_cast<int>(in.pt.size()), in.headJson.c_str(), in.manifest.c_str(), err, sizeof err);
  if (r == 0) return kAccepted;
  const std::string prefix = "le_utt_tessera_attach: ", text = err;
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A pickle integer of eight bytes (LONG1), which the small builder does not write.
std::string long8(int64_t v) {
  std::string s = "\x8a\x08";
  pt_test::put(s, static_cast<uint64_t>(v), 8);
  return s;
}

struct Row {
  const char* name;
  std::function<void(Inputs&)> edit;
  std::string want;  // the whole text, or kAccepted
  bool attachOnly = false;
};

std::vector<Row> hostileRows() {
  using namespace pt_test;
  const std::string k = "\"K\": 16";
  const std::string notServed = "teeth: serve configuration cannot be served (K=";
  const std::vector<Param> ps = headParams();
  const int32_t big = std::numeric_limits<int32_t>::max();
  const std::string kPoisons =
      " \u2014 a donor measure that is not a finite number poisons every retrieval distance, "
      "refusing";
  std::vector<Row> rows = {
      // Head configurations.
      {"config truncated", [](Inputs& in) { in.headJson.resize(in.headJson.size() / 2); },
       "teeth: JSON truncated"},
      {"config nested 100000 deep",
       [](Inputs& in) { in.headJson = "{\"x\": " + nested(100000) + "}"; },
       "teeth: JSON nests deeper than 256 levels"},
      {"config of the wrong type", [](Inputs& in) { in.headJson = "[\"retrieval\"]"; },
       "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema \u2014 "
       "refusing to serve defaults (W3-01)"},
      {"config K huge", [=](Inputs& in) { in.headJson = replaced(in.headJson, k, "\"K\": 1e300"); },
       notServed + "2147483647*"},
      {"config K NaN", [=](Inputs& in) { in.headJson = replaced(in.headJson, k, "\"K\": nan"); },
       notServed + "0*"},
      // A value that is not a number reads as 0.
      {"config K a string",
       [=](Inputs& in) { in.headJson = replaced(in.headJson, k, "\"K\": \"16\""); },
       notServed + "0*"},
      {"config K twice, the first sound",
       [=](Inputs& in) { in.headJson = replaced(in.headJson, k, k + ", \"K\": -1"); }, kAccepted},
      {"config envelope NaN",
       [](Inputs& in) {
         in.headJson =
             replaced(in.headJson, "\"envelope_clamp_255\": 12", "\"envelope_clamp_255\": nan");
       },
       "teeth: member envelope_clamp_255 != the envelope of record (12/255) \u2014 the envelope "
       "is a gated quantity"},
      // Head weight archives.
      {"archive empty", [](Inputs& in) { in.pt.clear(); }, "teeth: head .pt is not a zip"},
      {"archive cut in half", [](Inputs& in) { in.pt.resize(in.pt.size() / 2); },
       "teeth: head .pt has no zip EOCD"},
      {"directory offset outside the file",
       [](Inputs& in) { in.pt.replace(in.pt.size() - 22 + 16, 4, "\xff\xff\xff\x7f", 4); },
       "teeth: head .pt central directory is malformed"},
      {"directory size lies",
       [](Inputs& in) { in.pt.replace(in.pt.size() - 22 + 12, 4, std::string("\0\0\0\x10", 4)); },
       kAccepted},
      {"pickle calls builtins eval",
       [=](Inputs& in) {
         in.pt =
             buildHeadPt(ps, Pickle().proto().global("builtins", "eval").str("1").op("\x85R.").s);
       },
       "teeth: head .pt calls builtins eval \u2014 this reader refuses code it does not model"},
      {"storage offset at the int32 limit",
       [=](Inputs& in) {
         std::vector<Param> shortStore = ps;
         shortStore[9].offset = 2147483647;
         in.pt = buildHeadPt(ps, stateDictPickle(shortStore));
       },
       "teeth: head storage 9 too small"},
      {"storage offset 2^62",
       [=](Inputs& in) {
         Pickle p;
         p.proto()
             .global("collections", "OrderedDict")
             .op(")")
             .reduce()
             .mark()
             .str("cand.0.weight");
         p.global("torch._utils", "_rebuild_tensor_v2").mark();
         p.mark()
             .str("storage")
             .global("torch", "FloatStorage")
             .str("0")
             .str("cpu")
             .integer(0)
             .tuple();
         p.op("Q").op(long8(int64_t{1} << 62));
         p.mark().integer(16).integer(7).integer(3).integer(3).tuple();
         p.mark().integer(63).integer(9).integer(3).integer(1).tuple();
         p.op("\x89").global("collections", "OrderedDict").op(")").reduce().tuple().reduce();
         in.pt = buildHeadPt(ps, p.op("u.").s);
       },
       "teeth: unsupported pickle opcode 0x8a in head .pt"},
      {"head the builder writes", [=](Inputs& in) { in.pt = buildHeadPt(ps); }, kAccepted},
      // Stamps.
      {"stamp window x0 negative", [](Inputs& in) { in.stamp[2] = -5; },
       "teeth: GeometryStamp incoherent: window x-range escapes canvas;"},
      {"stamp band rows reversed", [](Inputs& in) { std::swap(in.stamp[7], in.stamp[8]); },
       "teeth: GeometryStamp incoherent: band rows escape window;"},
      {"stamp every value at the int32 minimum",
       [](Inputs& in) { in.stamp.assign(12, std::numeric_limits<int32_t>::min()); },
       "teeth: GeometryStamp incoherent: window dims must be positive; window x-range escapes "
       "canvas; window y-range escapes canvas; band rows escape window; band cols escape window; "
       "pad/shift_margin must be positive; stored band rows escape patch; stored band cols escape "
       "patch;"},
      // pad and margin at the limit pass every coherence rule while the stored band's side
      // (band rows + 2 x margin) overflows 32 bits and its byte count 64.
      {"stamp pad and margin at the int32 limit",
       [=](Inputs& in) { in.stamp[6] = in.stamp[11] = big; },
       "teeth stamp yields an implausible stored patch (4294967342x4294967326) \u2014 larger "
       "than 65536 on a side"},
      {"stamp margin past the band by 65536",
       [=](Inputs& in) {
         in.stamp[6] = 70000;
         in.stamp[11] = 65536;
       },
       "teeth stamp yields an implausible stored patch (131120x131104) \u2014 larger than 65536 "
       "on a side"},
      // Centroids and apertures that are not numbers.
      {"centroid NaN", [](Inputs& in) { in.cent[3] = std::nan(""); },
       "teeth: cent[1][1] is nan" + kPoisons},
      {"centroid huge", [](Inputs& in) { in.cent[0] = 1e300; }, kAccepted},
      {"canonical centroid infinite",
       [](Inputs& in) { in.canon[0] = std::numeric_limits<double>::infinity(); },
       "teeth: c_canon[0] is inf" + kPoisons},
      {"aperture NaN", [](Inputs& in) { in.aperture[7] = std::nan(""); },
       "teeth: aperture[7] is nan" + kPoisons},
      // The bundle's manifest (the attach reads its pi geometry).
      // A count past what memory can count is over the bank cap first (the batch run's own
      // refusal, under its name, is in the tessera stream tests).
      {"n_donors past what memory can count",
       [](Inputs& in) {
         in.n = std::numeric_limits<int32_t>::max();
         in.stamp[6] = in.stamp[11] = 32000;  // bands of 64048 x 64032
         in.cent.resize(2);                   // never read: the count is refused first
       },
       "n_donors=2147483647 (at most 1024)", true},
      {"manifest truncated", [](Inputs& in) { in.manifest.resize(in.manifest.size() / 2); },
       "teeth: JSON truncated", true},
      {"manifest nested 100000 deep", [](Inputs& in) { in.manifest = nested(100000); },
       "teeth: JSON nests deeper than 256 levels", true},
  };
  return rows;
}

bool matches(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*')
    return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return got == want;
}

class TeethHostile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctx_ = le_create(kBundle.c_str(), "b1", 1, nullptr);
    ASSERT_NE(ctx_, nullptr) << le_last_error();
    ASSERT_GT(kit().n, 0);
  }
  static void TearDownTestSuite() {
    le_destroy(ctx_);
    ctx_ = nullptr;
  }
  static le_ctx* ctx_;
};
le_ctx* TeethHostile::ctx_ = nullptr;

TEST_F(TeethHostile, BothEntryPointsRefuseEveryRow) {
  le_utt_opts o{};
  const std::string motion = kKit + "/motion";
  o.motion_dir = motion.c_str();
  o.steady_model = "-";
  le_utt* u = le_utt_create(ctx_, &o);
  ASSERT_NE(u, nullptr) << le_utt_last_error();
  ASSERT_EQ(viaRun(kit()), kAccepted);
  for (const Row& r : hostileRows()) {
    SCOPED_TRACE(r.name);
    Inputs in = kit();
    r.edit(in);
    const std::string attached = viaAttach(u, in);
    RecordProperty(r.name, attached);
    EXPECT_TRUE(matches(attached, r.want)) << attached;
    if (!r.attachOnly) {
      const std::string ran = viaRun(in);
      EXPECT_TRUE(matches(ran, r.want)) << ran;
    }
    // A refusal leaves the session as it was: no stage.
    if (r.want != kAccepted) {
      EXPECT_EQ(le_utt_tessera_stats(u, nullptr, nullptr, nullptr, 0), 0);
    }
    // An accepted row armed a stage; the next row starts from none again.
    if (attached == kAccepted) {
      le_utt_destroy(u);
      u = le_utt_create(ctx_, &o);
      ASSERT_NE(u, nullptr) << le_utt_last_error();
    }
  }
  le_utt_destroy(u);
}

// Bank tracks rewritten in a copy of the kit's bundle: cut short, one frame longer, two pixels
// wider. The decoder refuses each whole and leaves the caller's buffer as it was.
TEST_F(TeethHostile, BankTracksThatDoNotMatchTheSidecarAreRefusedWhole) {
  struct Track {
    const char* name;
    std::string ffmpegArgs;  // applied to the kit's track; empty: cut the file in half
    std::string want;
  } tracks[] = {
      {"truncated", "", "*refusing to serve"},  // the decoder's text varies with the cut
      {"one frame more", "-vf tpad=stop=1:stop_mode=clone",
       "le_tessera_members_decode_bank: bank track carries more frames than the sidecar's n_donors "
       "\u2014 sidecar/track "
       "mismatch, refusing to serve"},
      {"two pixels wider", "-vf scale=iw+2:ih:flags=neighbor",
       "le_tessera_members_decode_bank: reference bank track is 58x40, the geometry stamp says "
       "56x40 \u2014 geometry mismatch, "
       "refusing to serve"},
  };
  for (const Track& t : tracks) {
    SCOPED_TRACE(t.name);
    le_test::TempDir dir;
    const std::string b = dir / "bundle";
    fs::copy(kBundle, b, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    const std::string track = b + "/tessera_bank.v1.mp4", src = dir / "src.mp4";
    fs::rename(track, src);
    if (t.ffmpegArgs.empty()) {
      const std::string bytes = le_test::readFile(src);
      le_test::writeFile(track, bytes.substr(0, bytes.size() / 2));
    } else {
      const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + src + "' " + t.ffmpegArgs +
                              " -c:v libx264 -qp 0 -pix_fmt yuv444p -profile:v high444 '" + track +
                              "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    char err[1024] = "";
    le_tessera_members* h = le_tessera_members_open(b.c_str(), err, sizeof err);
    ASSERT_NE(h, nullptr) << err;
    std::vector<uint8_t> out(le_tessera_members_band_bytes(h), 0xA5);
    EXPECT_EQ(le_tessera_members_decode_bank(h, out.data(), err, sizeof err), 1);
    const std::string text = err;
    if (t.want.front() == '*') {
      EXPECT_NE(text.find(t.want.substr(1)), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, t.want);
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<long>(out.size()))
        << "a partial bank was written";
    le_tessera_members_close(h);
  }
}

}  // namespace
