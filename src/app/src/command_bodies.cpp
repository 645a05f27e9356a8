#include "vorlune/app/command_bodies.hpp"

#ifdef VORLUNE_HAVE_WINDOW_LIST
#include "vorlune/publisher/window_list.hpp"
#endif
#ifdef VORLUNE_HAVE_SESSION
#include "vorlune/session/commands.hpp"
#include "vorlune/session/live_platform.hpp"
#endif

namespace vorlune::app {
namespace {

Result<std::string> list_windows(shell::AppHandle& app) {
#ifdef VORLUNE_HAVE_WINDOW_LIST
  auto list = publisher::list_windows(app);
  if (!list) return std::move(list).error();
  return publisher::window_list_json(*list);
#else
  (void)app;
  return Error("a lista de janelas não está disponível nesta versão do Vorlune");
#endif
}

// Without the publishing session (a build that leaves it out) the stream commands only keep the
// managed state consistent.
[[maybe_unused]] Result<void> switch_source(shell::AppHandle& app, std::optional<std::int64_t>) {
  auto& state = app.state<lib::SwitchState>();
  std::lock_guard lock(state.mutex);
  if (!state.context) return Error(std::string(kNoActiveStream));
  return Error(std::string(kStreamingUnavailable));  // nothing fills SwitchState in this build
}

[[maybe_unused]] Result<void> start_stream(const std::shared_ptr<shell::AppHandle>&, lib::PublisherState&, lib::StartStreamArgs) {
  return Error(std::string(kStreamingUnavailable));
}

[[maybe_unused]] Result<void> stop_stream(shell::AppHandle& app, lib::PublisherState& state) {
  std::optional<std::pair<media::StopFlag, lib::ViewerCounter>> session;
  {
    std::lock_guard lock(state.mutex);
    session.swap(state.session);
  }
  if (session) session->first->exchange(true);
  auto& switching = app.state<lib::SwitchState>();
  std::lock_guard lock(switching.mutex);
  switching.context.reset();
  return {};
}

}  // namespace

lib::CommandBodies command_bodies() {
#ifdef VORLUNE_HAVE_SESSION
  std::shared_ptr<session::Platform> platform = session::make_live_platform();
  return lib::CommandBodies{
      list_windows,
      [platform](shell::AppHandle& app, std::optional<std::int64_t> window_id) {
        return session::switch_source(app, window_id, *platform);
      },
      [platform](const std::shared_ptr<shell::AppHandle>& app, lib::PublisherState& state, lib::StartStreamArgs args) {
        return session::start_stream(app, state, std::move(args), platform);
      },
      session::stop_stream};
#else
  return lib::CommandBodies{list_windows, switch_source, start_stream, stop_stream};
#endif
}

}  // namespace vorlune::app
