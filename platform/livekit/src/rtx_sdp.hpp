#pragma once
// The publisher's offer without the MID header extension on its single-layer video sections.
//
// This libwebrtc puts MID on a retransmission (RTX) until the server has reported on the RTX
// stream, and LiveKit never does, while it leaves MID off media packets once their stream is
// reported on. The packetizer leaves room for RTX's two-byte header only, so a retransmission
// of a full media packet does not fit ("Cannot set payload, not enough space in buffer") and
// is never sent ("Failed resending RTP packet …, Discard rest of packets"), with the rest of its
// NACK. The server needs no MID there: the section declares its SSRCs and their RTX pairing.
// Sections with RIDs (simulcast) keep it, as the server binds their layers by it.

#include <string>
#include <string_view>

namespace vorlune::livekit {

inline constexpr std::string_view kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

std::string offer_without_video_mid(std::string_view sdp);

}  // namespace vorlune::livekit
