// Hostile bundles through the C interface. Each row copies the generated demo bundle (hard links,
// so only the member a row breaks is rewritten) or builds a small container in a scratch
// directory, breaks one thing, and expects the library's exact refusal, no crash, and no file
// written anywhere but the container's own unpack directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "le/le.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Many expected texts and fixtures below hard-code this bundle's numbers: NT=48, a 1280x720
// canvas, a 256x256 crop and a 640x360 paste space. A kit generated with other values needs those
// rows changed too.
const std::string kKit = std::string(LE_DEMO_KIT_DIR) + "/bundle";

// <build>/hostile_XXXXXX/case: the row's files live in case/, whose parent is watched.
class Sandbox {
 public:
  Sandbox() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer and not
    // the c_str() of a temporary.
    std::string tmpl = std::string(LE_TEST_BINARY_DIR) + "/hostile_XXXXXX";
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // caseDir() is built from root_, so root_ has to be set first.
    fs::create_directory(caseDir());
  }
  ~Sandbox() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string caseDir() const { return root_ + "/case"; }
  std::string bundle() const { return caseDir() + "/bundle"; }

  // Every path under the sandbox root, relative to it.
  std::set<std::string> listing() const {
    // Directory symlinks are listed but not entered. fs::relative resolves links before it
    // compares, so a link to the sandbox's own "outside" directory is listed as "outside", and the
    // set merges it with the real entry.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      out.insert(fs::relative(e.path(), root_).string());
    return out;
  }

 private:
  std::string root_;
};

// ---- breaking one thing -----------------------------------------------------------------------

// The demo bundle as hard links (a copy where links are refused). Members are only ever
// replaced, never written in place, so the kit itself is never touched.
std::string kitCopy(const Sandbox& s) {
  // The error_code overload turns a refused link, such as one across filesystems, into the
  // fallback below instead of an exception. The partial tree is removed first so that the second
  // copy starts from nothing.
  std::error_code ec;
  fs::copy(kKit, s.bundle(), fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  if (ec) {
    fs::remove_all(s.bundle());
    fs::copy(kKit, s.bundle(), fs::copy_options::recursive);
  }
  return s.bundle();
}

// Unlinking drops only this sandbox's name for the file, and the write then creates a new one.
// Writing without the unlink would change the bytes the kit shares through the hard link. The
// unlink result is ignored, so the path need not exist.
void replaceFile(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  le_test::writeFile(path, bytes);
}

// Grows (delta > 0, zero bytes) or truncates (delta < 0) a member.
void resizeMember(const std::string& path, long delta) {
  // The sum is done in signed long so that a negative delta subtracts. The member must hold at
  // least -delta bytes: a sum below zero would turn into a huge size_t and make resize throw.
  std::string bytes = le_test::readFile(path);
  bytes.resize(static_cast<size_t>(static_cast<long>(bytes.size()) + delta), '\0');
  replaceFile(path, bytes);
}

// Replaces the value of top-level key `key` (up to the comma or newline after it).
void setManifestValue(const std::string& bundle, const std::string& key, const std::string& v) {
  // This is a text edit, not a JSON one. The first `"key":` wins, and the opening quote in the tag
  // keeps a short key from matching the tail of a longer one. `v` goes in verbatim, so a string
  // value brings its own quotes, and a value with a comma and newline can add further keys. An old
  // value that itself contains a comma would be replaced only up to that comma.
  const std::string path = bundle + "/manifest.json";
  std::string text = le_test::readFile(path);
  const std::string tag = "\"" + key + "\":";
  const size_t at = text.find(tag);
  // A key the manifest does not have fails the row here; otherwise the unbroken bundle would be
  // judged.
  if (at == std::string::npos) throw std::runtime_error("no key " + key);
  const size_t from = at + tag.size();
  const size_t to = text.find_first_of(",\n", from);
  text.replace(from, to - from, " " + v);
  replaceFile(path, text);
}

void removeManifestKey(const std::string& bundle, const std::string& key) {
  // Erases from the key to the end of its line, newline included. That leaves valid JSON only when
  // the key has a line to itself and is not the last one, since the comma of the line before
  // stays.
  const std::string path = bundle + "/manifest.json";
  std::string text = le_test::readFile(path);
  const size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) throw std::runtime_error("no key " + key);
  text.erase(at, text.find('\n', at) + 1 - at);
  replaceFile(path, text);
}

// A fixture command that fails throws, so the row fails at its cause rather than running the
// library on a half-made bundle.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// ffmpeg writes the fixture videos; `out` is replaced (never written through a hard link).
void ffmpeg(const std::string& args, const std::string& out) {
  ::unlink(out.c_str());
  // -nostdin keeps ffmpeg from reading the test's standard input, and -y from asking about an
  // existing file. The output format follows the extension of `out` unless `args` sets -f. The
  // path is single-quoted for the shell, so it must not contain a single quote.
  run("ffmpeg -nostdin -v error -y " + args + " '" + out + "'");
}

// A prior video of `frames` frames, side x side, in pixel format `pix`.
void writePrior(const std::string& path, int frames, int side, const std::string& pix) {
  // For 48 frames at side 256 the source is testsrc=size=256x256:rate=25. The stream is H.264 even
  // where a row names the file P_hevc.mov; the rows depend on frame count, size and pixel format.
  ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(side) + "x" + std::to_string(side) +
             ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt " + pix +
             " -c:v libx264 -preset ultrafast",
         path);
}

// The driver MP4 only (the JPEG directory removed), re-muxed or re-encoded by `args`.
void mp4Driver(const std::string& b, const std::string& args, const std::string& out) {
  // With the JPEG directory present the driver is read from there, as the jpeg_dir rows show, so
  // it has to go before the MP4 is the member under test.
  fs::remove_all(b + "/target_frames");
  const std::string src = b + "/target_frames.src.mp4";
  // ffmpeg cannot read and write the same file, so the original moves aside first. The rename
  // touches only the sandbox's link, and the moved file is deleted afterwards so that the bundle
  // gains no extra member.
  fs::rename(b + "/target_frames.mp4", src);
  ffmpeg("-i '" + src + "' " + args, out);
  fs::remove(src);
}

// A TOC offset right after the TOC, or a TOC size of the whole payload.
constexpr uint64_t kAfterToc = UINT64_MAX;

// One TOC entry of a hand-built container; its fields may lie about the payload.
struct TocEntry {
  std::string name;
  uint64_t offset;  // UINT64_MAX: right after the TOC
  uint64_t size;    // UINT64_MAX: the payload's length
};

// Layout: 4 magic bytes, a 2-byte field, a 2-byte entry count, the TOC, then the payload, all
// integers little-endian. A TOC entry is a 2-byte name length, the name, an 8-byte offset from the
// start of the container and an 8-byte size. Nothing is checked here, so an entry can state any
// offset, size or name.
std::string writeContainer(const Sandbox& s, const std::vector<TocEntry>& entries,
                           uint16_t declaredCount, const std::string& payload) {
  // The explicit length keeps the NUL; built from the literal alone, the string would stop after
  // three bytes.
  std::string head("IMX\0", 4);
  le_test::putLe(head, 2, 2);
  // 0 stands for the true number of entries, so a container that declares no entries cannot be
  // built this way.
  le_test::putLe(head, declaredCount ? declaredCount : entries.size(), 2);
  // The TOC's length is needed before its first offset can be written. One entry "M.f32" takes 2 +
  // 5 + 16 = 23 bytes, so after the 8-byte head the payload starts at offset 31.
  size_t tocSize = 0;
  for (const auto& e : entries) tocSize += 2 + e.name.size() + 16;
  std::string toc;
  for (const auto& e : entries) {
    le_test::putLe(toc, e.name.size(), 2);
    toc += e.name;
    // Each entry with the marker offset points at the same payload start, so several such members
    // overlap and hold the same bytes.
    le_test::putLe(toc, e.offset == UINT64_MAX ? head.size() + tocSize : e.offset, 8);
    le_test::putLe(toc, e.size == UINT64_MAX ? payload.size() : e.size, 8);
  }
  const std::string c = s.caseDir() + "/bundle.imx";
  le_test::writeFile(c, head + toc + payload);
  return c;
}

// ---- the table --------------------------------------------------------------------------------

enum class Via {
  kCreate,          // le_create fails
  kCreateThenRead,  // le_create succeeds; le_target_frame 0..index, the last one fails
  kCreateThenDraw,  // le_create succeeds; le_render_drive_rgba(index) is the call judged
  kPrior,           // le_prior_open fails
  kPriorThenRow,    // le_prior_open succeeds; le_prior_row(index) fails
  kHandle,          // le_bundle_resolve_handle returns -1
  kMember,          // le_bundle_resolve_member("M.f32") returns -1
};

// One case of the table. Rows are built before any sandbox exists, so `make` has to own what it
// needs by value and gets its Sandbox only when the test runs. `name` is a bare pointer and
// becomes part of the gtest name: it must be a string literal of letters, digits and underscores,
// unique in the table.
struct Row {
  const char* name;
  std::function<std::string(const Sandbox&)> make;  // builds the bundle, returns its path
  Via via;
  // The exact last error (placeholders as in substitute()); one "*" matches any text.
  std::string expect;
  // The frame or row passed to the call being judged. The other kinds ignore it. For
  // kCreateThenRead it also says that each frame before it must read without error.
  int index = 0;
};

// "{b}": the row's bundle path; "{u}": the unpack directory beside it.
std::string substitute(std::string s, const std::string& b) {
  // For ".../case/bundle.imx" this gives ".../case/bundle.lebundle". The name is fixed to match
  // the container name that writeContainer uses.
  const std::string u = fs::path(b).parent_path().string() + "/bundle.lebundle";
  // The search restarts at the beginning after each replacement, so the path put in must not
  // itself contain "{b}"; the loop would never end.
  for (size_t at; (at = s.find("{b}")) != std::string::npos;) s.replace(at, 3, b);
  for (size_t at; (at = s.find("{u}")) != std::string::npos;) s.replace(at, 3, u);
  return s;
}

::testing::AssertionResult matches(const std::string& want, const std::string& got) {
  // Only the first "*" is a wildcard; a later one is compared literally. The length test keeps the
  // two halves from sharing characters: for "ab*ba" the text "aba" has the right start and the
  // right end, but its 3 characters are fewer than the 4 required. It also keeps the subtraction
  // that finds the suffix from going below zero.
  const size_t star = want.find('*');
  const bool ok = star == std::string::npos
                      ? got == want
                      : got.size() >= want.size() - 1 && got.compare(0, star, want, 0, star) == 0 &&
                            got.compare(got.size() - (want.size() - star - 1), std::string::npos,
                                        want, star + 1, std::string::npos) == 0;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  got:  " << got << "\n  want: " << want;
}

// The last error after the row's call, or "(succeeded)" when the call did not fail.
std::string callRow(const Row& r, const std::string& b) {
  // Doubles as an expected text: a row that wants the call to work lists "(succeeded)" and goes
  // through the same comparison as a refusal.
  const std::string ok = "(succeeded)";
  switch (r.via) {
    case Via::kCreate: {
      le_ctx* ctx = le_create(b.c_str(), "b1", 1, nullptr);
      if (ctx) {
        // Reached when the library accepted the bundle. The context is released here so that an
        // unexpected success does not leak it into later rows.
        le_destroy(ctx);
        return ok;
      }
      return le_last_error();
    }
    case Via::kCreateThenRead: {
      le_ctx* ctx = le_create(b.c_str(), "b1", 1, nullptr);
      // The bracketed prefix keeps a failure of the setup call from matching a row that expects
      // the later call to fail, even where the library's text is the same.
      if (!ctx) return std::string("(le_create failed) ") + le_last_error();
      std::string err = ok;
      // Frames are read in order from 0. A failure before r.index is tagged with its frame number,
      // so a row for frame 40 passes only if frames 0 to 39 came back first.
      for (int i = 0; i <= r.index; ++i) {
        if (!le_target_frame(ctx, i)) {
          err = i == r.index ? std::string(le_last_error())
                             : "(frame " + std::to_string(i) + ") " + le_last_error();
          break;
        }
      }
      // The text is already copied into `err`, so the result does not depend on what destroying
      // the context does to the last error.
      le_destroy(ctx);
      return err;
    }
    case Via::kCreateThenDraw: {
      le_ctx* ctx = le_create(b.c_str(), "b1", 1, nullptr);
      if (!ctx) return std::string("(le_create failed) ") + le_last_error();
      // Four bytes per pixel, 3686400 for 1280x720. The cast comes first so that the whole product
      // is computed in size_t.
      std::vector<uint8_t> rgba(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 4);
      const int rc = le_render_drive_rgba(ctx, r.index, rgba.data(), rgba.size());
      // The render call reports success as nonzero, unlike the resolve calls below, where -1 is
      // the failure being looked for.
      std::string err = rc ? ok : le_last_error();
      le_destroy(ctx);
      return err;
    }
    case Via::kPrior: {
      le_prior* p = le_prior_open(b.c_str(), 0, 0);
      if (p) {
        le_prior_close(p);
        return ok;
      }
      return le_last_error();
    }
    case Via::kPriorThenRow: {
      le_prior* p = le_prior_open(b.c_str(), 0, 0);
      if (!p) return std::string("(le_prior_open failed) ") + le_last_error();
      // le_prior_row_bytes counts bytes and the vector holds 16-bit values, hence the division
      // here and the multiplication in the call.
      std::vector<uint16_t> row(le_prior_row_bytes(p) / 2);
      const int rc = le_prior_row(p, r.index, row.data(), row.size() * 2);
      std::string err = rc ? ok : le_last_error();
      le_prior_close(p);
      return err;
    }
    case Via::kHandle: {
      char out[4096];
      // A non-empty start value lets the check below prove that the failing call cleared the
      // buffer itself.
      out[0] = 'x';
      const int rc = le_bundle_resolve_handle(b.c_str(), out, sizeof out);
      // Returning -1 is not enough: a path left in the buffer also counts as "(succeeded)", which
      // fails each row that expects a refusal.
      if (rc != -1 || out[0] != 0) return ok;
      return le_last_error();
    }
    case Via::kMember: {
      char out[4096];
      // The same check as for kHandle: the refusal must also leave an empty string behind.
      out[0] = 'x';
      const int rc = le_bundle_resolve_member(b.c_str(), "M.f32", out, sizeof out);
      if (rc != -1 || out[0] != 0) return ok;
      return le_last_error();
    }
  }
  // Every enumerator returns inside the switch; this only gives the function a value on the path
  // the compiler still sees.
  return ok;
}

// The arguments are captured by value because the returned function runs long after this call has
// ended. The path it returns is what "{b}" stands for in the row.
std::function<std::string(const Sandbox&)> resized(std::string member, long delta) {
  return [member, delta](const Sandbox& s) {
    const std::string b = kitCopy(s);
    resizeMember(b + "/" + member, delta);
    return b;
  };
}

// `value` is raw manifest text, so a number is given as "0" and a string would need its quotes.
std::function<std::string(const Sandbox&)> manifestValue(std::string key, std::string value) {
  return [key, value](const Sandbox& s) {
    const std::string b = kitCopy(s);
    setManifestValue(b, key, value);
    return b;
  };
}

// declaredCount 0: the number of entries. The payload follows the TOC.
std::function<std::string(const Sandbox&)> containerWith(std::vector<TocEntry> entries,
                                                         uint16_t declaredCount = 0,
                                                         std::string payload = "payload bytes") {
  // The path returned is the container itself, so for these rows "{b}" is the .imx and not a
  // directory.
  return [entries, declaredCount, payload](const Sandbox& s) {
    return writeContainer(s, entries, declaredCount, payload);
  };
}

// Kept without a function name because le_create and le_prior_open each put their own in front of
// the same text.
const char* const kNoStamp = "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)";

// Identity and drive members of the wrong size or missing, and an out-of-range drive index.
void addMemberSizeRows(std::vector<Row>& r) {
  // The pushed rows keep `name` as a pointer but copy `member` into strings, and the lambda itself
  // is used only inside this function, so the reference to `r` stays valid.
  auto sizeRow = [&](const char* name, const char* member, long delta) {
    r.push_back({name, resized(member, delta), Via::kCreate,
                 std::string("le_create: size mismatch {b}/") + member});
  };
  // Identity and drive members one byte short or long.
  sizeRow("pooled64_short", "pooled64.f16", -1);
  // One odd byte too many: a check that rounds to whole elements would miss it.
  sizeRow("pooled64_long", "pooled64.f16", 1);
  // 6291456 is 48 x 131072. The delta is tied to the size of the kit's member: with a smaller one
  // the resize would throw, and with a larger one some bytes would remain.
  sizeRow("pooled64_empty", "pooled64.f16", -6291456);
  sizeRow("P_short", "P.f16", -1);
  sizeRow("P_long", "P.f16", 2);
  // Four bytes is one whole float, so this member is still well formed as an array and only its
  // length is wrong.
  sizeRow("M_short", "M.f32", -4);
  sizeRow("M_long", "M.f32", 1);
  sizeRow("drive_xs_short", "drive/xs.f32", -1);
  sizeRow("drive_xs_long", "drive/xs.f32", 4);
  // 252 bytes are 63 floats, so the remainder again splits evenly into values.
  sizeRow("drive_xd_short", "drive/xd.f32", -252);
  sizeRow("drive_xd_long", "drive/xd.f32", 1);
  sizeRow("drive_si_short", "drive/si.i32", -4);
  sizeRow("drive_si_long", "drive/si.i32", 1);
  r.push_back({"pooled64_missing",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 fs::remove(b + "/pooled64.f16");
                 return b;
               },
               Via::kCreate, "le_create: cannot open {b}/pooled64.f16"});
  r.push_back({"drive_si_out_of_range",
               [](const Sandbox& s) {
                 // Bytes 20 to 23 are the sixth 32-bit index. Stored little-endian, 30 00 00 00 is
                 // 48, one past the last valid frame 47. The member's length does not change, so
                 // the size check passes and the range check has to catch it. The explicit length
                 // 4 keeps the NUL bytes.
                 const std::string b = kitCopy(s);
                 std::string si = le_test::readFile(b + "/drive/si.i32");
                 si.replace(20, 4, std::string("\x30\x00\x00\x00", 4));  // 48 = NT
                 replaceFile(b + "/drive/si.i32", si);
                 return b;
               },
               Via::kCreate, "le_create: drive: si out of range"});
  r.push_back(
      {"mask_short", resized("mask_512.u8", -1), Via::kCreate, "le_create: mask read failed"});
  // The extra length is 196608 bytes. A mask that is too long gets the same text as one that is
  // too short.
  r.push_back({"mask_long", resized("mask_512.u8", 65536 * 3), Via::kCreate,
               "le_create: mask read failed"});
  // xs_target.bin is read by the audio engines, not by the context: le_create does not look
  // at it, and the bundle query hands back its path.
  r.push_back({"xs_target_short_not_read_by_context", resized("xs_target.bin", -5), Via::kCreate,
               "(succeeded)"});
}

// Manifest dims that are zero, out of range, or too large for the members.
void addManifestDimRows(std::vector<Row>& r) {
  // Zero parses as a number, so it is the check on the dimensions that refuses it and not the
  // parser.
  r.push_back({"NT_0", manifestValue("NT", "0"), Via::kCreate, "le_create: manifest: bad dims"});
  r.push_back({"W_0", manifestValue("W", "0"), Via::kCreate, "le_create: manifest: bad dims"});
  r.push_back({"H_0", manifestValue("H", "0"), Via::kCreate, "le_create: manifest: bad dims"});
  r.push_back(
      {"crop_0", manifestValue("crop", "0"), Via::kCreate, "le_create: manifest: bad dims"});
  // 2147483648 is 2^31, one more than a 32-bit int can hold. It is refused while the number is
  // read, and the text therefore names the key and no member.
  r.push_back({"NT_2p31", manifestValue("NT", "2147483648"), Via::kCreate,
               "le_create: manifest: number out of range for key NT"});
  r.push_back({"W_2p31", manifestValue("W", "2147483648"), Via::kCreate,
               "le_create: manifest: number out of range for key W"});
  r.push_back({"crop_2p31", manifestValue("crop", "2147483648"), Via::kCreate,
               "le_create: manifest: number out of range for key crop"});
  r.push_back({"frames_2p31", manifestValue("frames", "2147483648"), Via::kCreate,
               "le_create: manifest: number out of range for key frames"});
  // 2147483647 is the largest 32-bit int, so it gets past the parser and the refusal must come
  // from comparing members with the manifest. Which member is named shows where each value is used
  // first: NT at pooled64.f16, frames at drive/xs.f32, crop at P.f16.
  r.push_back({"NT_huge_small_files", manifestValue("NT", "2147483647"), Via::kCreate,
               "le_create: size mismatch {b}/pooled64.f16"});
  r.push_back({"frames_huge_small_files", manifestValue("frames", "2147483647"), Via::kCreate,
               "le_create: size mismatch {b}/drive/xs.f32"});
  r.push_back({"crop_huge_small_files", manifestValue("crop", "2147483647"), Via::kCreate,
               "le_create: size mismatch {b}/P.f16"});
  // W does not fail on a member size. It is caught when the driver compares its first JPEG with
  // the manifest.
  r.push_back({"W_huge_jpeg_driver", manifestValue("W", "2147483647"), Via::kCreate,
               "le_create: le_driver: {b}/target_frames/frame_000000.jpg is 1280x720, the "
               "manifest says 2147483647x720 \u2014 refusing"});
  // The drive files keep their real contents here. The text names the negative count and no size
  // mismatch, so the sign is checked before the files are measured.
  r.push_back({"frames_negative", manifestValue("frames", "-5"), Via::kCreate,
               "le_create: {b}/manifest.json: \"frames\" is -5 \u2014 the drive loop cannot hold a "
               "negative number of frames, refusing"});
  // A zero-length manifest must end as a JSON error, not as a list of absent keys.
  r.push_back({"manifest_empty",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 replaceFile(b + "/manifest.json", "");
                 return b;
               },
               Via::kCreate,
               "le_create: teeth: {b}/manifest.json is not readable JSON: teeth: JSON truncated"});
}

// The paste-space stamp.
void addPasteStampRows(std::vector<Row>& r) {
  r.push_back({"stamp_w_0", manifestValue("M_src_w", "0"), Via::kCreate,
               std::string("le_create: ") + kNoStamp});
  r.push_back({"stamp_h_negative", manifestValue("M_src_h", "-360"), Via::kCreate,
               std::string("le_create: ") + kNoStamp});
  // The kit has no P_hevc.mov, which le_prior_open would also refuse. Expecting the stamp text
  // therefore fixes the order: the stamp is judged before the video is looked for.
  r.push_back({"stamp_0_prior_open", manifestValue("M_src_h", "0"), Via::kPrior,
               std::string("le_prior_open: ") + kNoStamp});
  // Only the width is removed. Half a stamp counts as no stamp, and the text differs from the one
  // for a stamp that is present but zero or negative. By its own wording the refusal can be
  // switched off through OSTRANE2_MSRC_MISSING_OK, so the row needs that variable unset.
  r.push_back({"stamp_missing",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 removeManifestKey(b, "M_src_w");
                 return b;
               },
               Via::kCreate,
               "le_create: {b}/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
               "paste_source_width/height) \u2014 the canvas is 1280x720, so M cannot be placed: "
               "absence is not evidence that M was authored at that size. Re-stamp the bundle "
               "(models/ostrane-2/inference/backfill_msrc), or set OSTRANE2_MSRC_MISSING_OK=1 to "
               "restore the legacy assumption."});
}

// Driver video that lies about its frames.
void addDriverVideoRows(std::vector<Row>& r) {
  r.push_back({"mp4_fewer_frames",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 // A stream copy cut to 40 frames: the MP4 header then states 40, so le_create can
                 // compare it with NT=48 without decoding.
                 mp4Driver(b, "-frames:v 40 -c copy", b + "/target_frames.mp4");
                 return b;
               },
               Via::kCreate,
               "le_create: le_driver: {b}/target_frames.mp4 carries 40 frames, the manifest says "
               "NT=48 \u2014 member/manifest mismatch, refusing"});
  r.push_back({"mp4_other_size",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 // Scaling needs a re-encode, so this one cannot use -c copy. The frame count
                 // stays as it was, leaving the size as the only difference.
                 mp4Driver(b, "-vf scale=640:360 -c:v libx264 -preset ultrafast",
                           b + "/target_frames.mp4");
                 return b;
               },
               Via::kCreate,
               "le_create: le_driver: {b}/target_frames.mp4 is 640x360, the manifest says "
               "1280x720 \u2014 refusing to rescale the driver"});
  r.push_back({"mp4_short_without_frame_count",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 // Matroska does not state a frame count as MP4 does, so le_create has nothing to
                 // compare and succeeds. Frames 0 to 39 read normally and the shortfall shows at
                 // index 40. -f is needed because the .mp4 extension would select MP4. The "*" in
                 // the expected text covers the part that depends on the installed libavcodec.
                 mp4Driver(b, "-frames:v 40 -c copy -f matroska", b + "/target_frames.mp4");
                 return b;
               },
               Via::kCreateThenRead,
               "le_target_frame: le_driver: mp4/libavcodec * ended after 40 frames, the manifest "
               "says NT=48 \u2014 a short driver is a session that stops part way through the "
               "loop, refusing",
               40});
  r.push_back({"mp4_garbage",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 // Without this the JPEG frames would be used and the garbage never opened.
                 fs::remove_all(b + "/target_frames");
                 replaceFile(b + "/target_frames.mp4", std::string(4096, '\x5a'));
                 return b;
               },
               Via::kCreate,
               "le_create: le_driver: {b}/target_frames.mp4 is not a readable container"});
  r.push_back({"jpeg_dir_other_size",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 const std::string f = b + "/target_frames/frame_000000.jpg";
                 const std::string src = b + "/first.jpg";
                 // The frame is moved aside because ffmpeg cannot overwrite its own input. The new
                 // JPEG is a separate file, so the kit's frame keeps its size.
                 fs::rename(f, src);
                 ffmpeg("-i '" + src + "' -vf scale=640:360", f);
                 fs::remove(src);
                 return b;
               },
               Via::kCreate,
               "le_create: le_driver: {b}/target_frames/frame_000000.jpg is 640x360, the manifest "
               "says 1280x720 \u2014 refusing"});
  // Only the first frame is measured at load, so a wrong size at frame 5 appears when that frame
  // is read. Frames 0 to 4 must still be good.
  r.push_back({"jpeg_dir_later_frame_other_size",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 const std::string f = b + "/target_frames/frame_000005.jpg";
                 const std::string src = b + "/fifth.jpg";
                 fs::rename(f, src);
                 ffmpeg("-i '" + src + "' -vf scale=640:360", f);
                 fs::remove(src);
                 return b;
               },
               Via::kCreateThenRead,
               "le_target_frame: le_driver: le_driver: {b}/target_frames/frame_000005.jpg is "
               "640x360, the manifest says 1280x720 \u2014 refusing",
               5});
  // A gap in the middle does not stop the directory from being chosen as the driver. le_create
  // succeeds, and the MP4 that is also in the bundle is not used in place of the absent frame.
  r.push_back({"jpeg_dir_missing_frame",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 fs::remove(b + "/target_frames/frame_000010.jpg");
                 return b;
               },
               Via::kCreateThenRead,
               "le_target_frame: le_driver: decode failed: {b}/target_frames/frame_000010.jpg",
               10});
  // Losing frame 47, the last one, is different from a gap: the directory no longer counts as
  // populated. With the MP4 gone as well, no driver is left and le_create refuses.
  r.push_back({"jpeg_dir_short_and_no_mp4",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 fs::remove(b + "/target_frames/frame_000047.jpg");
                 fs::remove(b + "/target_frames.mp4");
                 return b;
               },
               Via::kCreate,
               "le_create: this bundle carries neither a populated {b}/target_frames/ nor "
               "target_frames.mp4 ({b}/target_frames.mp4) \u2014 there is no driver video to "
               "play. REFUSING to create a session."});
}

// Prior video problems.
void addPriorVideoRows(std::vector<Row>& r) {
  // The kit is used unbroken. It holds P.f16 but no P_hevc.mov, and the raw file does not satisfy
  // le_prior_open.
  r.push_back({"prior_video_absent", [](const Sandbox& s) { return kitCopy(s); }, Via::kPrior,
               "le_prior_open: this bundle carries neither a raw P.f16 nor P_hevc.mov "
               "({b}/P_hevc.mov) \u2014 there is no warp prior to play. REFUSING to create a "
               "session."});
  // The manifest stays untouched and names no P_hevc, so this text differs from the next row,
  // where the manifest promises a video.
  r.push_back({"prior_none_at_all",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 fs::remove(b + "/P.f16");
                 return b;
               },
               Via::kCreate,
               "le_create: this bundle carries neither P.f16 nor fs_red.f16, and its manifest "
               "names no P_hevc member to play one from \u2014 the renderer has no warp prior and "
               "le::Identity would hand it a null pointer. REFUSING to create a session."});
  r.push_back({"prior_named_but_missing",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 fs::remove(b + "/P.f16");
                 // Adds a key through setManifestValue: the new value of "agent" ends its own line
                 // with a comma and brings a P_hevc line along. The comma that followed the old
                 // value now closes the added line.
                 setManifestValue(b, "agent", "\"le-demo-avatar\",\n  \"P_hevc\": \"gone.mov\"");
                 return b;
               },
               Via::kCreate,
               "le_create: this bundle's manifest names P_hevc 'gone.mov' and the file is not "
               "there ({b}/gone.mov) \u2014 the renderer has no warp prior. REFUSING to create a "
               "session."});
  r.push_back({"prior_fewer_frames",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 // The size and pixel format are right, so the count of 10 against NT=48 is the
                 // only thing to refuse.
                 writePrior(b + "/P_hevc.mov", 10, 256, "yuv444p");
                 return b;
               },
               Via::kPrior,
               "le_prior_open: le_driver: {b}/P_hevc.mov carries 10 frames, the manifest says "
               "NT=48 \u2014 member/manifest mismatch, refusing"});
  r.push_back({"prior_other_size",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 writePrior(b + "/P_hevc.mov", 48, 128, "yuv444p");
                 return b;
               },
               Via::kPrior,
               "le_prior_open: le_driver: {b}/P_hevc.mov is 128x128, the manifest says 256x256 "
               "\u2014 refusing to rescale the driver"});
  r.push_back({"prior_subsampled",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 // yuv420p stores colour at half resolution. Frame count and size are correct, so
                 // opening succeeds and the format is noticed only once a frame is decoded, which
                 // is why the row judges le_prior_row at index 0.
                 writePrior(b + "/P_hevc.mov", 48, 256, "yuv420p");
                 return b;
               },
               Via::kPriorThenRow,
               "le_prior_row: le_driver: le_driver: {b}/P_hevc.mov decoded to yuv420p, not the "
               "yuv444p a warp prior is authored in \u2014 a subsampled prior is a different "
               "mouth, refusing"});
  r.push_back({"prior_garbage",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 // A plain write is enough: the kit has no P_hevc.mov, so no hard link stands at
                 // this path.
                 le_test::writeFile(b + "/P_hevc.mov", std::string(1000, '\x01'));
                 return b;
               },
               Via::kPrior,
               "le_prior_open: le_driver: {b}/P_hevc.mov is not a readable container"});
}

// Containers whose TOC lies.
void addContainerRows(std::vector<Row>& r) {
  // The container is 44 bytes: 8 of head, 23 of TOC and 13 of payload. Seeking to offset 1048576
  // is possible in a file that short, so the failure shows when the read comes back empty.
  r.push_back({"imx_offset_past_end", containerWith({{"M.f32", 1u << 20, kAfterToc}}), Via::kHandle,
               "le_bundle_resolve_handle: {b}: truncated payload for member M.f32"});
  // The offset is right but the size claims 2^40 bytes with 13 present.
  r.push_back({"imx_size_past_end", containerWith({{"M.f32", kAfterToc, 1ull << 40}}), Via::kHandle,
               "le_bundle_resolve_handle: {b}: truncated payload for member M.f32"});
  // As a signed 64-bit offset this value is -256, so the seek itself fails, before any read.
  r.push_back({"imx_offset_beyond_seek_range",
               containerWith({{"M.f32", 0xFFFFFFFFFFFFFF00ull, kAfterToc}}), Via::kHandle,
               "le_bundle_resolve_handle: {b}: cannot seek to member M.f32"});
  // One entry and no payload, but nine declared. The data ends at byte 31, where the name length
  // of member 1 should start.
  r.push_back({"imx_count_beyond_toc", containerWith({{"M.f32", kAfterToc, 0}}, 9, ""),
               Via::kHandle, "le_bundle_resolve_handle: {b}: truncated TOC at member 1"});
  // With two entries declared, the payload is parsed as the second one. Its first bytes "pa" read
  // as the little-endian length 0x6170 = 24944, and only 11 bytes follow.
  r.push_back({"imx_count_reads_payload_as_toc",
               containerWith({{"M.f32", kAfterToc, kAfterToc}}, 2), Via::kHandle,
               "le_bundle_resolve_handle: {b}: truncated member name at 1"});
  // The payload is the start of a second entry: name length 1, then the name "m", then nothing
  // where the offset and size belong.
  r.push_back({"imx_toc_offsets_cut",
               containerWith({{"M.f32", kAfterToc, 0}}, 2, std::string("\x01\x00m", 3)),
               Via::kHandle, "le_bundle_resolve_handle: {b}: truncated TOC offsets at member m"});
  // The same bad name goes through four entry points in this and the next three rows. Each must
  // refuse it under its own function name.
  r.push_back({"imx_dotdot_handle", containerWith({{"../x", kAfterToc, kAfterToc}}), Via::kHandle,
               "le_bundle_resolve_handle: {b}: refusing unsafe member name '../x'"});
  r.push_back({"imx_dotdot_member", containerWith({{"../x", kAfterToc, kAfterToc}}), Via::kMember,
               "le_bundle_resolve_member: {b}: refusing unsafe member name '../x'"});
  r.push_back({"imx_dotdot_create", containerWith({{"../x", kAfterToc, kAfterToc}}), Via::kCreate,
               "le_create: {b}: refusing unsafe member name '../x'"});
  r.push_back({"imx_dotdot_prior", containerWith({{"../x", kAfterToc, kAfterToc}}), Via::kPrior,
               "le_prior_open: {b}: refusing unsafe member name '../x'"});
  // A good member first, then a name whose ".." is not at the front: "d/.." returns to the unpack
  // directory and the second ".." leaves it. Looking only at the start of the name, or only at the
  // first entry, would let it through.
  r.push_back(
      {"imx_dotdot_after_good_member",
       containerWith({{"ok.bin", kAfterToc, kAfterToc}, {"d/../../x", kAfterToc, kAfterToc}}),
       Via::kHandle, "le_bundle_resolve_handle: {b}: refusing unsafe member name 'd/../../x'"});
  // Joining an absolute name to a directory with std::filesystem discards the directory, so such a
  // name must be refused before it is joined.
  r.push_back({"imx_absolute_name", containerWith({{"/tmp/x", kAfterToc, kAfterToc}}), Via::kHandle,
               "le_bundle_resolve_handle: {b}: refusing unsafe member name '/tmp/x'"});
  // The name is two characters, a backslash and x; the doubling is only C++ escaping.
  r.push_back({"imx_backslash_name", containerWith({{"\\x", kAfterToc, kAfterToc}}), Via::kHandle,
               "le_bundle_resolve_handle: {b}: refusing unsafe member name '\\x'"});
}

// Member names and unpack directories that cannot be written through.
void addUnpackRows(std::vector<Row>& r) {
  // Names that are safe as text but cannot be placed: both stay inside the unpack directory.
  r.push_back({"imx_member_under_a_file",
               containerWith({{"a", kAfterToc, kAfterToc}, {"a/b", kAfterToc, kAfterToc}}),
               Via::kHandle, "le_bundle_resolve_handle: cannot create {u}/a"});
  // "." names the unpack directory itself, which cannot be replaced by a file.
  r.push_back({"imx_dot_name", containerWith({{".", kAfterToc, kAfterToc}}), Via::kHandle,
               "le_bundle_resolve_handle: cannot place member {u}/."});

  // The unpack directory planted as a symbolic link to a directory outside: it is replaced,
  // never written through.
  r.push_back({"imx_unpack_dir_planted_as_symlink",
               [](const Sandbox& s) {
                 // The second entry is the one refused. Its size of 4 lies within the payload, so
                 // its name is the only thing wrong with it.
                 const std::string c =
                     writeContainer(s, {{"M.f32", UINT64_MAX, UINT64_MAX}, {"../x", UINT64_MAX, 4}},
                                    0, "payload bytes");
                 // "outside" sits next to case/ but still under the sandbox root, so the listing
                 // sees anything written there. If the link were followed, M.f32 would turn up
                 // beside "keep".
                 fs::create_directory(s.caseDir() + "/../outside");
                 // Guards the other direction: clearing the unpack directory through the link
                 // would delete this file, which the test reports as removed.
                 le_test::writeFile(s.caseDir() + "/../outside/keep", "keep");
                 // A relative link target is resolved from the link's own directory, case/, so it
                 // leads to the directory just created.
                 fs::create_directory_symlink("../outside", s.caseDir() + "/bundle.lebundle");
                 return c;
               },
               Via::kHandle, "le_bundle_resolve_handle: {b}: refusing unsafe member name '../x'"});
}

// A bundle whose only prior is a video.
void addVideoOnlyPriorRows(std::vector<Row>& r) {
  // A bundle whose only prior is a video: the context opens it on the first render.
  r.push_back({"prior_video_only_subsampled",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 fs::remove(b + "/P.f16");
                 writePrior(b + "/P_hevc.mov", 48, 256, "yuv420p");
                 // The manifest has to name the video. With P.f16 gone and no P_hevc key,
                 // le_create would already refuse, as in prior_none_at_all, and the render would
                 // never run.
                 setManifestValue(b, "agent", "\"le-demo-avatar\",\n  \"P_hevc\": \"P_hevc.mov\"");
                 return b;
               },
               Via::kCreateThenDraw,
               "le_render_kp_crop: le_driver: le_driver: {b}/P_hevc.mov decoded to yuv420p, not "
               "the yuv444p a warp prior is authored in \u2014 a subsampled prior is a different "
               "mouth, refusing"});
}

// Paste transforms that are not numbers or land nowhere.
void addPasteTransformRows(std::vector<Row>& r) {
  // Paste transforms: one that is not a number (as stored, or once rescaled from the kit's
  // half-size paste space) is refused at load, naming the member, the frame and the entry; a
  // finite one that maps the crop far off the canvas draws nothing outside the frame (the
  // render and paste complete).
  struct BadM {
    // These become Row::name, a pointer that outlives this function, so they must be string
    // literals.
    const char* name;
    float value;
    int frame;  // the only frame given `value`; -1: every frame
    std::string expect;
  };
  const std::string kNowhere = " \u2014 a face pasted through it lands nowhere, refusing";
  // In the rows that set every frame the text names frame 0 and m0, the first bad entry. The two
  // large values sit on either side of the float limit, about 3.4e38: going from 640x360 to
  // 1280x720 doubles them, so 3e38 becomes infinite while 1e38 becomes 2e38 and stays finite.
  const BadM kBadM[] = {
      {"M_nan_refused", std::nanf(""), -1,
       "le_create: {b}/M.f32: frame 0 holds a paste transform with m0 = nan" + kNowhere},
      {"M_nan_in_one_frame_refused", std::nanf(""), 17,
       "le_create: {b}/M.f32: frame 17 holds a paste transform with m0 = nan" + kNowhere},
      {"M_inf_refused", -INFINITY, 30,
       "le_create: {b}/M.f32: frame 30 holds a paste transform with m0 = -inf" + kNowhere},
      {"M_overflowing_rescale_refused", 3e38f, -1,
       "le_create: {b}/M.f32: frame 0 holds a paste transform with m0 = inf once rescaled from "
       "the 640x360 paste space to the 1280x720 canvas" +
           kNowhere},
      {"M_huge_pastes_nothing", 1e38f, -1, "(succeeded)"},
  };
  for (const BadM& bad : kBadM) {
    // Copied out because the lambda runs after kBadM and `bad` are gone.
    const float f = bad.value;
    const int only = bad.frame;
    r.push_back({bad.name,
                 [f, only](const Sandbox& s) {
                   const std::string b = kitCopy(s);
                   std::string bytes = le_test::readFile(b + "/M.f32");
                   // The member holds six floats for each of the 48 frames, so i / 6 is the frame:
                   // frame 17 covers i = 102 to 107. All six entries get the value, and memcpy
                   // writes them into the string without a misaligned or aliasing float access.
                   for (size_t i = 0; i < 48 * 6; ++i)
                     if (only < 0 || static_cast<int>(i / 6) == only)
                       std::memcpy(&bytes[i * sizeof f], &f, sizeof f);
                   replaceFile(b + "/M.f32", bytes);
                   return b;
                 },
                 bad.expect == "(succeeded)" ? Via::kCreateThenDraw : Via::kCreate, bad.expect});
  }
}

// Drive lengths against empty drive files.
void addDriveLengthRows(std::vector<Row>& r) {
  // A negative drive length with drive files that hold nothing: refused at load instead of a
  // context whose le_drive_frames() is negative.
  r.push_back({"frames_negative_empty_drive",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 setManifestValue(b, "frames", "-5");
                 // Empty files remove the size mismatch as a possible reason, so only the negative
                 // count is left to refuse.
                 for (const char* m : {"drive/xs.f32", "drive/xd.f32", "drive/si.i32"})
                   replaceFile(b + "/" + m, "");
                 return b;
               },
               Via::kCreate,
               "le_create: {b}/manifest.json: \"frames\" is -5 \u2014 the drive loop cannot hold a "
               "negative number of frames, refusing"});
  // The counterpart of the row above: zero frames agree with empty files, and an empty drive loop
  // is accepted.
  r.push_back({"frames_zero_empty_drive",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 setManifestValue(b, "frames", "0");
                 for (const char* m : {"drive/xs.f32", "drive/xd.f32", "drive/si.i32"})
                   replaceFile(b + "/" + m, "");
                 return b;
               },
               Via::kCreate, "(succeeded)"});
}

// Prior video against a manifest with huge dims.
void addPriorDimRows(std::vector<Row>& r) {
  r.push_back({"prior_NT_huge",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 writePrior(b + "/P_hevc.mov", 48, 256, "yuv444p");
                 // The video matches the kit's real dimensions, so the manifest is the one that
                 // lies. The largest int has to come through intact into the printed count.
                 setManifestValue(b, "NT", "2147483647");
                 return b;
               },
               Via::kPrior,
               "le_prior_open: le_driver: {b}/P_hevc.mov carries 48 frames, the manifest says "
               "NT=2147483647 \u2014 member/manifest mismatch, refusing"});
  r.push_back({"prior_crop_huge",
               [](const Sandbox& s) {
                 const std::string b = kitCopy(s);
                 writePrior(b + "/P_hevc.mov", 48, 256, "yuv444p");
                 // A prior frame is crop x crop, so the one key appears as both width and height
                 // in the text.
                 setManifestValue(b, "crop", "2147483647");
                 return b;
               },
               Via::kPrior,
               "le_prior_open: le_driver: {b}/P_hevc.mov is 256x256, the manifest says "
               "2147483647x2147483647 \u2014 refusing to rescale the driver"});
}

// The table, group by group.
std::vector<Row> rows() {
  // Runs while gtest registers the suite, before the first test, so nothing here may touch the
  // filesystem; the fixtures are made later by each row's `make`.
  std::vector<Row> r;
  addMemberSizeRows(r);
  addManifestDimRows(r);
  addPasteStampRows(r);
  addDriverVideoRows(r);
  addPriorVideoRows(r);
  addContainerRows(r);
  addUnpackRows(r);
  addVideoOnlyPriorRows(r);
  addPasteTransformRows(r);
  addDriveLengthRows(r);
  addPriorDimRows(r);
  return r;
}

// gtest finds this by argument-dependent lookup, so it has to stay in Row's namespace. Without it
// a failing row would be printed as a dump of its bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class HostileBundle : public ::testing::TestWithParam<Row> {};

TEST_P(HostileBundle, RefusedWithItsTextAndNothingWrittenOutside) {
  const Row& row = GetParam();
  Sandbox s;
  const std::string b = row.make(s);
  // Taken after the row's files are built and before the library is called, so that the fixture
  // itself is not reported as written.
  const std::set<std::string> before = s.listing();

  // Nothing may touch the sandbox between the two listings but this call.
  const std::string got = callRow(row, b);
  RecordProperty("returned", got);  // the closing note of the suite lists these
  EXPECT_TRUE(matches(substitute(row.expect, b), got));

  // Only a container's own unpack directory (and its marker beside it) may appear.
  const std::string unpacked = "case/bundle.lebundle";
  // The slash in the prefix test matters: a sibling such as "case/bundle.lebundle2" would
  // otherwise pass as part of the unpack directory. The listings compare names, not contents.
  for (const std::string& p : s.listing()) {
    if (before.count(p)) continue;
    EXPECT_TRUE(p == unpacked || p.rfind(unpacked + "/", 0) == 0 ||
                p == unpacked + ".imx_unwrapped")
        << "written outside the bundle: " << p;
  }
  // The reverse check: a refusal must not delete what was there. Paths are relative to the sandbox
  // root, which is reached here as the parent of case/.
  for (const std::string& p : before)
    EXPECT_TRUE(le_test::exists(s.caseDir() + "/../" + p)) << "removed: " << p;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileBundle, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           // gtest needs these suffixes to be unique and to use only letters,
                           // digits and underscores.
                           return std::string(info.param.name);
                         });

// The control: the unbroken copy opens, and the bundle queries answer as documented.
TEST(HostileBundleControl, UnbrokenCopyOpensAndResolves) {
  // Gives the table its meaning: if the plain copy did not open, refusals above could come from
  // the kit or the setup and not from the one thing a row breaks.
  Sandbox s;
  const std::string b = kitCopy(s);
  le_ctx* ctx = le_create(b.c_str(), "b1", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  EXPECT_EQ(le_nt(ctx), 48);
  // 47 is the last of the 48 frames, the far end of the valid range.
  EXPECT_NE(le_target_frame(ctx, 47), nullptr) << le_last_error();
  le_destroy(ctx);

  char out[4096];
  // A member of a plain directory bundle resolves to its path inside the bundle, with 1 as the
  // return value. xs_target.bin is the member le_create does not check.
  EXPECT_EQ(le_bundle_resolve_member(b.c_str(), "xs_target.bin", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), b + "/xs_target.bin");
  EXPECT_EQ(le_bundle_resolve_member(b.c_str(), "drive/xs.f32", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), b + "/drive/xs.f32");

  // A sound prior video plays.
  writePrior(b + "/P_hevc.mov", 48, 256, "yuv444p");
  le_prior* prior = le_prior_open(b.c_str(), 0, 0);
  ASSERT_NE(prior, nullptr) << le_last_error();
  // rfind with position 0 is a starts-with test; what follows the prefix is left open because it
  // depends on the installed library.
  EXPECT_EQ(std::string(le_prior_backend(prior)).rfind("hevc444/libavcodec ", 0), 0u);
  std::vector<uint16_t> row(le_prior_row_bytes(prior) / 2);
  EXPECT_EQ(le_prior_row(prior, 47, row.data(), row.size() * 2), 1) << le_last_error();
  le_prior_close(prior);

  // A sound container unpacks beside itself, and only there.
  const std::string c = writeContainer(s, {{"d/M.f32", UINT64_MAX, UINT64_MAX}}, 0, "payload");
  // Taken after the container is written, so that only what the resolve call creates counts as
  // added.
  const std::set<std::string> before = s.listing();
  EXPECT_EQ(le_bundle_resolve_member(c.c_str(), "d/M.f32", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), s.caseDir() + "/bundle.lebundle/d/M.f32");
  EXPECT_EQ(le_test::readFile(out), "payload");
  std::set<std::string> added;
  for (const std::string& p : s.listing())
    if (!before.count(p)) added.insert(p);
  // The set must match exactly: the unpack directory, the nested directory, the member and the
  // marker beside them. One path more or less fails, which is stricter than the table's check that
  // new paths stay within the allowed places.
  EXPECT_EQ(added, (std::set<std::string>{"case/bundle.lebundle", "case/bundle.lebundle/d",
                                          "case/bundle.lebundle/d/M.f32",
                                          "case/bundle.lebundle.imx_unwrapped"}));
}

}  // namespace
