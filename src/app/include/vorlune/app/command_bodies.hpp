#pragma once
// The command bodies this build wires into the dispatcher.

#include <memory>

#include "vorlune/lib/dispatch.hpp"
#include "vorlune/session/platform.hpp"

namespace vorlune::app {

// "list_windows" over the X display and the publishing session's stream commands on this
// machine's platform.
lib::CommandBodies command_bodies();
// The same over another platform (test drivers wrap the live one to observe the session).
lib::CommandBodies command_bodies(std::shared_ptr<session::Platform> platform);

}  // namespace vorlune::app
