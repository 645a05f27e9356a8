#include "stack_env.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace vorlune::livekit::testing {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<ServerEnv> server_env(std::string* missing) {
  ServerEnv e;
  std::string absent;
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
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string run_command(const std::string& command, std::chrono::seconds limit) {
  const std::string bounded = "timeout -k 5 " + std::to_string(limit.count()) + " sh -c " + shell_quote(command);
  FILE* pipe = popen(bounded.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

std::future<nlohmann::json> start_viewer(const ViewerOptions& o) {
  const std::string viewer = env("VORLUNE_VIEWER").value_or("");
  std::string command = viewer + " --url " + shell_quote(o.url) + " --token " + shell_quote(o.token) +
                        " --seconds " + std::to_string(o.seconds) + (o.read_counter ? " --read-counter" : "") + " " +
                        o.extra_args + " 2>/dev/null";
  const auto limit = std::chrono::seconds(o.seconds + 60);
  return std::async(std::launch::async, [command, limit] {
    const std::string out = run_command(command, limit);
    // The report is the last line that parses as JSON.
    nlohmann::json result;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      auto j = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
      if (j.is_object()) result = j;
      start = end + 1;
    }
    if (result.is_null()) result = {{"errors", {"viewer printed no report: " + out.substr(0, 500)}}};
    return result;
  });
}

bool restart_server(std::string* how) {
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
