#pragma once
// Runs one coroutine on an executor and waits for its value (the value type need not be
// default-constructible, unlike with `use_future`).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

namespace djt::testing {

template <class Executor, class T>
T run_task(Executor&& executor, boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      executor,
      [&promise, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        try {
          promise.set_value(co_await std::move(task));
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      },
      boost::asio::detached);
  return future.get();
}

}  // namespace djt::testing
