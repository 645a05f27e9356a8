// Starts the application as the executable does, but with the version text given on the command
// line, so that a test can watch the process end when its context cannot be built.
#include "vorlune/app/command_bodies.hpp"
#include "vorlune/lib/startup.hpp"

int main(int argc, char** argv) {
  vorlune::lib::run_with(vorlune::app::command_bodies(), argc > 1 ? argv[1] : "0.1.0");
  return 0;
}
