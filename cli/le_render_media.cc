// le-render's media side: decoding the speech file, encoding and muxing the MP4.
#include "le_render_media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>

namespace le_render {

namespace {

// The opened speech stream: demuxer, decoder and the converter to 16 kHz mono.
struct SpeechInput {
  // Kept so that a decode error raised long after opening can still name the file.
  std::string path;
  FormatCtxPtr in;
  CodecCtxPtr dec;
  ResamplerPtr swr;
  int stream = -1;
};

SpeechInput openSpeech(const std::string& path) {
  SpeechInput s;
  s.path = path;
  AVFormatContext* in = nullptr;
  int rc = avformat_open_input(&in, path.c_str(), nullptr, nullptr);
  if (rc < 0) fail("cannot open audio " + path + ": " + errorText(rc));
  // Owned from here on, so each later fail(), which throws, also closes the demuxer.
  s.in.reset(in);
  if ((rc = avformat_find_stream_info(in, nullptr)) < 0)
    fail("cannot read audio " + path + ": " + errorText(rc));
  const AVCodec* codec = nullptr;
  s.stream = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (s.stream < 0 || !codec) fail("no audio stream in " + path);
  s.dec.reset(avcodec_alloc_context3(codec));
  if (!s.dec) fail("out of memory");
  AVCodecContext* dec = s.dec.get();
  avcodec_parameters_to_context(dec, in->streams[s.stream]->codecpar);
  if ((rc = avcodec_open2(dec, codec, nullptr)) < 0)
    fail("cannot decode audio " + path + ": " + errorText(rc));

  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  // The converter needs a known input layout, so a decoder that states no channel count is treated
  // as mono.
  if (dec->ch_layout.nb_channels == 0) av_channel_layout_default(&dec->ch_layout, 1);
  SwrContext* swr = nullptr;
  rc = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, kRate, &dec->ch_layout, dec->sample_fmt,
                           dec->sample_rate, 0, nullptr);
  // Taken over before the result is checked, so a converter that was allocated but cannot be
  // initialised is still freed when fail() throws.
  s.swr.reset(swr);
  if (rc < 0 || swr_init(swr) < 0) fail("cannot convert audio " + path + " to 16 kHz mono");
  return s;
}

// Converts `nb` samples of `data` (nullptr: the converter's delay line) and appends what comes
// out; returns how many samples that was.
int appendConverted(SwrContext* swr, const uint8_t** data, int nb, std::vector<int16_t>& pcm) {
  // The estimate is an upper bound that includes samples held back earlier: 1024 samples at 48 kHz
  // become about 341 at 16 kHz. Draining works in pieces of at most 4096, so the caller repeats
  // until nothing comes.
  const int room = data ? swr_get_out_samples(swr, nb) : 4096;
  const size_t old = pcm.size();
  pcm.resize(old + static_cast<size_t>(std::max(room, 0)));
  uint8_t* dst = reinterpret_cast<uint8_t*>(pcm.data() + old);
  const int got = swr_convert(swr, &dst, room, data, nb);
  // Trims the buffer to what was really written; a negative result leaves pcm at its old length.
  pcm.resize(old + static_cast<size_t>(std::max(got, 0)));
  return got;
}

[[noreturn]] void decodeFailed(const SpeechInput& s, int rc) {
  fail("audio decode failed in " + s.path + ": " + errorText(rc));
}

// Takes every frame the decoder has ready. A frame it cannot make is damaged input: counted,
// and the decoder goes on with the next packet. Returns false when the decoder wants input (or
// has ended), true when it stopped on damaged input and may hold more frames.
bool receiveFrames(SpeechInput& s, AVFrame* frame, Speech& out) {
  for (;;) {
    const int rc = avcodec_receive_frame(s.dec.get(), frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return false;
    // Running out of memory says nothing about the file, so it ends the decode instead of counting
    // as damage.
    if (rc == AVERROR(ENOMEM)) decodeFailed(s, rc);
    if (rc < 0) {
      ++out.damaged;
      return true;
    }
    appendConverted(s.swr.get(), const_cast<const uint8_t**>(frame->extended_data),
                    frame->nb_samples, out.pcm);
    av_frame_unref(frame);
  }
}

// Hands one packet (nullptr: the end of the stream) to the decoder. EAGAIN means its output is
// full: receive first, then send the same packet again. A packet it refuses is counted as
// damaged and skipped.
void sendPacket(SpeechInput& s, const AVPacket* pkt, AVFrame* frame, Speech& out) {
  for (;;) {
    const int rc = avcodec_send_packet(s.dec.get(), pkt);
    // Retrying the same packet is what keeps it from being lost: the decoder has not taken it yet,
    // and receiveFrames makes room by emptying its output.
    if (rc == AVERROR(EAGAIN)) {
      receiveFrames(s, frame, out);
      continue;
    }
    if (rc == AVERROR(ENOMEM)) decodeFailed(s, rc);
    // AVERROR_EOF means the decoder was already told to finish, which is not damage.
    if (rc < 0 && rc != AVERROR_EOF) ++out.damaged;
    receiveFrames(s, frame, out);
    return;
  }
}

}  // namespace

Speech decodeSpeech(const std::string& path) {
  SpeechInput s = openSpeech(path);
  const AVRational timeBase = s.in->streams[s.stream]->time_base;
  Speech out;
  const PacketPtr pkt(av_packet_alloc());
  const FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) fail("out of memory");
  while (av_read_frame(s.in.get(), pkt.get()) >= 0) {
    // Each av_read_frame hands over a new packet reference, so the guard lives inside the loop and
    // covers the `continue` for other streams too.
    const le::driver::PacketUnref unref{pkt.get()};
    if (pkt->stream_index != s.stream) continue;
    ++out.packets;
    // Durations count in ticks of the stream's time base: 1024 ticks of 1/48000 s add about 0.021
    // s. Packets without a duration add nothing.
    if (pkt->duration > 0) out.seconds += pkt->duration * av_q2d(timeBase);
    sendPacket(s, pkt.get(), frame.get(), out);
  }
  // The null packet switches the decoder to draining, so it gives up frames it was holding back.
  // The converter is drained only after that, because those frames still pass through it.
  sendPacket(s, nullptr, frame.get(), out);
  while (receiveFrames(s, frame.get(), out)) {
    // The decoder's last frames, past any damaged one.
  }
  while (appendConverted(s.swr.get(), nullptr, 0, out.pcm) > 0) {
  }
  // Damage alone is no failure as long as some samples came out. With none, this test goes first
  // so the message can give the packet counts rather than just report an empty file.
  if (out.pcm.empty() && out.damaged > 0)
    fail("cannot decode audio " + path + ": nothing decodes (" + std::to_string(out.damaged) +
         " of " + std::to_string(out.packets) + " packets damaged)");
  if (out.pcm.empty()) fail("no audio samples in " + path);
  return out;
}

std::string damageReport(const std::string& path, const Speech& speech) {
  if (speech.damaged == 0) return {};
  // A decoder reports each refused packet once; the bound only keeps the line sane.
  const int64_t skipped = std::min(speech.damaged, speech.packets);
  std::string line = "the audio " + path + " is damaged: skipped " + std::to_string(skipped) +
                     " of " + std::to_string(speech.packets) + " packets";
  if (speech.seconds > 0 && speech.packets > 0) {
    char span[64];
    // Assumes packets of equal length: 3 skipped of 300 in a 6 s file gives 6.0 * 3 / 300, printed
    // as "about 0.06 s of 6.00 s".
    std::snprintf(span, sizeof span, " (about %.2f s of %.2f s)",
                  speech.seconds * static_cast<double>(skipped) / speech.packets, speech.seconds);
    line += span;
  }
  return line;
}

// Prepares the container, both encoders and the colour converter, but writes no header: finish()
// does that once all packets exist. Each encoder is opened before its parameters are copied to its
// stream, since opening fills in the codec headers the container needs.
Mp4Writer::Mp4Writer(const std::string& path, int W, int H, int crf) : path_(path), W_(W), H_(H) {
  AVFormatContext* out = nullptr;
  int rc = avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str());
  if (rc < 0 || !out) fail("cannot create " + path + ": " + errorText(rc));
  out_.reset(out);
  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (!h264) h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!h264) fail("no H.264 encoder in this FFmpeg");
  venc_.reset(avcodec_alloc_context3(h264));
  if (!venc_) fail("out of memory");
  venc_->width = W;
  venc_->height = H;
  venc_->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one frame, so a frame's timestamp is simply its number: frame 50 is shown at 2 s.
  venc_->time_base = AVRational{1, kFps};
  venc_->framerate = AVRational{kFps, 1};
  venc_->gop_size = 2 * kFps;
  // MP4 keeps the codec headers in the file header instead of repeating them in the stream. The
  // flag has to be set before the encoder is opened.
  if (out_->oformat->flags & AVFMT_GLOBALHEADER) venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // These are private options of the encoder, and the results are not checked: a fallback encoder
  // that lacks them is opened without them.
  av_opt_set(venc_->priv_data, "crf", std::to_string(crf).c_str(), 0);
  av_opt_set(venc_->priv_data, "preset", "veryfast", 0);
  if ((rc = avcodec_open2(venc_.get(), h264, nullptr)) < 0)
    fail("cannot open the H.264 encoder: " + errorText(rc));
  vstream_ = avformat_new_stream(out_.get(), nullptr);
  avcodec_parameters_from_context(vstream_->codecpar, venc_.get());
  vstream_->time_base = venc_->time_base;
  vstream_->avg_frame_rate = venc_->framerate;

  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!aac) fail("no AAC encoder in this FFmpeg");
  aenc_.reset(avcodec_alloc_context3(aac));
  if (!aenc_) fail("out of memory");
  aenc_->sample_rate = kRate;
  aenc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_copy(&aenc_->ch_layout, &mono);
  aenc_->bit_rate = 64000;
  // One tick is one sample, so finish() can use sample positions as timestamps.
  aenc_->time_base = AVRational{1, kRate};
  if (out_->oformat->flags & AVFMT_GLOBALHEADER) aenc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((rc = avcodec_open2(aenc_.get(), aac, nullptr)) < 0)
    fail("cannot open the AAC encoder: " + errorText(rc));
  astream_ = avformat_new_stream(out_.get(), nullptr);
  avcodec_parameters_from_context(astream_->codecpar, aenc_.get());
  astream_->time_base = aenc_->time_base;

  // Opening for writing empties an existing file, so it waits until both encoders have opened; a
  // missing encoder leaves the old file as it was.
  if ((rc = avio_open(&out_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
    fail("cannot write " + path + ": " + errorText(rc));

  // Source and target have the same size, so this only converts packed RGB to planar YUV.
  sws_.reset(sws_getContext(W, H, AV_PIX_FMT_RGB24, W, H, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                            nullptr, nullptr));
  if (!yuv_) fail("out of memory");
  yuv_->format = AV_PIX_FMT_YUV420P;
  yuv_->width = W;
  yuv_->height = H;
  // The buffer is sized from the format, width and height, which must therefore be set first.
  if (!sws_.get() || av_frame_get_buffer(yuv_.get(), 0) < 0) fail("out of memory");
}

void Mp4Writer::addFrame(const uint8_t* rgb) {
  // The encoder may still hold a reference to the previous picture; this gives the frame a buffer
  // of its own before it is overwritten.
  av_frame_make_writable(yuv_.get());
  const uint8_t* src[1] = {rgb};
  // `rgb` holds H_ rows of 3 * W_ bytes with no padding between them. It is read only during this
  // call.
  const int stride[1] = {3 * W_};
  sws_scale(sws_.get(), src, stride, 0, H_, yuv_->data, yuv_->linesize);
  yuv_->pts = frames_++;
  encode(venc_.get(), yuv_.get(), vstream_, video_);
}

void Mp4Writer::finish(const std::vector<int16_t>& speech, int64_t offsetSamples,
                       int64_t totalSamples) {
  // Ends the video encoder and collects its delayed packets, so no addFrame() can follow.
  encode(venc_.get(), nullptr, vstream_, video_);
  const FramePtr af(av_frame_alloc());
  if (!af) fail("out of memory");
  // A frame size of 0 means the encoder takes any length, and 1024 is then used.
  const int chunk = aenc_->frame_size > 0 ? aenc_->frame_size : 1024;
  af->format = AV_SAMPLE_FMT_FLTP;
  af->sample_rate = kRate;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_copy(&af->ch_layout, &mono);
  af->nb_samples = chunk;
  if (av_frame_get_buffer(af.get(), 0) < 0) fail("out of memory");
  for (int64_t t = 0; t < totalSamples; t += chunk) {
    av_frame_make_writable(af.get());
    // The last frame may be short: 2500 samples in chunks of 1024 give 1024, 1024 and 452.
    const int n = static_cast<int>(std::min<int64_t>(chunk, totalSamples - t));
    af->nb_samples = n;
    float* dst = reinterpret_cast<float*>(af->data[0]);
    for (int i = 0; i < n; ++i) {
      // Position in the speech for output sample t + i. With an offset of 3200, the first 0.2 s is
      // silent and output sample 3200 plays speech[0]; a negative offset would skip the start of
      // the speech. Past its end the track is silent again.
      const int64_t s = t + i - offsetSamples;
      dst[i] = (s >= 0 && s < static_cast<int64_t>(speech.size()))
                   ? speech[static_cast<size_t>(s)] / 32768.0f
                   : 0.0f;
    }
    af->pts = t;
    encode(aenc_.get(), af.get(), astream_, audio_);
  }
  encode(aenc_.get(), nullptr, astream_, audio_);

  int rc = avformat_write_header(out_.get(), nullptr);
  if (rc < 0) fail("cannot write " + path_ + ": " + errorText(rc));
  size_t v = 0, a = 0;
  // Merges the two lists by decoding time, comparing across time bases: video tick 1 (0.04 s) goes
  // before audio tick 1024 (0.064 s). On a tie video goes first, and when one list runs out the
  // other is written to its end.
  while (v < video_.v.size() || a < audio_.v.size()) {
    bool takeVideo;
    if (v == video_.v.size())
      takeVideo = false;
    else if (a == audio_.v.size())
      takeVideo = true;
    else
      takeVideo = av_compare_ts(video_.v[v]->dts, venc_->time_base, audio_.v[a]->dts,
                                aenc_->time_base) <= 0;
    AVPacket* p = takeVideo ? video_.v[v++] : audio_.v[a++];
    // The muxer may pick its own stream time base in write_header; rescale only now.
    av_packet_rescale_ts(p, takeVideo ? venc_->time_base : aenc_->time_base,
                         takeVideo ? vstream_->time_base : astream_->time_base);
    // The muxer takes over the packet's data and leaves the packet blank; the packet itself is
    // still freed by its PacketList.
    if ((rc = av_interleaved_write_frame(out_.get(), p)) < 0)
      fail("cannot write " + path_ + ": " + errorText(rc));
  }
  if ((rc = av_write_trailer(out_.get())) < 0)
    fail("cannot finish " + path_ + ": " + errorText(rc));
  // Closed only after the trailer, which still writes to the file. The pointer becomes null, so
  // FormatOutputFree does not close it a second time.
  avio_closep(&out_->pb);
}

void Mp4Writer::encode(AVCodecContext* enc, AVFrame* f, AVStream* st, PacketList& into) {
  // A null frame starts the flush. The loop below empties the encoder after every send, so a later
  // send does not find its output full.
  int rc = avcodec_send_frame(enc, f);
  if (rc < 0 && rc != AVERROR_EOF) fail("encoding failed: " + errorText(rc));
  for (;;) {
    // A new packet for each turn, because `into` keeps the ones that were filled.
    AVPacket* p = av_packet_alloc();
    rc = avcodec_receive_packet(enc, p);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
      av_packet_free(&p);
      return;
    }
    if (rc < 0) {
      // Not in the list yet, so it has to be freed before fail() throws.
      av_packet_free(&p);
      fail("encoding failed: " + errorText(rc));
    }
    p->stream_index = st->index;  // timestamps stay in the encoder's time base until muxing
    into.v.push_back(p);
  }
}

}  // namespace le_render
