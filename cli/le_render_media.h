// le-render's media side: FFmpeg owners, the speech decoder and the MP4 writer.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/le_ff_common.h"

namespace le_render {

constexpr int kRate = 16000;
constexpr int kFps = 25;

[[noreturn]] inline void fail(const std::string& msg) { throw std::runtime_error(msg); }

// ---- FFmpeg owners beyond the shared ones (driver/le_ff_common.h) ----

using le::driver::CodecCtxPtr;
using le::driver::errorText;
using le::driver::FormatCtxPtr;
using le::driver::FramePtr;
using le::driver::PacketPtr;
using le::driver::ScalerPtr;

struct ResamplerFree {
  void operator()(SwrContext* p) const { swr_free(&p); }
};
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFree>;

// An output file: its I/O context is closed with it.
struct FormatOutputFree {
  void operator()(AVFormatContext* p) const {
    if (!(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};
using FormatOutputPtr = std::unique_ptr<AVFormatContext, FormatOutputFree>;

// Encoded packets held until muxing.
struct PacketList {
  std::vector<AVPacket*> v;
  ~PacketList() {
    for (AVPacket*& p : v) av_packet_free(&p);
  }
};

// ---- the speech file ----

// The decoded speech and how much of a damaged file was skipped.
struct Speech {
  std::vector<int16_t> pcm;  // 16 kHz mono
  int64_t packets = 0;       // audio packets read
  int64_t damaged = 0;       // packets the decoder refused
  double seconds = 0;        // the stream's duration by its packets (0 when they carry none)
};

// Decodes any audio FFmpeg reads into 16 kHz mono 16-bit samples. Packets the decoder refuses
// are skipped and counted; a file of which nothing decodes is refused.
Speech decodeSpeech(const std::string& path);

// The one line that says how much of a damaged speech file was skipped; empty when nothing was.
std::string damageReport(const std::string& path, const Speech& speech);

// ---- MP4 writer: H.264 video packets are kept until the audio offset is known ----

class Mp4Writer {
 public:
  Mp4Writer(const std::string& path, int W, int H, int crf);

  void addFrame(const uint8_t* rgb);

  int64_t frames() const { return frames_; }

  // Encodes the speech starting `offsetSamples` into the video (silence before it), then
  // writes everything interleaved and closes the file.
  void finish(const std::vector<int16_t>& speech, int64_t offsetSamples, int64_t totalSamples);

 private:
  void encode(AVCodecContext* enc, AVFrame* f, AVStream* st, PacketList& into);

  std::string path_;
  int W_, H_;
  FormatOutputPtr out_;
  CodecCtxPtr venc_, aenc_;
  AVStream* vstream_ = nullptr;
  AVStream* astream_ = nullptr;
  ScalerPtr sws_;
  FramePtr yuv_{av_frame_alloc()};
  int64_t frames_ = 0;
  PacketList video_, audio_;
};

}  // namespace le_render
