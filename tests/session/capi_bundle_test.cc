/*
 * Checks the C bundle-path calls through their return codes, the caller's buffer and the
 * last-error text. Each test builds its input in a temporary directory, so the expected paths and
 * messages can be compared in full. Both resolve calls return 1 on success and -1 on failure, and
 * the member call adds 0 for a member that is not found. They differ in the error text: a
 * successful handle call empties it, while a successful member call leaves it standing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "le/le.h"
#include "test_util.h"

namespace {

using le_test::TempDir;

TEST(CApi, BasicsAndVersion) {
  EXPECT_EQ(le_host_kp_rows(), 21);
  // Stops the test on null, because strlen on the next line needs a real string.
  ASSERT_NE(le_version(), nullptr);
  EXPECT_GT(std::strlen(le_version()), 0u);
}

TEST(CApi, LastErrorIsPerThreadAndClearedBySuccess) {
  std::string fresh;
  // Assigning to a std::string copies the text while the thread that owns it is still running.
  std::thread([&] { fresh = le_last_error(); }).join();
  EXPECT_EQ(fresh, "");

  TempDir t;
  // The length 8 is needed because the literal contains NUL bytes; without it the string would end
  // after "IMX".
  le_test::writeFile(t / "bad.imx", std::string("IMX\0\x02\x00\x03\x00", 8));
  char out[512];
  ASSERT_EQ(le_bundle_resolve_handle((t / "bad.imx").c_str(), out, sizeof out), -1);
  EXPECT_EQ(out[0], 0);
  const std::string err = le_last_error();
  EXPECT_EQ(err, "le_bundle_resolve_handle: " + (t / "bad.imx") + ": truncated TOC at member 0");

  std::string other = "unset";
  std::thread([&] { other = le_last_error(); }).join();
  EXPECT_EQ(other, "");  // another thread never sees this thread's error
  EXPECT_EQ(le_last_error(), err);

  ASSERT_EQ(le_bundle_resolve_handle(t.path().c_str(), out, sizeof out), 1);
  EXPECT_STREQ(le_last_error(), "");
}

TEST(CApi, ResolveHandle) {
  TempDir t;
  le_test::writeFile(t / "c.imx", le_test::buildImx({{"manifest.json", "{}"}}));
  char out[512];
  EXPECT_EQ(le_bundle_resolve_handle(t.path().c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), t.path());

  // The capture spans both calls but expects a single line, so the second call must return the
  // same path without reporting another unwrap.
  testing::internal::CaptureStderr();
  EXPECT_EQ(le_bundle_resolve_handle((t / "c.imx").c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), t / "c.lebundle");
  EXPECT_EQ(le_bundle_resolve_handle((t / "c.imx").c_str(), out, sizeof out), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[le] unwrapped " + (t / "c.imx") + " -> " + (t / "c.lebundle") + "\n");

  const std::string dir = t.path();
  std::string small(dir.size(), 'x');  // one byte short of the terminator
  EXPECT_EQ(le_bundle_resolve_handle(dir.c_str(), &small[0], small.size()), -1);
  // The buffer was filled with 'x', so a zero here was written by the failing call.
  EXPECT_EQ(small[0], 0);
  EXPECT_STREQ(le_last_error(), "le_bundle_resolve_handle: buffer too small");
  // The smallest size that fits: a 10-character path needs 11 bytes.
  std::string exact(dir.size() + 1, 'x');
  EXPECT_EQ(le_bundle_resolve_handle(dir.c_str(), &exact[0], exact.size()), 1);
  // Going through c_str() drops the terminator that exact counts as its last character.
  EXPECT_EQ(std::string(exact.c_str()), dir);

  EXPECT_EQ(le_bundle_resolve_handle(nullptr, out, sizeof out), -1);
  EXPECT_EQ(le_bundle_resolve_handle(dir.c_str(), nullptr, 10), -1);
  EXPECT_EQ(le_bundle_resolve_handle(dir.c_str(), out, 0), -1);
}

TEST(CApi, ResolveMember) {
  TempDir t;
  const std::string d = t.path();
  char out[512];
  // Missing: 0, and the short-name path is still written.
  EXPECT_EQ(le_bundle_resolve_member(d.c_str(), "M.f32", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), d + "/M.f32");
  // The same short-name query now finds this longer-named file and returns its path instead.
  le_test::writeFile(t / "paste_transform.f32", "m");
  EXPECT_EQ(le_bundle_resolve_member(d.c_str(), "M.f32", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), d + "/paste_transform.f32");

  const std::string path = d + "/paste_transform.f32";
  std::string exact(path.size() + 1, 'x');
  EXPECT_EQ(le_bundle_resolve_member(d.c_str(), "M.f32", &exact[0], exact.size()), 1);
  std::string shortBuf(path.size(), 'x');
  EXPECT_EQ(le_bundle_resolve_member(d.c_str(), "M.f32", &shortBuf[0], shortBuf.size()), -1);
  EXPECT_EQ(shortBuf[0], 0);

  EXPECT_EQ(le_bundle_resolve_member(nullptr, "M.f32", out, sizeof out), -1);
  EXPECT_EQ(le_bundle_resolve_member(d.c_str(), nullptr, out, sizeof out), -1);
  EXPECT_EQ(le_bundle_resolve_member(d.c_str(), "M.f32", out, 0), -1);

  // An unpack failure names the function; this call never clears an earlier error itself.
  le_test::writeFile(t / "bad.imx", std::string("IMX\0\x02\x00\x01\x00", 8));
  EXPECT_EQ(le_bundle_resolve_member((t / "bad.imx").c_str(), "M.f32", out, sizeof out), -1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(std::string(le_last_error()),
            "le_bundle_resolve_member: " + (t / "bad.imx") + ": truncated TOC at member 0");
  EXPECT_EQ(le_bundle_resolve_member(d.c_str(), "M.f32", out, sizeof out), 1);
  EXPECT_NE(std::string(le_last_error()), "");
}

}  // namespace
