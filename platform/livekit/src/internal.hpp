#pragma once
// What the client's units share behind the public header. Includes libwebrtc: compiled without NDEBUG.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/scoped_refptr.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "media/base/adapted_video_track_source.h"
#include "vorlune/livekit/livekit.hpp"

namespace vorlune::livekit {

// Maps a caller's Unix-epoch timestamp (0: now) into libwebrtc's monotonic clock.
std::int64_t to_webrtc_time_us(std::int64_t unix_us);

// ---- video ---------------------------------------------------------------------------------

// The requests that the media stack leaves for the capture thread of a pre-encoded source.
struct EncodedRequests {
  std::atomic<bool> keyframe{true};  // the first frame out must be a key frame
  std::mutex mutex;
  std::optional<media::TargetRate> pending_rate;
  std::atomic<std::uint64_t> pushed{0};  // sequence number of the last pushed access unit

  void set_rate(media::TargetRate rate) {
    std::lock_guard lock(mutex);
    pending_rate = rate;
  }
};

// A frame whose "pixels" are one H.264 access unit, for the pass-through encoder.
class EncodedFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  EncodedFrameBuffer(media::EncodedFrame frame, std::shared_ptr<EncodedRequests> requests, std::uint64_t sequence)
      : frame_(std::move(frame)), requests_(std::move(requests)), sequence_(sequence) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return static_cast<int>(frame_.width); }
  int height() const override { return static_cast<int>(frame_.height); }
  // Something that insists on pixels gets a black picture rather than a crash.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  const media::EncodedFrame& frame() const { return frame_; }
  const std::shared_ptr<EncodedRequests>& requests() const { return requests_; }
  std::uint64_t sequence() const { return sequence_; }

 private:
  media::EncodedFrame frame_;
  std::shared_ptr<EncodedRequests> requests_;
  std::uint64_t sequence_;
};

// The libwebrtc track source behind both of our video sources.
class PushVideoTrackSource : public rtc::AdaptedVideoTrackSource {
 public:
  explicit PushVideoTrackSource(bool screencast) : screencast_(screencast) {}
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return screencast_; }
  absl::optional<bool> needs_denoising() const override { return false; }

  // Raw frames go through the adapter, which may scale or drop them as the encoder asks.
  void push_raw(const webrtc::VideoFrame& frame);
  // Access units must not be scaled or dropped here: a lost delta frame breaks the picture.
  void push_native(const webrtc::VideoFrame& frame) { OnFrame(frame); }

  // Tells the encoder that frames come only when the picture changes (min 0 fps) and at most
  // `max_fps`: for screen content this turns on its zero-hertz cadence, which sends each change
  // at once and repeats the last picture itself while the source is still.
  void report_frame_rates(double max_fps) {
    webrtc::VideoTrackSourceConstraints constraints;
    constraints.min_fps = 0;
    constraints.max_fps = max_fps;
    static_cast<webrtc::VideoTrackSourceInterface*>(this)->ProcessConstraints(constraints);
  }

 private:
  bool screencast_;
};

// What the sources and tracks of this library carry behind their public types. The room reaches
// it by a downcast, so that the public header shows none of it; a foreign implementation of a
// public type has none.
template <typename T>
class WithInternals {
 public:
  virtual ~WithInternals() = default;
  T& internals() { return internals_; }

 protected:
  T internals_;
};

template <typename T, typename Public>
T* internals_of(Public& object) {
  auto* with = dynamic_cast<WithInternals<T>*>(&object);
  return with ? &with->internals() : nullptr;
}

struct VideoSourceInternals {
  rtc::scoped_refptr<PushVideoTrackSource> track_source;
  bool encoded = false;
};

// ---- audio ---------------------------------------------------------------------------------

class PushAudioSource;

struct AudioSourceInternals {
  rtc::scoped_refptr<PushAudioSource> source;
};

// ---- tracks --------------------------------------------------------------------------------

class RoomCore;

struct LocalTrackInternals {
  TrackKind kind = TrackKind::video;
  std::string name;
  std::string cid;  // the client's track id, also the libwebrtc track id
  std::shared_ptr<VideoSource> video;
  std::shared_ptr<AudioSource> audio;

  mutable std::mutex mutex;
  std::string sid;
  std::weak_ptr<RoomCore> room;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;

  std::string published_sid() const {
    std::lock_guard lock(mutex);
    return sid;
  }
  void clear_publication() {
    std::lock_guard lock(mutex);
    sid.clear();
    room.reset();
    sender = nullptr;
  }
};

// Sender statistics through the room that published the track.
Result<std::vector<StatsEntry>> room_sender_stats(RoomCore& room, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                                                  std::chrono::milliseconds timeout);

rtc::scoped_refptr<webrtc::AudioSourceInterface> audio_track_source(AudioSource& source);

// ---- statistics ----------------------------------------------------------------------------

// Converts a libwebrtc statistics report into our entries and hands them to `done`.
rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> stats_collector(
    std::shared_ptr<std::promise<Result<std::vector<StatsEntry>>>> done);

}  // namespace vorlune::livekit
