/*
 * Builds the dispatcher's command bodies in order: the window list turned into JSON, then switch,
 * start and stop, which pass to the session functions. The switch and start bodies capture the
 * shared platform by value, which keeps it alive as long as the bodies are held. The no-argument
 * form uses the live platform.
 */
#include "vorlune/app/command_bodies.hpp"

#include "vorlune/publisher/window_list.hpp"
#include "vorlune/session/commands.hpp"
#include "vorlune/session/live_platform.hpp"

namespace vorlune::app {
namespace {

Result<std::string> list_windows(shell::AppHandle& app) {
  auto list = publisher::list_windows(app);
  if (!list) return std::move(list).error();
  return publisher::window_list_json(*list);
}

}  // namespace

lib::CommandBodies command_bodies() { return command_bodies(session::make_live_platform()); }

lib::CommandBodies command_bodies(std::shared_ptr<session::Platform> platform) {
  return lib::CommandBodies{
      list_windows,
      [platform](shell::AppHandle& app, std::optional<std::int64_t> window_id) {
        return session::switch_source(app, window_id, *platform);
      },
      [platform](const std::shared_ptr<shell::AppHandle>& app, session::PublisherState& state, session::StartStreamArgs args) {
        return session::start_stream(app, state, std::move(args), platform);
      },
      session::stop_stream};
}

}  // namespace vorlune::app
