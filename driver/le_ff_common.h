// Owners of FFmpeg objects, shared by the driver's FFmpeg sources.
#ifndef LE_DRIVER_LE_FF_COMMON_H_
#define LE_DRIVER_LE_FF_COMMON_H_

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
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
using FormatCtxPtr = std::unique_ptr<AVFormatContext, FormatCtxClose>;
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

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

#endif  // LE_DRIVER_LE_FF_COMMON_H_
