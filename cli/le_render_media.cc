// le-render's media side: decoding the speech file, encoding and muxing the MP4.
#include "le_render_media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>

namespace le_render {

// Decodes any audio FFmpeg reads into 16 kHz mono 16-bit samples.
std::vector<int16_t> decodeSpeech(const std::string& path) {
  FormatInput in;
  int rc = avformat_open_input(&in.p, path.c_str(), nullptr, nullptr);
  if (rc < 0) fail("cannot open audio " + path + ": " + avErr(rc));
  if ((rc = avformat_find_stream_info(in.p, nullptr)) < 0)
    fail("cannot read audio " + path + ": " + avErr(rc));
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(in.p, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) fail("no audio stream in " + path);
  CodecCtx dec;
  dec.p = avcodec_alloc_context3(codec);
  if (!dec.p) fail("out of memory");
  avcodec_parameters_to_context(dec.p, in.p->streams[stream]->codecpar);
  if ((rc = avcodec_open2(dec.p, codec, nullptr)) < 0)
    fail("cannot decode audio " + path + ": " + avErr(rc));

  Resampler swr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (dec.p->ch_layout.nb_channels == 0) av_channel_layout_default(&dec.p->ch_layout, 1);
  rc = swr_alloc_set_opts2(&swr.p, &mono, AV_SAMPLE_FMT_S16, kRate, &dec.p->ch_layout,
                           dec.p->sample_fmt, dec.p->sample_rate, 0, nullptr);
  if (rc < 0 || swr_init(swr.p) < 0) fail("cannot convert audio " + path + " to 16 kHz mono");

  std::vector<int16_t> pcm;
  Packet pkt;
  Frame frame;
  auto drain = [&]() {
    for (;;) {
      const int r = avcodec_receive_frame(dec.p, frame.p);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail("audio decode failed in " + path + ": " + avErr(r));
      const int room = swr_get_out_samples(swr.p, frame.p->nb_samples);
      const size_t old = pcm.size();
      pcm.resize(old + static_cast<size_t>(std::max(room, 0)));
      uint8_t* dst = reinterpret_cast<uint8_t*>(pcm.data() + old);
      const int got =
          swr_convert(swr.p, &dst, room, const_cast<const uint8_t**>(frame.p->extended_data),
                      frame.p->nb_samples);
      pcm.resize(old + static_cast<size_t>(std::max(got, 0)));
      av_frame_unref(frame.p);
    }
  };
  while (av_read_frame(in.p, pkt.p) >= 0) {
    if (pkt.p->stream_index == stream) {
      if (avcodec_send_packet(dec.p, pkt.p) >= 0) drain();
    }
    av_packet_unref(pkt.p);
  }
  avcodec_send_packet(dec.p, nullptr);
  drain();
  // Flush the resampler's delay line.
  for (;;) {
    const size_t old = pcm.size();
    pcm.resize(old + 4096);
    uint8_t* dst = reinterpret_cast<uint8_t*>(pcm.data() + old);
    const int got = swr_convert(swr.p, &dst, 4096, nullptr, 0);
    pcm.resize(old + static_cast<size_t>(std::max(got, 0)));
    if (got <= 0) break;
  }
  if (pcm.empty()) fail("no audio samples in " + path);
  return pcm;
}

Mp4Writer::Mp4Writer(const std::string& path, int W, int H, int crf) : path_(path), W_(W), H_(H) {
  int rc = avformat_alloc_output_context2(&out_.p, nullptr, "mp4", path.c_str());
  if (rc < 0 || !out_.p) fail("cannot create " + path + ": " + avErr(rc));
  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (!h264) h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!h264) fail("no H.264 encoder in this FFmpeg");
  venc_.p = avcodec_alloc_context3(h264);
  venc_.p->width = W;
  venc_.p->height = H;
  venc_.p->pix_fmt = AV_PIX_FMT_YUV420P;
  venc_.p->time_base = AVRational{1, kFps};
  venc_.p->framerate = AVRational{kFps, 1};
  venc_.p->gop_size = 2 * kFps;
  if (out_.p->oformat->flags & AVFMT_GLOBALHEADER) venc_.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(venc_.p->priv_data, "crf", std::to_string(crf).c_str(), 0);
  av_opt_set(venc_.p->priv_data, "preset", "veryfast", 0);
  if ((rc = avcodec_open2(venc_.p, h264, nullptr)) < 0)
    fail("cannot open the H.264 encoder: " + avErr(rc));
  vstream_ = avformat_new_stream(out_.p, nullptr);
  avcodec_parameters_from_context(vstream_->codecpar, venc_.p);
  vstream_->time_base = venc_.p->time_base;
  vstream_->avg_frame_rate = venc_.p->framerate;

  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!aac) fail("no AAC encoder in this FFmpeg");
  aenc_.p = avcodec_alloc_context3(aac);
  aenc_.p->sample_rate = kRate;
  aenc_.p->sample_fmt = AV_SAMPLE_FMT_FLTP;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_copy(&aenc_.p->ch_layout, &mono);
  aenc_.p->bit_rate = 64000;
  aenc_.p->time_base = AVRational{1, kRate};
  if (out_.p->oformat->flags & AVFMT_GLOBALHEADER) aenc_.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((rc = avcodec_open2(aenc_.p, aac, nullptr)) < 0)
    fail("cannot open the AAC encoder: " + avErr(rc));
  astream_ = avformat_new_stream(out_.p, nullptr);
  avcodec_parameters_from_context(astream_->codecpar, aenc_.p);
  astream_->time_base = aenc_.p->time_base;

  if ((rc = avio_open(&out_.p->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
    fail("cannot write " + path + ": " + avErr(rc));

  sws_.p = sws_getContext(W, H, AV_PIX_FMT_RGB24, W, H, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                          nullptr, nullptr);
  yuv_.p->format = AV_PIX_FMT_YUV420P;
  yuv_.p->width = W;
  yuv_.p->height = H;
  if (!sws_.p || av_frame_get_buffer(yuv_.p, 0) < 0) fail("out of memory");
}

void Mp4Writer::addFrame(const uint8_t* rgb) {
  av_frame_make_writable(yuv_.p);
  const uint8_t* src[1] = {rgb};
  const int stride[1] = {3 * W_};
  sws_scale(sws_.p, src, stride, 0, H_, yuv_.p->data, yuv_.p->linesize);
  yuv_.p->pts = frames_++;
  encode(venc_.p, yuv_.p, vstream_, video_);
}

void Mp4Writer::finish(const std::vector<int16_t>& speech, int64_t offsetSamples,
                       int64_t totalSamples) {
  encode(venc_.p, nullptr, vstream_, video_);
  Frame af;
  const int chunk = aenc_.p->frame_size > 0 ? aenc_.p->frame_size : 1024;
  af.p->format = AV_SAMPLE_FMT_FLTP;
  af.p->sample_rate = kRate;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_copy(&af.p->ch_layout, &mono);
  af.p->nb_samples = chunk;
  if (av_frame_get_buffer(af.p, 0) < 0) fail("out of memory");
  for (int64_t t = 0; t < totalSamples; t += chunk) {
    av_frame_make_writable(af.p);
    const int n = static_cast<int>(std::min<int64_t>(chunk, totalSamples - t));
    af.p->nb_samples = n;
    float* dst = reinterpret_cast<float*>(af.p->data[0]);
    for (int i = 0; i < n; ++i) {
      const int64_t s = t + i - offsetSamples;
      dst[i] = (s >= 0 && s < static_cast<int64_t>(speech.size()))
                   ? speech[static_cast<size_t>(s)] / 32768.0f
                   : 0.0f;
    }
    af.p->pts = t;
    encode(aenc_.p, af.p, astream_, audio_);
  }
  encode(aenc_.p, nullptr, astream_, audio_);

  int rc = avformat_write_header(out_.p, nullptr);
  if (rc < 0) fail("cannot write " + path_ + ": " + avErr(rc));
  size_t v = 0, a = 0;
  while (v < video_.v.size() || a < audio_.v.size()) {
    bool takeVideo;
    if (v == video_.v.size())
      takeVideo = false;
    else if (a == audio_.v.size())
      takeVideo = true;
    else
      takeVideo = av_compare_ts(video_.v[v]->dts, venc_.p->time_base, audio_.v[a]->dts,
                                aenc_.p->time_base) <= 0;
    AVPacket* p = takeVideo ? video_.v[v++] : audio_.v[a++];
    // The muxer may pick its own stream time base in write_header; rescale only now.
    av_packet_rescale_ts(p, takeVideo ? venc_.p->time_base : aenc_.p->time_base,
                         takeVideo ? vstream_->time_base : astream_->time_base);
    if ((rc = av_interleaved_write_frame(out_.p, p)) < 0)
      fail("cannot write " + path_ + ": " + avErr(rc));
  }
  if ((rc = av_write_trailer(out_.p)) < 0) fail("cannot finish " + path_ + ": " + avErr(rc));
  avio_closep(&out_.p->pb);
}

void Mp4Writer::encode(AVCodecContext* enc, AVFrame* f, AVStream* st, PacketList& into) {
  int rc = avcodec_send_frame(enc, f);
  if (rc < 0 && rc != AVERROR_EOF) fail("encoding failed: " + avErr(rc));
  for (;;) {
    AVPacket* p = av_packet_alloc();
    rc = avcodec_receive_packet(enc, p);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
      av_packet_free(&p);
      return;
    }
    if (rc < 0) {
      av_packet_free(&p);
      fail("encoding failed: " + avErr(rc));
    }
    p->stream_index = st->index;  // timestamps stay in the encoder's time base until muxing
    into.v.push_back(p);
  }
}

}  // namespace le_render
