#pragma once
// The async runtime: a worker pool for async commands and long-lived tasks, and a separate
// blocking pool for all disk work. No lock is held across either.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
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

  // Stops both pools and joins their threads.
  void stop();

 private:
  asio::io_context workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

// Runs `job` on the blocking pool and resumes the calling coroutine on its own executor.
// An exception thrown by the job is rethrown in the caller.
template <class Job>
asio::awaitable<std::invoke_result_t<Job>> run_blocking(asio::thread_pool& pool, Job job) {
  using Result = std::invoke_result_t<Job>;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool.get_executor(), asio::use_awaitable);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try { job(); } catch (...) { failure = std::current_exception(); }
    co_await asio::post(home, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try { result.emplace(job()); } catch (...) { failure = std::current_exception(); }
    co_await asio::post(home, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace djt
