// The real executable driven through its own page: WebKitWebDriver starts `vorlune`, and scripts
// in the page call the native commands through the shell's bridge, the way the web interface does.
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorlune/test_env/private_network.hpp"
#include "vorlune/test_env/scratch_dir.hpp"
#include "vorlune/test_env/skips.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vorlune/shell/shell.hpp"
#include "x11_test_display.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Binding to port 0 on loopback lets the kernel choose an unused port, which `getsockname` then
// reads back. The socket is closed so the driver can bind that port itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One WebDriver request; the answer's "value", or none when the request failed.
std::optional<json> request(const std::string& method, const std::string& url, const json& body = nullptr,
                            long timeout_s = 60) {
  // A fresh easy handle per call, freed before returning, so requests share no connection state.
  CURL* curl = curl_easy_init();
  std::string answer;
  // A null body sends nothing. Only POST attaches the text, so GET and DELETE go out with an empty
  // body.
  const std::string text = body.is_null() ? "" : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  // The unary `+` turns the captureless lambda into the plain function pointer curl needs.
  // Returning `size * n` tells curl every byte was taken; a smaller count would abort the
  // transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  // Parsing with exceptions disabled yields a discarded value on malformed text instead of
  // throwing. In WebDriver both results and error objects arrive under "value", so callers check
  // what the value holds.
  const json parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("value")) return std::nullopt;
  return parsed["value"];
}

class Driver {
 public:
  // Forks and replaces the child with WebKitWebDriver on `port`. The child's home and its XDG
  // config, cache and data folders are pointed into `scratch`, so the program the driver launches
  // writes nowhere else.
  Driver(const fs::path& scratch, int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    fs::create_directories(scratch);
    // Only the parent keeps `pid_` positive. The child either becomes the driver or leaves through
    // `_exit`, so it never runs the destructor.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // the driver and the program it starts, ended together
      ::setenv("HOME", scratch.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
      ::setenv("VORLUNE_WEBDRIVER", "1", 1);
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      // `execlp` searches PATH for the driver. Reaching `_exit(127)` means it could not be
      // started, and `_exit` keeps the child from running the parent's exit handlers and test
      // state.
      const std::string port_arg = "--port=" + std::to_string(port);
      ::execlp("WebKitWebDriver", "WebKitWebDriver", port_arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Ending the session first lets the driver close the program itself. The negative pid then sends
  // SIGTERM to the whole process group made by `setpgid`, and `waitpid` reaps the driver.
  ~Driver() {
    if (!session_.empty()) request("DELETE", base_ + "/session/" + session_, nullptr, 15);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // The X windows of the program the driver started: the managed windows whose _NET_WM_PID is one
  // of the driver's children. Read through a connection that ignores errors, since other tests'
  // windows come and go while it looks (a tree walk that stops at the first vanished one misses ours).
  std::vector<std::int64_t> app_windows() const {
    // `pgrep -P` lists only direct children of the driver, which is where the program it launched
    // appears.
    std::vector<unsigned long> children;
    if (FILE* pipe = ::popen(("pgrep -P " + std::to_string(pid_)).c_str(), "r")) {
      unsigned long pid = 0;
      while (std::fscanf(pipe, "%lu", &pid) == 1) children.push_back(pid);
      ::pclose(pipe);
    }
    std::vector<std::int64_t> ids;
    auto display = vorlune::x11::testing::TestDisplay::open();
    if (!display) return ids;
    for (unsigned long w : display->cardinals(display->root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto owner = display->cardinals(w, "_NET_WM_PID", XA_CARDINAL);
      // A window counts when its first `_NET_WM_PID` value is one of those children. Windows
      // without the property are skipped.
      if (!owner.empty() && std::find(children.begin(), children.end(), owner.front()) != children.end())
        ids.push_back(static_cast<std::int64_t>(w));
    }
    return ids;
  }

  // Polls `/status` up to 100 times, 100 ms apart with a 2-second timeout each. The driver must
  // report `ready: true`, not just answer.
  bool ready() {
    for (int i = 0; i < 100; ++i) {
      if (auto status = request("GET", base_ + "/status", nullptr, 2); status && status->value("ready", false))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Asks for a session whose browser binary is the program itself, with no arguments. The session
  // id is kept so `run` and the destructor can address it.
  bool start_app() {
    const json capabilities = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", VORLUNE_EXE}, {"args", json::array()}}}}}}}};
    auto value = request("POST", base_ + "/session", capabilities);
    if (!value || !value->contains("sessionId")) return false;
    session_ = (*value)["sessionId"].get<std::string>();
    return true;
  }
  // Runs `body` as an async script; it ends by calling done(<JSON-serialisable value>).
  std::optional<json> run(const std::string& body) {
    // WebDriver passes the completion callback as the script's last argument. Naming it `done`
    // lets a body finish whenever its promises settle; only the first call counts.
    const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
    return request("POST", base_ + "/session/" + session_ + "/execute/async", {{"script", script}, {"args", json::array()}});
  }

 private:
  std::string base_;
  std::string session_;
  pid_t pid_ = -1;
};

class PageCommands : public ::testing::Test {
 protected:
  // Each check ends the test before any process is started, so `TearDown` only ever resets a
  // driver that exists or none.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) VORLUNE_SKIP_OR_FAIL() << "DISPLAY is not set (start the local stack for a display)";
    if (std::system("command -v WebKitWebDriver >/dev/null 2>&1") != 0) VORLUNE_SKIP_OR_FAIL() << "WebKitWebDriver is not installed";
    // The driver, and the program's inspector, on a loopback of this test's alone (once: this
    // thread stays there).
    static const auto network = vorlune::test_env::enter_private_network();
    // A present value is the reason the private network could not be entered. Being static, that
    // result stands for every later test in the process too.
    if (network) VORLUNE_SKIP_OR_FAIL() << "a network of the test's own for the driver: " << *network;
    ASSERT_FALSE(scratch_.empty()) << "no scratch folder";
    // `emplace` constructs the driver in place, since `Driver` owns a child process and is never
    // copied.
    driver_.emplace(scratch_.path(), free_port());
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not come up";
    ASSERT_TRUE(driver_->start_app()) << "the driver could not start " VORLUNE_EXE;
  }
  void TearDown() override { driver_.reset(); }
  // Calls each [command, args] of `calls` in the page and gives the settled outcomes in order.
  json invoke_all(const json& calls) {
    // `Promise.allSettled` keeps the calls' order and waits for all of them even when some reject,
    // so each call gets its own `{ok}` or `{error}`. Rejection reasons are turned into strings.
    auto value = driver_->run(
        "const s = window.__VORLUNE_SHELL__;\n"
        "Promise.allSettled(" + calls.dump() + ".map(([c, a]) => s.invoke(c, a)))\n"
        "  .then(r => done(r.map(x => x.status === 'fulfilled' ? {ok: x.value} : {error: String(x.reason)})));");
    EXPECT_TRUE(value.has_value());
    // When the script fails, a null JSON comes back, and the callers' `is_array` check then stops
    // the test with its dump.
    return value.value_or(json());
  }

  // Declared first, settled last: after the driver and the program it started have ended.
  vorlune::test_env::ScratchDir scratch_{"vorlune-page-commands-"};
  std::optional<Driver> driver_;
};

// Command names match exactly: a changed case or a trailing space is not found. Arguments are
// type- and length-checked before a command runs. Stopping with nothing running succeeds, while
// switching with nothing running fails.
TEST_F(PageCommands, TheFourCommandsAnswerThePageThroughTheBridge) {
  const json results = invoke_all(json::array({
      {"stop_stream", json::object()},
      {"switch_source", {{"window_id", 5}}},
      {"switch_source", {{"window_id", 1.5}}},
      {"Start_stream", json::object()},
      {"start_stream ", json::object()},
      {"start_stream", {{"args", {"a", "s", "u", "l", 30, "d", nullptr}}}},
      {"list_windows", json::object()},
      {"plugin:window|set_title", {{"label", "main"}, {"value", "x"}}},
  }));
  ASSERT_TRUE(results.is_array()) << results.dump();
  ASSERT_EQ(results.size(), 8u) << results.dump();
  EXPECT_EQ(results[0], json({{"ok", nullptr}}));
  EXPECT_EQ(results[1], json({{"error", "nenhuma transmissão ativa pra trocar de fonte"}}));
  EXPECT_EQ(results[2], json({{"error", vorlune::shell::invalid_args_message(
                                            "switch_source", "window_id",
                                            "invalid type: floating point `1.5`, expected i64")}}));
  EXPECT_EQ(results[3], json({{"error", vorlune::shell::not_found_message("Start_stream")}}));
  EXPECT_EQ(results[4], json({{"error", vorlune::shell::not_found_message("start_stream ")}}));
  EXPECT_EQ(results[5], json({{"error", vorlune::shell::invalid_args_message(
                                            "start_stream", "args",
                                            "invalid length 7, expected struct StartStreamArgs with 8 elements")}}));
  // `list_windows` must succeed and must leave out every window of the program itself, found
  // independently through the X server.
  ASSERT_TRUE(results[6].contains("ok")) << results[6].dump();
  EXPECT_TRUE(results[6]["ok"].is_array());
  const auto own = driver_->app_windows();
  EXPECT_FALSE(own.empty()) << "the program's own window was not found on the display";
  for (const auto& window : results[6]["ok"])
    EXPECT_EQ(std::find(own.begin(), own.end(), window.at("id").get<std::int64_t>()), own.end())
        << "the own window is left out: " << window.dump();
  EXPECT_TRUE(results[7].contains("error")) << "set_title is not granted to main: " << results[7].dump();
}

// Subscribing to snapshots before starting keeps the first "connecting" snapshot from being
// missed. When the session reaches "error", a second start is tried, then a stop. The 20-second
// timer ends the script if the error never comes; whichever of them calls `done` first decides the
// result.
TEST_F(PageCommands, AStartedStreamReportsThroughSnapshotsUntilStopped) {
  // The web service is unreachable: the page sees "connecting", then the session's "error".
  auto value = driver_->run(R"(
    const s = window.__VORLUNE_SHELL__;
    const seen = [];
    let started;
    const finish = (extra) => done({seen, started, ...extra});
    s.listen('publisher://snapshot', e => {
      seen.push(e.payload);
      if (e.payload.state === 'error')
        s.invoke('start_stream', {args: ['a', 's', 'http://127.0.0.1:1', 'wss://127.0.0.1:1', 30, 'd', null, 1]})
          .then(() => finish({second: 'accepted'}), err => {
            s.invoke('stop_stream').then(r => finish({second: String(err), stopped: r}));
          });
    }).then(() => s.invoke('start_stream', {args: {slug: 'a', owner_secret: 's', app_url: 'http://127.0.0.1:1',
        livekit_url: 'wss://127.0.0.1:1', fps: 30, degradation: 'maintain-framerate', max_bitrate_bps: 1000}}))
      .then(r => { started = r; }, err => finish({start_error: String(err)}));
    setTimeout(() => finish({timeout: true}), 20000);
  )");
  ASSERT_TRUE(value.has_value());
  const json& result = *value;
  ASSERT_FALSE(result.contains("timeout")) << result.dump();
  ASSERT_FALSE(result.contains("start_error")) << result.dump();
  const json& seen = result["seen"];
  ASSERT_GE(seen.size(), 2u) << result.dump();
  EXPECT_EQ(seen[0].value("state", ""), "connecting") << result.dump();
  EXPECT_EQ(seen.back().value("state", ""), "error") << result.dump();
  // Port 1 on loopback has nothing listening, so the first request the session makes fails, and
  // its error text names that request.
  EXPECT_TRUE(seen.back()["error"].get<std::string>().starts_with("POST host-token falhou")) << result.dump();
  EXPECT_EQ(result["second"], "já existe uma transmissão ativa nesta sessão") << "a failed session stays registered";
  // `stop_stream` resolves with null, and it does so even after the session has failed.
  EXPECT_TRUE(result["stopped"].is_null());
}

}  // namespace
