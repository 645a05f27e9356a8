/*
 * Implements the page's commands and the bookkeeping that lets sessions end in order. start_stream
 * registers a session in PublisherState and launches its task; stop_stream sets the session's stop
 * flag and stops capture through the SwitchContext held in SwitchState; switch_source moves
 * capture to a new source within the running stream. SessionTasks counts running tasks through the
 * tokens that enter hands out, tracks by order number the sessions still in their room so that a
 * newer one waits for older ones, and keeps owed end notices so that stop_before_exit can send any
 * a session never sent.
 */
#include "vorlune/session/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <system_error>
#include <thread>

#include "vorlune/session/end_notice.hpp"
#include "vorlune/session/session.hpp"
#include "vorlune/session/snapshot.hpp"
#include "vorlune/session/switch_context.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::session {

// The check and the registration happen under one lock, so of two overlapping starts only one
// passes and the other gets the error. running keeps the task counted until the session task lets
// go of it.
Result<void> start_stream(const std::shared_ptr<shell::AppHandle>& app, PublisherState& state,
                          StartStreamArgs args, std::shared_ptr<Platform> platform) {
  auto stop = media::make_stop_flag();
  auto viewers = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<void> running;
  std::uint64_t order = 0;
  {
    std::lock_guard lock(state.mutex);
    if (state.session) return Error("já existe uma transmissão ativa nesta sessão");
    state.session.emplace(stop, viewers);
    running = state.tasks->enter();
    order = state.tasks->begin_session();
  }
  // Emitted before the task is spawned, so it comes ahead of every snapshot the session emits.
  emit_snapshot(*app, connecting_snapshot());
  boost::asio::co_spawn(app->runtime(),
                        run_session_task({std::move(args), app, std::move(stop), std::move(viewers), std::move(running),
                                          state.tasks, order},
                                         std::move(platform)),
                        boost::asio::detached);
  return {};
}

std::shared_ptr<void> SessionTasks::enter() {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // The token owns no pointer; its deleter still runs when the last copy goes, taking the count
  // down and waking waiters. self keeps SessionTasks alive until then.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
    std::lock_guard lock(self->mutex_);
    --self->running_;
    self->changed_.notify_all();
  });
}

bool SessionTasks::wait_until_none(std::chrono::milliseconds limit) {
  return wait_until_none(std::chrono::steady_clock::now() + limit);
}

bool SessionTasks::wait_until_none(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // True once the count reaches zero before the deadline; false on timeout.
  return changed_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

int SessionTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Every notice is kept weakly for unanswered_notices. Before the exit it joins owed_ for
// send_owed_notices; once exiting_ is set no later sweep comes, so it is sent at once.
void SessionTasks::owe(const std::shared_ptr<EndNotice>& notice) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(notices_, [](const auto& known) { return known.expired(); });
    notices_.push_back(notice);
    if (!exiting_) {
      std::erase_if(owed_, [](const auto& owed) { return owed->sent(); });
      owed_.push_back(notice);
      return;
    }
  }
  send_apart(notice);
}

// Setting exiting_ makes later owe calls send directly; the sending happens after the lock is let
// go.
void SessionTasks::send_owed_notices() {
  std::vector<std::shared_ptr<EndNotice>> due;
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    for (auto& owed : owed_)
      if (!owed->sent()) due.push_back(std::move(owed));
    owed_.clear();
  }
  for (auto& notice : due) send_apart(std::move(notice));
}

std::vector<std::string> SessionTasks::unanswered_notices() const {
  std::vector<std::string> urls;
  std::lock_guard lock(mutex_);
  for (const auto& known : notices_)
    if (auto notice = known.lock(); notice && notice->unanswered()) urls.push_back(notice->url());
  return urls;
}

// Orders start at 1 and only grow, and wait_for_earlier treats the first element of in_room_ as
// the earliest session still in a room.
std::uint64_t SessionTasks::begin_session() {
  std::lock_guard lock(mutex_);
  in_room_.insert(++last_order_);
  return last_order_;
}

void SessionTasks::left_room(std::uint64_t order) {
  std::lock_guard lock(mutex_);
  if (in_room_.erase(order) > 0) changed_.notify_all();
}

// With sessions 3 and 5 in their rooms, session 5 waits until 3 leaves, while 3 passes at once.
// Returns false if the limit runs out first.
bool SessionTasks::wait_for_earlier(std::uint64_t order, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return in_room_.empty() || *in_room_.begin() >= order; });
}

// Any later start marks this session as superseded.
bool SessionTasks::superseded(std::uint64_t order) const {
  std::lock_guard lock(mutex_);
  return last_order_ > order;
}

// A notice that claim refuses is skipped, so the session and the exit do not both deliver it. The
// enter token makes wait_until_none also wait for the delivery.
void SessionTasks::send_apart(std::shared_ptr<EndNotice> notice) {
  if (!notice->claim()) return;
  auto running = enter();
  try {
    std::thread([notice, running] { notice->deliver(); }).detach();
  } catch (const std::system_error&) {
    notice->deliver();  // no thread to be had: it goes from here
  }
}

// Returns whether every task, deliveries included, finished in time. With a 4 s limit, sessions
// get up to 2 s to end themselves, the owed notices are then sent, and the wait for everything
// lasts until 4 s.
bool stop_before_exit(shell::AppHandle& app, PublisherState& state, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  (void)stop_stream(app, state);
  // A session normally ends itself in good time (room left, end notice, "ended"). One held up in
  // a step (a join that LiveKit never answers) or one that failed still owes the end notice:
  // from half time on, or once no session runs, it goes from here.
  (void)state.tasks->wait_until_none(start + limit / 2);
  state.tasks->send_owed_notices();
  return state.tasks->wait_until_none(start + limit);
}

Result<void> stop_stream(shell::AppHandle& app, PublisherState& state) {
  std::optional<std::pair<media::StopFlag, ViewerCounter>> session;
  {
    std::lock_guard lock(state.mutex);
    // Emptying state.session under the lock lets a new start pass right away, and a second stop
    // finds no session.
    session.swap(state.session);
  }
  if (session) session->first->store(true);

  auto& switch_state = app.state<SwitchState>();
  std::lock_guard lock(switch_state.mutex);
  // Once the context is cleared, switch_source sees no stream.
  if (switch_state.context) {
    (*switch_state.context)->stop_capture();
    switch_state.context.reset();
  }
  return {};
}

void store_switch_context(shell::AppHandle& app, std::shared_ptr<SwitchContext> context) {
  auto& switch_state = app.state<SwitchState>();
  std::lock_guard lock(switch_state.mutex);
  switch_state.context = std::move(context);
}

// A null only takes any context; otherwise only that one is taken, so an ending session leaves a
// newer session's context in place.
std::shared_ptr<SwitchContext> take_switch_context(shell::AppHandle& app, const SwitchContext* only) {
  auto& switch_state = app.state<SwitchState>();
  std::lock_guard lock(switch_state.mutex);
  if (!switch_state.context) return nullptr;
  if (only && switch_state.context->get() != only) return nullptr;
  auto context = std::move(*switch_state.context);
  switch_state.context.reset();
  // The flag is set while SwitchState is held: the one place two locks nest.
  context->stop_capture();
  return context;
}

Result<void> switch_source(shell::AppHandle& app, std::optional<std::int64_t> window_id, Platform& platform) {
  std::shared_ptr<SwitchContext> context;
  {
    auto& switch_state = app.state<SwitchState>();
    std::lock_guard lock(switch_state.mutex);
    // The context is copied under the lock and used after it is let go, so the platform calls
    // below do not hold SwitchState.
    if (switch_state.context) context = *switch_state.context;
  }
  const Error no_stream("nenhuma transmissão ativa pra trocar de fonte");
  if (!context) return no_stream;

  auto source = platform.resolve_source(window_id);
  if (!source.ok()) return Error(source.error().full_text());

  auto next = media::make_stop_flag();
  // The old flag is handed back only while the stream has not ended, as one step with the
  // replacement.
  auto old = context->replace_capture_stop(next);
  if (!old) return no_stream;  // the stream ended meanwhile
  // The old capture stops before the new size goes in: from its flag on, its frame reports are
  // dropped, so the size shown stays the new source's.
  (*old)->store(true);
  context->capture_size->store(media::sent_size(source->width, source->height));

  auto video = platform.start_video_capture({.source = source.value(),
                                             .video_source = context->video_source,
                                             .stop = next,
                                             .counters = context->counters,
                                             .fps = context->fps,
                                             .software_encoder = context->software_encoder,
                                             .capture_size = context->capture_size});
  if (!video.ok()) return Error(video.error().full_text());
  auto audio = platform.start_audio_capture({.stop = next, .audio_source = context->audio_source, .pid = source->pid});
  if (!audio.ok()) return Error(audio.error().full_text());

  // The switch's snapshot: the new size, and no measurements yet (no frame rate, bit rate or
  // round-trip time until the next statistics tick).
  const SnapshotContext snapshot{.capture_size = context->capture_size,
                                 .viewers = context->viewers,
                                 .rtt = nullptr,
                                 .live_since = context->live_since,
                                 .software_encoder = context->software_encoder,
                                 .gate = context->gate};
  // Uses no round-trip cell, so the snapshot carries no measurements until the next statistics
  // tick.
  context->gate->emit_live(app, build_live_snapshot(snapshot, std::nullopt, std::nullopt));
  return {};
}

}  // namespace vorlune::session
