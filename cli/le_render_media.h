// le-render's media side: FFmpeg owners, the speech decoder and the MP4 writer.
#ifndef LE_CLI_LE_RENDER_MEDIA_H_
#define LE_CLI_LE_RENDER_MEDIA_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace le_render {

constexpr int kRate = 16000;
constexpr int kFps = 25;

[[noreturn]] inline void fail(const std::string& msg) { throw std::runtime_error(msg); }

// ---- FFmpeg owners ----

inline std::string avErr(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

struct FormatInput {
  AVFormatContext* p = nullptr;
  ~FormatInput() { avformat_close_input(&p); }
};
struct CodecCtx {
  AVCodecContext* p = nullptr;
  ~CodecCtx() { avcodec_free_context(&p); }
};
struct Frame {
  AVFrame* p = av_frame_alloc();
  ~Frame() { av_frame_free(&p); }
};
struct Packet {
  AVPacket* p = av_packet_alloc();
  ~Packet() { av_packet_free(&p); }
};
struct Resampler {
  SwrContext* p = nullptr;
  ~Resampler() { swr_free(&p); }
};
struct Scaler {
  SwsContext* p = nullptr;
  ~Scaler() { sws_freeContext(p); }
};
struct FormatOutput {
  AVFormatContext* p = nullptr;
  ~FormatOutput() {
    if (p && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};
struct PacketList {
  std::vector<AVPacket*> v;
  ~PacketList() {
    for (AVPacket*& p : v) av_packet_free(&p);
  }
};

// Decodes any audio FFmpeg reads into 16 kHz mono 16-bit samples.
std::vector<int16_t> decodeSpeech(const std::string& path);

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
  FormatOutput out_;
  CodecCtx venc_, aenc_;
  AVStream* vstream_ = nullptr;
  AVStream* astream_ = nullptr;
  Scaler sws_;
  Frame yuv_;
  int64_t frames_ = 0;
  PacketList video_, audio_;
};

}  // namespace le_render

#endif  // LE_CLI_LE_RENDER_MEDIA_H_
