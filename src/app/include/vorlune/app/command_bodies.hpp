#pragma once
// The command bodies this build wires into the dispatcher.

#include "vorlune/lib/dispatch.hpp"

namespace vorlune::app {

// "list_windows" over the X display and the publishing session's stream commands. A build without
// the session: "stop_stream" clears what is registered and succeeds, "switch_source" needs a live
// stream, and "start_stream" is refused.
lib::CommandBodies command_bodies();

inline constexpr std::string_view kNoActiveStream = "nenhuma transmissão ativa pra trocar de fonte";
inline constexpr std::string_view kStreamingUnavailable = "transmissão nativa indisponível nesta versão do Vorlune";

}  // namespace vorlune::app
