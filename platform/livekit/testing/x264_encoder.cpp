/*
 * Wraps libavcodec's libx264 encoder for tests. open sets up a low-latency baseline encoder with
 * no B-frames and allocates one reusable frame and packet in State; encode copies a PackedI420
 * into that frame row by row, sends it and takes back one packet as an EncodedFrame. State's
 * destructor frees the libavcodec objects, also when open fails part way.
 */
#include "x264_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace vorlune::livekit::testing {

struct X264Encoder::State {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::int64_t pts = 0;
  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

std::unique_ptr<X264Encoder> X264Encoder::open(int width, int height, int fps, int bitrate_bps, std::string* why) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    if (why) *why = "libavcodec has no libx264 encoder";
    return nullptr;
  }
  std::unique_ptr<X264Encoder> enc(new X264Encoder());
  enc->state_ = std::make_unique<State>();
  auto& s = *enc->state_;
  s.ctx = avcodec_alloc_context3(codec);
  s.ctx->width = width;
  s.ctx->height = height;
  // A time base of 1/fps lets pts count frames; gop_size puts a key frame at least every 10
  // seconds.
  s.ctx->time_base = {1, fps};
  s.ctx->framerate = {fps, 1};
  s.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  s.ctx->bit_rate = bitrate_bps;
  s.ctx->gop_size = 10 * fps;
  s.ctx->max_b_frames = 0;
  av_opt_set(s.ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(s.ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(s.ctx->priv_data, "profile", "baseline", 0);
  // repeat-headers writes the parameter sets with each key frame, so a decoder can start from any
  // of them.
  av_opt_set(s.ctx->priv_data, "x264-params", "repeat-headers=1", 0);
  if (avcodec_open2(s.ctx, codec, nullptr) < 0) {
    if (why) *why = "avcodec_open2 failed for libx264";
    return nullptr;
  }
  s.frame = av_frame_alloc();
  s.frame->format = AV_PIX_FMT_YUV420P;
  s.frame->width = width;
  s.frame->height = height;
  // Alignment 0 lets libavutil pick line sizes, which may be wider than the picture; encode copies
  // row by row for that reason.
  av_frame_get_buffer(s.frame, 0);
  s.packet = av_packet_alloc();
  return enc;
}

X264Encoder::~X264Encoder() = default;

bool X264Encoder::encode(const PackedI420& p, bool keyframe, media::EncodedFrame& out) {
  auto& s = *state_;
  av_frame_make_writable(s.frame);
  const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  for (int r = 0; r < p.height; ++r) std::memcpy(s.frame->data[0] + r * s.frame->linesize[0], &p.y[r * p.width], p.width);
  for (int r = 0; r < ch; ++r) {
    std::memcpy(s.frame->data[1] + r * s.frame->linesize[1], &p.u[r * cw], cw);
    std::memcpy(s.frame->data[2] + r * s.frame->linesize[2], &p.v[r * cw], cw);
  }
  s.frame->pts = s.pts++;
  // AV_PICTURE_TYPE_I asks for a key frame; NONE leaves the choice to the encoder.
  s.frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(s.ctx, s.frame) < 0) return false;
  // One receive per send: when no packet comes out for this frame, encode returns false and leaves
  // `out` untouched.
  if (avcodec_receive_packet(s.ctx, s.packet) < 0) return false;
  out.data.assign(s.packet->data, s.packet->data + s.packet->size);
  out.width = static_cast<std::uint32_t>(p.width);
  out.height = static_cast<std::uint32_t>(p.height);
  out.delta = !(s.packet->flags & AV_PKT_FLAG_KEY);
  out.timestamp_us = 0;
  av_packet_unref(s.packet);
  return true;
}

}  // namespace vorlune::livekit::testing
