// The bank track decoder from memory: tracks encoded here with the ffmpeg tool (4:4:4 and
// 4:2:0, one flat colour per frame), decoded into donor slots through track_order, and every
// refusal: a frame too many or too few, another size, bytes that are no container, a container
// without video, a broken track_order, and empty or non-positive input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessera/le_tessera_stream.h"
#include "test_util.h"

namespace {

using le::tessera::decodeBankTrack;

// Both sizes are even, as 4:2:0 needs, because it stores one chroma sample for each 2x2 block. A
// decoded frame takes 56 * 40 * 3 = 6720 bytes.
constexpr int kW = 56, kH = 40;

// Frame i's flat colour.
void colourOf(int i, uint8_t* rgb) {
  // For the five frames used here the channels stay within a byte: frame 4 is (178, 104, 142).
  // Neighbouring frames differ by at least 13 in each channel, well above the tolerance of 4 in
  // the decode test, so a frame in the wrong slot is noticed.
  rgb[0] = static_cast<uint8_t>(30 + 37 * i);
  rgb[1] = static_cast<uint8_t>(220 - 29 * i);
  rgb[2] = static_cast<uint8_t>(90 + 13 * i);
}

// An H.264 MP4 of `frames` flat frames of w x h in `pixFmt`, as bytes.
std::vector<uint8_t> encodeTrack(int frames, const char* pixFmt, int w = kW, int h = kH) {
  le_test::TempDir dir;
  std::string raw;
  for (int i = 0; i < frames; ++i) {
    uint8_t c[3];
    colourOf(i, c);
    for (int p = 0; p < w * h; ++p) raw.append(reinterpret_cast<const char*>(c), 3);
  }
  le_test::writeFile(dir / "in.rgb", raw);
  // A quantiser of 0 avoids compression loss, and intra-only coding without B-frames keeps the
  // decode order equal to the frame order. The conversion between RGB and YUV still rounds, which
  // is why the decode test allows a small error.
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt rgb24 -s " +
                          std::to_string(w) + "x" + std::to_string(h) + " -r 25 -i '" +
                          (dir / "in.rgb") + "' -c:v libx264 -qp 0 -g 1 -bf 0 -pix_fmt " + pixFmt +
                          " '" + (dir / "out.mp4") + "'";
  // An empty result means that the tool failed or is absent; the callers assert on it before using
  // the track.
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string bytes = le_test::readFile(dir / "out.mp4");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<int> order(int n) {
  std::vector<int> v(n);
  // For n = 5 this gives 1, 4, 2, 0, 3 and for n = 4 it gives 1, 0, 3, 2. A multiple of 3 would
  // repeat slots: n = 3 gives 1, 1, 1.
  for (int i = 0; i < n; ++i) v[i] = (i * 3 + 1) % n;  // a permutation for n = 5, 4
  return v;
}

TEST(BankTrack, DecodesEveryFrameIntoItsDonorSlot) {
  // A flat colour loses nothing to chroma subsampling, so both pixel formats share one tolerance.
  for (const char* fmt : {"yuv444p", "yuv420p"}) {
    SCOPED_TRACE(fmt);
    const auto track = encodeTrack(5, fmt);
    ASSERT_FALSE(track.empty());
    const auto ord = order(5);
    const auto out = decodeBankTrack(track.data(), track.size(), 5, kH, kW, ord);
    ASSERT_EQ(out.size(), size_t(5) * kH * kW * 3);
    for (int i = 0; i < 5; ++i) {
      uint8_t c[3];
      colourOf(i, c);
      // Frame i belongs in slot ord[i], so frame 1 starts at byte 4 * 6720 = 26880. The
      // permutation is not its own inverse, so a decoder that applied it the other way round would
      // fail.
      const uint8_t* slot = out.data() + size_t(ord[i]) * kH * kW * 3;
      // The largest error over all pixels and channels, so one bad pixel is enough to fail.
      int worst = 0;
      for (int p = 0; p < kH * kW; ++p)
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(slot[p * 3 + k] - c[k]));
      EXPECT_LE(worst, 4) << "frame " << i << " in slot " << ord[i];
    }
  }
}

TEST(BankTrack, RefusalsTable) {
  const auto track = encodeTrack(5, "yuv444p");
  ASSERT_FALSE(track.empty());
  // An MP4 that is valid but holds just a short silent AAC stream. If the tool fails the string is
  // empty, and the loop below asserts on that.
  const auto audio = [] {
    le_test::TempDir dir;
    const std::string cmd =
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i anullsrc=r=8000:cl=mono -t 0.2 -c:a aac '" +
        (dir / "a.mp4") + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return le_test::readFile(dir / "a.mp4");
  }();
  const std::vector<uint8_t> audioBytes(audio.begin(), audio.end());
  const std::vector<uint8_t> garbage(4096, 0x5A);
  // The second half is dropped, and with it the end of the file, where ffmpeg puts the MP4 index
  // by default.
  const std::vector<uint8_t> half(track.begin(), track.begin() + track.size() / 2);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    int n, h, w;
    std::vector<int> order;
    std::string text;  // the whole text, or its start when it ends in "..."
  };
  const std::vector<int> ord5 = order(5);
  // A row departs from a valid call in one respect. Where the frame count changes, the order is a
  // valid permutation of the new length, so that the track's own mismatch is what gets reported.
  const Case cases[] = {
      {"one frame too many", &track, 4, kH, kW, order(4),
       "bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, "
       "refusing to serve"},
      {"one frame too few",
       &track,
       6,
       kH,
       kW,
       {0, 1, 2, 3, 4, 5},
       "bank track decoded to 5 frames, expected 6 — geometry/N mismatch, refusing to serve"},
      {"another height", &track, 5, kH + 2, kW, ord5,
       "reference bank track is 56x40, the geometry stamp says 56x42 — geometry mismatch, "
       "refusing to serve"},
      {"no container", &garbage, 5, kH, kW, ord5,
       "reference bank track is not a readable container — refusing to serve"},
      {"no video", &audioBytes, 5, kH, kW, ord5,
       "reference bank track has no video stream — refusing to serve"},
      {"order short",
       &track,
       5,
       kH,
       kW,
       {0, 1, 2, 3},
       "reference bank sidecar track_order has 4 entries, expected 5 — sidecar/track mismatch, "
       "refusing to serve"},
      {"order out of range",
       &track,
       5,
       kH,
       kW,
       {0, 1, 2, 3, 5},
       "reference bank track_order is out of range — refusing to serve"},
      {"order negative",
       &track,
       5,
       kH,
       kW,
       {0, -1, 2, 3, 4},
       "reference bank track_order is out of range — refusing to serve"},
      {"order repeats",
       &track,
       5,
       kH,
       kW,
       {0, 1, 2, 1, 4},
       "reference bank track_order is not a permutation — refusing to serve"},
      {"no donors",
       &track,
       0,
       kH,
       kW,
       {},
       "reference bank geometry is not positive — refusing to serve"},
      {"zero width", &track, 5, kH, 0, ord5,
       "reference bank geometry is not positive — refusing to serve"},
      {"truncated", &half, 5, kH, kW, ord5, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Catches a failed audio encoding, which would otherwise be refused as empty input and hide
    // the intended reason.
    ASSERT_FALSE(c.bytes->empty());
    const std::string got = le_test::throwText(
        [&] { decodeBankTrack(c.bytes->data(), c.bytes->size(), c.n, c.h, c.w, c.order); });
    // The wording for the cut file is not fixed, so a message with the common closing phrase is
    // enough. The other rows must match in full.
    if (c.text == "...")
      EXPECT_NE(got.find("refusing to serve"), std::string::npos) << got;
    else
      EXPECT_EQ(got, c.text);
  }
  // A null pointer with a length and a valid pointer with length 0 both count as an empty track.
  EXPECT_EQ(le_test::throwText([&] { decodeBankTrack(nullptr, 10, 5, kH, kW, ord5); }),
            "reference bank track is empty — refusing to serve");
  EXPECT_EQ(le_test::throwText([&] { decodeBankTrack(track.data(), 0, 5, kH, kW, ord5); }),
            "reference bank track is empty — refusing to serve");
}

TEST(BankTrack, DecoderBuildNamesTheLibrary) {
  const std::string b = le::tessera::bankDecoderBuild();
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(b.rfind("libavcodec ", 0), 0u) << b;
  EXPECT_NE(b.find(" / "), std::string::npos) << b;
}

}  // namespace
