// Identity arrays (mapped, rescaled, the prior video through its cursor) and the drive loop.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/le_bundle.h"
#include "bundle/le_identity.h"
#include "driver/le_driver.h"
#include "driver/video_fixtures.h"
#include "test_util.h"

namespace {

using le_test::throwText;

// Copies the elements' memory as it stands, in the machine's byte order, so T must be a plain type
// without pointers. Three int32_t values give 12 bytes.
template <class T>
std::string bytesOf(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Deterministic filler: element k of a member is a function of the member's salt and k.
std::vector<uint16_t> halves(size_t n, uint16_t salt) {
  std::vector<uint16_t> v(n);
  // The cast wraps modulo 65536. With salt 1, k = 2114 gives 65535 and k = 2115 gives 65566,
  // stored as 30.
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint16_t>(k * 31 + salt);
  return v;
}

constexpr int kNT = 3, kCrop = 8;
// Elements per frame, not bytes. Each element is a 16-bit half, so one pooled frame takes 131072
// bytes.
constexpr size_t kPooled = 65536, kFsRed = 262144;

// A bundle directory with its manifest and whichever members a test asks for.
struct Bundle {
  le_test::TempDir dir;
  // By default the stamp (srcW, srcH) equals the canvas (W, H), so M is served unscaled. The
  // writers below size their files from nt and crop, so a test must change those before it writes
  // any member.
  int W = 64, H = 48, srcW = 64, srcH = 48, frames = 2, crop = kCrop, nt = kNT;
  std::string extra;  // more manifest members, each starting with ","

  std::string path(const std::string& name) const { return dir / name; }
  // Uses the field values at the moment of the call. extra is pasted just before the closing
  // brace, which is why its members bring their own leading comma.
  void writeManifest() const {
    const std::string text =
        "{\"format\": \"le-bundle-v0\", \"agent\": \"a\", \"NT\": " + std::to_string(nt) +
        ", \"H\": " + std::to_string(H) + ", \"W\": " + std::to_string(W) +
        ", \"crop\": " + std::to_string(crop) +
        ", \"amount\": 1.3, \"sigma\": 2.0, \"ksize\": 13, \"frames\": " + std::to_string(frames) +
        ", \"M_src_w\": " + std::to_string(srcW) + ", \"M_src_h\": " + std::to_string(srcH) +
        extra + "}";
    le_test::writeFile(dir / "manifest.json", text);
  }
  // Rewrites the manifest on each call and reads it back through the library's loader, so later
  // changes to the fields reach the file only through another call.
  le::Manifest manifest() const {
    writeManifest();
    return le::loadManifest(dir.path());
  }
  // A name with a slash gets its parent directory first: "drive/xs.f32" makes drive under the
  // bundle. mkdir -p accepts a directory that is already there, so several members can share one.
  void put(const std::string& name, const std::string& bytes) const {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
      std::system(("mkdir -p '" + (dir / name.substr(0, slash)) + "'").c_str());
    le_test::writeFile(dir / name, bytes);
  }
  // delta counts bytes, not elements: a negative one cuts the end and a positive one pads with
  // 'x'. With nt = 3 the full size is 65536 * 3 * 2 = 393216 bytes, and delta -1 leaves 393215.
  void pooled(const std::string& name = "pooled64.f16", long delta = 0) const {
    std::string b = bytesOf(halves(kPooled * nt, 1));
    b.resize(b.size() + delta, 'x');
    put(name, b);
  }
  // Three planes of crop by crop halves per frame: 3 * 8 * 8 * 3 = 576 halves, or 1152 bytes, at
  // the defaults. A delta of -2 therefore drops one whole half.
  void rawPrior(long delta = 0) const {
    std::string b = bytesOf(halves(size_t(3) * crop * crop * nt, 2));
    b.resize(b.size() + delta, 'x');
    put("P.f16", b);
  }
  void fsRed(long delta = 0) const {
    std::string b = bytesOf(halves(kFsRed * nt, 3));
    b.resize(b.size() + delta, 'x');
    put("fs_red.f16", b);
  }
  // Six floats per frame. The values rise strictly with k, so no two entries are equal and a wrong
  // index shows. Entry 8, for example, is about 0.8 - 0.7 + 0.064 = 0.164.
  std::vector<float> mValues() const {
    std::vector<float> m(size_t(nt) * 6);
    for (size_t k = 0; k < m.size(); ++k)
      m[k] = 0.1f * static_cast<float>(k) - 0.7f + 1e-3f * k * k;
    return m;
  }
  void transforms(const std::string& name = "M.f32", long delta = 0) const {
    std::string b = bytesOf(mValues());
    b.resize(b.size() + delta, 'x');
    put(name, b);
  }
  // Writes 63 floats per loop frame to each keypoint file. xd is the negative of xs, so mixing up
  // the two files shows. The loop length comes from si and is not tied to the frames field, which
  // the test must set to match; si values are written unchecked, so bad ones can be planted.
  void drive(const std::vector<int32_t>& si, const std::string& dirName = "drive",
             const std::string& xs = "xs", const std::string& xd = "xd",
             const std::string& sin = "si") const {
    std::vector<float> a(si.size() * 63), b(si.size() * 63);
    for (size_t k = 0; k < a.size(); ++k) {
      a[k] = static_cast<float>(k);
      b[k] = -static_cast<float>(k);
    }
    put(dirName + "/" + xs + ".f32", bytesOf(a));
    put(dirName + "/" + xd + ".f32", bytesOf(b));
    put(dirName + "/" + sin + ".i32", bytesOf(si));
  }
};

TEST(Identity, MapsEveryArrayAndServesFramesFromTheMappings) {
  Bundle b;
  b.pooled();
  b.rawPrior();
  b.fsRed();
  b.transforms();
  // The second argument is the function that opens a prior video. With P.f16 present it is not
  // needed, as the backend name below confirms.
  le::Identity id(b.manifest(), le::openPriorPlayer);
  EXPECT_EQ(id.NT, kNT);
  EXPECT_EQ(id.crop, kCrop);
  const auto pooled = halves(kPooled * kNT, 1);
  const auto prior = halves(size_t(3) * kCrop * kCrop * kNT, 2);
  const auto fs = halves(kFsRed * kNT, 3);
  const auto m = b.mValues();
  for (int i = 0; i < kNT; ++i) {
    EXPECT_EQ(std::memcmp(id.pooled64(i), &pooled[i * kPooled], kPooled * 2), 0) << i;
    EXPECT_EQ(std::memcmp(id.P(i), &prior[size_t(i) * 3 * kCrop * kCrop], 3 * kCrop * kCrop * 2), 0)
        << i;
    EXPECT_EQ(std::memcmp(id.fsRed(i), &fs[i * kFsRed], kFsRed * 2), 0) << i;
    // 24 bytes are the six floats of one frame.
    EXPECT_EQ(std::memcmp(id.M(i), &m[i * 6], 24), 0) << "stamp equals canvas: bit-identical";
  }
  EXPECT_EQ(id.priorBackend(), "mmap P.f16");
  // A mapped prior holds no decoded frames and no source position, so both counters stay at zero.
  EXPECT_EQ(id.priorResidentBytes(), 0u);
  EXPECT_EQ(id.priorSeeks(), 0u);
  id.walkP(1);  // nothing to walk
}

// The manifest names none of these files, so they are found only through the fallback from short
// to canonical names. The bundle has no prior frames; the reduced features under their canonical
// name are enough for the constructor to accept it.
TEST(Identity, CanonicalMemberNamesAreFound) {
  Bundle b;
  b.pooled("pooled_features.f16");
  b.put("feature_synth.f16", bytesOf(halves(kFsRed * kNT, 3)));
  b.transforms("paste_transform.f32");
  le::Identity id(b.manifest(), le::openPriorPlayer);
  EXPECT_EQ(id.fsRed(2)[0], halves(kFsRed * kNT, 3)[2 * kFsRed]);
  // Frame 1, entry 2 is element 1 * 6 + 2 = 8 of the flat array.
  EXPECT_EQ(id.M(1)[2], b.mValues()[8]);
}

TEST(Identity, RefusesMembersOfTheWrongSize) {
  struct Case {
    const char* what;
    // Runs on a complete, valid bundle and damages one member, so the error can come only from
    // that member.
    std::function<void(Bundle&)> breakIt;
    std::string member;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"pooled one byte short", [](Bundle& b) { b.pooled("pooled64.f16", -1); }, "pooled64.f16",
       "size mismatch "},
      {"pooled one byte long", [](Bundle& b) { b.pooled("pooled64.f16", 1); }, "pooled64.f16",
       "size mismatch "},
      {"P.f16 short", [](Bundle& b) { b.rawPrior(-2); }, "P.f16", "size mismatch "},
      {"fs_red long", [](Bundle& b) { b.fsRed(2); }, "fs_red.f16", "size mismatch "},
      {"M one extra byte", [](Bundle& b) { b.transforms("M.f32", 1); }, "M.f32", "size mismatch "},
      {"M one float short", [](Bundle& b) { b.transforms("M.f32", -4); }, "M.f32",
       "size mismatch "},
      {"pooled missing", [](Bundle& b) { ::unlink(b.path("pooled64.f16").c_str()); },
       "pooled64.f16", "cannot open "},
      {"M missing", [](Bundle& b) { ::unlink(b.path("M.f32").c_str()); }, "M.f32", "cannot open "},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps one case's damage out of the next. The good members
    // are written first because breakIt overwrites or unlinks them.
    Bundle b;
    b.pooled();
    b.rawPrior();
    b.fsRed();
    b.transforms();
    c.breakIt(b);
    // Loaded outside throwText, so that a failure to read the manifest cannot pass for the
    // constructor's refusal.
    const le::Manifest m = b.manifest();
    EXPECT_EQ(throwText([&] { le::Identity id(m, le::openPriorPlayer); }),
              c.prefix + b.path(c.member))
        << c.what;
  }
}

TEST(Identity, NoPriorAtAllIsRefusedBeforeMapping) {
  Bundle b;
  b.pooled("pooled64.f16", -1);  // would fail too, but the prior check comes first
  b.transforms();
  const le::Manifest m = b.manifest();
  // rfind with position 0 yields 0 only when the message starts with this text; the rest of the
  // message is left open.
  EXPECT_EQ(throwText([&] { le::Identity id(m, le::openPriorPlayer); })
                .rfind("this bundle carries neither P.f16 nor "
                       "fs_red.f16",
                       0),
            0u);
}

TEST(Identity, RescalesTransformsFromTheStamp) {
  struct Case {
    int W, H, srcW, srcH;
  };
  // The first stamp doubles exactly and the second scales both axes by 1.5. The third scales x by
  // 30/45 and y by 50/20 = 2.5, so exchanged axes would show.
  for (const Case& c : {Case{64, 48, 32, 24}, Case{1920, 1080, 1280, 720}, Case{30, 50, 45, 20}}) {
    Bundle b;
    b.W = c.W;
    b.H = c.H;
    b.srcW = c.srcW;
    b.srcH = c.srcH;
    b.pooled();
    b.fsRed();
    b.transforms();
    le::Identity id(b.manifest(), le::openPriorPlayer);
    const auto m = b.mValues();
    const double sx = double(c.W) / c.srcW, sy = double(c.H) / c.srcH;
    for (int i = 0; i < kNT; ++i)
      for (int k = 0; k < 6; ++k) {
        // Entries 0 to 2 form the x row and scale with the width, entries 3 to 5 the y row with
        // the height. The product is taken in double and narrowed once; the comparison is exact,
        // so rescaling in float could differ in the last bit.
        const float want = static_cast<float>(double(m[i * 6 + k]) * (k < 3 ? sx : sy));
        EXPECT_EQ(id.M(i)[k], want) << "frame " << i << " entry " << k;
        // Doubling a float is exact, so this case can be checked without repeating the formula
        // above.
        if (c.srcW * 2 == c.W && c.srcH * 2 == c.H) {
          EXPECT_EQ(id.M(i)[k], 2 * m[i * 6 + k]);
        }
      }
  }
}

TEST(Identity, RescaleRefusesAMissingStamp) {
  Bundle b;
  b.pooled();
  b.fsRed();
  b.transforms();
  le::Manifest m = b.manifest();
  // Construction needs a valid stamp, so the object is built from the good manifest and rescaleM
  // is then called directly with damaged copies.
  le::Identity id(m, le::openPriorPlayer);
  const std::string text =
      "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \u2014 refusing to "
      "paste M without knowing the space it was authored in";
  // One dimension at a time is zero, then both are negative, so a check of the width alone would
  // not pass.
  for (auto [w, h] : {std::pair<int, int>{0, 48}, {64, 0}, {-1, -1}}) {
    le::Manifest bad = m;
    bad.M_src_w = w;
    bad.M_src_h = h;
    EXPECT_EQ(throwText([&] { id.rescaleM(bad); }), text);
  }
}

TEST(Identity, OnlyReducedFeaturesHasNoPrior) {
  Bundle b;
  b.pooled();
  b.fsRed();
  b.transforms();
  le::Identity id(b.manifest(), le::openPriorPlayer);
  EXPECT_EQ(id.priorBackend(), "none");
  EXPECT_EQ(id.priorResidentBytes(), 0u);
  // The reduced features satisfy the constructor, so the refusal comes only when a prior frame is
  // asked for. The manifest names no video, and the message shows the default path P_hevc.mov.
  const std::string refusal = "this bundle carries neither a raw P.f16 nor P_hevc.mov (" +
                              b.path("P_hevc.mov") +
                              ") \u2014 there is no warp prior to play. REFUSING to create a "
                              "session.";
  EXPECT_EQ(throwText([&] { id.P(0); }), refusal);
  EXPECT_EQ(throwText([&] { id.P(0); }), refusal);  // a later call tries again
}

TEST(Identity, PriorVideoIsDecodedThroughItsCursor) {
  Bundle b;
  // Set before pooled() and transforms(), whose file sizes follow nt.
  b.crop = 32;
  b.nt = 4;
  b.extra = ", \"P_hevc\": \"prior.mov\"";
  b.pooled();
  b.transforms();
  // The encoding is lossy, so the expected frames are decoded from this file below instead of
  // being computed from the test pattern.
  le_test::ffmpeg(le_test::testsrc(32, 32, 4) +
                  " -c:v libx265 -x265-params log-level=error -pix_fmt yuv444p '" +
                  b.path("prior.mov") + "'");
  const le::Manifest m = b.manifest();

  // Reference frames straight from the source.
  auto src = le::driver::openPriorHevc(b.path("prior.mov"), 4, 32);
  std::vector<std::vector<uint8_t>> want(4, std::vector<uint8_t>(src->frameBytes()));
  // Frames come strictly in order, so after this loop want[i] holds frame i.
  for (auto& f : want) ASSERT_TRUE(src->next(f.data()));

  // Capturing starts before the Identity exists and ends after the inner block destroys it,
  // because the closing line checked below is written at destruction.
  testing::internal::CaptureStderr();
  std::string name;
  {
    auto id = std::make_unique<le::Identity>(m, le::openPriorPlayer);
    EXPECT_EQ(id->priorResidentBytes(), 0u);  // not opened yet
    // Concurrent first callers share the one cursor.
    le::PriorPlayer* seen[4] = {};
    std::vector<std::thread> ts;
    // t is captured by value because the loop goes on changing it. Each thread writes its own slot
    // and the slots are read only after the joins, so no lock is needed.
    for (int t = 0; t < 4; ++t) ts.emplace_back([&, t] { seen[t] = id->prior(); });
    for (auto& t : ts) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    ASSERT_NE(seen[0], nullptr);
    name = id->priorBackend();
    EXPECT_EQ(name, seen[0]->name());
    EXPECT_EQ(name.rfind("hevc444/libavcodec ", 0), 0u) << name;

    for (int i : {0, 1, 2, 3, 1, 0}) {
      const uint16_t* p = id->P(i);
      EXPECT_EQ(std::memcmp(p, want[i].data(), want[i].size()), 0) << "frame " << i;
    }
    EXPECT_EQ(id->priorSeeks(), 0u);  // 1 and 0 again come from history
    id->walkP(3);
    id->walkP(0);  // the loop wraps: next after 3 is 0
    // One frame is 3 * 32 * 32 halves, or 6144 bytes, so the cursor must report more than 14 *
    // 6144 = 86016 bytes.
    EXPECT_GT(id->priorResidentBytes(), 14u * 32 * 32 * 6);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[le-prior] closed: 0 source seek(s) over the session (" + name + ")\n"),
            std::string::npos)
      << err;
}

TEST(LoadDrive, ReadsTheLoop) {
  Bundle b;
  b.frames = 3;
  b.drive({0, 2, 1});
  const le::Drive d = le::loadDrive(b.manifest());
  EXPECT_EQ(d.frames, 3);
  ASSERT_EQ(d.xs.size(), 3u * 63);
  ASSERT_EQ(d.xd.size(), 3u * 63);
  // Index 100 lies in the second loop frame, at 63 + 37. Index 188 below is the last value of the
  // third, since 3 * 63 = 189.
  EXPECT_EQ(d.xs[100], 100.0f);
  EXPECT_EQ(d.xd[188], -188.0f);
  EXPECT_EQ(d.si, (std::vector<int32_t>{0, 2, 1}));
}

TEST(LoadDrive, CanonicalLayoutAndEmptyLoop) {
  Bundle b;
  b.frames = 2;
  b.drive({1, 1}, "idle_loop", "source_keypoints", "driven_keypoints", "source_index");
  EXPECT_EQ(le::loadDrive(b.manifest()).si, (std::vector<int32_t>{1, 1}));

  Bundle e;
  // A loop of zero frames is valid: drive writes three empty files, which match the expected size
  // of zero.
  e.frames = 0;
  e.drive({});
  const le::Drive d = le::loadDrive(e.manifest());
  EXPECT_EQ(d.frames, 0);
  EXPECT_TRUE(d.xs.empty() && d.xd.empty() && d.si.empty());
}

TEST(LoadDrive, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Bundle&)> make;
    // A function and not a string, because the message contains the path of a directory that
    // exists only once the case runs.
    std::function<std::string(const Bundle&)> want;
  };
  const std::vector<Case> cases = {
      {"si equal to NT",
       [](Bundle& b) {
         // Valid indices run from 0 to NT - 1, so 3 is the first value beyond the range.
         b.drive({0, kNT});
       },
       [](const Bundle&) { return std::string("drive: si out of range"); }},
      {"negative si",
       [](Bundle& b) {
         b.drive({-1, 0});
       },
       [](const Bundle&) { return std::string("drive: si out of range"); }},
      {"si with a trailing byte",
       [](Bundle& b) {
         b.drive({0, 1});
         // Two frames need 8 bytes of indices; this file has 9.
         b.put("drive/si.i32", std::string(9, '\0'));
       },
       [](const Bundle& b) { return "size mismatch " + b.path("drive/si.i32"); }},
      {"xs one float short",
       [](Bundle& b) {
         b.drive({0, 1});
         // 125 floats, or 500 bytes, where two frames need 126 floats, or 504 bytes.
         b.put("drive/xs.f32", std::string(4 * (2 * 63 - 1), '\0'));
       },
       [](const Bundle& b) { return "size mismatch " + b.path("drive/xs.f32"); }},
      {"xd missing",
       [](Bundle& b) {
         b.drive({0, 1});
         ::unlink(b.path("drive/xd.f32").c_str());
       },
       [](const Bundle& b) { return "cannot open " + b.path("drive/xd.f32"); }},
      {"si missing",
       [](Bundle& b) {
         b.drive({0, 1});
         ::unlink(b.path("drive/si.i32").c_str());
       },
       [](const Bundle& b) { return "cannot open " + b.path("drive/si.i32"); }},
  };
  for (const Case& c : cases) {
    Bundle b;
    // Matches the two indices each case writes, so the planted defect is the only mismatch.
    b.frames = 2;
    c.make(b);
    const le::Manifest m = b.manifest();
    EXPECT_EQ(throwText([&] { le::loadDrive(m); }), c.want(b)) << c.what;
  }
}

}  // namespace
