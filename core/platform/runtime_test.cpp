/*
 * Checks that blocking jobs leave the worker threads free and that a coroutine is back on a worker
 * after its job. Test coroutines are started with co_spawn on a runtime of two workers, and the
 * test thread waits on their futures. The first test asks the executors which thread it is on; the
 * second holds every blocking thread on one shared future and times a short coroutine meanwhile.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <atomic>
#include <thread>
#include <stdexcept>

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Runtime, RunBlockingRunsTheJobOnTheBlockingPoolAndComesBackWithItsResultOrError) {
  djt::Runtime runtime(2, 2);
  // The lambda is named because its coroutine reads the captures through it; get() below returns
  // before it goes out of scope.
  auto task = [&]() -> asio::awaitable<void> {
    auto in_pool = co_await djt::run_blocking(runtime.blocking(), [&] {
      return runtime.blocking().get_executor().running_in_this_thread();
    });
    EXPECT_TRUE(in_pool);
    EXPECT_TRUE(runtime.workers().get_executor().running_in_this_thread());
    EXPECT_FALSE(runtime.blocking().get_executor().running_in_this_thread());

    co_await djt::run_blocking(runtime.blocking(), [] {});
    EXPECT_TRUE(runtime.workers().get_executor().running_in_this_thread());

    bool threw = false;
    try {
      co_await djt::run_blocking(runtime.blocking(), []() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "disk";
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(runtime.workers().get_executor().running_in_this_thread());
  };
  asio::co_spawn(runtime.workers(), task(), asio::use_future).get();
}

// Ten disk jobs that cannot finish until a quick async command has answered: were the jobs
// on the workers, the command would never get a thread and the wait below would time out.
TEST(Runtime, AQuickAsyncCommandAnswersWhileTenLongDiskJobsRun) {
  // One blocking thread per job: with nine, started would stay at 9 and the check below would
  // fail.
  djt::Runtime runtime(2, 10);
  constexpr int kJobs = 10;
  std::atomic<int> started{0};
  std::promise<void> answered;
  // Shared, since all ten jobs wait on the one promise.
  auto release = answered.get_future().share();
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    // Passed uncalled, so co_spawn keeps the lambda alive with the coroutine.
    jobs.push_back(asio::co_spawn(runtime.workers(), [&]() -> asio::awaitable<void> {
      co_await djt::run_blocking(runtime.blocking(), [&] {
        ++started;
        release.wait_for(30s);
      });
    }, asio::use_future));
  }
  for (auto deadline = std::chrono::steady_clock::now() + 20s; started < kJobs && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started, kJobs) << "the jobs did not run side by side on the blocking pool";
  auto quick = asio::co_spawn(runtime.workers(), []() -> asio::awaitable<int> {
    asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
    co_await tick.async_wait(asio::use_awaitable);
    co_return 7;
  }(), asio::use_future);
  ASSERT_EQ(quick.wait_for(20s), std::future_status::ready) << "a worker was held by disk work";
  EXPECT_EQ(quick.get(), 7);
  answered.set_value();
  for (auto& job : jobs) job.get();
}
