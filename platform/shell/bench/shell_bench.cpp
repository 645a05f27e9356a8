// Prints the shell's figures: time to the page's first paint, invoke round trip (median and p99
// over 1,000 sequential calls) and resident memory of the program with its WebKit processes at
// idle. Needs an X display (run it under tests/with_display.sh without one).

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorlune/shell/shell.hpp"

using namespace vorlune::shell;
using Clock = std::chrono::steady_clock;

namespace {

// Initialised during static initialisation, before main runs, so it stands for main's entry. First
// paint and the start-to-main correction are both measured from it.
const Clock::time_point main_entered = Clock::now();

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds from the process's start (kernel clock ticks, so ±10 ms) to main().
double process_start_to_main() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name sits in parentheses and may contain spaces or parentheses itself, so fields
  // are read from after the last ')'. Skipping ") " starts the stream at field 3, the state.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time
  // The start time is counted in clock ticks since boot. Dividing by ticks per second gives
  // seconds, comparable with the first number of /proc/uptime.
  double start_s = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream uptime("/proc/uptime");
  double up_s = 0;
  uptime >> up_s;
  // Process age now, minus the time since main_entered, leaves start-to-main. With uptime 100.5 s,
  // start 100.0 s and main entered 300 ms ago, the result is 200 ms. The subtraction also makes it
  // harmless that this is called after the run.
  return (up_s - start_s) * 1000.0 - ms_since(main_entered);
}

// Reads the "VmRSS:" line of the process's status. std::stol skips the padding after the
// six-character key and stops at " kB", so the value is in KiB. A process without the line, or one
// that has ended, counts as 0.
long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Returns the parent pid and stores the name found between the first '(' and the last ')'. An
// unreadable stat, as when the process ended after being listed, leaves the text empty and gives
// -1.
int parent_of(int pid, std::string& name) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return -1;
  name = text.substr(open + 1, close - open - 1);
  // After ") " come the state letter and then the parent pid.
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  int parent = -1;
  rest >> state >> parent;
  return parent;
}

// This process and every process descending from it, with their resident memory.
std::map<std::string, long> memory_by_process() {
  // Lists every numeric /proc entry as pid -> (parent, name); entries such as "self" parse to 0
  // and are skipped.
  std::map<int, std::pair<int, std::string>> processes;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::string name;
      int parent = parent_of(pid, name);
      if (parent >= 0) processes[pid] = {parent, name};
    }
    closedir(proc);
  }
  std::map<std::string, long> memory;
  for (const auto& [pid, info] : processes) {
    // Walks from each process up through its parents until it meets this process, pid 1, or a
    // parent not in the list, which ends the walk with 0. As a result, only this process and its
    // descendants are counted.
    for (int at = pid; at > 1; at = processes.count(at) ? processes[at].first : 0) {
      if (at == getpid()) {
        // Totals are keyed by name, so several processes with the same name add up into one line.
        memory[pid == getpid() ? "shell (this process)" : info.second] += rss_kib(pid);
        break;
      }
    }
  }
  return memory;
}

// A minimal page: the bar carries the drag-region attribute, and the module script is fetched from
// /bench.js through the asset table below.
const char* page = R"HTML(<!doctype html><html><head><meta charset=utf-8>
<style>body{margin:0;background:#0a0a0b;color:#eceef0;font:14px sans-serif}.bar{height:34px;background:#16181b}</style>
<script type=module src="/bench.js"></script></head>
<body><div class=bar data-vorlune-drag-region></div><p>benchmark page</p></body></html>)HTML";

// Waits two animation frames so that a frame has been drawn before reporting "painted", and warms
// the bridge with 50 echo calls. It then makes 1,001 timed calls, which give 1,000 gaps between
// arrivals.
const char* script = R"JS(
const shell = window.__VORLUNE_SHELL__;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
await shell.invoke('painted');
for (let i = 0; i < 50; i++) await shell.invoke('echo', { i });
// The page's clock is coarse (1 ms); the shell times the gaps between consecutive calls instead.
const payload = { slug: 'abc', owner_secret: 'x'.repeat(32), fps: 30, window_id: 12345 };
const start = performance.now();
for (let i = 0; i <= 1000; i++) await shell.invoke('timed', payload);
await shell.invoke('finished', { total_ms: performance.now() - start });
)JS";

// Filled on the main thread by the invoke handler and read only after the run ends. arrivals are
// the times "timed" calls reached the shell, round_trips are the gaps between them, and page_total
// is the raw JSON payload of "finished".
struct Figures {
  double first_paint_ms = 0;
  std::vector<Clock::time_point> arrivals;
  std::vector<double> round_trips;
  std::string page_total;
};

}  // namespace

int main() {
  // The map is shared as the asset table's opaque record; lookup_asset casts the pointer back to
  // this same map type.
  auto files = std::make_shared<std::map<std::string, std::string>>();
  (*files)["/index.html"] = page;
  (*files)["/bench.js"] = script;

  AppContext context;
  context.settings.identifier = "com.kestrafen.vorlune.bench";
  context.settings.product_name = "Vorlune";
  WindowSettings window;
  window.title = "Vorlune";
  window.width = 760;
  window.height = 680;
  window.resizable = window.maximizable = window.decorations = false;
  context.settings.windows.push_back(window);
  context.assets.table = files;
  // Unknown paths give nullopt; a found file is copied out as bytes.
  context.assets.lookup_asset = [](const void* table, std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    const auto& files = *static_cast<const std::map<std::string, std::string>*>(table);
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  };

  Figures figures;
  std::map<std::string, long> memory;
  std::thread idle_probe;
  Builder builder;
  builder.invoke_handler([&](Invoke& call) {
    if (call.command == "painted") {
      figures.first_paint_ms = ms_since(main_entered);
      call.responder->resolve("null");
    } else if (call.command == "echo") {
      call.responder->resolve(call.payload);
    } else if (call.command == "timed") {
      // Stamped before resolving, so the gap to the next arrival spans one answer back to the page
      // and one new call from it.
      figures.arrivals.push_back(Clock::now());
      call.responder->resolve(call.payload);
    } else if (call.command == "finished") {
      figures.page_total = call.payload;
      for (std::size_t i = 1; i < figures.arrivals.size(); ++i)
        figures.round_trips.push_back(
            std::chrono::duration<double, std::milli>(figures.arrivals[i] - figures.arrivals[i - 1]).count());
      call.responder->resolve("null");
      // Let the page go idle, then read the memory and end.
      idle_probe = std::thread([&, app = call.app] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        memory = memory_by_process();
        app->exit(0);
      });
    } else {
      // Unknown commands return false, and the shell answers them with "not found".
      return false;
    }
    return true;
  });
  auto code = std::move(builder).run_until_exit(std::move(context));
  // The probe's last steps may still be running when the run returns, so it is joined here, before
  // figures and memory are used.
  if (idle_probe.joinable()) idle_probe.join();
  if (!code.ok()) {
    std::fprintf(stderr, "the shell did not run: %s\n", code.error().full_text().c_str());
    return 1;
  }

  std::sort(figures.round_trips.begin(), figures.round_trips.end());
  // Nearest rank over the sorted gaps. For 1,000 gaps, the median index is 0.5 * 999 + 0.5 = 500,
  // and p99's is 989.01 + 0.5, cut to 989. With no gaps, every percentile is 0.
  auto percentile = [&](double p) {
    if (figures.round_trips.empty()) return 0.0;
    auto index = static_cast<std::size_t>(p * static_cast<double>(figures.round_trips.size() - 1) + 0.5);
    return figures.round_trips[index];
  };
  double to_main = process_start_to_main();
  std::printf("process start to main():          %8.1f ms (kernel ticks, +-10 ms)\n", to_main);
  std::printf("main() to first paint:            %8.1f ms\n", figures.first_paint_ms);
  std::printf("process start to first paint:     %8.1f ms\n", to_main + figures.first_paint_ms);
  std::printf("invoke round trip over %zu calls: median %.3f ms, p99 %.3f ms, max %.3f ms (page's total %s)\n",
              figures.round_trips.size(), percentile(0.5), percentile(0.99),
              figures.round_trips.empty() ? 0.0 : figures.round_trips.back(), figures.page_total.c_str());
  long total = 0;
  for (const auto& [name, kib] : memory) {
    std::printf("resident memory at idle: %-24s %8.1f MiB\n", name.c_str(), kib / 1024.0);
    total += kib;
  }
  std::printf("resident memory at idle: %-24s %8.1f MiB\n", "total", total / 1024.0);
  return 0;
}
