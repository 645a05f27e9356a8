/*
 * Helpers that tests use to reach the local LiveKit stack: reading its settings from environment
 * variables, naming rooms, and running shell commands and the browser viewer as child processes.
 * Every command goes through start_command, which runs it as `sh -c` under `timeout` with its
 * standard output on a pipe. run_command reads that pipe to its end and then reaps the child;
 * start_viewer does the same on a std::async thread and takes a JSON report from the output.
 * Secrets such as the viewer's token travel in the child's environment, never in the command line.
 */
#include "stack_env.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

namespace vorlune::livekit::testing {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to the empty string both come back empty.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<ServerEnv> server_env(std::string* missing) {
  ServerEnv e;
  std::string absent;
  // Fills one required field, or appends the variable's name to `absent` with ", " between names;
  // with key and secret both unset, `missing` becomes "LIVEKIT_API_KEY, LIVEKIT_API_SECRET".
  auto take = [&](const char* name, std::string& into) {
    if (auto v = env(name)) into = *v;
    else absent += std::string(absent.empty() ? "" : ", ") + name;
  };
  take("VORLUNE_LIVEKIT_WS_URL", e.ws_url);
  take("LIVEKIT_API_KEY", e.api_key);
  take("LIVEKIT_API_SECRET", e.api_secret);
  e.wss_url = env("VORLUNE_LIVEKIT_URL").value_or("");
  if (!absent.empty()) {
    if (missing) *missing = absent;
    return std::nullopt;
  }
  return e;
}

std::string unique_room(const std::string& prefix) {
  std::random_device rd;
  return prefix + "-" + std::to_string(rd() % 1000000000u);
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote can't appear inside single quotes, so it closes the quote, adds an escaped
    // quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::optional<StartedCommand> start_command(const std::string& command, std::chrono::seconds limit,
                                            const std::vector<std::string>& secrets) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view setting(*entry);
    // Two settings match when their text up to and including the first '=' is equal, so a secret
    // "NAME=new" removes an inherited "NAME=old" and the child sees one value.
    const bool replaced = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
      return setting.substr(0, setting.find('=') + 1) == std::string_view(secret).substr(0, secret.find('=') + 1);
    });
    if (!replaced) environment.emplace_back(setting);
  }
  environment.insert(environment.end(), secrets.begin(), secrets.end());
  std::vector<char*> envp;
  for (auto& setting : environment) envp.push_back(setting.data());
  envp.push_back(nullptr);

  const std::string seconds = std::to_string(limit.count());
  // timeout sends TERM after `limit` seconds and, through -k 5, a kill 5 seconds later; the
  // command goes to sh as one argument, so its quoting is the caller's.
  const char* argv[] = {"timeout", "-k", "5", seconds.c_str(), "sh", "-c", command.c_str(), nullptr};
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, const_cast<char* const*>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that reading sees end-of-file once the command and
  // everything it started have closed their standard output.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  return StartedCommand{pid, pipe_fds[0]};
}

std::string read_to_end(int fd) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    // EINTR retries the read; end of file or any other error stops it with what was read so far.
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(fd);
  return out;
}

std::string run_command(const std::string& command, std::chrono::seconds limit,
                        const std::vector<std::string>& secrets) {
  auto started = start_command(command, limit, secrets);
  if (!started) return {};
  std::string out = read_to_end(started->output);
  // The child is reaped only after its output has closed; its exit status is not looked at, so a
  // failed or timed-out command shows only as short or empty output.
  waitpid(started->pid, nullptr, 0);
  return out;
}

std::string viewer_command(const std::string& url, const std::string& arguments) {
  return env("VORLUNE_VIEWER").value_or("") + " --url " + shell_quote(url) + " " + arguments;
}

std::string viewer_token_setting(const std::string& token) { return std::string(viewer_token_variable) + "=" + token; }

std::future<nlohmann::json> start_viewer(const ViewerOptions& o) {
  const std::string command = viewer_command(
      o.url, "--seconds " + std::to_string(o.seconds) + (o.read_counter ? " --read-counter" : "") + " " + o.extra_args +
                 " 2>/dev/null");
  const auto limit = std::chrono::seconds(o.seconds + 60);
  return std::async(std::launch::async, [command, limit, secret = viewer_token_setting(o.token)] {
    const std::string out = run_command(command, limit, {secret});
    // The report is the last line that parses as JSON.
    nlohmann::json result;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      // With exceptions off a non-JSON line parses to a discarded value, which is not an object
      // and is skipped; a later object replaces an earlier one.
      auto j = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
      if (j.is_object()) result = j;
      start = end + 1;
    }
    if (result.is_null()) result = {{"errors", {"viewer printed no report: " + out.substr(0, 500)}}};
    return result;
  });
}

bool restart_server(std::string* how) {
  // VORLUNE_STACK_STATE wins when both are set; true means a command was run, not that it
  // succeeded.
  if (auto state = env("VORLUNE_STACK_STATE")) {
    const std::string root = VORLUNE_SOURCE_ROOT;
    const std::string cmd = root + "/tests/stack/livekit.sh restart " + shell_quote(*state);
    if (how) *how = cmd;
    run_command(cmd, std::chrono::seconds(60));
    return true;
  }
  if (auto cmd = env("VORLUNE_LIVEKIT_RESTART_CMD")) {
    if (how) *how = *cmd;
    run_command(*cmd, std::chrono::seconds(60));
    return true;
  }
  return false;
}

}  // namespace vorlune::livekit::testing
