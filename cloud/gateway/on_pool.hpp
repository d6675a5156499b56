#pragma once
// Runs blocking work on a given thread pool and resumes the calling coroutine on its own
// executor. A plain `co_await asio::post(pool, use_awaitable)` does not move a coroutine:
// the completion runs on the coroutine's executor, so the work would block an I/O thread.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace djt::cloud {

namespace asio = boost::asio;

template <class Job>
asio::awaitable<std::invoke_result_t<Job>> on_pool(asio::thread_pool& pool, Job job) {
  using R = std::invoke_result_t<Job>;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool, [&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) job();
            else result.emplace(job());
          } catch (...) {
            failure = std::current_exception();
          }
          const auto home = asio::get_associated_executor(handler);
          asio::dispatch(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace djt::cloud
