#pragma once
// The session's platform on this machine: curl, our LiveKit client, X11 capture, PulseAudio
// capture and the CUDA probe.

#include <memory>

#include "vorlune/session/platform.hpp"

namespace vorlune::session {

std::shared_ptr<Platform> make_live_platform();

}  // namespace vorlune::session
