/*
 * Adapts the LiveKit client and the publisher's capture code to the session's Platform interface,
 * so the session code sees only Platform, Room, RoomEvents and VideoTrack. make_live_platform
 * returns a LivePlatform, and its connect_room wraps the LiveKit room in a LiveRoom, which hands
 * out a LiveEvents for participant events and a LiveTrack for each published video. Sources are
 * created here as LiveKit objects behind media interfaces, and LiveRoom casts them back before
 * publishing, so it refuses sources of any other kind. Capture starts are passed on to the
 * publisher's functions that spawn the capture threads.
 */
#include "vorlune/session/live_platform.hpp"

#include "vorlune/cuda/primary_context.hpp"
#include "vorlune/livekit/livekit.hpp"
#include "vorlune/publisher/audio_capture.hpp"
#include "vorlune/publisher/capture_source.hpp"
#include "vorlune/publisher/video_capture.hpp"

namespace vorlune::session {
namespace {

// The video and audio publications both carry this stream name, so they are grouped as one stream.
constexpr const char* kStreamName = "vorlune-native";

class LiveEvents final : public RoomEvents {
 public:
  explicit LiveEvents(std::shared_ptr<livekit::EventStream> inner) : inner_(std::move(inner)) {}
  // An ended stream becomes End and a timeout becomes Timeout; only an event falls through to be
  // converted.
  Next next(std::chrono::milliseconds timeout) override {
    auto next = inner_->next(timeout);
    switch (next.status) {
      case livekit::EventStream::Status::ended: return End{};
      case livekit::EventStream::Status::timeout: return Timeout{};
      case livekit::EventStream::Status::event: break;
    }
    RoomEvent event;
    event.identity = next.event->participant.identity;
    // Only the connected and disconnected kinds are copied; for any other LiveKit kind the event
    // keeps the kind a fresh RoomEvent has, and the room-event loop skips kinds other than these
    // two.
    if (next.event->kind == livekit::RoomEventKind::participant_connected)
      event.kind = RoomEventKind::participant_connected;
    else if (next.event->kind == livekit::RoomEventKind::participant_disconnected)
      event.kind = RoomEventKind::participant_disconnected;
    return event;
  }

 private:
  std::shared_ptr<livekit::EventStream> inner_;
};

class LiveTrack final : public VideoTrack {
 public:
  explicit LiveTrack(std::shared_ptr<livekit::LocalVideoTrack> track) : track_(std::move(track)) {}
  // Copies each entry of the sender's WebRTC statistics report into a StatsEntry, in the order of
  // StatsEntry's fields; the keys are the standard WebRTC stats names, so currentRoundTripTime is
  // in seconds. A failed report passes its error up unchanged.
  Result<std::vector<StatsEntry>> sender_stats() override {
    auto report = track_->sender_stats();
    if (!report.ok()) return std::move(report).error();
    std::vector<StatsEntry> entries;
    entries.reserve(report->size());
    for (const auto& e : report.value())
      entries.push_back({e.type, e.get_bool("nominated"), e.get_number("currentRoundTripTime"),
                         e.get_number("framesSent"), e.get_number("framesEncoded"), e.get_number("totalEncodeTime"),
                         e.get_number("packetsSent"), e.get_number("totalPacketSendDelay"),
                         e.get_number("bytesSent"), e.get_number("headerBytesSent"),
                         e.get_number("retransmittedBytesSent"), e.get_number("retransmittedPacketsSent"),
                         e.get_number("targetBitrate"), e.get_number("nackCount"), e.get_number("pliCount"),
                         e.get_number("frameWidth"), e.get_number("frameHeight"), e.get_number("packetsLost"),
                         e.get_number("qpSum")});
    return entries;
  }

 private:
  std::shared_ptr<livekit::LocalVideoTrack> track_;
};

// Turns the variant back into the LiveKit object it was created as: the raw alternative is cast to
// livekit::RawVideoSource, and otherwise the encoded one. A source that LiveKit did not create
// comes out null, and publish_video reports that as an error.
std::shared_ptr<livekit::VideoSource> as_livekit_source(const VideoSource& source) {
  if (auto raw = std::get_if<std::shared_ptr<media::RawVideoSource>>(&source))
    return std::dynamic_pointer_cast<livekit::RawVideoSource>(*raw);
  return std::dynamic_pointer_cast<livekit::EncodedVideoSource>(
      std::get<std::shared_ptr<media::EncodedVideoSource>>(source));
}

class LiveRoom final : public Room {
 public:
  explicit LiveRoom(std::shared_ptr<livekit::Room> room) : room_(std::move(room)) {}
  // Closing on destruction makes a room that is dropped anywhere leave LiveKit.
  ~LiveRoom() override { close(); }

  // The session seeds its viewer count with this number of participants present at the join.
  std::uint32_t participants_at_join() const override {
    return static_cast<std::uint32_t>(room_->participants_at_join().size());
  }
  std::unique_ptr<RoomEvents> take_events() override { return std::make_unique<LiveEvents>(room_->events()); }

  // Publishes a single H.264 screen-share layer (simulcast off) under the caller's bit rate and
  // frame-rate caps. maintain_framerate keeps the frame rate when bandwidth drops; otherwise the
  // resolution is kept.
  Result<std::shared_ptr<VideoTrack>> publish_video(const VideoSource& source,
                                                    const VideoPublishOptions& options) override {
    auto lk_source = as_livekit_source(source);
    if (!lk_source) return Error("fonte de vídeo de outro tipo");
    auto track = livekit::LocalVideoTrack::create("screen", lk_source);
    livekit::TrackPublishOptions publish;
    publish.video_encoding = livekit::VideoEncoding{options.max_bitrate_bps, options.max_framerate};
    publish.video_codec = livekit::PublishCodec::h264;
    publish.source = livekit::TrackSource::screen_share;
    publish.stream = kStreamName;
    publish.simulcast = false;
    publish.degradation = options.maintain_framerate ? livekit::DegradationPreference::maintain_framerate
                                                     : livekit::DegradationPreference::maintain_resolution;
    auto published = room_->local_participant()->publish_track(track, publish);
    if (!published.ok()) return std::move(published).error();
    return std::shared_ptr<VideoTrack>(std::make_shared<LiveTrack>(track));
  }

  // Audio goes out as screen-share audio in the same stream as the video, with no encoding options
  // set here.
  Result<void> publish_audio(const std::shared_ptr<media::AudioSource>& source) override {
    auto lk_source = std::dynamic_pointer_cast<livekit::AudioSource>(source);
    if (!lk_source) return Error("fonte de áudio de outro tipo");
    auto track = livekit::LocalAudioTrack::create("screen_audio", lk_source);
    livekit::TrackPublishOptions publish;
    publish.source = livekit::TrackSource::screen_share_audio;
    publish.stream = kStreamName;
    auto published = room_->local_participant()->publish_track(track, publish);
    if (!published.ok()) return std::move(published).error();
    return {};
  }

  // close's result is dropped: the destructor and the session's close_room both call it and have
  // nothing to do on failure.
  void close() override { (void)room_->close(); }

 private:
  std::shared_ptr<livekit::Room> room_;
};

class LivePlatform final : public Platform {
 public:
  std::unique_ptr<http::Client> http_client() override { return http::make_client(); }

  Result<void> check_room_url(const std::string& url) override { return livekit::check_server_url(url); }

  // Connecting blocks until LiveKit answers, so the session calls this through off_runtime.
  Result<std::shared_ptr<Room>> connect_room(const std::string& url, const std::string& token) override {
    auto room = livekit::Room::connect(url, token);
    if (!room.ok()) return std::move(room).error();
    return std::shared_ptr<Room>(std::make_shared<LiveRoom>(room.value()));
  }

  Result<ResolvedSource> resolve_source(std::optional<std::int64_t> window_id) override {
    auto source = publisher::resolve_capture_source(window_id);
    if (!source.ok()) return std::move(source).error();
    return source.value();
  }

  bool probe_cuda() override { return cuda::probe_cuda(); }

  // With the software encoder, frames go to a raw source flagged as screencast, which LiveKit
  // encodes; otherwise an encoded source is made for the hardware path, which the session picks
  // when the CUDA probe succeeds.
  Result<VideoSource> create_video_source(std::uint32_t width, std::uint32_t height,
                                          bool software_encoder) override {
    if (software_encoder) {
      auto raw = livekit::create_raw_video_source(width, height, {.is_screencast = true, .background_task = true});
      return VideoSource(std::shared_ptr<media::RawVideoSource>(raw));
    }
    auto encoded = livekit::create_encoded_video_source(width, height, {});
    return VideoSource(std::shared_ptr<media::EncodedVideoSource>(encoded));
  }

  Result<std::shared_ptr<media::AudioSource>> create_audio_source() override {
    // 48 kHz stereo.
    auto source = livekit::create_audio_source({}, 48000, 2, 1000);
    if (!source.ok()) return std::move(source).error();
    return std::shared_ptr<media::AudioSource>(source.value());
  }

  // The stop flag, counters and size cell are shared with the session, so the session can stop the
  // thread, read its frame and byte counts and see the size it sends.
  Result<void> start_video_capture(VideoCaptureStart start) override {
    publisher::VideoCaptureParams params;
    params.kind = start.source.kind;
    params.handle = start.source.handle;
    params.video_source = start.video_source;
    params.stop = std::move(start.stop);
    params.counters = std::move(start.counters);
    params.width = start.source.width;
    params.height = start.source.height;
    params.fps = start.fps;
    params.software_encoder = start.software_encoder;
    params.capture_size = std::move(start.capture_size);
    return publisher::spawn_video_capture_thread(std::move(params));
  }

  // Audio is captured for the source's process id and stops on the same flag as the video.
  Result<void> start_audio_capture(AudioCaptureStart start) override {
    return publisher::spawn_audio_capture_thread(
        {.stop = std::move(start.stop), .audio_source = std::move(start.audio_source), .pid = start.pid});
  }
};

}  // namespace

// Each call makes a new platform.
std::shared_ptr<Platform> make_live_platform() { return std::make_shared<LivePlatform>(); }

}  // namespace vorlune::session
