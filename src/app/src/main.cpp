// The process entry: `vorlune` starts the application; `vorlune --version` prints its version.
#include <cstdio>
#include <string_view>

#include "vorlune/allocator.hpp"
#include "vorlune/app/command_bodies.hpp"
#include "vorlune/config/identity.hpp"
#include "vorlune/lib/startup.hpp"

namespace {

void program_entry() { vorlune::lib::run(vorlune::app::command_bodies()); }

}  // namespace

int main(int argc, char** argv) {
  // Only a lone "--version" argument prints the version; any other arguments start the
  // application.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    // The %.*s form prints each identity value by its length, so neither needs a terminating null.
    std::printf("%.*s %.*s\n", static_cast<int>(vorlune::config::kProductName.size()),
                vorlune::config::kProductName.data(), static_cast<int>(vorlune::config::kVersion.size()),
                vorlune::config::kVersion.data());
    return 0;
  }
  // Runs before program_entry(), ahead of everything the application does.
  vorlune::return_large_blocks_to_system();
  program_entry();
  return 0;
}
