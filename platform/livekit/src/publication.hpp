#pragma once
// What a track's publication is made of: the server's add-track request, the transceiver's
// encodings, the codec preference and the degradation preference. No I/O.

#include <optional>
#include <vector>

#include "api/rtp_parameters.h"
#include "api/rtp_transceiver_interface.h"
#include "internal.hpp"
#include "signal.pb.h"

namespace vorlune::livekit {

// The media stream every track joins unless the options name one.
inline constexpr const char* kDefaultStream = "vorlune";

wire::SignalRequest add_track_request(const LocalTrackInternals& track, const TrackPublishOptions& options);

webrtc::RtpTransceiverInit transceiver_init(TrackKind kind, const TrackPublishOptions& options);

// The highest frame rate the video encoding is sent at: the options' own, else the media stack's
// default cap.
double stream_frame_rate(const TrackPublishOptions& options);

// The wanted video codec first (for H.264 packetization mode 1 with constrained baseline first of
// all: what browsers decode everywhere), then everything else as it came.
Result<std::vector<webrtc::RtpCodecCapability>> video_codec_preference(
    const std::vector<webrtc::RtpCodecCapability>& available, PublishCodec codec);

// Opus alone.
Result<std::vector<webrtc::RtpCodecCapability>> audio_codec_preference(
    const std::vector<webrtc::RtpCodecCapability>& available);

webrtc::DegradationPreference to_webrtc(DegradationPreference preference);

// Applies the codec preference (and for video the degradation preference) to a new transceiver.
Result<void> configure_transceiver(webrtc::RtpTransceiverInterface& transceiver,
                                   webrtc::PeerConnectionFactoryInterface& factory, TrackKind kind,
                                   const TrackPublishOptions& options);

}  // namespace vorlune::livekit
