/*
 * Checks that a bundle's manifest is read strictly, with the refusals pinned down to their texts.
 * The key scan is tested on bare strings first, then the loader on manifest files written to a
 * temporary directory, and last the check that the bundle holds a warp prior the renderer can use.
 * The loader tests mainly start from one builder that yields a complete manifest, then add, drop
 * or cut something, so an expected error has a known cause. Failures arrive as std::runtime_error,
 * and the tests compare their messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "bundle/le_bundle.h"
#include "bundle/le_expand.h"
#include "test_util.h"

namespace {

using le_test::TempDir;

const std::string kStamp = "\"M_src_w\": 640, \"M_src_h\": 360";

// A complete manifest; `extra` is spliced in before the closing brace.
std::string manifestText(const std::string& extra = "", const std::string& stamp = kStamp) {
  // The fixed part ends without a comma or brace, so each optional piece brings its own leading ",
  // " and an empty one adds nothing. An empty `stamp` therefore gives a manifest without the
  // paste-space keys, and an `extra` that repeats a key gives a real duplicate.
  std::string s =
      "{\"format\": \"le-bundle-v0\", \"agent\": \"demo\", \"NT\": 50, \"H\": 720, \"W\": 1280, "
      "\"crop\": 256, \"amount\": 1.5, \"sigma\": 2.5, \"ksize\": 11, \"frames\": 40";
  if (!stamp.empty()) s += ", " + stamp;
  if (!extra.empty()) s += ", " + extra;
  return s + "}";
}

// Returns the loader's error text, or "" when the load succeeds, so comparing with a message also
// fails if nothing was thrown. An exception that is not a std::runtime_error passes through and
// fails the test.
std::string loadError(const std::string& dir) {
  try {
    le::loadManifest(dir);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(KeyScan, HitsDepthAndScalar) {
  // The key appears four times here, but the one inside the string value must not count, which
  // leaves three hits. The nested one has a space before its colon and a tab after it, so the scan
  // has to skip blanks on both sides.
  const std::string text = "{\"a\": 1, \"b\": {\"a\" :\t[2]}, \"s\": \"{\\\"a\\\": ]\", \"a\": {}}";
  const auto hits = le::manifest_key::keyHits(text, "a");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].depth, 1);
  EXPECT_TRUE(hits[0].scalar);
  EXPECT_EQ(text[hits[0].pos], '1');
  EXPECT_EQ(hits[1].depth, 2);
  EXPECT_FALSE(hits[1].scalar);
  EXPECT_EQ(text[hits[1].pos], '[');
  EXPECT_EQ(hits[2].depth, 1);  // the string's braces did not move the depth
  EXPECT_FALSE(hits[2].scalar);
  // A key spelled with an escape does not match the plain key.
  EXPECT_TRUE(le::manifest_key::keyHits("{\"\\u0061\": 1}", "a").empty());
  // Text ending inside a string, or right after a colon.
  EXPECT_TRUE(le::manifest_key::keyHits("{\"a\": \"unterminated", "b").empty());
  // With nothing after the colon the key is still reported as a hit, but not as a scalar, so a
  // value choice would pass it over.
  const auto tail = le::manifest_key::keyHits("{\"a\":", "a");
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_FALSE(tail[0].scalar);
}

TEST(KeyScan, ValueChoice) {
  const uint64_t none = le::manifest_key::kNotFound;
  struct Case {
    std::string text;
    // 0 is free to mean "ambiguous" because byte 0 of these texts is the opening brace, so no
    // value can start there. In the first case the key, colon and space fill bytes 1 to 5, which
    // puts the value at byte 6.
    uint64_t want;  // position, kNotFound, or 0 for "ambiguous"
  } cases[] = {
      {"{\"W\": 5, \"x\": {\"W\": 6}}", 6},  // top-level wins over nested
      {"{\"x\": {\"W\": 6}}", 12},           // one nested hit
      {"{\"W\": [1], \"y\": 2}", none},      // array values are not scalars
      {"{}", none},
      {"{\"W\": 1, \"W\": 2}", 0},                    // two top-level hits
      {"{\"x\": {\"W\": 1}, \"y\": {\"W\": 2}}", 0},  // two nested hits
  };
  for (const Case& c : cases) {
    if (c.want == 0) {
      EXPECT_THROW(le::manifest_key::scalarValuePos(c.text, "W"), std::runtime_error) << c.text;
    } else {
      EXPECT_EQ(le::manifest_key::scalarValuePos(c.text, "W"), c.want) << c.text;
    }
  }
}

TEST(KeyScan, AmbiguityText) {
  // The offsets in the message are those of the values, not of the keys: the 1 is at byte 6 and
  // the 2 at byte 14.
  const std::string text = "{\"W\": 1, \"W\": 2}";
  try {
    le::manifest_key::scalarValuePos(text, "W");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "manifest: key \"W\" is AMBIGUOUS \u2014 2 scalar occurrences (byte 6, byte 14). "
              "A loader that picks one silently installs a number nobody checks. Rename the "
              "colliding key (a nested block must not reuse a name the bundle loader reads: "
              "NT/frame_count, H, W, crop/crop_size, amount, sigma, ksize, frames, "
              "M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle "
              "with the legacy manifest layout.");
  }
  try {
    // No W is at the top level, so the two nested ones compete, and being inside an array does not
    // hide the second. The rest of the message is pinned above, so only the count and offsets are
    // looked for.
    le::manifest_key::scalarValuePos("{\"a\": {\"W\": 1}, \"b\": [{\"W\": 2}]}", "W");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("2 scalar occurrences (byte 12, byte 28)"),
              std::string::npos)
        << e.what();
  }
}

TEST(Manifest, LoadsEveryField) {
  TempDir t;
  // The nested W must neither replace the top-level 1280 nor make the key ambiguous.
  le_test::writeFile(t / "manifest.json", manifestText("\"extra\": {\"W\": 3}"));
  const le::Manifest m = le::loadManifest(t.path());
  EXPECT_EQ(m.dir, t.path());
  EXPECT_EQ(m.agent, "demo");
  EXPECT_EQ(m.NT, 50);
  EXPECT_EQ(m.H, 720);
  EXPECT_EQ(m.W, 1280);
  EXPECT_EQ(m.crop, 256);
  EXPECT_FLOAT_EQ(m.amount, 1.5f);
  EXPECT_FLOAT_EQ(m.sigma, 2.5f);
  EXPECT_EQ(m.ksize, 11);
  EXPECT_EQ(m.frames, 40);
  EXPECT_EQ(m.M_src_w, 640);
  EXPECT_EQ(m.M_src_h, 360);
  EXPECT_EQ(m.modelPath("b8"), t / "model_b8.onnx");
}

TEST(Manifest, AlternativeKeysAndTruncation) {
  TempDir t;
  le_test::writeFile(
      t / "manifest.json",
      "{\"format\": \"le-bundle-v0\", \"agent\": \"a\", \"frame_count\": 7.9, \"H\": 10.5, "
      "\"W\": 20, \"crop\": {\"x\": 1}, \"crop_size\": 512, \"amount\": 1, \"sigma\": 1, "
      "\"ksize\": -3.7, \"frames\": 2, \"paste_source_width\": 8, \"paste_source_height\": 9}");
  // "crop" is present but holds an object, so the loader has to go on to "crop_size" and take 512.
  // Fractions are cut, not rounded: 7.9 gives 7 and 10.5 gives 10.
  const le::Manifest m = le::loadManifest(t.path());
  EXPECT_EQ(m.NT, 7);
  EXPECT_EQ(m.H, 10);
  EXPECT_EQ(m.crop, 512);
  EXPECT_EQ(m.ksize, -3);  // toward zero
  EXPECT_EQ(m.M_src_w, 8);
  EXPECT_EQ(m.M_src_h, 9);
}

TEST(Manifest, Refusals) {
  TempDir t;
  const std::string missingStamp =
      t.path() +
      "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
      "paste_source_width/height) \u2014 the canvas is 1280x720, so M cannot be placed: absence "
      "is not evidence that M was authored at that size. Re-stamp the bundle "
      "(models/ostrane-2/inference/backfill_msrc), or set OSTRANE2_MSRC_MISSING_OK=1 to restore "
      "the legacy assumption.";
  const std::string notJson = "teeth: " + t.path() + "/manifest.json is not readable JSON: ";
  std::string noNT = manifestText();
  // The counts must match the text removed, comma and blank included: 10 characters for the NT
  // entry and 17 for the agent entry. A wrong count would leave broken JSON and a different error.
  noNT.replace(noNT.find("\"NT\": 50, "), 10, "");
  std::string noAgent = manifestText();
  noAgent.replace(noAgent.find("\"agent\": \"demo\", "), 17, "");
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {manifestText("", "\"M_src_w\": 640"), missingStamp},
      {manifestText("", ""), missingStamp},
      {manifestText("", "\"M_src_w\": 0, \"M_src_h\": 360"),
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {manifestText("", "\"M_src_w\": 640, \"M_src_h\": -2"),
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"{\"format\": \"le-bundle-v1\"}", "not an le-bundle-v0: " + t.path()},
      {noNT, "manifest: missing key NT/frame_count"},
      {noAgent, "manifest: missing key agent"},
      {"{\"format\": \"le-bundle-v0\", \"agent\": 5}", "manifest: bad string agent"},
      {"", notJson + "teeth: JSON truncated"},
      {"not json at all", notJson + "teeth: bad JSON number"},
      {manifestText().substr(0, 40), notJson + "teeth: malformed JSON object"},
      {manifestText() + " }", notJson + "teeth: text follows the JSON value"},
      {manifestText("\"H\": 3"), ""},  // filled below: AMBIGUOUS
      {"{\"format\": \"le-bundle-v0\", \"agent\": \"a\", \"NT\": 0, \"H\": 1, \"W\": 1, "
       "\"crop\": 1, \"amount\": 1, \"sigma\": 1, \"ksize\": 1, \"frames\": 1}",
       "manifest: bad dims"},
      {manifestText("", "\"M_src_w\": 2147483648, \"M_src_h\": 360"),
       "manifest: number out of range for key M_src_w"},
      {"{\"format\": \"le-bundle-v0\", \"agent\": \"a\", \"NT\": 1e300, \"H\": 1, \"W\": 1}",
       "manifest: number out of range for key NT"},
  };
  // Several cases have more than one thing missing, so they also fix the order of the checks:
  // format comes before the agent, the agent before NT, and the dimensions before the stamp. Half
  // a stamp counts as a missing one. The environment must not set OSTRANE2_MSRC_MISSING_OK to 1,
  // or the missing-stamp cases would load.
  for (const Case& c : cases) {
    le_test::writeFile(t / "manifest.json", c.text);
    const std::string err = loadError(t.path());
    // The full ambiguity text contains byte offsets that move with the builder's text, so this
    // case looks only for the telling phrase.
    if (c.message.empty()) {
      EXPECT_NE(err.find("is AMBIGUOUS"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, c.message) << c.text;
    }
  }
  EXPECT_EQ(loadError(t / "absent"), "cannot open " + (t / "absent") + "/manifest.json");
}

TEST(Manifest, StampOverride) {
  TempDir t;
  le_test::writeFile(t / "manifest.json", manifestText("", "\"M_src_h\": 360"));
  // The override is compared with "1" exactly; values that merely look true, or start with 1,
  // leave the refusal in place.
  for (const char* value : {"true", "11", "", "0"}) {
    le_test::ScopedEnv env("OSTRANE2_MSRC_MISSING_OK", value);
    EXPECT_NE(loadError(t.path()).find("declares no paste-space stamp"), std::string::npos)
        << value;
  }
  le_test::ScopedEnv env("OSTRANE2_MSRC_MISSING_OK", "1");
  testing::internal::CaptureStderr();
  const le::Manifest m = le::loadManifest(t.path());
  const std::string line = testing::internal::GetCapturedStderr();
  // With one half of the stamp missing, the half that is present is dropped too: M_src_h becomes
  // the canvas height 720, not the 360 in the file.
  EXPECT_EQ(m.M_src_w, 1280);
  EXPECT_EQ(m.M_src_h, 720);
  EXPECT_EQ(line, "[le] WARNING OSTRANE2_MSRC_MISSING_OK=1: " + t.path() +
                      "/manifest.json carries no paste-space stamp; ASSUMING M was authored on "
                      "this 1280x720 canvas. If it was not, the face pastes off-target (qz#144) "
                      "and nothing will say so.\n");
}

TEST(Manifest, LoadsFromContainer) {
  TempDir t;
  le_test::writeFile(t / "b.imx", le_test::buildImx({{"manifest.json", manifestText()}}));
  testing::internal::CaptureStderr();
  // There is no directory "b", only b.imx, so the loader has to find the container from the bare
  // name. The directory it reports is b.lebundle, which is where later member paths start.
  const le::Manifest m = le::loadManifest(t / "b");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.dir, t / "b.lebundle");
  EXPECT_EQ(m.NT, 50);
}

TEST(Manifest, OptionalStrings) {
  const std::string text =
      "{\"P_hevc\": \"P_hevc.mov\", \"target_frames\": \"\", \"target_frames_mp4\": 3}";
  // An empty string, a value that is not a string and an absent key give the same "", so a caller
  // cannot tell them apart.
  EXPECT_EQ(le::manifestOptionalString(text, "P_hevc"), "P_hevc.mov");
  EXPECT_EQ(le::manifestOptionalString(text, "target_frames"), "");
  EXPECT_EQ(le::manifestOptionalString(text, "target_frames_mp4"), "");
  EXPECT_EQ(le::manifestOptionalString(text, "absent"), "");
}

TEST(PriorCheck, Table) {
  const std::string welded =
      "this bundle's manifest names its raw warp prior 'prior.f16' (P_rgb) but le::Identity maps "
      "the welded name P.f16 and would find nothing \u2014 it maps NOTHING silently and "
      "Identity::P(si) is then an offset from a null pointer. REFUSING rather than rendering off "
      "a prior nothing will read.";
  const std::string neither =
      "this bundle carries neither P.f16 nor fs_red.f16, and its manifest names no P_hevc member "
      "to play one from \u2014 the renderer has no warp prior and le::Identity would hand it a "
      "null pointer. REFUSING to create a session.";
  struct Case {
    std::string extra;               // manifest keys
    std::vector<std::string> files;  // members present
    std::string message;             // "" = accepted
    bool hevcMissing;
  } cases[] = {
      {"", {"P.f16"}, "", false},
      {"", {"source_frames.f16"}, "", false},  // canonical spelling
      {"", {"fs_red.f16"}, "", false},
      {"", {}, neither, false},
      {"\"P_rgb\": \"prior.f16\"", {"prior.f16"}, welded, false},
      {"\"P_rgb\": \"prior.f16\"", {"prior.f16", "P.f16"}, "", false},
      {"\"P_rgb\": \"prior.f16\"", {"prior.f16", "fs_red.f16"}, "", false},
      {"\"P_hevc\": \"P_hevc.mov\"", {"P_hevc.mov"}, "", false},
      {"\"P_hevc\": \"P_hevc.mov\"", {"source_frames.hevc"}, "", false},
      {"\"P_hevc\": \"P_hevc.mov\"", {}, "", true},
      {"\"P_hevc\": \"\"", {}, neither, false},
  };
  for (const Case& c : cases) {
    // Each case needs its own directory, because a member left by an earlier case would let a
    // later one be accepted.
    TempDir t;
    le_test::writeFile(t / "manifest.json", manifestText(c.extra));
    // One byte of content is enough to be accepted, so the check goes by the presence of a member
    // and not by its size.
    for (const auto& f : c.files) le_test::writeFile(t / f, "x");
    const le::Manifest m = le::loadManifest(t.path());
    std::string err;
    try {
      le::ensureIdentityMembers(m);
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
    // This message contains the path of the case's own temporary directory, which does not exist
    // yet when the table is built.
    if (c.hevcMissing) {
      EXPECT_EQ(err,
                "this bundle's manifest names P_hevc 'P_hevc.mov' and the file is not there (" +
                    (t / "P_hevc.mov") +
                    ") \u2014 the renderer has no warp prior. REFUSING to create a session.");
    } else {
      EXPECT_EQ(err, c.message) << c.extra;
    }
  }
}

}  // namespace
