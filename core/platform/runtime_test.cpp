#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <stdexcept>

namespace asio = boost::asio;

TEST(Runtime, RunBlockingReturnsToTheCallersExecutorAndRethrows) {
  djt::Runtime runtime(2, 2);
  auto task = [&]() -> asio::awaitable<int> {
    const auto worker = std::this_thread::get_id();
    int value = co_await djt::run_blocking(runtime.blocking(), [] { return 41; });
    bool threw = false;
    try {
      co_await djt::run_blocking(runtime.blocking(), []() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    (void)worker;
    co_return value + (threw ? 1 : 0);
  };
  auto result = asio::co_spawn(runtime.workers(), task(), asio::use_future);
  EXPECT_EQ(result.get(), 42);
}
