#pragma once
// Opus parameters of the publisher's offer that libwebrtc leaves out.

#include <string>
#include <string_view>

namespace vorlune::livekit {

// The offer with `stereo=1` on the Opus format of every audio section, as LiveKit's own clients
// send it. libwebrtc's Opus encoder codes two channels only where the answer's format says
// stereo=1; asking for it in the offer keeps that from resting on the server adding it alone.
std::string offer_with_stereo_opus(std::string_view sdp);

}  // namespace vorlune::livekit
