#pragma once
// The PulseAudio implementation of the loopback capture (also speaks to pipewire-pulse).

#include <memory>
#include <string>

#include "vorlune/pulse/loopback.hpp"

namespace vorlune::pulse {

struct PulseOptions {
  // Server address as PULSE_SERVER spells it; empty: libpulse's own choice (PULSE_SERVER, then
  // the user's default server).
  std::string server;
  std::string client_name = "Vorlune";
};

std::unique_ptr<LoopbackBackend> make_pulse_backend(PulseOptions options = {});

}  // namespace vorlune::pulse
