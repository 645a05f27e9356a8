#pragma once
// What the publishing session needs of the platforms, as small interfaces: the web service's HTTP
// client, the LiveKit room, the media sources, source resolution, the CUDA probe and the capture
// threads. The application wires the real ones; tests use fakes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlune/error.hpp"
#include "vorlune/http/client.hpp"
#include "vorlune/media/capture_size.hpp"
#include "vorlune/media/capture_source.hpp"
#include "vorlune/media/sources.hpp"
#include "vorlune/media/stop_flag.hpp"

namespace vorlune::session {

enum class RoomEventKind { participant_connected, participant_disconnected, other };

struct RoomEvent {
  RoomEventKind kind = RoomEventKind::other;
  std::string identity;
};

// The room's event queue, from the join on. next() waits at most `timeout`.
class RoomEvents {
 public:
  struct Timeout {};
  struct End {};
  using Next = std::variant<RoomEvent, Timeout, End>;
  virtual ~RoomEvents() = default;
  virtual Next next(std::chrono::milliseconds timeout) = 0;
};

// One W3C statistics entry of the video sender's report; only what the session reads.
struct StatsEntry {
  std::string type;
  bool nominated = false;
  double current_round_trip_time = 0;  // seconds; 0 when missing
  double frames_sent = 0;              // outbound-rtp; 0 when missing
  // outbound-rtp, for the sender's own timing figures: seconds summed over frames / packets.
  double frames_encoded = 0;
  double total_encode_time = 0;
  double packets_sent = 0;
  double total_packet_send_delay = 0;
  // outbound-rtp, for figures over a shaped link: what was sent (retransmissions included), of it
  // the retransmissions, the encoder's target, and the repairs the receiver asked for.
  double bytes_sent = 0;
  double header_bytes_sent = 0;
  double retransmitted_bytes_sent = 0;
  double retransmitted_packets_sent = 0;
  double target_bitrate = 0;
  double nack_count = 0;
  double pli_count = 0;
  double frame_width = 0;
  double frame_height = 0;
  double packets_lost = 0;  // remote-inbound-rtp: what the receiver reports lost, before repair
  double qp_sum = 0;  // outbound-rtp, summed over frames encoded
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual Result<std::vector<StatsEntry>> sender_stats() = 0;
};

// The source behind the "screen" track.
using media::VideoSource;

struct VideoPublishOptions {
  std::uint64_t max_bitrate_bps = 0;
  double max_framerate = 0;
  bool maintain_framerate = false;  // else keep the resolution
};

class Room {
 public:
  virtual ~Room() = default;
  // How many remote participants were already in the room when it was joined (the join answer
  // lists them; they raise no arrival).
  virtual std::uint32_t participants_at_join() const = 0;
  // The event stream; taken once, by the room-event task.
  virtual std::unique_ptr<RoomEvents> take_events() = 0;
  // Publishes "screen": H.264, screen share, stream "vorlune-native", no simulcast.
  virtual Result<std::shared_ptr<VideoTrack>> publish_video(const VideoSource& source,
                                                            const VideoPublishOptions& options) = 0;
  // Publishes "screen_audio": screen-share audio, stream "vorlune-native".
  virtual Result<void> publish_audio(const std::shared_ptr<media::AudioSource>& source) = 0;
  // Unpublishes and disconnects; the event stream then ends. Never fails.
  virtual void close() = 0;
};

// The window, or else the primary monitor, to capture.
using ResolvedSource = media::CaptureSource;

struct VideoCaptureStart {
  ResolvedSource source;
  VideoSource video_source;
  media::StopFlag stop;
  std::shared_ptr<media::StreamCounters> counters;
  std::uint32_t fps = 0;
  bool software_encoder = true;
  // Where the capture reports the size of the frames it delivers; none: it reports nothing.
  std::shared_ptr<media::CaptureSizeCell> capture_size;
};

struct AudioCaptureStart {
  media::StopFlag stop;
  std::shared_ptr<media::AudioSource> audio_source;
  std::uint32_t pid = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::unique_ptr<http::Client> http_client() = 0;
  // The checks connect_room makes of the address before it connects, without connecting.
  virtual Result<void> check_room_url(const std::string& url) = 0;
  virtual Result<std::shared_ptr<Room>> connect_room(const std::string& url, const std::string& token) = 0;
  virtual Result<ResolvedSource> resolve_source(std::optional<std::int64_t> window_id) = 0;
  // Whether a CUDA context can be created on device 0 (released at once).
  virtual bool probe_cuda() = 0;
  virtual Result<VideoSource> create_video_source(std::uint32_t width, std::uint32_t height,
                                                  bool software_encoder) = 0;
  virtual Result<std::shared_ptr<media::AudioSource>> create_audio_source() = 0;
  // Start detached "wgc-capture" / "wasapi-capture" threads; the error is the system's text.
  virtual Result<void> start_video_capture(VideoCaptureStart params) = 0;
  virtual Result<void> start_audio_capture(AudioCaptureStart params) = 0;
};

}  // namespace vorlune::session
