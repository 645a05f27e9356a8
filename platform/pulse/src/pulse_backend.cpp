#include "vorlune/pulse/pulse_backend.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "vorlune/pulse/process_tree.hpp"
#include "vorlune/pulse/sound_mixer.hpp"

namespace vorlune::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// Replies to activation-time requests normally come in milliseconds; this only keeps a server that
// accepted the connection and then froze from holding the thread for ever.
constexpr auto request_limit = std::chrono::seconds(10);
// While capturing, the server is asked something at least this often, so that a silent capture
// can tell a quiet program from a server that stopped answering.
constexpr auto probe_interval = std::chrono::milliseconds(500);
// How long a server that has answered again may take to deliver the sound it still had: one
// that was held up answers what waited at once and catches up on its sound just after.
constexpr auto delivery_grace = std::chrono::milliseconds(25);
// How far behind the real-time clock all recordings may fall before the server is asked (30 ms).
constexpr std::uint32_t quiet_frames = 1440;
// The server delivers recordings in fragments of about this size (10 ms).
constexpr std::uint32_t fragment_bytes = 1920;
// The mixer's stream for the default output's monitor.
constexpr std::uint32_t monitor_key = 0;

Error pulse_error(std::string message, pa_context* context) {
  return Error(std::move(message), {pa_strerror(pa_context_errno(context))});
}

std::optional<std::uint32_t> process_id_of(const pa_proplist* props) {
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || ptr != end || pid == 0) return std::nullopt;
  return pid;
}

class PulseLoopbackClient;

// One recording: the default output's monitor (pid 0) or one sink-input of the target tree.
struct Recording {
  PulseLoopbackClient* owner = nullptr;
  std::uint32_t key = 0;       // sink-input index, or monitor_key
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  bool dead = false;           // killed, failed or moved: never read again
};

class PulseLoopbackClient final : public LoopbackClient {
 public:
  PulseLoopbackClient(std::uint32_t pid) : pid_(pid) {}
  ~PulseLoopbackClient() override;

  Result<void> connect(const PulseOptions& options);

  Result<void> initialize() override;
  Result<void> start() override;
  Result<void> stop() override;
  Result<std::uint32_t> next_packet_frames() override;
  Result<void> read_packet(std::vector<std::uint8_t>& out) override;
  WaitOutcome wait(std::chrono::milliseconds timeout) override;

 private:
  // Runs the loop once, sleeping at most until `until`. False when the loop cannot run.
  bool iterate(Clock::time_point until);
  // Runs the loop until `done` or the connection fails or request_limit passes.
  Result<void> run_until(const std::function<bool()>& done, const char* what);
  bool context_alive() const;

  Result<void> find_monitor_source();
  Result<void> open_recording(std::uint32_t key, std::uint32_t sink_input, std::uint32_t sink,
                              const char* device);
  void drop_recording(std::uint32_t key);
  void sweep_dead_recordings();
  void on_sink_input(const pa_sink_input_info& info);
  void on_stream_read(Recording& recording);
  void on_stream_gone(Recording& recording, bool failed);
  void after_dispatch();

  static void subscribe_cb(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                           void* self);
  static void sink_input_info_cb(pa_context* c, const pa_sink_input_info* info, int eol,
                                 void* self);
  static void stream_read_cb(pa_stream* s, std::size_t nbytes, void* recording);
  static void stream_state_cb(pa_stream* s, void* recording);
  static void stream_moved_cb(pa_stream* s, void* recording);
  static void probe_cb(pa_context* c, const pa_server_info* info, void* self);

  const std::uint32_t pid_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::string monitor_source_;
  std::map<std::uint32_t, Recording> recordings_;
  // Silence waits for the server's answer, which covers its jitter: the margin before asking is
  // shorter than the mixer's own, so that silence still comes well within 100 ms.
  SoundMixer mixer_{SoundMixer::Tuning{.quiet_frames = quiet_frames}};
  bool started_ = false;
  bool signalled_ = false;
  bool listing_done_ = false;
  std::optional<Error> monitor_error_;
  // Silence is made only for time up to here, so that sound of that time that is merely late is
  // sent late rather than replaced: a busy or held-up server delivers it all at once later. It is
  // the time a question was asked that the server has answered, delivery_grace ago or more.
  Clock::time_point answered_until_{};
  // The latest answer not counted yet: when its question was asked, and when it counts.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> answer_;
  Clock::time_point next_probe_{};
  Clock::time_point probe_sent_{};
  bool probe_pending_ = false;
};

PulseLoopbackClient::~PulseLoopbackClient() {
  for (auto& [key, recording] : recordings_) {
    pa_stream_set_read_callback(recording.stream, nullptr, nullptr);
    pa_stream_set_state_callback(recording.stream, nullptr, nullptr);
    pa_stream_set_moved_callback(recording.stream, nullptr, nullptr);
    pa_stream_disconnect(recording.stream);
    pa_stream_unref(recording.stream);
  }
  recordings_.clear();
  if (context_ != nullptr) {
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

bool PulseLoopbackClient::context_alive() const {
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

bool PulseLoopbackClient::iterate(Clock::time_point until) {
  const auto now = Clock::now();
  const auto wait_us =
      until <= now ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
  const int timeout = static_cast<int>(std::min<std::int64_t>(wait_us, 60'000'000));
  if (pa_mainloop_prepare(loop_, timeout) < 0) return false;
  if (pa_mainloop_poll(loop_) < 0) return false;
  if (pa_mainloop_dispatch(loop_) < 0) return false;
  return true;
}

Result<void> PulseLoopbackClient::run_until(const std::function<bool()>& done, const char* what) {
  const auto limit = Clock::now() + request_limit;
  while (!done()) {
    if (!context_alive()) return pulse_error(what, context_);
    if (Clock::now() >= limit) return Error(what, {"o servidor de som não respondeu"});
    if (!iterate(limit)) return Error(what, {"o laço do cliente de som parou"});
  }
  return {};
}

Result<void> PulseLoopbackClient::connect(const PulseOptions& options) {
  loop_ = pa_mainloop_new();
  if (loop_ == nullptr) return Error("pa_mainloop_new falhou");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.client_name.c_str());
  context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), options.client_name.c_str(),
                                          props);
  pa_proplist_free(props);
  if (context_ == nullptr) return Error("pa_context_new falhou");
  const char* server = options.server.empty() ? nullptr : options.server.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return pulse_error("conexão com o servidor de som falhou", context_);
  if (auto r = run_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                         "conexão com o servidor de som falhou");
      !r)
    return r;

  if (pid_ == 0) return find_monitor_source();

  pa_context_set_subscribe_callback(context_, subscribe_cb, this);
  bool subscribed = false;
  bool subscribe_ok = false;
  struct Reply {
    bool* done;
    bool* ok;
  } reply{&subscribed, &subscribe_ok};
  pa_operation* op = pa_context_subscribe(
      context_, PA_SUBSCRIPTION_MASK_SINK_INPUT,
      [](pa_context*, int success, void* r) {
        auto* answer = static_cast<Reply*>(r);
        *answer->done = true;
        *answer->ok = success != 0;
      },
      &reply);
  if (op == nullptr) return pulse_error("inscrição nos eventos de som falhou", context_);
  pa_operation_unref(op);
  if (auto r = run_until([&] { return subscribed; }, "inscrição nos eventos de som falhou"); !r)
    return r;
  if (!subscribe_ok) return pulse_error("inscrição nos eventos de som falhou", context_);
  return {};
}

Result<void> PulseLoopbackClient::find_monitor_source() {
  struct Lookup {
    bool done = false;
    std::string value;
  };
  Lookup sink;
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* l) {
        auto* lookup = static_cast<Lookup*>(l);
        if (info != nullptr && info->default_sink_name != nullptr)
          lookup->value = info->default_sink_name;
        lookup->done = true;
      },
      &sink);
  if (op == nullptr) return pulse_error("consulta ao servidor de som falhou", context_);
  pa_operation_unref(op);
  if (auto r = run_until([&] { return sink.done; }, "consulta ao servidor de som falhou"); !r)
    return r;
  if (sink.value.empty()) return Error("o servidor de som não tem saída padrão");

  Lookup monitor;
  op = pa_context_get_sink_info_by_name(
      context_, sink.value.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* l) {
        auto* lookup = static_cast<Lookup*>(l);
        if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr)
          lookup->value = info->monitor_source_name;
        if (eol != 0) lookup->done = true;
      },
      &monitor);
  if (op == nullptr) return pulse_error("consulta à saída de som falhou", context_);
  pa_operation_unref(op);
  if (auto r = run_until([&] { return monitor.done; }, "consulta à saída de som falhou"); !r)
    return r;
  if (monitor.value.empty())
    return Error("a saída de som padrão não tem monitor", {std::move(sink.value)});
  monitor_source_ = std::move(monitor.value);
  return {};
}

Result<void> PulseLoopbackClient::initialize() {
  if (pid_ == 0) {
    if (auto r = open_recording(monitor_key, PA_INVALID_INDEX, PA_INVALID_INDEX,
                                monitor_source_.c_str());
        !r)
      return r;
    Recording& recording = recordings_.at(monitor_key);
    if (auto r = run_until(
            [&] {
              return recording.dead || pa_stream_get_state(recording.stream) == PA_STREAM_READY;
            },
            "abertura da gravação do monitor falhou");
        !r)
      return r;
    if (monitor_error_) return *monitor_error_;
    return {};
  }
  // The target's streams that already play; those it opens later come as events.
  listing_done_ = false;
  pa_operation* op = pa_context_get_sink_input_info_list(context_, sink_input_info_cb, this);
  if (op == nullptr) return pulse_error("lista das saídas de som dos programas falhou", context_);
  pa_operation_unref(op);
  return run_until([this] { return listing_done_; },
                   "lista das saídas de som dos programas falhou");
}

Result<void> PulseLoopbackClient::open_recording(std::uint32_t key, std::uint32_t sink_input,
                                                 std::uint32_t sink, const char* device) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, capture_sample_rate,
                            static_cast<std::uint8_t>(capture_channels)};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_stream* stream = pa_stream_new(context_, "Vorlune capture", &spec, &map);
  if (stream == nullptr) return pulse_error("pa_stream_new falhou", context_);
  if (sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, sink_input) < 0) {
    pa_stream_unref(stream);
    return pulse_error("pa_stream_set_monitor_stream falhou", context_);
  }
  auto [it, inserted] = recordings_.try_emplace(key);
  Recording& recording = it->second;
  recording.owner = this;
  recording.key = key;
  recording.sink = sink;
  recording.stream = stream;
  recording.dead = false;
  pa_stream_set_read_callback(stream, stream_read_cb, &recording);
  pa_stream_set_state_callback(stream, stream_state_cb, &recording);
  pa_stream_set_moved_callback(stream, stream_moved_cb, &recording);

  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);  // the server's defaults, except:
  attr.fragsize = fragment_bytes;
  int flags = PA_STREAM_ADJUST_LATENCY;
  // A recording of one program's stream must die with that stream rather than be moved elsewhere
  // (PipeWire would otherwise fall back to recording everything).
  if (sink_input != PA_INVALID_INDEX) flags |= PA_STREAM_DONT_MOVE;
  if (pa_stream_connect_record(stream, device, &attr, static_cast<pa_stream_flags_t>(flags)) < 0) {
    drop_recording(key);
    return pulse_error("pa_stream_connect_record falhou", context_);
  }
  mixer_.add_stream(key);
  return {};
}

void PulseLoopbackClient::drop_recording(std::uint32_t key) {
  const auto it = recordings_.find(key);
  if (it == recordings_.end()) return;
  pa_stream* stream = it->second.stream;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  recordings_.erase(it);
  mixer_.remove_stream(key);
}

void PulseLoopbackClient::sweep_dead_recordings() {
  std::vector<std::uint32_t> dead;
  for (const auto& [key, recording] : recordings_)
    if (recording.dead) dead.push_back(key);
  for (const auto key : dead) drop_recording(key);
}

void PulseLoopbackClient::on_sink_input(const pa_sink_input_info& info) {
  const auto owner = process_id_of(info.proplist);
  const bool ours = owner && in_process_tree(*owner, pid_);
  const auto it = recordings_.find(info.index);
  if (!ours || info.sink == PA_INVALID_INDEX) {
    if (it != recordings_.end()) it->second.dead = true;
    return;
  }
  if (it != recordings_.end() && !it->second.dead && it->second.sink == info.sink) return;
  // New, or moved to another output: record it afresh where it plays now.
  if (it != recordings_.end()) drop_recording(info.index);
  (void)open_recording(info.index, info.index, info.sink, nullptr);
}

void PulseLoopbackClient::on_stream_read(Recording& recording) {
  // Sound before start or after stop is read and thrown away.
  while (!recording.dead && pa_stream_readable_size(recording.stream) > 0) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(recording.stream, &data, &size) < 0 || size == 0) break;
    if (started_ && data != nullptr)
      mixer_.push(recording.key, static_cast<const std::uint8_t*>(data), size);
    else if (started_)  // a hole in the recording
      mixer_.push_silence(recording.key, size / capture_bytes_per_frame);
    pa_stream_drop(recording.stream);
  }
}

void PulseLoopbackClient::on_stream_gone(Recording& recording, bool failed) {
  if (recording.dead) return;
  recording.dead = true;
  mixer_.remove_stream(recording.key);  // nothing more of it reaches the mix
  if (pid_ == 0 && failed)
    monitor_error_ = Error("a gravação do monitor parou",
                           {monitor_source_, pa_strerror(pa_context_errno(context_))});
}

void PulseLoopbackClient::after_dispatch() {
  sweep_dead_recordings();
  const auto now = Clock::now();
  if (answer_ && answer_->second <= now) {
    answered_until_ = std::max(answered_until_, answer_->first);
    answer_.reset();
  }
  const std::size_t before = mixer_.ready_frames();
  mixer_.pump(now, answered_until_);
  if (mixer_.ready_frames() > before) signalled_ = true;
  // Silence that is due but not answered for yet: ask the server; it is made once it has replied.
  const bool silence_waits = mixer_.next_silence_due() <= now && !answer_;
  if (started_ && !probe_pending_ && (now >= next_probe_ || silence_waits)) {
    if (pa_operation* op = pa_context_get_server_info(context_, probe_cb, this)) {
      pa_operation_unref(op);
      probe_pending_ = true;
      probe_sent_ = now;
    }
    next_probe_ = now + probe_interval;
  }
}

Result<void> PulseLoopbackClient::start() {
  if (!context_alive()) return pulse_error("início da gravação falhou", context_);
  const auto now = Clock::now();
  started_ = true;
  answered_until_ = now;
  answer_.reset();
  next_probe_ = now + probe_interval;
  mixer_.start(now);
  return {};
}

Result<void> PulseLoopbackClient::stop() {
  started_ = false;
  if (!context_alive()) return pulse_error("parada da gravação falhou", context_);
  return {};
}

Result<std::uint32_t> PulseLoopbackClient::next_packet_frames() {
  if (monitor_error_) return *monitor_error_;
  if (!context_alive()) return pulse_error("a conexão com o servidor de som caiu", context_);
  return static_cast<std::uint32_t>(mixer_.ready_frames());
}

Result<void> PulseLoopbackClient::read_packet(std::vector<std::uint8_t>& out) {
  if (monitor_error_) return *monitor_error_;
  mixer_.take_ready(out);
  return {};
}

WaitOutcome PulseLoopbackClient::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A failed monitor recording is reported by the next read, as a lost device would be.
    if (signalled_ || monitor_error_) {
      signalled_ = false;
      return WaitOutcome::signalled;
    }
    if (!context_alive()) return WaitOutcome::failed;
    const auto now = Clock::now();
    if (now >= deadline) return WaitOutcome::timed_out;
    // Silence that waits for an answer already asked for is no reason to wake: the reply is.
    auto silence_due = mixer_.next_silence_due();
    if (silence_due > answered_until_) {
      if (answer_) silence_due = std::max(silence_due, answer_->second);
      else if (probe_pending_) silence_due = Clock::time_point::max();
    }
    auto wake = std::min(deadline, silence_due);
    if (started_ && !probe_pending_) wake = std::min(wake, next_probe_);
    if (!iterate(wake)) return WaitOutcome::failed;
    after_dispatch();
  }
}

void PulseLoopbackClient::subscribe_cb(pa_context* c, pa_subscription_event_type_t type,
                                       std::uint32_t index, void* self) {
  auto* client = static_cast<PulseLoopbackClient*>(self);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    // Stop reading at once: the server may already be filling this recording with other sound.
    const auto it = client->recordings_.find(index);
    if (it != client->recordings_.end()) client->on_stream_gone(it->second, false);
    return;
  }
  if (pa_operation* op = pa_context_get_sink_input_info(c, index, sink_input_info_cb, self))
    pa_operation_unref(op);
}

void PulseLoopbackClient::sink_input_info_cb(pa_context*, const pa_sink_input_info* info, int eol,
                                             void* self) {
  auto* client = static_cast<PulseLoopbackClient*>(self);
  if (eol != 0) {
    client->listing_done_ = true;
    return;
  }
  if (info != nullptr) client->on_sink_input(*info);
}

void PulseLoopbackClient::stream_read_cb(pa_stream*, std::size_t, void* recording) {
  auto* r = static_cast<Recording*>(recording);
  r->owner->on_stream_read(*r);
}

void PulseLoopbackClient::stream_state_cb(pa_stream* s, void* recording) {
  auto* r = static_cast<Recording*>(recording);
  const auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
    r->owner->on_stream_gone(*r, state == PA_STREAM_FAILED);
}

void PulseLoopbackClient::stream_moved_cb(pa_stream*, void* recording) {
  auto* r = static_cast<Recording*>(recording);
  // The monitor may follow the default output; a program's recording must not go anywhere else.
  if (r->owner->pid_ != 0) r->owner->on_stream_gone(*r, false);
}

void PulseLoopbackClient::probe_cb(pa_context*, const pa_server_info*, void* self) {
  auto* client = static_cast<PulseLoopbackClient*>(self);
  client->probe_pending_ = false;
  // The reply answers for the time the question was asked, once the server has had a moment to
  // deliver what it made before: the reply may overtake it.
  if (!client->answer_)
    client->answer_.emplace(client->probe_sent_, Clock::now() + delivery_grace);
}

class PulseBackend final : public LoopbackBackend {
 public:
  explicit PulseBackend(PulseOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<LoopbackClient>> activate(std::uint32_t pid) override {
    auto client = std::make_unique<PulseLoopbackClient>(pid);
    if (auto r = client->connect(options_); !r) return std::move(r).error();
    return std::unique_ptr<LoopbackClient>(std::move(client));
  }

 private:
  PulseOptions options_;
};

}  // namespace

std::unique_ptr<LoopbackBackend> make_pulse_backend(PulseOptions options) {
  return std::make_unique<PulseBackend>(std::move(options));
}

}  // namespace vorlune::pulse
