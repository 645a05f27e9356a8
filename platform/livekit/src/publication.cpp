/*
 * Turns a local track and its publish options into the parts of a publication. These parts are the
 * add-track request sent to the server, the send-only transceiver init with its single encoding,
 * and the codec and degradation preferences applied once the transceiver exists. For video,
 * add_track_request and transceiver_init read the same video_encoding, so the bitrate announced to
 * the server and the encoder's cap come from one value. configure_transceiver reads the factory's
 * sender capabilities and orders them through video_codec_preference or audio_codec_preference. It
 * then returns the first error the transceiver or sender gives.
 */
#include "publication.hpp"

#include "media/base/media_constants.h"

#include <algorithm>
#include <cctype>

namespace vorlune::livekit {

// The track's cid is sent both as the request's cid and as the simulcast codec's cid; the room
// later matches the server's TrackPublished answer to this request by that cid.
wire::SignalRequest add_track_request(const LocalTrackInternals& track, const TrackPublishOptions& options) {
  wire::SignalRequest req;
  auto* add = req.mutable_add_track();
  add->set_cid(track.cid);
  add->set_name(track.name);
  // The source is converted through its integer value, so the local enum and the wire enum must
  // keep the same numbering.
  add->set_source(static_cast<wire::TrackSource>(static_cast<int>(options.source)));
  // An empty stream leaves the field unset, where transceiver_init would fall back to
  // kDefaultStream.
  if (!options.stream.empty()) add->set_stream(options.stream);
  // Video tracks dereference track.video, so a video track must carry a video source here.
  if (track.kind == TrackKind::video) {
    add->set_type(wire::VIDEO);
    add->set_width(track.video->width());
    add->set_height(track.video->height());
    // A single layer, quality HIGH, at the source's full size: no lower simulcast layers are
    // announced.
    auto* layer = add->add_layers();
    layer->set_quality(wire::HIGH);
    layer->set_width(track.video->width());
    layer->set_height(track.video->height());
    if (options.video_encoding) {
      // max_bitrate is 64-bit and the layer field 32-bit: 5000000000 becomes 4294967295, while 0
      // passes through as 0.
      layer->set_bitrate(static_cast<std::uint32_t>(std::min<std::uint64_t>(options.video_encoding->max_bitrate,
                                                                             UINT32_MAX)));
    }
    auto* codec = add->add_simulcast_codecs();
    // Any codec other than h264 is announced as vp8, the same fallback video_codec_preference
    // uses.
    codec->set_codec(options.video_codec == PublishCodec::h264 ? "h264" : "vp8");
    codec->set_cid(track.cid);
  } else {
    add->set_type(wire::AUDIO);
    // A stereo track goes without DTX, as LiveKit's clients send it: with DTX on, libopus codes
    // a steady signal it takes for speech in its speech mode, at half the rate and with the two
    // channels merged.
    const bool stereo = track.audio->channels() == 2;
    // DTX only when asked for and the track is not stereo; for example, options.dtx true on a
    // 2-channel track gives dtx false, so disable_dtx is set and TF_NO_DTX is added.
    const bool dtx = options.dtx && !stereo;
    add->set_disable_dtx(!dtx);
    // RED is left out: this libwebrtc's RED encoder trips its own size check with the large
    // Opus packets the server's answer allows, which aborts the process.
    add->set_disable_red(true);
    // Stereo is flagged twice, as the stereo field and as the TF_STEREO audio feature.
    if (stereo) {
      add->set_stereo(true);
      add->add_audio_features(wire::TF_STEREO);
    }
    if (!dtx) add->add_audio_features(wire::TF_NO_DTX);
  }
  return req;
}

// Always a send-only transceiver with one stream id and exactly one encoding, so no simulcast.
webrtc::RtpTransceiverInit transceiver_init(TrackKind kind, const TrackPublishOptions& options) {
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  // An empty options.stream means kDefaultStream, so every track shares one stream unless told
  // otherwise.
  init.stream_ids = {options.stream.empty() ? std::string(kDefaultStream) : options.stream};
  if (kind == TrackKind::video) {
    webrtc::RtpEncodingParameters encoding;
    if (options.video_encoding) {
      // A zero bitrate or frame rate leaves that limit unset; the bitrate is clamped to INT32_MAX
      // because max_bitrate_bps is an int.
      if (options.video_encoding->max_bitrate > 0) {
        encoding.max_bitrate_bps = static_cast<int>(std::min<std::uint64_t>(options.video_encoding->max_bitrate, INT32_MAX));
      }
      if (options.video_encoding->max_framerate > 0) encoding.max_framerate = options.video_encoding->max_framerate;
    }
    init.send_encodings.push_back(encoding);
  } else {
    webrtc::RtpEncodingParameters encoding;
    // Without audio_encoding the cap is kDefaultAudioMaxBitrate; an explicit audio_encoding with
    // max_bitrate 0 sets no cap at all.
    const std::uint64_t max = options.audio_encoding ? options.audio_encoding->max_bitrate : kDefaultAudioMaxBitrate;
    if (max > 0) encoding.max_bitrate_bps = static_cast<int>(std::min<std::uint64_t>(max, INT32_MAX));
    init.send_encodings.push_back(encoding);
  }
  return init;
}

double stream_frame_rate(const TrackPublishOptions& options) {
  if (options.video_encoding && options.video_encoding->max_framerate > 0) return options.video_encoding->max_framerate;
  return cricket::kDefaultVideoMaxFramerate;
}

Result<std::vector<webrtc::RtpCodecCapability>> video_codec_preference(
    const std::vector<webrtc::RtpCodecCapability>& available, PublishCodec codec) {
  // Names are compared case-sensitively here, unlike the lowercase match for Opus.
  const std::string wanted = codec == PublishCodec::h264 ? "H264" : "VP8";
  std::vector<webrtc::RtpCodecCapability> first, rest;
  for (const auto& c : available) {
    if (c.name == wanted) {
      auto mode = c.parameters.find("packetization-mode");
      auto profile = c.parameters.find("profile-level-id");
      // For VP8 every match counts as best; for H.264 only entries with packetization-mode 1 and a
      // profile-level-id starting with 42e0 do.
      const bool best = codec != PublishCodec::h264 ||
                        (mode != c.parameters.end() && mode->second == "1" && profile != c.parameters.end() &&
                         profile->second.rfind("42e0", 0) == 0);
      // Best entries go to the front and the others to the back. For example, [H264 mode 0, H264
      // mode 1 with 42e01f, VP8] becomes [H264 mode 1, H264 mode 0, VP8].
      if (best) first.insert(first.begin(), c);
      else first.push_back(c);
    } else {
      rest.push_back(c);
    }
  }
  // The error names the wanted codec when the sender has none of it.
  if (first.empty()) return Error("o codec " + wanted + " não está disponível");
  // The other codecs stay after the wanted ones, so negotiation can still fall back to them.
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// Matches the name case-insensitively and drops every non-Opus codec, so the audio transceiver can
// negotiate nothing else.
Result<std::vector<webrtc::RtpCodecCapability>> audio_codec_preference(
    const std::vector<webrtc::RtpCodecCapability>& available) {
  std::vector<webrtc::RtpCodecCapability> codecs;
  for (const auto& c : available) {
    std::string name = c.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (name == "opus") codecs.push_back(c);
  }
  if (codecs.empty()) return Error("o codec Opus não está disponível");
  return codecs;
}

webrtc::DegradationPreference to_webrtc(DegradationPreference preference) {
  switch (preference) {
    case DegradationPreference::maintain_framerate: return webrtc::DegradationPreference::MAINTAIN_FRAMERATE;
    case DegradationPreference::maintain_resolution: return webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    // balanced, and any value the switch does not list, map to BALANCED.
    case DegradationPreference::balanced: break;
  }
  return webrtc::DegradationPreference::BALANCED;
}

Result<void> configure_transceiver(webrtc::RtpTransceiverInterface& transceiver,
                                   webrtc::PeerConnectionFactoryInterface& factory, TrackKind kind,
                                   const TrackPublishOptions& options) {
  const bool video = kind == TrackKind::video;
  // Sender-side capabilities of the factory for the track's media type, the list the transceiver's
  // preferences must be drawn from.
  auto caps = factory.GetRtpSenderCapabilities(video ? cricket::MEDIA_TYPE_VIDEO : cricket::MEDIA_TYPE_AUDIO);
  auto codecs = video ? video_codec_preference(caps.codecs, options.video_codec) : audio_codec_preference(caps.codecs);
  if (!codecs.ok()) return std::move(codecs).error();
  // The library's refusal message is kept as the error's detail.
  if (auto e = transceiver.SetCodecPreferences(codecs.value()); !e.ok()) {
    return Error("preferência de codec recusada", {e.message()});
  }
  // Only video, and only when the options set a degradation preference. Parameters are read back
  // and modified, so the encoding set by transceiver_init is kept.
  if (video && options.degradation) {
    auto params = transceiver.sender()->GetParameters();
    params.degradation_preference = to_webrtc(*options.degradation);
    if (auto e = transceiver.sender()->SetParameters(params); !e.ok()) {
      return Error("preferência de degradação recusada", {e.message()});
    }
  }
  return {};
}

}  // namespace vorlune::livekit
