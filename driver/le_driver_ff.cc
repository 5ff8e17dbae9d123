// Frame sources over libavformat/libavcodec: the driver video decoded to RGB24 and the 4:4:4
// prior video decoded to planar half floats.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "base/le_log.h"
#include "driver/le_driver.h"
#include "driver/le_ff_common.h"
#include "driver/le_yuv2rgb_simd.h"
#include "runtime/le_half.h"

namespace le {
namespace driver {
namespace {

// Used both as the software decoder's thread count and, through decThreads, in the frame count
// that residentBytes() estimates from, so changing it shifts the reported memory too.
constexpr int kSoftwareThreads = 4;
constexpr const char* kHwDecoder = "h264_cuvid";

// Built from the header macros, so the text names the libavcodec this code was compiled against.
std::string versionText() {
  return std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) +
         "." + std::to_string(LIBAVCODEC_VERSION_MICRO);
}

// One demuxer and decoder pair serving both kinds of video: kind 0 yields packed RGB24 from 4:2:0
// frames, kind 1 yields planar half floats from 4:4:4 frames. The constructor opens everything, so
// a bad file throws there. next() and seek() share the counter decoded, which is the index of the
// next frame to hand out. Calls that decode or reposition must not overlap; residentBytes() reads
// atomics so that it can run beside them.
class FfSource final : public Source {
 public:
  FfSource(int kind, std::string url, int nt, int w, int h)
      : kind(kind), url(std::move(url)), nt(nt), w(w), h(h) {
    if (kind == 1)
      for (int i = 0; i < 256; ++i) lut[i] = le::f32ToF16(static_cast<float>(i) / 255.0f);
    openAll();
  }

  int NT() const override { return nt; }
  int W() const override { return w; }
  int H() const override { return h; }
  size_t frameBytes() const override {
    const size_t px = static_cast<size_t>(w) * static_cast<size_t>(h);
    // A prior pixel takes three 2-byte halves, hence 6 bytes; a driver pixel takes three single
    // bytes.
    return kind == 1 ? px * 6 : px * 3;
  }

  bool next(uint8_t* out) override {
    // Closed only when a reopen during rewind() failed; that failure was thrown already.
    if (!dec) throw std::runtime_error("le_driver: " + url + " is not a readable container");
    // Asks the decoder for a frame first and feeds it a packet only when it answers EAGAIN. One
    // call may therefore read several packets before a frame appears, or none when a finished
    // frame is already waiting.
    for (;;) {
      const int rc = avcodec_receive_frame(dec.get(), frame.get());
      if (rc == 0) {
        FrameUnref unref{frame.get()};
        // The caller's buffer is sized from w and h, and the converters walk exactly that many
        // pixels, so a frame of another size must be stopped before conversion.
        if (frame->width != w || frame->height != h)
          throw std::runtime_error("le_driver: " + url +
                                   " changed size mid-stream \u2014 refusing");
        if (kind == 0)
          convertDriver(out);
        else
          convertPrior(out);
        // Counted only after the conversion succeeded, so decoded stays equal to the number of
        // frames delivered since the start.
        ++decoded;
        return true;
      }
      if (rc == AVERROR_EOF) return false;
      if (rc != AVERROR(EAGAIN))
        throw std::runtime_error("le_driver: " + url + " decode fault at frame " +
                                 std::to_string(decoded) + " (" + errorText(rc) + ")");
      if (draining) return false;
      const int rd = av_read_frame(fmt.get(), pkt.get());
      if (rd == AVERROR_EOF) {
        // The decoder still holds delayed frames when the file runs out. The null packet tells it
        // to release them, and the loop goes on receiving until it reports AVERROR_EOF; without
        // this the last frames would be lost.
        draining = true;
        avcodec_send_packet(dec.get(), nullptr);
        continue;
      }
      if (rd < 0)
        throw std::runtime_error("le_driver: " + url + " read fault (" + errorText(rd) + ")");
      // Declared before the stream check so that packets of other streams, such as audio, are
      // released too.
      PacketUnref unref{pkt.get()};
      if (pkt->stream_index == stream) {
        // A separate load and store is enough because next() is the sole writer; the atomic only
        // serves readers on other threads.
        maxPacket.store(std::max(maxPacket.load(std::memory_order_relaxed), pkt->size),
                        std::memory_order_relaxed);
        const int sp = avcodec_send_packet(dec.get(), pkt.get());
        if (sp < 0 && sp != AVERROR(EAGAIN))
          throw std::runtime_error("le_driver: " + url + " packet refused (" + errorText(sp) + ")");
      }
    }
  }

  void rewind() override {
    if (dec && av_seek_frame(fmt.get(), stream, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
      // Without the flush, frames buffered from the old position would come out first, and a
      // decoder that had been drained would keep reporting the end of the stream.
      avcodec_flush_buffers(dec.get());
      draining = false;
      decoded = 0;
      return;
    }
    // The container could not seek, or an earlier reopen left no decoder, so start again from a
    // newly opened file. If this throws, dec stays null and next() refuses to run.
    closeAll();
    openAll();
    decoded = 0;
  }

  void seek(int i) override {
    if (i < 0 || i >= nt) throw std::runtime_error("le_driver: seek outside the member");
    // Positions are reached by decoding forward from the current frame or from the start. With
    // decoded at 10, seek(12) decodes and drops two frames, while seek(3) rewinds and drops three;
    // seek(10) does nothing.
    if (decoded > i) rewind();
    // Allocated on the first seek that has to skip frames, so purely sequential playback never
    // pays for it.
    if (decoded < i && scratch.size() != frameBytes()) scratch.resize(frameBytes());
    while (decoded < i) {
      if (!next(scratch.data()))
        throw std::runtime_error("le_driver: " + url + " ended at frame " +
                                 std::to_string(decoded) + " while seeking to " +
                                 std::to_string(i));
    }
  }

  std::string name() const override { return label; }

  size_t residentBytes() const override {
    const size_t px = static_cast<size_t>(w) * static_cast<size_t>(h);
    // Bytes of a decoded frame before conversion: three full planes for 4:4:4, or one full plane
    // plus two quarter planes for 4:2:0.
    const size_t frameSize = kind == 1 ? px * 3 : px * 3 / 2;
    const int threads = decThreads.load(std::memory_order_relaxed);
    // An estimate of the frames the decoder holds: 4 threads count as 9 frames, 1 thread or a
    // closed decoder as 6.
    const size_t n = threads > 0 ? static_cast<size_t>(threads) + 5 : 6;
    return frameSize * n + static_cast<size_t>(maxPacket.load(std::memory_order_relaxed));
  }

 private:
  // Opens the container and the decoder; on failure nothing stays open.
  void openAll() {
    try {
      openAllOrThrow();
    } catch (...) {
      closeAll();
      throw;
    }
  }

  void openAllOrThrow() {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0)
      throw std::runtime_error("le_driver: " + url + " is not a readable container");
    // Ownership is taken only after success, since avformat_open_input frees the context itself
    // when it fails.
    fmt.reset(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
      throw std::runtime_error("le_driver: " + url + " carries no stream info");
    stream = -1;
    for (unsigned s = 0; s < fmt->nb_streams; ++s) {
      if (fmt->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        stream = static_cast<int>(s);
        break;
      }
    }
    if (stream < 0) throw std::runtime_error("le_driver: " + url + " has no video stream");
    const AVStream* st = fmt->streams[stream];
    const AVCodecParameters* par = st->codecpar;
    if (par->width != w || par->height != h)
      throw std::runtime_error("le_driver: " + url + " is " + std::to_string(par->width) + "x" +
                               std::to_string(par->height) + ", the manifest says " +
                               std::to_string(w) + "x" + std::to_string(h) +
                               " \u2014 refusing to rescale the driver");
    // A count of 0 means the container does not state one, so the check is skipped then.
    if (st->nb_frames > 0 && st->nb_frames != nt)
      throw std::runtime_error("le_driver: " + url + " carries " + std::to_string(st->nb_frames) +
                               " frames, the manifest says NT=" + std::to_string(nt) +
                               " \u2014 member/manifest mismatch, refusing");

    const char* hw = std::getenv("LE_DRIVER_HWDEC");
    const bool hwOff = hw && std::strcmp(hw, "0") == 0;
    if (hwOff) {
      logf(
          "[le-driver] LE_DRIVER_HWDEC=0 \u2014 %s not attempted; the software decoder is the "
          "one decoder on this fleet (same samples)",
          kHwDecoder);
    } else if (kind == 0 && par->codec_id == AV_CODEC_ID_H264) {
      // Each failure here leaves dec null and frees the local context, which sends control to the
      // software path below. A build without this decoder falls through with no warning.
      if (const AVCodec* cuvid = avcodec_find_decoder_by_name(kHwDecoder)) {
        CodecCtxPtr ctx(avcodec_alloc_context3(cuvid));
        if (ctx && avcodec_parameters_to_context(ctx.get(), par) >= 0) {
          ctx->thread_count = 1;
          if (avcodec_open2(ctx.get(), cuvid, nullptr) >= 0) {
            dec = std::move(ctx);
            decThreads.store(1, std::memory_order_relaxed);
          }
        }
        if (!dec)
          logWarnf(
              "[le-driver] %s refused %s \u2014 falling back to the software h264 decoder "
              "(same samples, more CPU)",
              kHwDecoder, url.c_str());
      }
    }
    if (!dec) {
      const AVCodec* codec = avcodec_find_decoder(par->codec_id);
      if (!codec)
        throw std::runtime_error("le_driver: no decoder for " + url + " (codec id " +
                                 std::to_string(static_cast<int>(par->codec_id)) + ")");
      CodecCtxPtr ctx(avcodec_alloc_context3(codec));
      if (!ctx) throw std::runtime_error("le_driver: avcodec_alloc_context3 failed");
      if (avcodec_parameters_to_context(ctx.get(), par) < 0)
        throw std::runtime_error("le_driver: avcodec_parameters_to_context failed");
      ctx->thread_count = kSoftwareThreads;
      // Frame threading decodes several frames at once and delays output, which next() absorbs by
      // feeding packets until a frame is ready.
      ctx->thread_type = FF_THREAD_FRAME;
      if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        throw std::runtime_error("le_driver: could not open the decoder for " + url);
      dec = std::move(ctx);
      decThreads.store(kSoftwareThreads, std::memory_order_relaxed);
    }
    pkt.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    if (!pkt || !frame) throw std::runtime_error("le_driver: out of memory");
    draining = false;
    decoded = 0;
    label = std::string(kind == 1 ? "hevc444/libavcodec " : "mp4/libavcodec ") + versionText() +
            " " + dec->codec->name;
  }

  // Frame, packet, decoder, demuxer: released in that order.
  void closeAll() {
    decThreads.store(0, std::memory_order_relaxed);
    frame.reset();
    pkt.reset();
    dec.reset();
    fmt.reset();
  }

  std::string formatName() const {
    const char* n = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    return n ? n : "?";
  }

  void convertDriver(uint8_t* out) {
    const AVFrame* f = frame.get();
    const bool planar = f->format == AV_PIX_FMT_YUV420P;
    if (!planar && f->format != AV_PIX_FMT_NV12)
      throw std::runtime_error("le_driver: " + url + " decoded to " + formatName() +
                               ", not the 4:2:0 layout the canvas conversion is written for "
                               "(yuv420p / nv12) \u2014 refusing rather than pasting onto a "
                               "different pixel domain");
    const size_t rowBytes = static_cast<size_t>(w) * 3;
    // Two picture rows share one chroma row, so rows 0 and 1 both read chroma row 0. Rows are
    // stepped by linesize, which may exceed the width because of padding.
    for (int r = 0; r < h; ++r) {
      const uint8_t* yRow = f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0];
      uint8_t* dst = out + static_cast<size_t>(r) * rowBytes;
      if (planar) {
        const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(r / 2) * f->linesize[1];
        const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(r / 2) * f->linesize[2];
        simd::yuv420RowToRgb24(yRow, u, v, w, 1, dst);
      } else {
        const uint8_t* uv = f->data[1] + static_cast<ptrdiff_t>(r / 2) * f->linesize[1];
        // NV12 interleaves U and V in one plane, so V starts one byte later and both advance by 2.
        simd::yuv420RowToRgb24(yRow, uv, uv + 1, w, 2, dst);
      }
    }
  }

  void convertPrior(uint8_t* out) {
    const AVFrame* f = frame.get();
    if (f->format != AV_PIX_FMT_YUV444P)
      throw std::runtime_error("le_driver: " + url + " decoded to " + formatName() +
                               ", not the yuv444p a warp prior is authored in \u2014 a "
                               "subsampled prior is a different mouth, refusing");
    const size_t plane = static_cast<size_t>(w) * static_cast<size_t>(h);
    // The halves are written in place, so out must be aligned for uint16_t.
    uint16_t* R = reinterpret_cast<uint16_t*>(out);
    uint16_t* G = R + plane;
    uint16_t* B = G + plane;
    for (int r = 0; r < h; ++r) {
      const uint8_t* Y = f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0];
      const uint8_t* U = f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1];
      const uint8_t* V = f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2];
      const size_t base = static_cast<size_t>(r) * static_cast<size_t>(w);
      for (int x = 0; x < w; ++x) {
        // Limited-range BT.601 in 16-bit fixed point, where 76312 is about 1.164 and adding 32768
        // rounds to nearest. With neutral chroma, Y=16 gives C=0 and byte 0, while Y=235 gives
        // 16712328, which shifts down to 255.
        const int C = (Y[x] - 16) * 76312, D = U[x] - 128, E = V[x] - 128;
        R[base + x] = lut[clampByte((C + 104600 * E + 32768) >> 16)];
        G[base + x] = lut[clampByte((C - 25672 * D - 53280 * E + 32768) >> 16)];
        B[base + x] = lut[clampByte((C + 132200 * D + 32768) >> 16)];
      }
    }
  }

  // Saturated colours overshoot both ends, and the result indexes the 256-entry lut, so clamping
  // also keeps that access in bounds.
  static int clampByte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

  const int kind;
  const std::string url;
  const int nt, w, h;
  uint16_t lut[256] = {};
  // Members are destroyed in reverse order, so this declaration order gives the same release
  // sequence as closeAll().
  FormatCtxPtr fmt;
  CodecCtxPtr dec;
  PacketPtr pkt;
  FramePtr frame;
  int stream = -1;
  bool draining = false;
  int decoded = 0;
  // maxPacket and decThreads (0 while no decoder is open) feed residentBytes(), which other
  // threads may call while the decode thread works.
  std::atomic<int> maxPacket{0};
  std::string label;
  std::atomic<int> decThreads{0};
  std::vector<uint8_t> scratch;
};

}  // namespace

std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H) {
  return std::make_unique<FfSource>(0, path, NT, W, H);
}

std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int side) {
  return std::make_unique<FfSource>(1, path, NT, side, side);
}

}  // namespace driver
}  // namespace le
