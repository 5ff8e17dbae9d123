// The demo kit's tessera members end to end: read through the C interface, the bank track
// decoded (H.264, full chroma, one frame per donor) and put in donor order, the head and its
// configuration loaded, the corpus geometry identified from the bundle's own frames; and a
// picture of the pi and delivered lip masks over rendered crops, closed and open
// (build/tessera_masks.png).
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"
#pragma GCC diagnostic pop

#include "le/le.h"
#include "le/le.hpp"
#include "pi_fixtures.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"
#include "tests/tessera/lip_contour.h"

namespace {

using le::tessera::UnifiedPi;

struct Members {
  le::own::TesseraMembers h;
  Members() {
    char err[1024] = "";
    h.reset(le_tessera_members_open(pi_test::kitBundle().c_str(), err, sizeof err));
    EXPECT_NE(h.get(), nullptr) << err;
  }
};

// ---- The bank track -----------------------------------------------------------------------

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

struct Track {
  int width = 0, height = 0, frames = 0;
  std::string pixFmt;
  std::vector<uint8_t> rgb;  // frames x height x width x 3, track order
};

Track decodeTrack(const std::string& path) {
  Track t;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return t;
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return t;
  const int s = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (s < 0) return t;
  const AVCodecParameters* par = fmt->streams[s]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(dec.get(), par);
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return t;
  t.width = par->width;
  t.height = par->height;
  t.pixFmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
  std::unique_ptr<AVPacket, PacketCloser> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  std::unique_ptr<SwsContext, SwsCloser> sws;
  auto drain = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      if (!sws)
        sws.reset(sws_getContext(
            frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
            frame->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
      const size_t bytes = size_t(t.width) * t.height * 3;
      t.rgb.resize(t.rgb.size() + bytes);
      uint8_t* dst[1] = {t.rgb.data() + t.rgb.size() - bytes};
      const int stride[1] = {t.width * 3};
      sws_scale(sws.get(), frame->data, frame->linesize, 0, t.height, dst, stride);
      ++t.frames;
    }
  };
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == s) avcodec_send_packet(dec.get(), pkt.get());
    av_packet_unref(pkt.get());
    drain();
  }
  avcodec_send_packet(dec.get(), nullptr);
  drain();
  return t;
}

TEST(KitTessera, MembersThroughTheCInterface) {
  le_tessera_carriage* c = le_tessera_carriage_open(pi_test::kitBundle().c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(le_tessera_carriage_complete(c), 1);
  EXPECT_EQ(le_tessera_carriage_declared(c), 1);
  le_tessera_carriage_close(c);

  Members m;
  ASSERT_NE(m.h.get(), nullptr);
  const int n = le_tessera_members_n_donors(m.h.get());
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 1024);
  EXPECT_STREQ(le_tessera_members_bank_pix_fmt(m.h.get()), "yuv444p");
  EXPECT_STREQ(le_tessera_members_bank_codec(m.h.get()), "h264");
  EXPECT_STREQ(le_tessera_members_bank_container(m.h.get()), "mp4");
  const int32_t* st = le_tessera_members_stamp(m.h.get());
  EXPECT_NO_THROW(le::tessera::GeometryStamp::fromInts(st).validate());
  // The stamp's canvas is the bundle's crop.
  const std::string manifest = le_tessera_members_manifest_json(m.h.get());
  EXPECT_NE(manifest.find("\"crop\": " + std::to_string(st[0])), std::string::npos);

  // The head weights and configuration load.
  const std::vector<uint8_t> pt(
      le_tessera_members_head_pt(m.h.get()),
      le_tessera_members_head_pt(m.h.get()) + le_tessera_members_head_pt_len(m.h.get()));
  EXPECT_EQ(le::tessera::loadHeadPt(pt).params(), 4082u);
  const auto cfg =
      le::tessera::ServeConfig::fromHeadMemberJson(le_tessera_members_head_json(m.h.get()));
  EXPECT_GE(cfg.K, 1);
  EXPECT_LE(cfg.kshort, 512);

  // Every donor's mouth lies within the padding of the canonical one, so no donor is shifted
  // off its stored band.
  const double* cent = le_tessera_members_cent(m.h.get());
  const double* canon = le_tessera_members_c_canon(m.h.get());
  for (int d = 0; d < n; ++d) {
    EXPECT_LE(std::fabs(cent[2 * d] - canon[0]), st[6]) << d;
    EXPECT_LE(std::fabs(cent[2 * d + 1] - canon[1]), st[6]) << d;
  }

  // The corpus geometry is identified from the bundle's own frames.
  const std::vector<float> xs = pi_test::kitFrames();
  std::string name;
  UnifiedPi::corpusFromManifestJson(manifest, st[0], xs.data(), static_cast<int>(xs.size() / 63),
                                    canon, &name);
  EXPECT_EQ(name, "v1");
}

TEST(KitTessera, BankTrackHoldsOneMouthPerDonorInTrackOrder) {
  Members m;
  ASSERT_NE(m.h.get(), nullptr);
  const int n = le_tessera_members_n_donors(m.h.get());
  const int bw = le_tessera_members_band_w(m.h.get()), bh = le_tessera_members_band_h(m.h.get());
  const Track t = decodeTrack(le_tessera_members_bank_track_path(m.h.get()));
  EXPECT_EQ(t.pixFmt, "yuv444p");
  ASSERT_EQ(t.width, bw);
  ASSERT_EQ(t.height, bh);
  ASSERT_EQ(t.frames, n);
  ASSERT_EQ(t.rgb.size(), le_tessera_members_band_bytes(m.h.get()));
  std::vector<uint8_t> donors(t.rgb.size());
  char err[256];
  ASSERT_EQ(le_tessera_members_reorder(m.h.get(), t.rgb.data(), donors.data(), err, sizeof err), 0)
      << err;

  // Per donor: pixels of the open mouth (dark interior or teeth) and teeth pixels as the pass
  // counts them (bright, not reddened). In donor order the open area follows the aperture
  // closely; in any other order it would not.
  const double* aperture = le_tessera_members_aperture(m.h.get());
  std::vector<double> open(n), teeth(n);
  const size_t S = size_t(bw) * bh * 3;
  for (int d = 0; d < n; ++d) {
    const uint8_t* p = donors.data() + d * S;
    for (size_t i = 0; i < S; i += 3) {
      const double R = p[i], G = p[i + 1], B = p[i + 2];
      const double luma = 0.299 * R + 0.587 * G + 0.114 * B;
      const bool isTeeth = luma >= 100 && std::fabs(G - R) < 25;
      teeth[d] += isTeeth;
      open[d] += isTeeth || luma < 60;
    }
  }
  auto corr = [n](const std::vector<double>& a, const double* b) {
    double ma = 0, mb = 0;
    for (int i = 0; i < n; ++i) ma += a[i] / n, mb += b[i] / n;
    double sab = 0, saa = 0, sbb = 0;
    for (int i = 0; i < n; ++i) {
      sab += (a[i] - ma) * (b[i] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
  };
  EXPECT_GT(corr(open, aperture), 0.95);
  // The widest-open donors show plenty of teeth.
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return aperture[a] > aperture[b]; });
  for (int k = 0; k < std::max(1, n / 4); ++k) EXPECT_GE(teeth[order[k]], 64) << order[k];
}

// ---- The picture ----------------------------------------------------------------------------

std::vector<double> lensTemplate() {
  std::vector<double> t;
  for (int k = 0; k < 16; ++k) {
    const double a = 2 * M_PI * k / 16;
    t.push_back(1.9 * std::cos(a));
    t.push_back((std::sin(a) < 0 ? 1.35 : 1.2) * std::sin(a));
  }
  return t;
}

TEST(KitTessera, MasksOverRenderedCropsPicture) {
  Members m;
  ASSERT_NE(m.h.get(), nullptr);
  le_ctx* ctx = le_create(pi_test::kitBundle().c_str(), "b1", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  const int crop = le_crop(ctx);
  const int32_t* st = le_tessera_members_stamp(m.h.get());
  ASSERT_EQ(st[0], crop);
  const std::vector<float> xs = pi_test::kitFrames();
  const UnifiedPi pi = UnifiedPi::corpusFromManifestJson(
      le_tessera_members_manifest_json(m.h.get()), crop, xs.data(),
      static_cast<int>(xs.size() / 63), le_tessera_members_c_canon(m.h.get()), nullptr);
  const std::vector<double> tmpl = lensTemplate();
  le::tessera::LipContour contour(crop, 3.0f, tmpl.data(), 16, pi.lip_idx.data(),
                                  static_cast<int>(pi.lip_idx.size()));

  // Top row: the whole crops, closed and open; bottom row: their windows (with the padding)
  // magnified to the same width.
  const int W = 2 * crop, H = 2 * crop, plane = crop * crop;
  std::vector<uint8_t> sheet(size_t(W) * H * 3);
  int piArea[2] = {0, 0};
  float gate[2] = {0, 0};
  for (int panel = 0; panel < 2; ++panel) {
    std::vector<float> kd(xs.begin(), xs.begin() + 63);
    const float move = panel == 0 ? -0.04f : 0.07f;  // lips pressed together / parted
    for (int r : {6, 17, 19}) kd[3 * r + 1] -= (panel == 0 ? 1.0f : 0.45f) * move;
    for (int r : {12, 14, 20}) kd[3 * r + 1] += move;
    pi.gateParams(kd.data(), &gate[panel]);
    const float* rgb = le_render_kp_crop(ctx, 0, xs.data(), kd.data());
    ASSERT_NE(rgb, nullptr) << le_last_error();
    std::vector<uint8_t> piMask(plane), delivered(plane);
    pi.piU8(kd.data(), piMask.data());
    contour.deliveredU8(kd.data(), pi, delivered.data());
    double cx, cy;
    ASSERT_TRUE(pi.piU8Centroid(piMask.data(), &cx, &cy));
    // The window the pass writes sits on the mouth: the pi centroid lies inside it and every
    // delivered pixel lies inside the padded window.
    EXPECT_GE(cx, st[2]);
    EXPECT_LT(cx, st[2] + st[4]);
    EXPECT_GE(cy, st[3]);
    EXPECT_LT(cy, st[3] + st[5]);
    for (int y = 0; y < crop; ++y)
      for (int x = 0; x < crop; ++x) {
        const int i = y * crop + x;
        piArea[panel] += piMask[i] >= 128;
        if (delivered[i] == 0) continue;
        EXPECT_GE(x, st[2] - st[6]);
        EXPECT_LT(x, st[2] + st[4] + st[6]);
        EXPECT_GE(y, st[3] - st[6]);
        EXPECT_LT(y, st[3] + st[5] + st[6]);
      }
    // Overlay: the crop, the pi mask tinted green, the delivered mask red, the window yellow.
    for (int y = 0; y < crop; ++y)
      for (int x = 0; x < crop; ++x) {
        const int i = y * crop + x;
        float c[3];
        for (int k = 0; k < 3; ++k) c[k] = std::clamp(rgb[k * plane + i], 0.0f, 1.0f);
        const float a = 0.45f * piMask[i] / 255.0f, d = 0.6f * delivered[i] / 255.0f;
        c[0] = c[0] * (1 - a) * (1 - d) + d;
        c[1] = c[1] * (1 - a) * (1 - d) + a * (1 - d);
        c[2] = c[2] * (1 - a) * (1 - d);
        const bool edgeX =
            (x == st[2] || x == st[2] + st[4] - 1) && y >= st[3] && y < st[3] + st[5];
        const bool edgeY =
            (y == st[3] || y == st[3] + st[5] - 1) && x >= st[2] && x < st[2] + st[4];
        if (edgeX || edgeY) c[0] = c[1] = 1.0f, c[2] = 0.0f;
        for (int k = 0; k < 3; ++k)
          sheet[(size_t(y) * W + panel * crop + x) * 3 + k] =
              static_cast<uint8_t>(c[k] * 255.0f + 0.5f);
      }
    // The magnified window: nearest pixels of the top panel.
    const int zx0 = st[2] - st[6], zy0 = st[3] - st[6], zw = st[4] + 2 * st[6];
    const int zh = zw * crop / crop;
    for (int y = 0; y < crop; ++y)
      for (int x = 0; x < crop; ++x) {
        const int sx = std::min(zx0 + x * zw / crop, crop - 1);
        const int sy = std::min(zy0 + y * zh / crop, crop - 1);
        for (int k = 0; k < 3; ++k)
          sheet[(size_t(crop + y) * W + panel * crop + x) * 3 + k] =
              sheet[(size_t(sy) * W + panel * crop + sx) * 3 + k];
      }
  }
  EXPECT_EQ(gate[0], 0.0f);  // pressed lips close the teeth gate
  EXPECT_EQ(gate[1], 1.0f);
  EXPECT_GT(piArea[1], piArea[0]);  // the parted lips widen the pi
  le_destroy(ctx);
  const std::string out = std::string(LE_TEST_BINARY_DIR) + "/tessera_masks.png";
  ASSERT_NE(stbi_write_png(out.c_str(), W, H, 3, sheet.data(), W * 3), 0) << out;
}

}  // namespace
