#pragma once
// What the tests read of the local stack's environment, and the browser viewer.

#include <sys/types.h>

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
// `secrets` ("NAME=value") are added to its environment: a command line is readable by every
// local user (/proc/<pid>/cmdline), a process's environment only by its own user.
std::string run_command(const std::string& command, std::chrono::seconds limit,
                        const std::vector<std::string>& secrets = {});

// `sh -c command` under `timeout`, started with `secrets` added to its environment (in place of
// variables of the same names), its standard output on a pipe.
struct StartedCommand {
  pid_t pid = -1;  // the timeout process, the root of the command's tree
  int output = -1;  // read end of its standard output
};
std::optional<StartedCommand> start_command(const std::string& command, std::chrono::seconds limit,
                                            const std::vector<std::string>& secrets = {});
// Reads `fd` to its end and closes it.
std::string read_to_end(int fd);

// Where the browser viewer takes its token from; never on its command line.
inline constexpr const char* viewer_token_variable = "VORLUNE_VIEWER_TOKEN";

// The browser viewer's command line ($VORLUNE_VIEWER and the options; no token in it) and the
// variable that carries the token.
std::string viewer_command(const std::string& url, const std::string& arguments);
std::string viewer_token_setting(const std::string& token);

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
