#pragma once
// The async runtime: a worker pool for async commands and long-lived tasks, and a separate
// blocking pool for all disk work. No lock is held across either.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace djt {

namespace asio = boost::asio;

class Runtime {
 public:
  // worker_threads 0 means one per core.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& workers() noexcept { return workers_; }
  asio::thread_pool& blocking() noexcept { return blocking_; }

  // Stops both pools and joins their threads. The tasks still pending on the workers
  // (suspended coroutines) are destroyed with the runtime, so whatever they refer to must
  // outlive it.
  void stop();

 private:
  asio::io_context workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

// Runs `job` on `pool` and resumes the calling coroutine on its own executor; an exception
// thrown by the job is rethrown in the caller. The one way core and gateway leave an I/O
// thread for disk or database work. (A plain `co_await post(pool, use_awaitable)` would not
// move the coroutine: use_awaitable delivers the completion through the coroutine's own
// executor, so the job would block a worker.)
template <class Job>
asio::awaitable<std::invoke_result_t<Job>> run_blocking(asio::thread_pool& pool, Job job) {
  using Result = std::invoke_result_t<Job>;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool, [&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<Result>) job();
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
  if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace djt
