#pragma once
// Blocking calls (web requests, the room's connect, publications and close, event and statistics
// waits) run on a thread of their own; the coroutine resumes on its runtime once the call
// returns, so a slow call never holds one of the runtime's few workers.
//
// Await the result through a named local (`auto op = off_runtime(...); co_await std::move(op);`):
// GCC 12 destroys temporaries of a co_await expression twice.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace vorlune::session {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_runtime(F call) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "wrap a void call so that it returns a value");
  auto job = std::make_shared<F>(std::move(call));
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [job](auto handler) {
        // The tracked executor keeps the runtime running while the call is away.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto finish = [home](auto h, R result) mutable {
          asio::post(home, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
        };
        try {
          std::thread([job, handler = std::move(handler), finish]() mutable { finish(std::move(handler), (*job)()); })
              .detach();
        } catch (const std::system_error&) {
          finish(std::move(handler), (*job)());  // no thread to be had: the call runs here
        }
      },
      asio::use_awaitable);
}

}  // namespace vorlune::session
