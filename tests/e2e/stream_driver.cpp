// Drives the application's command dispatcher in-process, without a window: one JSON command per
// line on stdin ({"id": 1, "cmd": "start_stream", "payload": {...}}), answers and events as JSON
// lines on stdout ({"id": 1, "ok": true, "value": ...} / {"event": "...", "payload": ...}).
// One command of its own, "sender_stats", answers the outbound RTP counters of the last published
// video track ({"framesSent": N, "framesEncoded", "totalEncodeTime", "packetsSent",
// "totalPacketSendDelay", "bytesSent", "headerBytesSent", "retransmittedBytesSent",
// "retransmittedPacketsSent", "targetBitrate", "nackCount", "pliCount", "width", "height",
// "remotePacketsLost", "qpSum"}), for benchmarks that compare them with frames pushed, time the sender and
// follow it over a shaped link.
// Another, "heap_stats", answers the allocator's figures ({"in_use", "free", "mmapped": bytes,
// "arenas": N}), for benchmarks that tell memory held by live objects from memory the allocator
// keeps after their end.

#include <boost/asio/thread_pool.hpp>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <typeindex>

#include "vorlune/allocator.hpp"
#include "vorlune/app/command_bodies.hpp"
#include "vorlune/lib/dispatch.hpp"
#include "vorlune/session/live_platform.hpp"
#include "vorlune/session/managed_state.hpp"
#include "track_keeping_platform.hpp"

namespace {

using namespace vorlune;

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << '\n' << std::flush;
}

class HeadlessApp final : public shell::AppHandle {
 public:
  HeadlessApp() : pool_(4) {
    states_[typeid(session::PublisherState)] = std::make_shared<session::PublisherState>();
    states_[typeid(session::SwitchState)] = std::make_shared<session::SwitchState>();
  }
  ~HeadlessApp() override { pool_.join(); }

  void emit(std::string_view event, std::string payload) override {
    print_line(R"({"event":)" + nlohmann::json(std::string(event)).dump() + R"(,"payload":)" + payload + "}");
  }
  std::shared_ptr<shell::Window> window(std::string_view) const override { return nullptr; }
  boost::asio::any_io_executor runtime() const override { return pool_.get_executor(); }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

 protected:
  void* state_ptr(std::type_index type, const char* name) const override {
    auto it = states_.find(type);
    if (it == states_.end()) {
      std::cerr << "state not registered: " << name << '\n';
      std::abort();
    }
    return it->second.get();
  }

 private:
  mutable boost::asio::thread_pool pool_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

class LineResponder final : public shell::Responder {
 public:
  explicit LineResponder(long long id) : id_(id) {}
  void resolve(std::string json) override { answer(true, json); }
  void reject(std::string json) override { answer(false, json); }

 private:
  void answer(bool ok, const std::string& json) {
    print_line(R"({"id":)" + std::to_string(id_) + R"(,"ok":)" + (ok ? "true" : "false") +
               (ok ? R"(,"value":)" : R"(,"error":)") + json + "}");
  }
  long long id_;
};

// The outbound-rtp counters of the last published video track.
void answer_sender_stats(const e2e::TrackKeeper& keeper, shell::Responder& responder) {
  auto track = keeper.last();
  if (!track) return responder.reject(nlohmann::json("no video track published yet").dump());
  auto report = track->sender_stats();
  if (!report) return responder.reject(nlohmann::json(report.error().full_text()).dump());
  // What the server reports lost (remote-inbound-rtp), where it has reported yet.
  double remote_lost = 0;
  for (const auto& entry : report.value())
    if (entry.type == "remote-inbound-rtp") remote_lost = entry.packets_lost;
  for (const auto& entry : report.value()) {
    if (entry.type == "outbound-rtp")
      return responder.resolve(nlohmann::json{{"framesSent", entry.frames_sent},
                                              {"framesEncoded", entry.frames_encoded},
                                              {"totalEncodeTime", entry.total_encode_time},
                                              {"packetsSent", entry.packets_sent},
                                              {"totalPacketSendDelay", entry.total_packet_send_delay},
                                              {"bytesSent", entry.bytes_sent},
                                              {"headerBytesSent", entry.header_bytes_sent},
                                              {"retransmittedBytesSent", entry.retransmitted_bytes_sent},
                                              {"retransmittedPacketsSent", entry.retransmitted_packets_sent},
                                              {"targetBitrate", entry.target_bitrate},
                                              {"nackCount", entry.nack_count},
                                              {"pliCount", entry.pli_count},
                                              {"width", entry.frame_width},
                                              {"height", entry.frame_height},
                                              {"remotePacketsLost", remote_lost},
                                              {"qpSum", entry.qp_sum}}
                                   .dump());
  }
  responder.reject(nlohmann::json("no outbound-rtp entry in the sender's statistics").dump());
}

// mallinfo2's sums over all arenas, and the arenas counted in malloc_info's report.
void answer_heap_stats(shell::Responder& responder) {
  const struct mallinfo2 info = mallinfo2();
  char* text = nullptr;
  std::size_t size = 0;
  std::size_t arenas = 0;
  if (FILE* out = open_memstream(&text, &size)) {
    malloc_info(0, out);
    std::fclose(out);
    const std::string report(text, size);
    for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++arenas;
    std::free(text);
  }
  responder.resolve(nlohmann::json{{"in_use", info.uordblks + info.hblkhd},
                                   {"free", info.fordblks},
                                   {"mmapped", info.hblkhd},
                                   {"arenas", arenas}}
                        .dump());
}

}  // namespace

int main() {
  vorlune::return_large_blocks_to_system();  // as the program itself does
  auto app = std::make_shared<HeadlessApp>();
  auto keeper = std::make_shared<e2e::TrackKeeper>();
  auto handler = lib::make_command_handler(
      app::command_bodies(std::make_shared<e2e::TrackKeepingPlatform>(session::make_live_platform(), keeper)));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
      print_line(R"({"fatal":)" + nlohmann::json(e.what()).dump() + "}");
      continue;
    }
    const long long id = request.value("id", 0LL);
    shell::Invoke invoke;
    invoke.command = request.value("cmd", std::string());
    invoke.payload = request.contains("payload") ? request["payload"].dump() : "{}";
    invoke.app = app;
    invoke.responder = std::make_shared<LineResponder>(id);
    if (invoke.command == "sender_stats") {
      answer_sender_stats(*keeper, *invoke.responder);
      continue;
    }
    if (invoke.command == "heap_stats") {
      answer_heap_stats(*invoke.responder);
      continue;
    }
    if (!handler(invoke)) invoke.responder->reject(nlohmann::json(shell::not_found_message(invoke.command)).dump());
  }
  return 0;
}
