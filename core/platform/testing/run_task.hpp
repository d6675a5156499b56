#pragma once
// Runs one coroutine on an executor: `start_task` hands back a future of its value,
// `run_task` waits for it (the value type need not be default-constructible, unlike with
// `use_future`). Exceptions reach the future.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <memory>

namespace djt::testing {

template <class Executor, class T>
std::future<T> start_task(Executor&& executor, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      executor,
      [promise, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        try {
          promise->set_value(co_await std::move(task));
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      boost::asio::detached);
  return future;
}

template <class Executor, class T>
T run_task(Executor&& executor, boost::asio::awaitable<T> task) {
  return start_task(std::forward<Executor>(executor), std::move(task)).get();
}

}  // namespace djt::testing
