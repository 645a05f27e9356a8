// The raw-frame and the pre-encoded video sources.

#include <chrono>

#include <mutex>

#include "api/video/i420_buffer.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "internal.hpp"
#include "rtc_base/time_utils.h"

namespace vorlune::livekit {

std::int64_t to_webrtc_time_us(std::int64_t unix_us) {
  const std::int64_t now_webrtc = rtc::TimeMicros();
  if (unix_us == 0) return now_webrtc;
  const std::int64_t now_unix = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  return now_webrtc - (now_unix - unix_us);
}

rtc::scoped_refptr<webrtc::I420BufferInterface> EncodedFrameBuffer::ToI420() {
  auto buffer = webrtc::I420Buffer::Create(std::max(width(), 2), std::max(height(), 2));
  webrtc::I420Buffer::SetBlack(buffer.get());
  return buffer;
}

void PushVideoTrackSource::push_raw(const webrtc::VideoFrame& frame) {
  int out_w, out_h, crop_w, crop_h, crop_x, crop_y;
  if (!AdaptFrame(frame.width(), frame.height(), frame.timestamp_us(), &out_w, &out_h, &crop_w, &crop_h, &crop_x,
                  &crop_y)) {
    return;
  }
  if (out_w == frame.width() && out_h == frame.height()) {
    OnFrame(frame);
    return;
  }
  auto scaled = frame.video_frame_buffer()->CropAndScale(crop_x, crop_y, crop_w, crop_h, out_w, out_h);
  OnFrame(webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(scaled)
              .set_timestamp_us(frame.timestamp_us())
              .set_rotation(frame.rotation())
              .build());
}

namespace {

// Our I420 picture over libwebrtc's own buffer, so push_i420 hands it on without a copy.
class WebrtcI420 : public media::I420Buffer {
 public:
  explicit WebrtcI420(rtc::scoped_refptr<webrtc::I420Buffer> buffer) : buffer_(std::move(buffer)) {}
  std::uint32_t width() const override { return static_cast<std::uint32_t>(buffer_->width()); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(buffer_->height()); }
  std::uint8_t* data_y() override { return buffer_->MutableDataY(); }
  std::uint8_t* data_u() override { return buffer_->MutableDataU(); }
  std::uint8_t* data_v() override { return buffer_->MutableDataV(); }
  int stride_y() const override { return buffer_->StrideY(); }
  int stride_u() const override { return buffer_->StrideU(); }
  int stride_v() const override { return buffer_->StrideV(); }
  const rtc::scoped_refptr<webrtc::I420Buffer>& buffer() const { return buffer_; }

 private:
  rtc::scoped_refptr<webrtc::I420Buffer> buffer_;
};

// With the background switch on, frames are handed on by the source's own thread. For other than
// screen content the last picture is repeated once a second while capture is idle (a still window
// yields no frames), so that a viewer who joins later still gets a picture. Screen content needs
// no such repeat: the encoder's zero-hertz cadence repeats it, and a repeat of ours, stamped a few
// ms before a real change, made the frame-rate control drop that change.
class FrameRelay {
 public:
  using Deliver = std::function<void(const webrtc::VideoFrame&)>;
  // Access units are never repeated: a repeated delta frame would corrupt the picture.
  FrameRelay(Deliver deliver, bool repeat_idle)
      : deliver_(std::move(deliver)), repeat_idle_(repeat_idle), thread_([this] { run(); }) {}
  ~FrameRelay() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void push(webrtc::VideoFrame frame) {
    {
      std::lock_guard lock(mutex_);
      next_ = std::move(frame);
    }
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_ || next_.has_value(); })) {
        if (!repeat_idle_ || !last_) continue;
        auto repeat = webrtc::VideoFrame::Builder()
                          .set_video_frame_buffer(last_->video_frame_buffer())
                          .set_timestamp_us(rtc::TimeMicros())
                          .build();
        lock.unlock();
        deliver_(repeat);
        lock.lock();
        continue;
      }
      if (stop_) break;
      webrtc::VideoFrame frame = std::move(*next_);
      next_.reset();
      last_ = frame;
      lock.unlock();
      deliver_(frame);
      lock.lock();
    }
  }

  Deliver deliver_;
  bool repeat_idle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<webrtc::VideoFrame> next_;
  std::optional<webrtc::VideoFrame> last_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

// Frames in flight at once (captured, queued for the encoder, being encoded, the relay's last):
// beyond this the encoder is that far behind and would drop the next frame anyway.
constexpr std::size_t kPooledFrames = 6;

class RawSource final : public RawVideoSource, public WithInternals<VideoSourceInternals> {
 public:
  RawSource(std::uint32_t width, std::uint32_t height, VideoSourceOptions options) : width_(width), height_(height) {
    internals_.track_source = rtc::make_ref_counted<PushVideoTrackSource>(options.is_screencast);
    if (options.background_task) {
      auto source = internals_.track_source;
      relay_ = std::make_unique<FrameRelay>([source](const webrtc::VideoFrame& f) { source->push_raw(f); },
                                            !options.is_screencast);
    }
  }
  ~RawSource() override { relay_.reset(); }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

  // From the stream's pool: a frame of 1080p is megabytes, and a fresh one per frame, made on
  // each capture thread, left each of those threads' allocator arenas holding a stream's worth of
  // frames after a switch. The pool's buffers have the strides capture writes: width for Y,
  // (width + 1) / 2 for U and V. Null while all are in flight.
  std::shared_ptr<media::I420Buffer> make_i420(std::uint32_t width, std::uint32_t height) override {
    rtc::scoped_refptr<webrtc::I420Buffer> buffer;
    {
      // Two capture threads overlap for a moment at a switch.
      std::lock_guard lock(pool_mutex_);
      buffer = pool_.CreateI420Buffer(static_cast<int>(width), static_cast<int>(height));
    }
    if (!buffer) return nullptr;
    return std::make_shared<WebrtcI420>(std::move(buffer));
  }

  void push_i420(std::shared_ptr<media::I420Buffer> frame, std::int64_t timestamp_us) override {
    if (!frame) return;
    rtc::scoped_refptr<webrtc::I420Buffer> buffer;
    if (auto* own = dynamic_cast<WebrtcI420*>(frame.get())) {
      buffer = own->buffer();
    } else {
      buffer = webrtc::I420Buffer::Copy(static_cast<int>(frame->width()), static_cast<int>(frame->height()),
                                        frame->data_y(), frame->stride_y(), frame->data_u(), frame->stride_u(),
                                        frame->data_v(), frame->stride_v());
    }
    auto video_frame = webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_timestamp_us(to_webrtc_time_us(timestamp_us))
                           .set_rotation(webrtc::kVideoRotation_0)
                           .build();
    if (relay_) {
      relay_->push(std::move(video_frame));
    } else {
      internals_.track_source->push_raw(video_frame);
    }
  }

 private:
  std::uint32_t width_, height_;
  std::mutex pool_mutex_;
  webrtc::VideoFrameBufferPool pool_{false, kPooledFrames};
  std::unique_ptr<FrameRelay> relay_;
};

class EncodedSource final : public EncodedVideoSource, public WithInternals<VideoSourceInternals> {
 public:
  EncodedSource(std::uint32_t width, std::uint32_t height, VideoSourceOptions options)
      : width_(width), height_(height), requests_(std::make_shared<EncodedRequests>()) {
    internals_.track_source = rtc::make_ref_counted<PushVideoTrackSource>(options.is_screencast);
    internals_.encoded = true;
    if (options.background_task) {
      auto source = internals_.track_source;
      relay_ = std::make_unique<FrameRelay>([source](const webrtc::VideoFrame& f) { source->push_native(f); }, false);
    }
  }
  ~EncodedSource() override { relay_.reset(); }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

  std::optional<media::TargetRate> take_pending_rate() override {
    std::lock_guard lock(requests_->mutex);
    return std::exchange(requests_->pending_rate, std::nullopt);
  }
  bool take_keyframe_request() override { return requests_->keyframe.exchange(false); }

  void push_encoded(media::EncodedFrame frame) override {
    if (frame.data.empty()) return;
    if (frame.width == 0) frame.width = width_;
    if (frame.height == 0) frame.height = height_;
    const std::int64_t ts = to_webrtc_time_us(frame.timestamp_us);
    const std::uint64_t sequence = requests_->pushed.fetch_add(1) + 1;
    auto buffer = rtc::make_ref_counted<EncodedFrameBuffer>(std::move(frame), requests_, sequence);
    auto video_frame = webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_timestamp_us(ts)
                           .set_rotation(webrtc::kVideoRotation_0)
                           .build();
    if (relay_) {
      relay_->push(std::move(video_frame));
    } else {
      internals_.track_source->push_native(video_frame);
    }
  }

 private:
  std::uint32_t width_, height_;
  std::shared_ptr<EncodedRequests> requests_;
  std::unique_ptr<FrameRelay> relay_;
};

}  // namespace

std::shared_ptr<RawVideoSource> create_raw_video_source(std::uint32_t width, std::uint32_t height,
                                                        VideoSourceOptions options) {
  return std::make_shared<RawSource>(width, height, options);
}

std::shared_ptr<EncodedVideoSource> create_encoded_video_source(std::uint32_t width, std::uint32_t height,
                                                                VideoSourceOptions options) {
  return std::make_shared<EncodedSource>(width, height, options);
}

}  // namespace vorlune::livekit
