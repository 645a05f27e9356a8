#pragma once
// Opus parameters of the publisher's offer that libwebrtc leaves out.

#include <string>
#include <string_view>

namespace vorlune::livekit {

// The offer with `stereo=1` on the Opus format of every audio section, as LiveKit's own clients
// send it: the server's answer carries it back, and only with it does libwebrtc's Opus encoder
// code two channels (without it a stereo track is sent as one).
std::string offer_with_stereo_opus(std::string_view sdp);

}  // namespace vorlune::livekit
