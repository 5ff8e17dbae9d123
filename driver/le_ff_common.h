// Owners of FFmpeg objects and FFmpeg's error text, shared by every source that calls FFmpeg
// (the driver, the teeth bank decoder, le-render).
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace le {
namespace driver {

struct FormatCtxClose {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecCtxFree {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct ScalerFree {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
using FormatCtxPtr = std::unique_ptr<AVFormatContext, FormatCtxClose>;
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;

// FFmpeg's text for an error code.
inline std::string errorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Drops the references a received frame or read packet holds when the scope ends.
struct FrameUnref {
  AVFrame* f;
  ~FrameUnref() { av_frame_unref(f); }
};
struct PacketUnref {
  AVPacket* p;
  ~PacketUnref() { av_packet_unref(p); }
};

}  // namespace driver
}  // namespace le
