/*
 * Builds the application context on a separate thread with a set stack size, then runs the shell
 * and ends the process with the code the run returns. The context body runs on a pthread. Its
 * exceptions are caught there and turned into a flag in a job record. The caller joins the thread
 * before it reads that record, so the record needs no lock. The shell builder gets the two session
 * states, the command handler and an exit hook that gives stream tasks kExitStopLimit to finish. A
 * failure to build the context or to run the shell prints one line and exits with kFatalExitCode.
 */
#include "vorlune/lib/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "vorlune/config/app_context.hpp"
#include "vorlune/config/identity.hpp"
#include "vorlune/session/commands.hpp"

namespace vorlune::lib {
namespace {

// The record handed to the thread by address. It lives on build_context_on_thread's stack and
// stays valid because that function joins the thread before it returns.
struct ContextThread {
  const ContextThreadBody* body;
  assets::EmbeddedAssets assets;
  // Filled in by the body. If it is still empty after the join, no context was built.
  std::optional<shell::AppContext> place;
  bool ended_abnormally = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  // Named here, before the body runs: named by its creator after the start, it could run unnamed.
  pthread_setname_np(pthread_self(), "app-context");
  // An exception that leaves a pthread start routine would call std::terminate. Catching it here
  // turns it into ended_abnormally, and resetting place makes sure a half-built context is never
  // returned.
  try {
    (*job->body)(job->place, job->assets);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread 'app-context' panicked: %s\n", e.what());
    job->place.reset();
    job->ended_abnormally = true;
  } catch (...) {
    std::fprintf(stderr, "thread 'app-context' panicked\n");
    job->place.reset();
    job->ended_abnormally = true;
  }
  return nullptr;
}

// The pthread calls return their error number rather than setting errno, so that number is what
// strerror is given.
Error thread_error(int code) {
  return Error("unable to create thread with 8MiB stack: " + std::string(std::strerror(code)) + " (os error " +
               std::to_string(code) + ")");
}

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(kFatalExitCode);
}

}  // namespace

Result<shell::AppContext> build_context_on_thread(assets::EmbeddedAssets assets, const ContextThreadBody& body,
                                                  std::size_t stack_size) {
  ContextThread job{&body, assets, std::nullopt};
  // Destroys the attributes on every return path below, including after pthread_create, but only
  // if initialisation succeeded.
  struct Attributes {
    pthread_attr_t attr;
    int init = pthread_attr_init(&attr);
    ~Attributes() {
      if (init == 0) pthread_attr_destroy(&attr);
    }
  } attributes;
  if (attributes.init != 0) return thread_error(attributes.init);
  if (int rc = pthread_attr_setstacksize(&attributes.attr, stack_size); rc != 0) return thread_error(rc);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attributes.attr, context_thread_main, &job); rc != 0) return thread_error(rc);
  // The job record is read only after a successful join. A failed join is reported with the same
  // notice as a failed body.
  if (int rc = pthread_join(thread, nullptr); rc != 0) return Error(std::string(kContextFailedNotice));
  if (job.ended_abnormally || !job.place) return Error(std::string(kContextFailedNotice));
  return std::move(*job.place);
}

// stop_before_exit returning true means every stream task ended within kExitStopLimit. Otherwise
// this reports how many are still running and each end notice that got no answer, then lets the
// exit go on.
void end_streams_before_exit(shell::AppHandle& app) {
  auto& state = app.state<session::PublisherState>();
  if (session::stop_before_exit(app, state, kExitStopLimit)) return;
  std::fprintf(stderr,
               "vorlune: %d stream task(s) still under way after %lld ms (a room join or an end notice without an "
               "answer); the program ends without them\n",
               state.tasks->running(), static_cast<long long>(kExitStopLimit.count()));
  for (const auto& url : state.tasks->unanswered_notices()) {
    std::fprintf(stderr,
                 "vorlune: the end notice (POST %s) had no answer within %lld ms: the web service was not told that "
                 "the stream ended\n",
                 url.c_str(), static_cast<long long>(kExitStopLimit.count()));
  }
}

// Passing nullptr to fflush flushes every C output stream first. _Exit then skips atexit handlers
// and static destructors, so buffered output would otherwise be lost.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void run_with(CommandBodies bodies, std::string_view version) {
  shell::Builder builder;
  builder.manage(std::make_shared<session::PublisherState>());
  builder.manage(std::make_shared<session::SwitchState>());
  builder.invoke_handler(make_command_handler(std::move(bodies)));
  builder.setup([](shell::AppHandle&) -> Result<void> { return {}; });
  builder.on_exit(end_streams_before_exit);

  // Copied into a string that the lambda captures by reference. That capture stays valid because
  // build_context_on_thread joins the thread before it returns.
  const std::string version_text(version);
  auto context = build_context_on_thread(
      assets::web_build_assets(),
      [&version_text](std::optional<shell::AppContext>& place, const assets::EmbeddedAssets& table) {
        // The built-in version takes the usual entry point. Any other version text builds the
        // context with that text instead.
        if (version_text == config::kVersion) config::context_thread_entry(place, table);
        else config::build_app_context_with_version(place, table, version_text);
      });
  if (!context) fatal(context.error().message());

  auto ran = std::move(builder).run_until_exit(std::move(context).value());
  if (!ran) fatal("error while running the application: " + ran.error().full_text());
  // Reached only when the run succeeded, and the process ends with the run's exit code.
  end_process(*ran);
}

void run(CommandBodies bodies) { run_with(std::move(bodies), config::kVersion); }

}  // namespace vorlune::lib
