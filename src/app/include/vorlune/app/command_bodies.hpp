#pragma once
// The command bodies this build wires into the dispatcher.

#include "vorlune/lib/dispatch.hpp"

namespace vorlune::app {

// "list_windows" over the X display and the publishing session's stream commands.
lib::CommandBodies command_bodies();

}  // namespace vorlune::app
