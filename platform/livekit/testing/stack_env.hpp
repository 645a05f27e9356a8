#pragma once
// What the tests read of the local stack's environment, and the browser viewer.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlune::livekit::testing {

std::optional<std::string> env(const char* name);

struct ServerEnv {
  std::string ws_url;   // VORLUNE_LIVEKIT_WS_URL
  std::string wss_url;  // VORLUNE_LIVEKIT_URL (may be empty)
  std::string api_key, api_secret;
};
// Empty with the names of the missing variables in `missing`.
std::optional<ServerEnv> server_env(std::string* missing);

std::string unique_room(const std::string& prefix);

// Runs a shell command with a time limit; returns its standard output (empty on failure).
std::string run_command(const std::string& command, std::chrono::seconds limit);

// The browser viewer ($VORLUNE_VIEWER): joins for `seconds`, prints one JSON line.
struct ViewerOptions {
  std::string url, token;
  int seconds = 10;
  bool read_counter = false;
  std::string extra_args;
};
std::future<nlohmann::json> start_viewer(const ViewerOptions& options);

// Restarts the LiveKit server: the stack's tests/stack/livekit.sh with VORLUNE_STACK_STATE, or
// the command in VORLUNE_LIVEKIT_RESTART_CMD. False when neither is there.
bool restart_server(std::string* how);

std::string shell_quote(const std::string& s);

}  // namespace vorlune::livekit::testing
