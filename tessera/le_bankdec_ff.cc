// The bank track decoder: the bank_track member's bytes, held in memory, demuxed through a
// custom I/O context, decoded frame by frame (send/receive) and converted to packed RGB24 by
// libswscale, straight into donor-slot order. Every FFmpeg object has an owner, so each exit
// path, failures included, releases them all.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "driver/le_driver.h"
#include "driver/le_ff_common.h"
#include "tessera/le_tessera_stream.h"

namespace le {
namespace tessera {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The size handed to both av_malloc and avio_alloc_context, so the two must stay equal.
constexpr int kIoBufferBytes = 65536;

// The track bytes and a read position.
struct MemoryInput {
  // The bytes are borrowed, so the caller's buffer must outlive the demuxer. pos stays within
  // 0..size: reads advance by at most what is left, and seeks outside that range are refused.
  const uint8_t* data;
  int64_t size;
  int64_t pos;
};

// Short reads are normal: with 100 bytes left and 65536 wanted, the call returns 100 and the next
// one reports AVERROR_EOF. The minimum is taken in 64 bits because the remainder of a large track
// may not fit an int, while the result can't exceed want.
int readMemory(void* opaque, uint8_t* buf, int want) {
  MemoryInput* in = static_cast<MemoryInput*>(opaque);
  const int64_t left = in->size - in->pos;
  if (left <= 0 || want <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<int64_t>(want, left));
  std::memcpy(buf, in->data + in->pos, static_cast<size_t>(n));
  in->pos += n;
  return n;
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
  MemoryInput* in = static_cast<MemoryInput*>(opaque);
  // A size query is not a seek, so it answers before pos can change. AVSEEK_FORCE is only a hint
  // and is masked off below so that the switch sees the plain origin.
  if (whence & AVSEEK_SIZE) return in->size;
  int64_t base;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = in->pos;
      break;
    case SEEK_END:
      base = in->size;
      break;
    default:
      return -1;
  }
  int64_t to;
  // Landing exactly on size is allowed, and the next read then reports the end. In a 1000-byte
  // track, SEEK_END with -100 gives 900, while +1 gives 1001 and fails with pos unchanged.
  if (__builtin_add_overflow(base, offset, &to) || to < 0 || to > in->size) return -1;
  in->pos = to;
  return to;
}

// Owners of the objects le_ff_common.h does not cover.
struct IoContextFree {
  void operator()(AVIOContext* p) const {
    // The buffer goes first because the pointer to it lives inside the context, and
    // avio_context_free releases only the context itself.
    av_freep(&p->buffer);  // the context may have replaced the buffer it was given
    avio_context_free(&p);
  }
};
// Memory from av_mallocz must go back through av_free, not delete, hence an owner with its own
// deleter.
struct AvFree {
  void operator()(uint8_t* p) const { av_free(p); }
};
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;
using AvBytes = std::unique_ptr<uint8_t, AvFree>;

// Decoded frames converted into donor slots.
class BankWriter {
 public:
  // order and out are kept by reference and pointer, not copied, so both must outlive the writer.
  // order needs n entries within 0..n-1, and out needs room for n * h * w * 3 bytes.
  BankWriter(int n, int h, int w, const std::vector<int>& order, uint8_t* out)
      : n_(n), h_(h), w_(w), order_(order), out_(out) {}

  void take(const AVFrame* f) {
    if (f->width != w_ || f->height != h_)
      fail("reference bank frame changed size mid-track — refusing to serve");
    // The scaler waits for the first frame, whose pixel format it is built from. That format is
    // remembered, since a later frame in another one would be misread by the same scaler.
    if (!sws_) {
      format_ = f->format;
      sws_.reset(sws_getContext(w_, h_, static_cast<AVPixelFormat>(f->format), w_, h_,
                                AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (!sws_) fail("reference bank decode: no rgb24 conversion — refusing to serve");
      // A row-padded scratch frame: the converter may write whole vectors past a row's end.
      stride_ = (w_ * 3 + 63) / 64 * 64;
      // For a width of 100, a row holds 300 bytes and stride_ is 320. The extra 64 bytes give the
      // last row spare room too.
      scratch_.reset(static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(stride_) * h_ + 64)));
      if (!scratch_) fail("reference bank decode: out of memory");
    } else if (f->format != format_) {
      fail("reference bank frame changed pixel format mid-track — refusing to serve");
    }
    // Must come before order_[count_] is read below, as one frame too many would index past the
    // end of the order.
    if (count_ >= n_)
      fail(
          "bank track carries more frames than the sidecar's n_donors — sidecar/track "
          "mismatch, refusing to serve");
    uint8_t* dst[4] = {scratch_.get(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {stride_, 0, 0, 0};
    sws_scale(sws_.get(), f->data, f->linesize, 0, h_, dst, dstStride);
    const size_t row = static_cast<size_t>(w_) * 3;
    // With a 100 x 40 band, a slot takes 12000 bytes, so a frame whose order entry is 2 starts at
    // offset 24000.
    uint8_t* slot = out_ + static_cast<size_t>(order_[count_]) * row * h_;
    // Copied row by row because slots are packed without the scratch frame's padding.
    for (int y = 0; y < h_; ++y) std::memcpy(slot + y * row, scratch_.get() + y * stride_, row);
    ++count_;
  }

  int count() const { return count_; }

 private:
  int n_, h_, w_;
  const std::vector<int>& order_;
  uint8_t* out_;
  int count_ = 0;
  int format_ = AV_PIX_FMT_NONE;
  int stride_ = 0;
  driver::ScalerPtr sws_;
  AvBytes scratch_;
};

// Receives every frame the decoder has ready.
void receiveFrames(AVCodecContext* dec, AVFrame* frame, BankWriter& writer) {
  for (;;) {
    const int rc = avcodec_receive_frame(dec, frame);
    // Both codes are ordinary ends: EAGAIN means the decoder wants more input, AVERROR_EOF that it
    // is fully drained.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0)
      fail("reference bank decode: the decoder failed (" + driver::errorText(rc) +
           ") — refusing to serve");
    // Releases the frame's buffers at the end of each pass, even if take() throws, so the one
    // AVFrame can be reused.
    driver::FrameUnref unref{frame};
    writer.take(frame);
  }
}

// Sends one packet (or the drain signal when pkt is null), receiving frames to make room.
void sendPacket(AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, BankWriter& writer) {
  for (;;) {
    const int rc = avcodec_send_packet(dec, pkt);
    // EAGAIN means the packet was not accepted. Emptying the decoder's output makes room, and the
    // same packet is then sent again; skipping the retry would lose it.
    if (rc == AVERROR(EAGAIN)) {
      receiveFrames(dec, frame, writer);
      continue;
    }
    if (rc < 0 && rc != AVERROR_EOF)
      fail("reference bank decode: the decoder refused a packet (" + driver::errorText(rc) +
           ") — refusing to serve");
    receiveFrames(dec, frame, writer);
    return;
  }
}

}  // namespace

std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t size, int n_donors, int band_h,
                                     int band_w, const std::vector<int>& track_order) {
  if (!data || size == 0) fail("reference bank track is empty — refusing to serve");
  if (band_h <= 0 || band_w <= 0 || n_donors < 1)
    fail("reference bank geometry is not positive — refusing to serve");
  if (track_order.size() != static_cast<size_t>(n_donors))
    fail("reference bank sidecar track_order has " + std::to_string(track_order.size()) +
         " entries, expected " + std::to_string(n_donors) +
         " — sidecar/track mismatch, refusing to serve");

  // Declaration order matters here: destruction runs backwards, so the format context closes
  // before the I/O context it reads through, and that goes before input.
  MemoryInput input{data, static_cast<int64_t>(size), 0};
  uint8_t* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (!ioBuffer) fail("reference bank decode: out of memory");
  IoContextPtr io(
      avio_alloc_context(ioBuffer, kIoBufferBytes, 0, &input, readMemory, nullptr, seekMemory));
  if (!io) {
    // The context that would have owned the buffer does not exist, so it is freed by hand.
    av_free(ioBuffer);
    fail("reference bank decode: avio_alloc_context failed");
  }
  driver::FormatCtxPtr fmt(avformat_alloc_context());
  if (!fmt) fail("reference bank decode: avformat_alloc_context failed");
  fmt->pb = io.get();
  // Tells libavformat that pb belongs to the caller, leaving io as its sole owner.
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  {
    // Ownership is given up before the call because a failed open frees the context itself;
    // keeping it in fmt would free it twice.
    AVFormatContext* raw = fmt.release();
    if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0)  // frees raw on failure
      fail("reference bank track is not a readable container — refusing to serve");
    fmt.reset(raw);
  }
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
    fail("reference bank track carries no stream info — refusing to serve");

  int vs = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      vs = static_cast<int>(i);
      break;
    }
  if (vs < 0) fail("reference bank track has no video stream — refusing to serve");
  const AVCodecParameters* par = fmt->streams[vs]->codecpar;
  if (par->width != band_w || par->height != band_h)
    fail("reference bank track is " + std::to_string(par->width) + "x" +
         std::to_string(par->height) + ", the geometry stamp says " + std::to_string(band_w) + "x" +
         std::to_string(band_h) + " — geometry mismatch, refusing to serve");

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec)
    fail(
        "no decoder for the reference bank track — this build must carry the h264 decoder "
        "(see build_ffmpeg_android); refusing to serve");
  driver::CodecCtxPtr dec(avcodec_alloc_context3(codec));
  if (!dec) fail("reference bank decode: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(dec.get(), par) < 0)
    fail("reference bank decode: avcodec_parameters_to_context failed");
  // No picture larger than the band is ever needed; decoders allocate whole coding blocks
  // (16 pixels for H.264, up to 64 for HEVC), so allow the band rounded up to 64.
  dec->max_pixels = (static_cast<int64_t>(band_w) + 63) / 64 * 64 *
                    ((static_cast<int64_t>(band_h) + 63) / 64 * 64);
  // max_pixels has to be set before this. A 100 x 40 band rounds up to 128 x 64, a limit of 8192
  // pixels.
  if (avcodec_open2(dec.get(), codec, nullptr) < 0)
    fail("reference bank decode: could not open the decoder — refusing to serve");

  // n_donors entries, all in range and none repeated, cover every slot exactly once. With the
  // final frame count check, this means no returned slot is left at its zero fill.
  std::vector<char> seen(static_cast<size_t>(n_donors), 0);
  for (int v : track_order) {
    if (v < 0 || v >= n_donors)
      fail("reference bank track_order is out of range — refusing to serve");
    if (seen[v]) fail("reference bank track_order is not a permutation — refusing to serve");
    seen[v] = 1;
  }

  // Multiplied in 64 bits: 1024 donors of 1024 x 1024 come to 3221225472 bytes, more than a 32-bit
  // int holds.
  const uint64_t bytes = static_cast<uint64_t>(n_donors) * static_cast<uint64_t>(band_h) *
                         static_cast<uint64_t>(band_w) * 3u;
  std::vector<uint8_t> out(static_cast<size_t>(bytes), 0);
  driver::PacketPtr pkt(av_packet_alloc());
  driver::FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) fail("reference bank decode: out of memory");
  BankWriter writer(n_donors, band_h, band_w, track_order, out.data());
  // The loop stops at the end of the track or on a read error alike; if frames are missing as a
  // result, the count check below refuses the track.
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    driver::PacketUnref unref{pkt.get()};
    if (pkt->stream_index != vs) continue;
    sendPacket(dec.get(), pkt.get(), frame.get(), writer);
  }
  // The null packet drains frames the decoder still holds back for reordering; without it the last
  // ones would be missing from the count.
  sendPacket(dec.get(), nullptr, frame.get(), writer);
  if (writer.count() != n_donors)
    fail("bank track decoded to " + std::to_string(writer.count()) + " frames, expected " +
         std::to_string(n_donors) + " — geometry/N mismatch, refusing to serve");
  return out;
}

std::string bankDecoderBuild() { return movieDecoderBuild(); }

}  // namespace tessera
}  // namespace le
