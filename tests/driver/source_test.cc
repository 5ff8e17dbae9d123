// Frame sources: the JPEG directory, the driver video and the prior video.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/le_driver.h"
#include "driver/le_image.h"
#include "runtime/le_half.h"
#include "test_util.h"
#include "video_fixtures.h"

namespace {

using le_test::ffmpeg;
using le_test::testsrc;
using testing::HasSubstr;

constexpr int kW = 48, kH = 32;

// One scratch directory per test process; each fixture is made the first time a test asks.
const le_test::TempDir& scratch() {
  static le_test::TempDir dir;
  return dir;
}

std::string fixture(const std::string& name) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string path = scratch() / name;
  const std::string src = testsrc(kW, kH, 12);
  if (name == "h264.mp4") {
    ffmpeg(src + " -c:v libx264 -pix_fmt yuv420p -bf 2 '" + path + "'");
  } else if (name == "h264_4frames.mkv") {  // Matroska declares no frame count
    ffmpeg(testsrc(kW, kH, 4) + " -c:v libx264 -pix_fmt yuv420p '" + path + "'");
  } else if (name == "wide.mp4") {
    ffmpeg(testsrc(64, kH, 3) + " -c:v libx264 -pix_fmt yuv420p '" + path + "'");
  } else if (name == "h264_444.mp4") {
    ffmpeg(src + " -c:v libx264 -pix_fmt yuv444p '" + path + "'");
  } else if (name == "raw420.nut") {
    ffmpeg(testsrc(kW, kH, 3) + " -c:v rawvideo -pix_fmt yuv420p '" + path + "'");
  } else if (name == "raw_nv12.nut") {
    ffmpeg(testsrc(kW, kH, 3) + " -c:v rawvideo -pix_fmt nv12 '" + path + "'");
  } else if (name == "prior444.mov") {
    ffmpeg(testsrc(32, 32, 4) + " -c:v libx265 -x265-params log-level=error -pix_fmt yuv444p '" +
           path + "'");
  } else if (name == "prior420.mov") {
    ffmpeg(testsrc(32, 32, 4) + " -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p '" +
           path + "'");
  } else if (name == "audio.wav") {
    ffmpeg("-f lavfi -i sine=frequency=440:duration=0.1 '" + path + "'");
  } else if (name == "jpg") {
    std::system(("mkdir -p '" + path + "'").c_str());
    ffmpeg(testsrc(kW, kH, 3) + " -start_number 0 '" + path + "/frame_%06d.jpg'");
  } else {
    throw std::runtime_error("unknown fixture " + name);
  }
  made[name] = path;
  return path;
}

std::string rawOf(const std::string& video, const std::string& pixFmt) {
  return le_test::decodeRaw(video, pixFmt, video + "." + pixFmt + ".raw");
}

using le_test::throwText;

std::string avcodecVersion() {
  // "libavcodec M.m.u / ..." -> "M.m.u"
  const std::string b = le::movieDecoderBuild();
  return b.substr(11, b.find(" / ") - 11);
}

// ---------------------------------------------------------------------------------------------

TEST(Image, PngRoundTripAndFailures) {
  std::vector<uint8_t> rgb(5 * 3 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  const std::string png = scratch() / "round.png";
  le::writePNG(png, rgb.data(), 5, 3);
  int w = 0, h = 0;
  EXPECT_EQ(le::loadImageRGB(png, &w, &h), rgb);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 3);

  const std::string missing = scratch() / "no/such/dir/x.png";
  EXPECT_EQ(throwText([&] { le::writePNG(missing, rgb.data(), 5, 3); }),
            "png write failed: " + missing);
  const std::string junk = scratch() / "junk.jpg";
  le_test::writeFile(junk, "not an image");
  EXPECT_EQ(throwText([&] { le::loadImageRGB(junk, &w, &h); }), "decode failed: " + junk);
}

// One decoder over images of several sizes and formats, with a failure between them: every
// image as the one-off reader decodes it, and a frame decoded into the memory of the frame of
// the same size before it.
TEST(Image, DecoderReusesItsMemoryAcrossSizesAndFailures) {
  const std::string dir = fixture("jpg");
  auto pngOf = [](int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13 + w);
    const std::string path = scratch() / ("dec_" + std::to_string(w) + ".png");
    le::writePNG(path, rgb.data(), w, h);
    return path;
  };
  const std::string junk = scratch() / "dec_junk.jpg";
  le_test::writeFile(junk, "not an image");
  const std::vector<std::string> seq = {dir + "/frame_000000.jpg", pngOf(7, 5),
                                        dir + "/frame_000001.jpg", junk,
                                        pngOf(300, 200),           dir + "/frame_000002.jpg",
                                        dir + "/frame_000000.jpg"};
  le::ImageDecoder dec;
  const uint8_t* prev = nullptr;
  int prevW = 0, prevH = 0;
  for (const std::string& path : seq) {
    int w = 0, h = 0;
    if (path == junk) {
      EXPECT_EQ(throwText([&] { dec.decodeRGB(path, &w, &h); }), "decode failed: " + junk);
      continue;
    }
    const uint8_t* px = dec.decodeRGB(path, &w, &h);
    int ew = 0, eh = 0;
    const std::vector<uint8_t> expected = le::loadImageRGB(path, &ew, &eh);
    ASSERT_EQ(w, ew) << path;
    ASSERT_EQ(h, eh) << path;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), px)) << path;
    if (w == prevW && h == prevH) {
      EXPECT_EQ(px, prev) << path << " was decoded into fresh memory";
    }
    prev = px;
    prevW = w;
    prevH = h;
  }
}

// A buffer with room past the image takes the image itself; one without it, or an image of
// another size, leaves the image in the decoder's memory. The pixels are the one-off reader's
// every time, and a failure in between leaves the buffer usable for the next image.
TEST(Image, DecoderWritesStraightIntoABufferWithRoom) {
  const std::string dir = fixture("jpg");
  const size_t bytes = size_t(kW) * kH * 3;
  std::vector<uint8_t> png(7 * 5 * 3, 0x5A);
  const std::string small = scratch() / "into_small.png";
  le::writePNG(small, png.data(), 7, 5);
  const std::string junk = scratch() / "into_junk.jpg";
  le_test::writeFile(junk, "not an image");
  struct Case {
    std::string path;
    size_t room;
    bool inPlace;
  };
  const std::vector<Case> cases = {
      {dir + "/frame_000000.jpg", bytes + le::driver::kFrameTail, true},
      {dir + "/frame_000001.jpg", bytes + 1, true},  // the reader's one byte of fill
      {dir + "/frame_000002.jpg", bytes, false},
      {small, bytes + le::driver::kFrameTail, false},
      {junk, bytes + le::driver::kFrameTail, false},
      {dir + "/frame_000001.jpg", bytes + le::driver::kFrameTail, true},
      {dir + "/frame_000002.jpg", 0, false},  // no buffer at all
  };
  le::ImageDecoder dec;
  for (const Case& c : cases) {
    std::vector<uint8_t> dest(c.room + 1, 0xEE);
    uint8_t* d = c.room ? dest.data() : nullptr;
    int w = 0, h = 0;
    if (c.path == junk) {
      EXPECT_EQ(throwText([&] { dec.decodeRGB(c.path, &w, &h, d, c.room); }),
                "decode failed: " + junk);
      continue;
    }
    const uint8_t* px = dec.decodeRGB(c.path, &w, &h, d, c.room);
    int ew = 0, eh = 0;
    const std::vector<uint8_t> expected = le::loadImageRGB(c.path, &ew, &eh);
    ASSERT_EQ(w, ew) << c.path;
    ASSERT_EQ(h, eh) << c.path;
    EXPECT_EQ(px == dest.data(), c.inPlace) << c.path << " room " << c.room;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), px)) << c.path;
    EXPECT_EQ(dest[c.room], 0xEE) << c.path << ": written past the room it was given";
  }
}

// The first n frames of a JPEG directory, each decoded on its own by the image reader.
std::vector<std::vector<uint8_t>> oneOffFrames(const std::string& dir, int n) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "/frame_%06d.jpg", i);
    int w, h;
    frames.push_back(le::loadImageRGB(dir + name, &w, &h));
  }
  return frames;
}

// Whatever the buffer (exactly one frame, or the cursor's room to spare), the source delivers
// the one-off reader's bytes frame for frame, through its end, a seek and a rewind.
TEST(JpgDirSource, DeliversTheReadersBytesIntoAnyBuffer) {
  const std::string dir = fixture("jpg");
  const std::vector<std::vector<uint8_t>> expected = oneOffFrames(dir, 3);
  auto src = le::driver::openJpgDir(dir, 3, kW, kH);
  const size_t bytes = src->frameBytes();
  for (size_t room : {bytes, bytes + 1, bytes + le::driver::kFrameTail}) {
    src->rewind();
    // -1: the end (false); -2: rewind; -3 - i: seek(i).
    const std::vector<int> steps = {0, 1, 2, -1, -2, 0, -5, 2, -1, -4, 1, 2, -2, 0};
    std::vector<uint8_t> out(room + 1, 0xEE);
    int expect = 0;
    for (int step : steps) {
      if (step == -2) {
        src->rewind();
        continue;
      }
      if (step <= -3) {
        src->seek(-3 - step);
        continue;
      }
      const bool got = room == bytes ? src->next(out.data()) : src->nextInto(out.data(), room);
      if (step == -1) {
        EXPECT_FALSE(got) << "room " << room;
        continue;
      }
      expect = step;
      ASSERT_TRUE(got) << "room " << room << " frame " << expect;
      EXPECT_TRUE(std::equal(expected[expect].begin(), expected[expect].end(), out.begin()))
          << "room " << room << " frame " << expect;
      EXPECT_EQ(out[room], 0xEE) << "room " << room << ": written past the room";
    }
  }
}

// Through the cursor (look-ahead, history, wrap, a real seek, a slot handed out writable): every
// frame it hands out is the one-off reader's frame of that index.
TEST(JpgDirSource, CursorHandsOutTheReadersBytes) {
  const std::string dir = fixture("jpg");
  const std::vector<std::vector<uint8_t>> expected = oneOffFrames(dir, 3);
  auto cursor = le::DriverCursor::over(le::driver::openJpgDir(dir, 3, kW, kH), 2, 3);
  std::vector<uint8_t> out(cursor->frameBytes);
  auto same = [&](const uint8_t* p, int i) {
    return std::equal(expected[i].begin(), expected[i].end(), p);
  };
  for (int k = 0; k < 7; ++k) {  // wraps twice
    const int idx = cursor->pull(out.data());
    EXPECT_EQ(idx, k % 3);
    EXPECT_TRUE(same(out.data(), idx)) << "pull " << k;
  }
  for (int i : {0, 2, 1, 1, 0}) {  // history, look-ahead and real seeks
    int idx = -1;
    const uint8_t* p = cursor->pullAt(i, &idx);
    EXPECT_EQ(idx, i);
    EXPECT_TRUE(same(p, i)) << "pullAt " << i;
  }
  int idx = -1;
  uint8_t* mut = cursor->pullMutAt(2, &idx);
  std::memset(mut, 0, cursor->frameBytes);
  EXPECT_EQ(cursor->pullAt(2, out.data()), 2);
  EXPECT_TRUE(same(out.data(), 2)) << "frame 2 after its slot was written";
  cursor->seek(1);
  for (int k = 0; k < 4; ++k) {
    const int i = cursor->pull(out.data());
    EXPECT_EQ(i, (1 + k) % 3);
    EXPECT_TRUE(same(out.data(), i)) << "pull after seek " << k;
  }
}

TEST(JpgDirSource, YieldsEachFrameThenEnds) {
  const std::string dir = fixture("jpg");
  auto src = le::driver::openJpgDir(dir, 3, kW, kH);
  EXPECT_EQ(src->name(), "jpg/stb");
  EXPECT_EQ(src->frameBytes(), size_t(kW) * kH * 3);
  EXPECT_EQ(src->residentBytes(), 0u);
  std::vector<uint8_t> out(src->frameBytes());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(src->next(out.data()));
    char name[64];
    std::snprintf(name, sizeof(name), "/frame_%06d.jpg", i);
    int w, h;
    EXPECT_EQ(out, le::loadImageRGB(dir + name, &w, &h)) << "frame " << i;
  }
  EXPECT_FALSE(src->next(out.data()));
  EXPECT_FALSE(src->next(out.data()));
  src->seek(1);
  ASSERT_TRUE(src->next(out.data()));
  int w, h;
  EXPECT_EQ(out, le::loadImageRGB(dir + "/frame_000001.jpg", &w, &h));
  src->rewind();
  ASSERT_TRUE(src->next(out.data()));
  EXPECT_EQ(out, le::loadImageRGB(dir + "/frame_000000.jpg", &w, &h));
  for (int bad : {-1, 3})
    EXPECT_EQ(throwText([&] { src->seek(bad); }), "le_driver: seek outside the member");
}

TEST(JpgDirSource, RefusesAnotherSizeAndMissingFrames) {
  const std::string dir = fixture("jpg");
  std::vector<uint8_t> out(size_t(kW) * kH * 3 * 2);
  auto wrong = le::driver::openJpgDir(dir, 3, kW * 2, kH);
  EXPECT_EQ(
      throwText([&] { wrong->next(out.data()); }),
      "le_driver: " + dir + "/frame_000000.jpg is 48x32, the manifest says 96x32 \u2014 refusing");
  auto longer = le::driver::openJpgDir(dir, 4, kW, kH);
  longer->seek(3);
  EXPECT_EQ(throwText([&] { longer->next(out.data()); }),
            "decode failed: " + dir + "/frame_000003.jpg");
}

TEST(FfSource, DriverFramesMatchTheIntegerRule) {
  const std::string mp4 = fixture("h264.mp4");
  const std::string raw = rawOf(mp4, "yuv420p");
  auto src = le::driver::openMp4(mp4, 12, kW, kH);
  EXPECT_EQ(src->name(), "mp4/libavcodec " + avcodecVersion() + " h264");
  EXPECT_EQ(src->frameBytes(), size_t(kW) * kH * 3);
  std::vector<uint8_t> out(src->frameBytes());
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(src->next(out.data())) << i;
    ASSERT_EQ(out, le_test::rgbOfYuv420(raw, kW, kH, i)) << "frame " << i;
  }
  EXPECT_FALSE(src->next(out.data()));
  EXPECT_FALSE(src->next(out.data()));  // stays at its end
  // resident estimate: 4 decoder threads + 5 frames of 4:2:0, plus the largest packet.
  const size_t frames420 = size_t(kW) * kH * 3 / 2 * 9;
  EXPECT_GT(src->residentBytes(), frames420);
  EXPECT_LT(src->residentBytes(), frames420 + size_t(kW) * kH * 4);

  src->rewind();
  ASSERT_TRUE(src->next(out.data()));
  EXPECT_EQ(out, le_test::rgbOfYuv420(raw, kW, kH, 0));
}

TEST(FfSource, SeekForwardBackwardAndOutside) {
  const std::string mp4 = fixture("h264.mp4");
  const std::string raw = rawOf(mp4, "yuv420p");
  auto src = le::driver::openMp4(mp4, 12, kW, kH);
  std::vector<uint8_t> out(src->frameBytes());
  src->seek(5);
  ASSERT_TRUE(src->next(out.data()));
  EXPECT_EQ(out, le_test::rgbOfYuv420(raw, kW, kH, 5));
  src->seek(2);  // behind the position: rewind and decode two frames
  ASSERT_TRUE(src->next(out.data()));
  EXPECT_EQ(out, le_test::rgbOfYuv420(raw, kW, kH, 2));
  src->seek(11);
  ASSERT_TRUE(src->next(out.data()));
  EXPECT_EQ(out, le_test::rgbOfYuv420(raw, kW, kH, 11));
  for (int bad : {-1, 12})
    EXPECT_EQ(throwText([&] { src->seek(bad); }), "le_driver: seek outside the member");
}

TEST(FfSource, ShortMemberEndsWhileSeeking) {
  const std::string mkv = fixture("h264_4frames.mkv");
  auto src = le::driver::openMp4(mkv, 6, kW, kH);  // no declared count: accepted
  EXPECT_EQ(throwText([&] { src->seek(5); }),
            "le_driver: " + mkv + " ended at frame 4 while seeking to 5");
}

TEST(FfSource, InterleavedChromaMatchesPlanar) {
  auto planar = le::driver::openMp4(fixture("raw420.nut"), 3, kW, kH);
  auto nv12 = le::driver::openMp4(fixture("raw_nv12.nut"), 3, kW, kH);
  const std::string raw = rawOf(fixture("raw420.nut"), "yuv420p");
  std::vector<uint8_t> a(planar->frameBytes()), b(nv12->frameBytes());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(planar->next(a.data()));
    ASSERT_TRUE(nv12->next(b.data()));
    EXPECT_EQ(a, le_test::rgbOfYuv420(raw, kW, kH, i)) << i;
    EXPECT_EQ(b, a) << i;
  }
}

TEST(FfSource, OpenRefusals) {
  const std::string mp4 = fixture("h264.mp4");
  const std::string wide = fixture("wide.mp4");
  const std::string wav = fixture("audio.wav");
  const std::string junk = scratch() / "junk.mp4";
  le_test::writeFile(junk, "this is not a video");
  struct Case {
    std::string path;
    int nt, w, h;
    std::string want;
  };
  const std::vector<Case> cases = {
      {wide, 3, kW, kH,
       "le_driver: " + wide +
           " is 64x32, the manifest says 48x32 \u2014 refusing to rescale the driver"},
      {mp4, 13, kW, kH,
       "le_driver: " + mp4 +
           " carries 12 frames, the manifest says NT=13 \u2014 member/manifest mismatch, refusing"},
      {mp4, 11, kW, kH,
       "le_driver: " + mp4 +
           " carries 12 frames, the manifest says NT=11 \u2014 member/manifest mismatch, refusing"},
      {wav, 3, kW, kH, "le_driver: " + wav + " has no video stream"},
      {junk, 3, kW, kH, "le_driver: " + junk + " is not a readable container"},
      {scratch() / "absent.mp4", 3, kW, kH,
       "le_driver: " + scratch() / "absent.mp4" + " is not a readable container"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(throwText([&] { le::driver::openMp4(c.path, c.nt, c.w, c.h); }), c.want);
}

TEST(FfSource, WrongPixelLayoutsRefusedAtFirstFrame) {
  const std::string d444 = fixture("h264_444.mp4");
  auto drv = le::driver::openMp4(d444, 12, kW, kH);
  std::vector<uint8_t> out(drv->frameBytes());
  EXPECT_EQ(throwText([&] { drv->next(out.data()); }),
            "le_driver: " + d444 +
                " decoded to yuv444p, not the 4:2:0 layout the canvas conversion is written for "
                "(yuv420p / nv12) \u2014 refusing rather than pasting onto a different pixel "
                "domain");
  const std::string p420 = fixture("prior420.mov");
  auto prior = le::driver::openPriorHevc(p420, 4, 32);
  std::vector<uint8_t> pout(prior->frameBytes());
  EXPECT_EQ(throwText([&] { prior->next(pout.data()); }),
            "le_driver: " + p420 +
                " decoded to yuv420p, not the yuv444p a warp prior is authored in \u2014 a "
                "subsampled prior is a different mouth, refusing");
}

TEST(FfSource, PriorFramesArePlanarHalvesOfTheRule) {
  const std::string mov = fixture("prior444.mov");
  const std::string raw = rawOf(mov, "yuv444p");
  auto src = le::driver::openPriorHevc(mov, 4, 32);
  EXPECT_EQ(src->W(), 32);
  EXPECT_EQ(src->H(), 32);
  EXPECT_EQ(src->frameBytes(), 32u * 32 * 6);
  EXPECT_EQ(src->name(), "hevc444/libavcodec " + avcodecVersion() + " hevc");
  std::vector<uint8_t> out(src->frameBytes());
  const size_t plane = 32 * 32;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(src->next(out.data()));
    const uint8_t* Y = reinterpret_cast<const uint8_t*>(raw.data()) + i * plane * 3;
    const uint16_t* P = reinterpret_cast<const uint16_t*>(out.data());
    for (size_t p = 0; p < plane; ++p) {
      const int C = (Y[p] - 16) * 76312, D = Y[plane + p] - 128, E = Y[2 * plane + p] - 128;
      const int rgb[3] = {(C + 104600 * E + 32768) >> 16, (C - 25672 * D - 53280 * E + 32768) >> 16,
                          (C + 132200 * D + 32768) >> 16};
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(P[c * plane + p], le::f32ToF16(le_test::clampByte(rgb[c]) / 255.0f))
            << "frame " << i << " pixel " << p << " plane " << c;
      }
    }
  }
  EXPECT_FALSE(src->next(out.data()));
}

// Rows of white (Y=235) and black (Y=16) with neutral chroma, encoded losslessly, decode to
// exactly 1.0 and 0.0 in all three planes.
TEST(FfSource, PriorWhiteAndBlackRows) {
  const int side = 32;
  std::string yuv;
  for (int f = 0; f < 2; ++f) {
    for (int r = 0; r < side; ++r) yuv += std::string(side, static_cast<char>(r % 2 ? 16 : 235));
    yuv += std::string(2 * side * side, static_cast<char>(128));
  }
  const std::string rawPath = scratch() / "rows.yuv", mov = scratch() / "rows.mov";
  le_test::writeFile(rawPath, yuv);
  ffmpeg("-f rawvideo -pix_fmt yuv444p -s 32x32 -r 25 -i '" + rawPath +
         "' -c:v libx265 -x265-params lossless=1:log-level=error -pix_fmt yuv444p '" + mov + "'");
  auto src = le::driver::openPriorHevc(mov, 2, side);
  std::vector<uint8_t> out(src->frameBytes());
  ASSERT_TRUE(src->next(out.data()));
  const uint16_t* P = reinterpret_cast<const uint16_t*>(out.data());
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < side; ++r)
      for (int x = 0; x < side; ++x)
        ASSERT_EQ(P[c * side * side + r * side + x], r % 2 ? 0x0000 : 0x3C00)
            << "plane " << c << " row " << r;
}

TEST(FfSource, HardwareDecoderNoticeAndFallback) {
  const std::string mp4 = fixture("h264.mp4");
  const std::string fallback = "[le-driver] h264_cuvid refused " + mp4 +
                               " \u2014 falling back to the software h264 decoder (same samples, "
                               "more CPU)\n";
  const std::string notice =
      "[le-driver] LE_DRIVER_HWDEC=0 \u2014 h264_cuvid not attempted; the software decoder is "
      "the one decoder on this fleet (same samples)\n";
  auto count = [](const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  };
  {
    le_test::ScopedEnv env("LE_DRIVER_HWDEC", "0");
    testing::internal::CaptureStderr();
    auto a = le::driver::openMp4(mp4, 12, kW, kH);
    auto b = le::driver::openPriorHevc(fixture("prior444.mov"), 4, 32);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, notice), 2) << err;
    EXPECT_EQ(count(err, fallback), 0) << err;
    EXPECT_THAT(a->name(), testing::EndsWith(" h264"));
  }
  for (const char* value : {static_cast<const char*>(nullptr), "1", "00"}) {
    le_test::ScopedEnv env("LE_DRIVER_HWDEC", value);
    testing::internal::CaptureStderr();
    auto a = le::driver::openMp4(mp4, 12, kW, kH);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, notice), 0) << err;
    // No CUDA device here: the hardware decoder refuses and the software one takes over.
    EXPECT_EQ(count(err, fallback), 1) << err;
    std::vector<uint8_t> out(a->frameBytes());
    EXPECT_TRUE(a->next(out.data()));
  }
}

TEST(MovieDecoderBuild, NamesVersionAndConfiguration) {
  const std::string b = le::movieDecoderBuild();
  EXPECT_THAT(b, testing::StartsWith("libavcodec " + avcodecVersion() + " / "));
  EXPECT_THAT(avcodecVersion(), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

}  // namespace
