#pragma once
// Blocking calls (web requests, the room's connect, publications and close, event and statistics
// waits) run on a thread of their own; the coroutine resumes on its runtime once the call
// returns, so a slow call never holds one of the runtime's few workers.
//
// Each call returns a Result; an exception that escapes it becomes that Result's error, so a
// throwing platform call fails its step like any other error instead of ending the process.
//
// Await the result through a named local (`auto op = off_runtime(...); co_await std::move(op);`):
// GCC 12 destroys temporaries of a co_await expression twice.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "vorlune/error.hpp"

namespace vorlune::session {

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

// Runs `call`, turning an exception that escapes it into the call's error.
template <typename F>
std::invoke_result_t<F&> call_catching(F& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("exceção desconhecida");
  }
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_runtime(F call) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(is_result<R>::value, "an off-runtime call returns a Result");
  auto job = std::make_shared<F>(std::move(call));
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [job](auto handler) {
        using Handler = decltype(handler);
        // The tracked executor keeps the runtime running while the call is away.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Shared, so that the handler is still here when no thread can be had.
        auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto finish = [home, waiting](R result) mutable {
          asio::post(home, [waiting, result = std::move(result)]() mutable {
            auto h = std::move(**waiting);
            waiting->reset();
            std::move(h)(std::move(result));
          });
        };
        try {
          std::thread([job, finish]() mutable { finish(call_catching(*job)); }).detach();
        } catch (const std::system_error&) {
          finish(call_catching(*job));  // no thread to be had: the call runs here
        }
      },
      asio::use_awaitable);
}

}  // namespace vorlune::session
