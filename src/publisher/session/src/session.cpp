#include "vorlune/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <nlohmann/json.hpp>

#include "vorlune/session/commands.hpp"
#include "vorlune/session/end_notice.hpp"
#include "vorlune/session/background_tasks.hpp"
#include "vorlune/session/switch_context.hpp"
#include "off_runtime.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string stream_url(const std::string& app_url, const std::string& slug, const char* suffix) {
  return app_url + "/api/streams/" + http::encode_path_segment(slug) + suffix;
}

std::int64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

Result<std::string> request_host_token(http::Client& client, const StartStreamArgs& args) {
  const std::string url = stream_url(args.app_url, args.slug, "/host-token");
  auto response = client.post(url, "Authorization", "Bearer " + args.owner_secret);
  if (!response.ok()) return std::move(response).error().context("POST host-token falhou");
  if (response->status >= 400 && response->status <= 599) {
    return Error("host-token devolveu erro (409 = já tem publisher, sala encerrada, etc.)",
                 {"HTTP status " + std::to_string(response->status) + " for url (" + url + ")"});
  }
  if (response->body_error) {
    return std::move(*response->body_error).context("resposta de host-token não é o JSON esperado");
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    return Error("resposta de host-token não é o JSON esperado", {e.what()});
  }
  if (!body.is_object()) return Error("sem token na resposta");
  auto token = body.find("token");
  if (token == body.end() || !token->is_string()) return Error("sem token na resposta");
  return token->get<std::string>();
}

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Closes and lets go of the room; its result, and anything it throws, is ignored.
void close_room(std::shared_ptr<Room>& room) {
  if (!room) return;
  auto closing = [&room]() -> Result<void> {
    room->close();
    return {};
  };
  (void)call_catching(closing);
  room.reset();
}

// What the session has started, undone in reverse on the failure path.
struct Started {
  Started(std::shared_ptr<SessionTasks> tasks, std::uint64_t order) : tasks_(std::move(tasks)), order_(order) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() { left_room(); }

  // The room is behind us (closed, or never joined): a later session may publish.
  void left_room() {
    if (tasks_) tasks_->left_room(order_);
  }

  asio::awaitable<void> undo() {
    auto undoing = off_runtime([this]() -> Result<void> {
      undo_now();
      return {};
    });
    (void)co_await std::move(undoing);
  }

  std::shared_ptr<Room> room;
  media::StopFlag session_stop;  // set once the background tasks run
  media::StopFlag capture_stop;

  void undo_now() {
    if (session_stop) session_stop->store(true);
    if (capture_stop) capture_stop->store(true);
    close_room(room);
    left_room();
  }

 private:
  std::shared_ptr<SessionTasks> tasks_;
  std::uint64_t order_;
};

// The session was stopped while the set-up still went on, and either the exit has sent its end
// notice (the stream is over for the web service) or a newer session waits for this one to leave
// its room: the session leaves without publishing (more). The end notice goes out unless it went
// already; a session that a newer one replaced says nothing more to the page, whose status is the
// newer session's now.
asio::awaitable<Result<void>> leave_before_live(Started& started, const SessionParams& params, SnapshotGate& gate,
                                                const std::shared_ptr<EndNotice>& notice, bool superseded) {
  co_await started.undo();
  auto ending = off_runtime([&notice]() -> Result<void> {
    (void)notice->send();
    return {};
  });
  (void)co_await std::move(ending);
  if (superseded) {
    gate.close();
  } else {
    gate.emit_final(*params.app, ended_snapshot());
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> run_session(SessionParams params, std::shared_ptr<Platform> platform,
                                          std::shared_ptr<SnapshotGate> gate) {
  const auto executor = co_await asio::this_coro::executor;
  const StartStreamArgs& args = params.args;
  Started started(params.tasks, params.order);
  // The platform's quick calls run here; like the blocking ones, what they throw is their error.
  auto quick = [](auto call) { return call_catching(call); };

  // Both addresses pass the checks their clients make before anyone is asked: once the host token
  // is issued the web service holds the stream live, so an address that can never work must not
  // get that far. The messages are those of the step that would fail.
  // (Named locals, not if-initialisers: GCC 12 mishandles those around a co_return.)
  auto web_checked = http::check_request(stream_url(args.app_url, args.slug, "/host-token"), "Bearer " + args.owner_secret);
  if (!web_checked.ok()) co_return std::move(web_checked).error().context("POST host-token falhou");
  auto room_checked = quick([&] { return platform->check_room_url(args.livekit_url); });
  if (!room_checked.ok()) co_return std::move(room_checked).error().context("conexão com a sala do LiveKit falhou");

  // Host token.
  std::shared_ptr<http::Client> client = platform->http_client();
  auto asking = off_runtime([&client, &args] { return request_host_token(*client, args); });
  auto token = co_await std::move(asking);
  if (!token.ok()) co_return std::move(token).error();
  // From the host token on the web service holds the stream live: the end notice is owed, also
  // to an exit that comes while a later step is held up.
  auto notice = std::make_shared<EndNotice>(client, stream_url(args.app_url, args.slug, "/end"),
                                            "Bearer " + args.owner_secret,
                                            params.tasks ? params.tasks->notice_report() : report_on_stderr);
  if (params.tasks) params.tasks->owe(notice);
  // A page's stop does not cut the set-up short (the session goes live and ends at its first look
  // at the flag); one whose end notice the exit has sent already does, and so does one after
  // which a newer session was started, before each step that would go further into the room.
  auto superseded = [&params] { return params.tasks && params.tasks->superseded(params.order); };
  auto over = [&params, &notice, &superseded] { return params.stop->load() && (notice->sent() || superseded()); };
  auto leave = [&] { return leave_before_live(started, params, *gate, notice, superseded()); };
  if (over()) {
    auto leaving = leave();
    co_return co_await std::move(leaving);
  }

  // Room.
  auto connecting = off_runtime([&platform, &args, &token] { return platform->connect_room(args.livekit_url, token.value()); });
  auto room = co_await std::move(connecting);
  if (!room.ok()) co_return std::move(room).error().context("conexão com a sala do LiveKit falhou");
  started.room = room.value();
  if (over()) {
    auto leaving = leave();
    co_return co_await std::move(leaving);
  }

  // Source and encoder path.
  auto source = quick([&] { return platform->resolve_source(args.window_id); });
  if (!source.ok()) {
    co_await started.undo();
    co_return std::move(source).error().context("fonte de captura inválida");
  }
  auto cuda = quick([&]() -> Result<bool> { return platform->probe_cuda(); });
  const bool software_encoder = !(cuda.ok() && cuda.value());
  const std::int64_t live_since = unix_millis_now();

  auto counters = std::make_shared<media::StreamCounters>();
  auto capture_size = std::make_shared<CaptureSizeCell>();
  capture_size->store(media::sent_size(source->width, source->height));
  auto rtt = std::make_shared<RttCell>();
  const SnapshotContext snapshots{capture_size, params.viewers, rtt, live_since, software_encoder, gate};

  // Those already in the room when it was joined are watching too; from here on the room-event
  // task counts arrivals and departures.
  params.viewers->store(started.room->participants_at_join());
  asio::co_spawn(executor, run_room_event_loop(params.app, snapshots, started.room->take_events(), params.viewers),
                 asio::detached);
  asio::co_spawn(executor, run_stats_ticker(params.app, snapshots, params.stop, counters, software_encoder),
                 asio::detached);
  started.session_stop = params.stop;

  // Video.
  const bool maintain_framerate = args.degradation == "maintain-framerate";
  auto video_source =
      quick([&] { return platform->create_video_source(source->width, source->height, software_encoder); });
  if (!video_source.ok()) {
    co_await started.undo();
    co_return std::move(video_source).error().context("publish do vídeo falhou");
  }
  VideoPublishOptions video_options;
  video_options.max_bitrate_bps = software_encoder ? args.max_bitrate_bps : 60'000'000;
  video_options.max_framerate = static_cast<double>(args.fps);
  video_options.maintain_framerate = maintain_framerate;
  // Two sessions of the program never publish at once: an earlier one, stopped but still in its
  // set-up, leaves its room first (it gives way at its next step). A session that is itself over
  // meanwhile (the exit) stops waiting and leaves at the check below.
  if (params.tasks) {
    auto waiting = off_runtime([&params, &over]() -> Result<void> {
      const auto deadline = std::chrono::steady_clock::now() + kEarlierSessionLimit;
      while (!params.tasks->wait_for_earlier(params.order, 200ms)) {
        if (over()) return {};
        if (std::chrono::steady_clock::now() >= deadline)
          return Error("a transmissão anterior não saiu da sala a tempo (" +
                       std::to_string(kEarlierSessionLimit.count()) + " ms)");
      }
      return {};
    });
    auto earlier_gone = co_await std::move(waiting);
    if (!earlier_gone.ok()) {
      co_await started.undo();
      co_return std::move(earlier_gone).error().context("publish do vídeo falhou");
    }
  }
  if (over()) {
    auto leaving = leave();
    co_return co_await std::move(leaving);
  }
  auto publishing = off_runtime([&started, &video_source, &video_options] {
    return started.room->publish_video(video_source.value(), video_options);
  });
  auto track = co_await std::move(publishing);
  if (!track.ok()) {
    co_await started.undo();
    co_return std::move(track).error().context("publish do vídeo falhou");
  }
  if (over()) {
    auto leaving = leave();
    co_return co_await std::move(leaving);
  }

  started.capture_stop = media::make_stop_flag();
  auto video_started = quick([&] {
    return platform->start_video_capture(
        {source.value(), video_source.value(), started.capture_stop, counters, args.fps, software_encoder, capture_size});
  });
  if (!video_started.ok()) {
    co_await started.undo();
    co_return std::move(video_started).error();
  }
  asio::co_spawn(executor, run_rtt_poller(params.stop, track.value(), rtt), asio::detached);

  // Sound.
  auto audio_source = quick([&] { return platform->create_audio_source(); });
  if (!audio_source.ok()) {
    co_await started.undo();
    co_return std::move(audio_source).error().context("publish do áudio falhou");
  }
  if (over()) {
    auto leaving = leave();
    co_return co_await std::move(leaving);
  }
  auto publishing_audio = off_runtime([&started, &audio_source] { return started.room->publish_audio(audio_source.value()); });
  auto audio_published = co_await std::move(publishing_audio);
  if (!audio_published.ok()) {
    co_await started.undo();
    co_return std::move(audio_published).error().context("publish do áudio falhou");
  }
  if (over()) {
    auto leaving = leave();
    co_return co_await std::move(leaving);
  }
  // A sound thread that cannot start leaves the stream without sound, nothing more.
  (void)quick([&] { return platform->start_audio_capture({started.capture_stop, audio_source.value(), source->pid}); });

  // Live.
  auto context = std::make_shared<SwitchContext>(started.capture_stop);
  context->app = params.app;
  context->video_source = video_source.value();
  context->capture_size = capture_size;
  context->counters = counters;
  context->viewers = params.viewers;
  context->audio_source = audio_source.value();
  context->live_since = live_since;
  context->fps = args.fps;
  context->software_encoder = software_encoder;
  context->gate = gate;
  store_switch_context(*params.app, context);

  gate->emit_live(*params.app, build_live_snapshot(snapshots, std::nullopt, std::nullopt));

  while (!params.stop->load()) co_await sleep_for(200ms);

  // Orderly end. The context stays in SwitchState only if no newer session replaced it; our own
  // capture is stopped either way, so no capture thread outlives the stream. A room that fails to
  // close does not hold back the end notice.
  take_switch_context(*params.app, context.get());
  context->stop_capture();
  auto ending = off_runtime([&started, &notice]() -> Result<void> {
    close_room(started.room);
    started.left_room();
    (void)notice->send();
    return {};
  });
  (void)co_await std::move(ending);
  gate->emit_final(*params.app, ended_snapshot());
  co_return Result<void>{};
}

asio::awaitable<void> run_session_task(SessionParams params, std::shared_ptr<Platform> platform) {
  const auto running = std::move(params.running);  // let go once the last snapshot is out
  auto app = params.app;
  auto tasks = params.tasks;
  const auto order = params.order;
  auto gate = std::make_shared<SnapshotGate>();
  auto result = co_await run_session(std::move(params), std::move(platform), gate);
  if (result.ok()) co_return;
  // The page shows a newer session by now: the failure of one it replaced is not its status.
  if (tasks && tasks->superseded(order)) {
    gate->close();
  } else {
    gate->emit_final(*app, error_snapshot(result.error().full_text()));
  }
}

}  // namespace vorlune::session
