#pragma once
// Our LiveKit client: a room over the LiveKit signalling protocol with media through libwebrtc.
// This header includes no libwebrtc header, so callers compile with their normal flags.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlune/error.hpp"
#include "vorlune/media/sources.hpp"

namespace vorlune::livekit {

// ---- Room options and events ---------------------------------------------------------------

struct RoomOptions {
  bool auto_subscribe = true;
  // Bounds the whole connection: WebSocket, join answer and the first transport.
  std::chrono::milliseconds connect_timeout{10'000};
  // Attempts of a session resumption before a full reconnection is tried, and full
  // reconnections after that before the room gives up with `disconnected`.
  int resume_attempts = 3;
  int reconnect_attempts = 8;  // with back-off up to 4 s: about 25 s in all
  // libwebrtc field trials ("Name/Value/…") on top of the room's own; for tests, e.g. the
  // media stack's emulated lossy or narrow link "WebRTC-FakeNetworkSendConfig/loss_percent:2/".
  std::string extra_field_trials;
};

struct ParticipantInfo {
  std::string sid;
  std::string identity;
  std::string name;
};

enum class RoomEventKind {
  participant_connected,     // a remote participant the room did not know yet
  participant_disconnected,  // a known remote participant left (or was replaced, or a full reconnection began)
  participant_active,        // a remote participant's media connection is up
  track_published,           // a remote participant published a track (`track_sid`, `track_name`)
  track_unpublished,
  local_track_published,
  local_track_unpublished,
  reconnecting,  // the signalling connection was lost; `full_reconnect` says which attempt follows
  reconnected,   // resumed (`full_reconnect` false) or rejoined from scratch (true)
  disconnected,  // the room gave up or the server ended the session; `reason` says why
};

struct RoomEvent {
  RoomEventKind kind;
  ParticipantInfo participant;  // participant and track events
  std::string track_sid;
  std::string track_name;
  bool full_reconnect = false;  // reconnecting / reconnected
  std::string reason;           // disconnected
};

// The room's events from the join on, in arrival order, with no bound. It ends once the room
// is closed (and whenever the room object is released).
class EventStream {
 public:
  enum class Status { event, timeout, ended };
  struct Next {
    Status status;
    std::optional<RoomEvent> event;  // set with Status::event
  };
  virtual ~EventStream() = default;
  // Waits at most `timeout` for the next event.
  virtual Next next(std::chrono::milliseconds timeout) = 0;
};

// ---- Statistics ----------------------------------------------------------------------------

// One member of a statistics entry. Sequences and maps come as their JSON text.
using StatsValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// One W3C WebRTC statistics entry ("candidate-pair", "outbound-rtp", "remote-inbound-rtp" …).
struct StatsEntry {
  std::string id;
  std::string type;
  std::int64_t timestamp_us = 0;
  std::map<std::string, StatsValue> members;

  // A missing member, or one of another kind, reads as false / 0 / "".
  bool get_bool(const std::string& name) const;
  double get_number(const std::string& name) const;  // any numeric member as a double
  std::string get_string(const std::string& name) const;
};

// ---- Sources -------------------------------------------------------------------------------

// The two switches a video source is created with.
struct VideoSourceOptions {
  bool is_screencast = false;    // content hint for the media stack: screen content
  bool background_task = false;  // frames are handed on by the source's own thread, not the caller's
};

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

// I420 frames, encoded by the media stack's own H.264 encoder.
class RawVideoSource : public VideoSource, public media::RawVideoSource {};

// Annex-B H.264 access units, passed through unchanged. Key-frame requests and target rates of
// the media stack wait here until the capture thread takes them.
class EncodedVideoSource : public VideoSource, public media::EncodedVideoSource {};

std::shared_ptr<RawVideoSource> create_raw_video_source(std::uint32_t width, std::uint32_t height,
                                                        VideoSourceOptions options);
std::shared_ptr<EncodedVideoSource> create_encoded_video_source(std::uint32_t width, std::uint32_t height,
                                                                VideoSourceOptions options);

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

// 10 ms chunks of interleaved 16-bit PCM. Chunks wait in a queue of `queue_ms` and leave it in
// real time; capture_frame completes once its chunk is queued (true) or refused (false: a chunk
// of another format, a queue that stays full for `queue_ms`, or a released source).
class AudioSource : public media::AudioSource {
 public:
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::uint32_t channels() const = 0;
};

Result<std::shared_ptr<AudioSource>> create_audio_source(AudioSourceOptions options, std::uint32_t sample_rate,
                                                        std::uint32_t channels, std::uint32_t queue_ms);

// ---- Tracks --------------------------------------------------------------------------------

enum class TrackKind { audio, video };

class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  virtual TrackKind kind() const = 0;
  virtual const std::string& name() const = 0;
  // The server's track id once published, else "".
  virtual std::string sid() const = 0;
};

class LocalVideoTrack : public LocalTrack {
 public:
  static std::shared_ptr<LocalVideoTrack> create(std::string name, std::shared_ptr<VideoSource> source);
  // The statistics report of the track's RTP sender; an error when the track is not published
  // (no sender) or the media stack does not answer within `timeout`.
  virtual Result<std::vector<StatsEntry>> sender_stats(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) = 0;
};

class LocalAudioTrack : public LocalTrack {
 public:
  static std::shared_ptr<LocalAudioTrack> create(std::string name, std::shared_ptr<AudioSource> source);
};

// ---- Publication ---------------------------------------------------------------------------

// The LiveKit protocol's track sources.
enum class TrackSource : int { unknown = 0, camera = 1, microphone = 2, screen_share = 3, screen_share_audio = 4 };

enum class PublishCodec { vp8, h264 };

enum class DegradationPreference { balanced, maintain_framerate, maintain_resolution };

struct VideoEncoding {
  std::uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;
};

struct AudioEncoding {
  std::uint64_t max_bitrate = 0;  // bit/s
};

// What LiveKit's own client SDKs give an audio track published without options (their "music"
// preset). Without a bound Opus follows the server's answer up to 510 kbit/s.
inline constexpr std::uint64_t kDefaultAudioMaxBitrate = 48'000;

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;  // unset: the client's default for the size
  std::optional<AudioEncoding> audio_encoding;  // unset: kDefaultAudioMaxBitrate
  PublishCodec video_codec = PublishCodec::vp8;
  TrackSource source = TrackSource::unknown;
  std::string stream;
  bool simulcast = true;
  std::optional<DegradationPreference> degradation;  // unset: the media stack's default
  bool dtx = true;  // audio
};

struct TrackPublication {
  std::string sid;
  std::string name;
  TrackKind kind = TrackKind::video;
};

class LocalParticipant {
 public:
  virtual ~LocalParticipant() = default;
  virtual std::string sid() const = 0;
  virtual std::string identity() const = 0;
  // Asks the server to add the track, negotiates it and waits for the answer (bounded).
  virtual Result<TrackPublication> publish_track(std::shared_ptr<LocalTrack> track,
                                                 const TrackPublishOptions& options) = 0;
  virtual Result<void> unpublish_track(const std::string& sid) = 0;
};

// ---- Room ----------------------------------------------------------------------------------

enum class ConnectionState { connected, reconnecting, disconnected };

// Whether Room::connect would take `url` as a server address (the same checks, no connection):
// for a caller that must refuse an address before it asks anyone for a token.
Result<void> check_server_url(const std::string& url);

class Room {
 public:
  virtual ~Room() = default;
  // url: ws:// or wss:// (wss verified against the system's trust store, which honours
  // SSL_CERT_FILE, and the host name). token: a LiveKit access token.
  static Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                               RoomOptions options = {});

  virtual std::shared_ptr<EventStream> events() = 0;
  virtual std::shared_ptr<LocalParticipant> local_participant() = 0;
  virtual std::vector<ParticipantInfo> remote_participants() const = 0;
  // The remote participants that the join answer listed: those already in the room when it was
  // joined, who raise no arrival. A later full reconnection does not change them.
  virtual std::vector<ParticipantInfo> participants_at_join() const = 0;
  virtual std::string name() const = 0;
  virtual ConnectionState connection_state() const = 0;
  // Unpublishes the local tracks, leaves and disconnects, then ends the event stream.
  // A second call does nothing.
  virtual Result<void> close() = 0;
};

}  // namespace vorlune::livekit
