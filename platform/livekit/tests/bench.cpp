// Prints, never asserts: glass-to-glass delay, CPU per published minute and peak memory of our
// raw-frame path at 1920x1080, 30 fps, and Chromium publishing the same picture through
// livekit-client into the same server, in the same run.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <map>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "publisher_loop.hpp"
#include "stack_env.hpp"
#include "token.hpp"
#include "vorlune/livekit/livekit.hpp"

namespace lk = vorlune::livekit;
namespace lkt = vorlune::livekit::testing;
using namespace std::chrono_literals;

namespace {

// Measures three ways of publishing the same 1920x1080, 30 fps picture into one local server: the
// library's raw-frame source with the screencast switch on, the same with it off, and Chromium
// through livekit-client. Each run also starts a viewer, whose JSON report yields delay and
// decoded frame rate. For the native runs, CPU and peak memory come from this process's own rusage
// and /proc. For Chromium, CPU comes from TreeCpu sampling the browser's process tree. Figures are
// collected into one JSON object, printed, and optionally written to VORLUNE_TEST_OUTPUT.
double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns the VmHWM line in kB, which is the process's peak resident set since it started, or -1
// when the line is absent; std::stol skips the spaces after the label and stops at " kB".
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Median and p95 stay -1 when no counter yielded a plausible delay, so a printed -1 means no
// samples.
struct Delay {
  std::size_t samples = 0;
  double median = -1, p95 = -1;
};

// receivedAtMs minus the counter (the sender's Unix ms modulo 2^32).
Delay delays(const nlohmann::json& report) {
  // Missing fields read as 0; such entries land outside the accepted window unless the clocks
  // happen to agree.
  std::vector<double> d;
  if (report.contains("counters") && report["counters"].is_array()) {
    for (const auto& c : report["counters"]) {
      const auto value = c.value("value", std::uint64_t{0});
      const auto at = c.value("receivedAtMs", std::int64_t{0});
      // Subtracting as uint32 and reading the result as int32 survives the counter's wrap; for
      // example, value 4294967290 and receivedAtMs whose low 32 bits are 10 give 16 ms.
      const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(at) - static_cast<std::uint32_t>(value));
      // Only differences from -1000 to 10000 ms count, so counters that are not sender clock
      // readings drop out; slightly negative values allow for clock offset between sender and
      // viewer.
      if (diff > -1000 && diff < 10000) d.push_back(diff);
    }
  }
  Delay out;
  out.samples = d.size();
  if (d.empty()) return out;
  std::sort(d.begin(), d.end());
  out.median = d[d.size() / 2];
  // For 20 samples the median is d[10] and p95 is d[19]; for 1 sample both indexes are 0.
  out.p95 = d[std::min(d.size() - 1, static_cast<std::size_t>(d.size() * 0.95))];
  return out;
}

// CPU seconds of a process tree, sampled from /proc while it runs (the browser's helper processes
// are not all reaped into their parent's accounting, so rusage of children undercounts them).
class TreeCpu {
 public:
  // thread_ is declared last, so root_, stop_ and last_ are constructed before the sampling thread
  // can touch them.
  explicit TreeCpu(pid_t root) : root_(root), thread_([this] { run(); }) {}
  ~TreeCpu() { stop(); }
  void stop() {
    // exchange makes stop idempotent, so the destructor after an explicit stop() does not join
    // twice.
    if (stop_.exchange(true)) return;
    thread_.join();
  }
  // Read only after stop(); the join orders the sampler's writes to last_ before this read. The
  // figure lags by up to one 200 ms interval.
  double seconds() const {
    double total = 0;
    for (const auto& [pid, ticks] : last_) total += ticks;
    return total / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  void run() {
    while (!stop_) {
      sample();
      std::this_thread::sleep_for(200ms);
    }
  }
  void sample() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, unsigned long long> ticks;
    // A process that exits between readdir and opening its stat yields empty text and is skipped
    // by the ')' check.
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* e = readdir(proc)) {
      // Non-numeric /proc entries parse as 0 and are skipped.
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The command name sits in parentheses and may itself contain spaces or ')', so parsing
      // starts after the last ')'.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      long ppid;
      fields >> state >> ppid;
      std::string skip;
      // These are the nine fields between ppid and utime, so utime and stime are fields 14 and 15
      // of stat.
      for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp … cmajflt
      unsigned long long utime = 0, stime = 0;
      fields >> utime >> stime;
      parent[pid] = static_cast<pid_t>(ppid);
      ticks[pid] = utime + stime;
    }
    closedir(proc);
    for (const auto& [pid, t] : ticks) {
      // Walks the parent chain up to init or an unknown parent (0); the root itself also matches.
      for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
        if (p == root_) {
          // last_ is never pruned, so an exited helper keeps its last reading. max keeps a
          // process's figure from going down, for example after it is reparented away from the
          // root and no longer matches.
          last_[pid] = std::max(last_[pid], t);
          break;
        }
      }
    }
  }
  pid_t root_;
  std::atomic<bool> stop_{false};
  std::map<pid_t, unsigned long long> last_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Length of each run in seconds; 20 by default.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string missing;
  auto server = lkt::server_env(&missing);
  if (!server || !lkt::env("VORLUNE_VIEWER")) {
    // No stack, no figures: skipped (77, which ctest is told means so), or under
    // VORLUNE_REQUIRE_ALL=1 a failure, since there the stack is meant to be running.
    const char* strict = std::getenv("VORLUNE_REQUIRE_ALL");
    // Any non-empty value other than "0" turns a skip into a failure.
    const bool must_run = strict && *strict && std::string(strict) != "0";
    std::printf("benchmark %s: needs the local stack: %s\n", must_run ? "failed" : "skipped",
                server ? "VORLUNE_VIEWER not set" : (missing + " not set").c_str());
    return must_run ? 1 : 77;
  }
  const std::string url = server->ws_url;  // loopback, direct
  const std::string room_name = lkt::unique_room("lk-bench");
  // Every participant joins the same unique room under its own identity.
  auto token = [&](const std::string& identity) {
    return lkt::mint_token(server->api_key, server->api_secret, {identity, room_name});
  };
  const int width = 1920, height = 1080, fps = 30;
  nlohmann::json figures;

  // ---- ours: the product's switches (screencast on), then the same with the hint off ----
  for (const bool screencast : {true, false}) {
    // Names the participant and the key of its figures.
    const char* key = screencast ? "native" : "native-camera-hint";
    // The clock and CPU baseline start before connecting, so connection and publication cost are
    // part of the figure.
    const double cpu0 = cpu_seconds_self();
    const auto t0 = std::chrono::steady_clock::now();
    auto room = lk::Room::connect(url, token(key));
    if (!room.ok()) {
      std::printf("benchmark: connection failed: %s\n", room.error().full_text().c_str());
      return 1;
    }
    // The first option carries the screencast switch that this loop toggles.
    auto video = lk::create_raw_video_source(width, height, {screencast, false});
    auto track = lk::LocalVideoTrack::create("screen", video);
    lk::TrackPublishOptions vo;
    vo.video_encoding = lk::VideoEncoding{8'000'000, static_cast<double>(fps)};
    vo.video_codec = lk::PublishCodec::h264;
    vo.source = lk::TrackSource::screen_share;
    vo.stream = "vorlune-native";
    vo.simulcast = false;
    vo.degradation = lk::DegradationPreference::maintain_resolution;
    if (auto p = room.value()->local_participant()->publish_track(track, vo); !p.ok()) {
      std::printf("benchmark: publication failed: %s\n", p.error().full_text().c_str());
      return 1;
    }
    auto audio = lk::create_audio_source({}, 48000, 2, 1000).value();
    lk::TrackPublishOptions ao;
    ao.source = lk::TrackSource::screen_share_audio;
    ao.stream = "vorlune-native";
    (void)room.value()->local_participant()->publish_track(lk::LocalAudioTrack::create("screen_audio", audio), ao);
    {
      // The counter must be clock_ms, because delays() treats counters as the sender's Unix ms.
      // The tone is the 440 Hz that the browser test listens for.
      lkt::PublisherLoop loop(video, audio, {width, height, fps, lkt::CounterMode::clock_ms, 440});
      // Frames are already flowing when the viewer subscribes.
      std::this_thread::sleep_for(2s);
      // With 20 s, the viewer watches 16 s; that 16 s plus the 2 s lead ends before t0 + 20 s.
      auto viewer = lkt::start_viewer({url, token(std::string("viewer-") + key), std::max(4, seconds - 4), true, ""});
      const auto report = viewer.get();
      const auto d = delays(report);
      // The run is padded to a fixed length so CPU is per the same window. If the viewer overran,
      // this returns at once and published_s comes out longer.
      std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
      const double published_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Whole-process user plus system time. For example, 12 s over a 20 s run gives 36 s per
      // minute.
      const double cpu = cpu_seconds_self() - cpu0;
      figures[key] = {{"delay_ms_median", d.median},
                           {"delay_ms_p95", d.p95},
                           {"delay_samples", d.samples},
                           {"cpu_s_per_minute", cpu / published_s * 60},
                           {"peak_rss_mb", peak_rss_kb() / 1024.0},
                           {"viewer_fps", report.contains("video") && report["video"].is_object()
                                              ? report["video"].value("fps", 0.0)
                                              : 0.0},
                           {"frames_pushed", loop.frames()}};
    }
    (void)room.value()->close();
  }

  // ---- Chromium through livekit-client ----
  {
    // The publisher's token goes by its environment, its report through a pipe: nothing of it
    // on a command line or in a file another user could name.
    const std::string publish = lkt::viewer_command(url, "--seconds " + std::to_string(seconds) +
                                                             " --publish-synthetic " + std::to_string(width) + "x" +
                                                             std::to_string(height) + "@" + std::to_string(fps) +
                                                             " --counter clock --codec h264 2>/dev/null");
    // The deadline allows 60 s beyond the run for browser start-up and shutdown.
    auto publisher = lkt::start_command(publish, std::chrono::seconds(seconds + 60),
                                        {lkt::viewer_token_setting(token("chromium"))});
    if (!publisher) {
      std::printf("benchmark: cannot start the Chromium publisher\n");
      return 1;
    }
    // The pipe is drained concurrently, so the publisher cannot block on a full pipe before
    // waitpid returns.
    auto published = std::async(std::launch::async, [fd = publisher->output] { return lkt::read_to_end(fd); });
    // Sampling starts right after the spawn, so browser start-up counts in the CPU figure.
    TreeCpu tree(publisher->pid);
    std::this_thread::sleep_for(5s);  // the browser starts and publishes first
    // With 20 s, the viewer watches 12 s, which ends around 17 s into the 20 s run.
    auto viewer = lkt::start_viewer({url, token("viewer-chromium"), std::max(4, seconds - 8), true, ""});
    const auto report = viewer.get();
    int status = 0;
    // Waiting for the publisher's own --seconds to elapse before stopping the sampler puts its
    // whole life into the figure.
    waitpid(publisher->pid, &status, 0);
    tree.stop();
    const std::string publisher_output = published.get();
    // Output without an empty "errors" array is shown, cut to 500 characters, but the figures are
    // still recorded.
    if (publisher_output.find("\"errors\":[]") == std::string::npos)
      std::printf("benchmark: the Chromium publisher reported: %s\n", publisher_output.substr(0, 500).c_str());
    const auto d = delays(report);
    const double cpu = tree.seconds();
    figures["chromium"] = {{"delay_ms_median", d.median},
                           {"delay_ms_p95", d.p95},
                           {"delay_samples", d.samples},
                           {"cpu_s_per_minute", cpu < 0 ? -1 : cpu / seconds * 60},
                           {"viewer_fps", report.contains("video") && report["video"].is_object()
                                              ? report["video"].value("fps", 0.0)
                                              : 0.0}};
  }

  std::printf("[ figures  ] %dx%d@%d, %d s each, loopback\n", width, height, fps, seconds);
  // Fixed print order; any key without an object is skipped.
  for (const char* who : {"native", "native-camera-hint", "chromium"}) {
    if (!figures.contains(who) || !figures[who].is_object()) continue;
    const auto& f = figures[who];
    std::printf("[ figures  ] %-18s glass-to-glass median %.0f ms, p95 %.0f ms (%zu frames); CPU %.1f s per published "
                "minute; viewer %.1f fps",
                who, f.value("delay_ms_median", -1.0), f.value("delay_ms_p95", -1.0), f.value("delay_samples", std::size_t{0}),
                f.value("cpu_s_per_minute", -1.0), f.value("viewer_fps", 0.0));
    // Only the native runs carry memory.
    if (f.contains("peak_rss_mb")) std::printf("; peak memory %.0f MB", f.value("peak_rss_mb", 0.0));
    std::printf("\n");
  }
  if (auto dir = lkt::env("VORLUNE_TEST_OUTPUT")) {
    // The file is written only when the variable names a directory.
    std::ofstream(*dir + "/livekit-bench.json") << figures.dump(2) << "\n";
  }
  return 0;
}
