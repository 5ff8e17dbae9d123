/*
 * Builds small IMX containers in temporary directories, has the library unpack them, and checks
 * the resulting files, the returned paths and the exact error texts. resolveBundlePath accepts
 * several forms of path and unpacks when it finds a container, while unwrapOnce takes the
 * container itself and throws when it cannot be unpacked. Both leave a marker file beside the
 * unpacked directory; while it exists a later open skips the work, so the failure tests check that
 * no marker was left. The path helpers are tested first and the lookup of short and canonical
 * member names last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bundle/le_imx.h"
#include "test_util.h"

namespace {

using le_test::buildImx;
using le_test::ImxMember;
using le_test::TempDir;

// Shared by many tests that check its contents literally, so a change here must be carried into
// them. The nested name forces a subdirectory, and the binary member is given an explicit length.
const std::vector<ImxMember> kSmallBundle = {
    {"manifest.json", "{\"format\": \"le-bundle-v0\"}"},
    {"P.f16", std::string("\x01\x02\x03\x04", 4)},
    {"drive/xs.f32", "abcdefgh"},
};

// An empty result means that unpacking succeeded. Only std::runtime_error is caught; another type
// of exception escapes and fails the test.
std::string unwrapError(const std::string& container) {
  try {
    le::unwrapOnce(container);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(PathHelpers, Table) {
  struct Case {
    const char* in;
    const char* strip;
    const char* base;
    const char* dir;
  } cases[] = {
      {"a/b/c", "a/b/c", "c", "a/b"},
      {"a/b/c///", "a/b/c", "c", "a/b"},
      {"/", "/", "", "/"},
      {"///", "/", "", "/"},
      {"/x", "/x", "x", "/"},
      {"x", "x", "x", "."},
      {"", "", "", "."},
      {"/a/b/", "/a/b", "b", "/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(le::path::rstripSlash(c.in), c.strip) << c.in;
    EXPECT_EQ(le::path::baseName(c.in), c.base) << c.in;
    EXPECT_EQ(le::path::dirName(c.in), c.dir) << c.in;
  }
}

TEST(PathHelpers, MkdirsAndRmTree) {
  TempDir t;
  EXPECT_TRUE(le::path::mkdirs(t / "a/b/c"));
  EXPECT_TRUE(le::path::mkdirs(t / "a/b/c"));  // existing
  // An empty path counts as success with nothing to create.
  EXPECT_TRUE(le::path::mkdirs(""));
  le_test::writeFile(t / "a/b/c/f", "x");
  le_test::writeFile(t / "outside", "keep");
  // The link points out of the tree that is about to be deleted, so following it would destroy a
  // file that must survive.
  ASSERT_EQ(0, ::symlink((t / "outside").c_str(), (t / "a/link").c_str()));
  le_test::writeFile(t / "file", "x");
  EXPECT_FALSE(le::path::mkdirs(t / "file/sub"));  // a file stands in the way
  le::path::rmTree(t / "a");
  EXPECT_FALSE(le_test::exists(t / "a"));
  EXPECT_EQ(le_test::readFile(t / "outside"), "keep");  // a link is removed, not followed
  le::path::rmTree(t / "missing");                      // nothing to do, no error
}

TEST(Imx, IsImxV2File) {
  TempDir t;
  le_test::writeFile(t / "good", buildImx(kSmallBundle));
  le_test::writeFile(t / "v1", buildImx(kSmallBundle, 1));
  // Five bytes end in the middle of the version field. The explicit lengths are needed because a
  // zero byte would otherwise end the string after "IMX".
  le_test::writeFile(t / "short", std::string("IMX\0\x02", 5));
  // The header is 8 bytes: four of magic, a 2-byte version and a 2-byte member count, low byte
  // first. This one claims 65535 members and has no table.
  le_test::writeFile(t / "header_only", std::string("IMX\0\x02\x00\xff\xff", 8));
  le_test::writeFile(t / "magic", std::string("IMY\0\x02\x00\x00\x00", 8));
  EXPECT_TRUE(le::isImxV2File(t / "good"));
  EXPECT_TRUE(le::isImxV2File(t / "header_only"));  // the member count is not examined
  EXPECT_FALSE(le::isImxV2File(t / "v1"));
  EXPECT_FALSE(le::isImxV2File(t / "short"));
  EXPECT_FALSE(le::isImxV2File(t / "magic"));
  // A directory, a missing file and an empty path give false rather than an error.
  EXPECT_FALSE(le::isImxV2File(t.path()));
  EXPECT_FALSE(le::isImxV2File(t / "absent"));
  EXPECT_FALSE(le::isImxV2File(""));
}

TEST(Imx, ResolveBundlePathForms) {
  TempDir t;
  const std::string bytes = buildImx(kSmallBundle);
  le_test::writeFile(t / "a.imx", bytes);
  le_test::writeFile(t / "noext", bytes);
  le_test::writeFile(t / "b.lebundle.imx", bytes);
  ASSERT_TRUE(le::path::mkdirs(t / "dir.imx"));

  EXPECT_EQ(le::resolveBundlePath(""), "");
  EXPECT_EQ(le::resolveBundlePath(t / "dir.imx"), t / "dir.imx");  // a directory, as is
  // Neither this path nor the same path with ".imx" exists, so it comes back unchanged.
  EXPECT_EQ(le::resolveBundlePath(t / "missing"), t / "missing");
  EXPECT_EQ(le::resolveBundlePath(t / "a.imx"), t / "a.lebundle");
  EXPECT_EQ(le::resolveBundlePath(t / "a"), t / "a.lebundle");   // path less ".imx"
  EXPECT_EQ(le::resolveBundlePath(t / "a/"), t / "a.lebundle");  // with a trailing slash
  EXPECT_EQ(le::resolveBundlePath(t / "noext"), t / "noext.lebundle");
  // The target replaces ".imx" with ".lebundle" but does not double a ".lebundle" that is already
  // there.
  EXPECT_EQ(le::resolveBundlePath(t / "b.lebundle.imx"), t / "b.lebundle");

  EXPECT_EQ(le_test::readFile(t / "a.lebundle/drive/xs.f32"), "abcdefgh");
  EXPECT_EQ(le_test::readFile(t / "a.lebundle/P.f16"), std::string("\x01\x02\x03\x04", 4));
  // The marker holds the base name of the container it came from.
  EXPECT_EQ(le_test::readFile(t / "a.lebundle.imx_unwrapped"), "a.imx");
  EXPECT_FALSE(le_test::exists(t / "a.lebundle/P.f16.part"));
}

TEST(Imx, UnwrapRoot) {
  TempDir t, root;
  le_test::writeFile(t / "c.imx", buildImx(kSmallBundle));
  {
    // The root replaces the container's own directory for both the unpacked files and the marker,
    // and its trailing slashes do not show in the result.
    le_test::ScopedEnv env("LE_IMX_UNWRAP_ROOT", (root.path() + "//").c_str());
    EXPECT_EQ(le::resolveBundlePath(t / "c.imx"), root / "c.lebundle");
    EXPECT_TRUE(le_test::exists(root / "c.lebundle.imx_unwrapped"));
  }
  {
    le_test::ScopedEnv env("LE_IMX_UNWRAP_ROOT", "");  // empty counts as unset
    EXPECT_EQ(le::resolveBundlePath(t / "c.imx"), t / "c.lebundle");
  }
}

TEST(Imx, SecondOpenWithMarkerReadsNothing) {
  TempDir t;
  le_test::writeFile(t / "a.imx", buildImx(kSmallBundle));
  testing::internal::CaptureStderr();
  le::resolveBundlePath(t / "a.imx");
  const std::string first = testing::internal::GetCapturedStderr();
  // The log line is written only when files are really unpacked, so empty output from the second
  // open below shows that the work was skipped.
  EXPECT_EQ(first, "[le] unwrapped " + (t / "a.imx") + " -> " + (t / "a.lebundle") + "\n");

  // A changed container is not unpacked again while the marker exists.
  le_test::writeFile(t / "a.imx", buildImx({{"P.f16", "changed"}}));
  testing::internal::CaptureStderr();
  le::resolveBundlePath(t / "a.imx");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(le_test::readFile(t / "a.lebundle/P.f16"), std::string("\x01\x02\x03\x04", 4));

  // Without the marker the directory is rebuilt from scratch.
  ASSERT_EQ(0, ::unlink((t / "a.lebundle.imx_unwrapped").c_str()));
  testing::internal::CaptureStderr();
  le::resolveBundlePath(t / "a.imx");
  // Ends the capture only to keep the log line out of the test output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(le_test::readFile(t / "a.lebundle/P.f16"), "changed");
  // The changed container has no drive member. Its absence shows that the old directory was
  // removed and not merely written over.
  EXPECT_FALSE(le_test::exists(t / "a.lebundle/drive"));
}

TEST(Imx, UnsafeNamesAreRefused) {
  // "a..b" is refused too, so two adjacent dots are rejected wherever they stand, not just as a
  // whole path component. The last name needs an explicit length to keep its zero byte.
  const std::string names[] = {"",          "/etc/x", "\\x",    "../x",
                               "a/../../x", "a..b",   "sub/..", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    TempDir t;
    const std::string c = t / "u.imx";
    // A good member comes first, so the bad name is met in a container that otherwise unpacks;
    // even then no marker may remain.
    le_test::writeFile(c, buildImx({{"ok.txt", "fine"}, {name, "evil"}}));
    std::string shown = name;  // a zero byte is shown as \0 so the message is not cut short
    if (shown.find('\0') != std::string::npos) shown.replace(shown.find('\0'), 1, "\\0");
    EXPECT_EQ(unwrapError(c), c + ": refusing unsafe member name '" + shown + "'");
    EXPECT_FALSE(le_test::exists(t / "u.lebundle.imx_unwrapped"));
    // Unpacked into u.lebundle, both "../x" and "a/../../x" would land here, beside the container.
    EXPECT_FALSE(le_test::exists(t / "x"));
    EXPECT_FALSE(le_test::exists(t.path() + "/../x"));
  }
}

TEST(Imx, NestedNamesMakeSubdirectories) {
  TempDir t;
  le_test::writeFile(t / "n.imx", buildImx({{"a/b/c.bin", "deep"}, {"idle_loop/si.i32", "s"}}));
  // unwrapOnce returns the directory it filled, so the members can be read relative to it.
  const std::string dir = le::unwrapOnce(t / "n.imx");
  EXPECT_EQ(le_test::readFile(dir + "/a/b/c.bin"), "deep");
  EXPECT_EQ(le_test::readFile(dir + "/idle_loop/si.i32"), "s");
}

TEST(Imx, SyntheticManifestIsSkippedOnlyWhenSmall) {
  TempDir t;
  le_test::writeFile(t / "s.imx",
                     buildImx({{"manifest.json", "{\"_imx_synthetic_manifest\": 1}"}, {"x", "y"}}));
  const std::string dir = le::unwrapOnce(t / "s.imx");
  EXPECT_FALSE(le_test::exists(dir + "/manifest.json"));
  EXPECT_EQ(le_test::readFile(dir + "/x"), "y");

  std::string big = "{\"_imx_synthetic_manifest\": 1}";
  // One byte over 4 MiB (4194305 bytes). The key is still present and blanks keep the JSON valid,
  // so size alone decides that this manifest is written out.
  big.resize((4u << 20) + 1, ' ');
  le_test::writeFile(t / "b.imx", buildImx({{"manifest.json", big}}));
  const std::string bdir = le::unwrapOnce(t / "b.imx");
  EXPECT_EQ(le_test::readFile(bdir + "/manifest.json").size(), big.size());
}

TEST(Imx, HeaderErrors) {
  TempDir t;
  const std::string c = t / "h.imx";
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {buildImx(kSmallBundle, 1), c + ": unsupported IMX container version 1"},
      {buildImx(kSmallBundle, 3), c + ": unsupported IMX container version 3"},
      {std::string("IMX\0\x02\x00", 6), c + ": not an IMX\\0 container"},
      {std::string("ZIP\0\x02\x00\x00\x00", 8), c + ": not an IMX\\0 container"},
  };
  for (const Case& k : cases) {
    le_test::writeFile(c, k.bytes);
    EXPECT_EQ(unwrapError(c), k.message);
    EXPECT_FALSE(le_test::exists(t / "h.lebundle.imx_unwrapped"));
  }
  // A missing file has a message of its own, distinct from a malformed container.
  EXPECT_EQ(unwrapError(t / "absent.imx"), "cannot open container " + (t / "absent.imx"));
}

// Every truncation of a valid container either fails with the message of the field it cuts,
// or (once the whole table is present) with the member whose payload it cuts.
TEST(Imx, EveryTruncationLength) {
  const std::vector<ImxMember> members = {{"ab", "12345"}, {"c/d", "xyz"}};
  const std::string full = buildImx(members);
  // A table entry is a 2-byte name length, the name, an 8-byte offset and an 8-byte size. This
  // puts toc1 at 8 + 2 + 2 + 16 = 28 and payload0 at 28 + 2 + 3 + 16 = 49; with payloads of 5 and
  // 3 bytes the file is 57 bytes long.
  const size_t toc0 = 8, toc1 = toc0 + 2 + 2 + 16, payload0 = toc1 + 2 + 3 + 16;
  TempDir t;
  const std::string c = t / "t.imx";
  // Stops one byte short of the full length; the complete file is unpacked after the loop.
  for (size_t len = 0; len < full.size(); ++len) {
    le_test::writeFile(c, full.substr(0, len));
    std::string want;
    // The bounds rise, so the first match names the field that is cut. At length 30 the second
    // name's length is complete but the name is not, which gives "truncated member name at 1".
    if (len < 8)
      want = c + ": not an IMX\\0 container";
    else if (len < toc0 + 2)
      want = c + ": truncated TOC at member 0";
    else if (len < toc0 + 4)
      want = c + ": truncated member name at 0";
    else if (len < toc1)
      want = c + ": truncated TOC offsets at member ab";
    else if (len < toc1 + 2)
      want = c + ": truncated TOC at member 1";
    else if (len < toc1 + 5)
      want = c + ": truncated member name at 1";
    else if (len < payload0)
      want = c + ": truncated TOC offsets at member c/d";
    else if (len < payload0 + 5)
      want = c + ": truncated payload for member ab";
    else
      want = c + ": truncated payload for member c/d";
    EXPECT_EQ(unwrapError(c), want) << "length " << len;
    EXPECT_FALSE(le_test::exists(t / "t.lebundle.imx_unwrapped")) << "length " << len;
    // A member cut in the middle of its payload must not leave its temporary file behind.
    EXPECT_FALSE(le_test::exists(t / "t.lebundle/ab.part")) << "length " << len;
  }
  le_test::writeFile(c, full);
  // Succeeds in the same directory after all the failed attempts, so nothing they left can block a
  // later unpack.
  EXPECT_EQ(le::unwrapOnce(c), t / "t.lebundle");
}

TEST(Imx, HostileOffsetsAndSizes) {
  TempDir t;
  const std::string c = t / "o.imx";
  std::string bytes = buildImx({{"a", "payload"}});
  // Offset far past the end, then a size near 2^64.
  std::string farOffset = bytes;
  // Skips the 8-byte header, the 2-byte name length and the 1-byte name, so the offset field
  // starts at byte 11.
  for (int i = 0; i < 8; ++i) farOffset[8 + 2 + 1 + i] = static_cast<char>(0x7F);
  std::string hugeSize = bytes;
  // The size field starts at byte 19 and becomes 2^64 - 1. Adding any nonzero offset to it wraps
  // around, so a bounds check on the plain sum would accept it.
  for (int i = 0; i < 8; ++i) hugeSize[8 + 2 + 1 + 8 + i] = static_cast<char>(0xFF);
  for (const std::string& b : {farOffset, hugeSize}) {
    le_test::writeFile(c, b);
    const std::string err = unwrapError(c);
    // Either text is accepted, since a seek past the end of a file may fail or may succeed and
    // leave the following read with nothing.
    EXPECT_TRUE(err == c + ": truncated payload for member a" ||
                err == c + ": cannot seek to member a")
        << err;
    EXPECT_FALSE(le_test::exists(t / "o.lebundle/a"));
    EXPECT_FALSE(le_test::exists(t / "o.lebundle/a.part"));
    EXPECT_FALSE(le_test::exists(t / "o.lebundle.imx_unwrapped"));
  }
  // A member count larger than the table.
  std::string countLies = bytes;
  // Byte 6 is the low byte of the member count. With 5 claimed and one present, the reader takes
  // the payload for a second entry: "pa" reads as a name length of 24944, far more than what is
  // left.
  countLies[6] = 5;
  le_test::writeFile(c, countLies);
  EXPECT_NE(unwrapError(c).find("truncated"), std::string::npos);
}

TEST(Imx, ContainerNamedLikeItsDirectoryIsNotDestroyed) {
  TempDir t;
  const std::string bytes = buildImx(kSmallBundle);
  le_test::writeFile(t / "x.lebundle", bytes);
  // Without a ".imx" ending to replace, the unpack directory has the container's own path.
  // Rebuilding clears the old directory first, so the call must throw before it removes anything.
  EXPECT_THROW(le::resolveBundlePath(t / "x.lebundle"), std::runtime_error);
  EXPECT_EQ(le_test::readFile(t / "x.lebundle"), bytes);
}

TEST(Imx, ConcurrentOpensUnpackOnce) {
  TempDir t;
  le_test::writeFile(t / "p.imx", buildImx(kSmallBundle));
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Atomic because the threads count at the same time; the result is checked after they are
  // joined.
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (le::resolveBundlePath(t / "p.imx") == t / "p.lebundle") ++same;
    });
  for (auto& th : threads) th.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(same.load(), 4);
  // Exactly one log line shows that one thread unpacked while the others used its result.
  EXPECT_EQ(err, "[le] unwrapped " + (t / "p.imx") + " -> " + (t / "p.lebundle") + "\n");
}

TEST(MemberNames, CanonicalTable) {
  struct Case {
    const char* shortName;
    const char* canonical;
  } cases[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
      {"model_b8.onnx", "render_model.batch8.onnx"},
      {"model_b8_int8.onnx", "render_model.batch8.int8.onnx"},
      {"model_b24_fp32.onnx", "render_model.batch24.fp32.onnx"},
      {"model_b1_a_b.onnx", "render_model.batch1.a_b.onnx"},
      {"model_b.onnx", "model_b.onnx"},  // nothing between prefix and suffix
      {"drive/xs.f32", "idle_loop/source_keypoints.f32"},
      {"drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {"drive/si.i32", "idle_loop/source_index.i32"},
      {"drive/si", "idle_loop/source_index"},
      {"drive/other.x.y", "idle_loop/other.x.y"},
      {"drive/noext", "idle_loop/noext"},
      {"manifest.json", "manifest.json"},
      {"p.f16", "p.f16"},
  };
  for (const Case& c : cases) EXPECT_EQ(le::canonicalMemberName(c.shortName), c.canonical);
}

TEST(MemberNames, ResolveFallsBackToCanonical) {
  TempDir t;
  const std::string d = t.path();
  // With neither file present the short path is returned, so a later failure to open it reports
  // the short name.
  EXPECT_EQ(le::resolveMember(d, "P.f16"), d + "/P.f16");  // neither exists
  le_test::writeFile(t / "source_frames.f16", "c");
  EXPECT_EQ(le::resolveMember(d, "P.f16"), d + "/source_frames.f16");
  le_test::writeFile(t / "P.f16", "s");
  // Both files exist by now, so this settles the order of preference; the check before it ran with
  // the canonical file alone.
  EXPECT_EQ(le::resolveMember(d, "P.f16"), d + "/P.f16");  // the short name wins
  ASSERT_TRUE(le::path::mkdirs(t / "idle_loop"));
  le_test::writeFile(t / "idle_loop/source_keypoints.f32", "k");
  EXPECT_EQ(le::resolveMember(d, "drive/xs.f32"), d + "/idle_loop/source_keypoints.f32");
  EXPECT_EQ(le::resolveMember(d, "other.bin"), d + "/other.bin");  // no existence check
}

}  // namespace
