/*
 * Exercises the semaphore's queue and the watched flag, mostly on the test's own thread. Only the
 * wait for a change needs a runtime, whose worker runs the coroutine.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "platform/fifo_semaphore.hpp"
#include "platform/runtime.hpp"
#include "platform/watched_bool.hpp"

namespace djt {
namespace {

TEST(FifoSemaphore, GrantsInRequestOrderAndLeavingHandsThePermitOn) {
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  auto n1 = std::make_shared<AsyncNotify>(), n2 = std::make_shared<AsyncNotify>(), n3 = std::make_shared<AsyncNotify>();
  auto w1 = sem.enqueue(n1);
  auto w2 = std::make_optional(sem.enqueue(n2));
  auto w3 = sem.enqueue(n3);
  EXPECT_FALSE(sem.try_acquire());  // nobody jumps the queue
  // The freed permit goes straight to the first in the queue, although nothing is waiting on its
  // notifier.
  held.reset();
  EXPECT_TRUE(w1.granted());
  EXPECT_FALSE(w2->granted());
  auto p1 = w1.take();
  // Held in an optional so that it can be destroyed in mid-test; the next release must then pass
  // over it to w3.
  w2.reset();  // leaves the queue before its turn
  p1.release();
  EXPECT_TRUE(w3.granted());
  {
    auto p3 = w3.take();
  }
  EXPECT_EQ(sem.available(), 1u);
}

TEST(WatchedBool, ChangesAreSeenOnceAndSendingFailsWithNobodyListening) {
  auto [sender, receiver] = WatchedBool::make(false);
  EXPECT_FALSE(receiver.take_change());
  EXPECT_TRUE(sender.send(true));
  EXPECT_TRUE(receiver.take_change());
  EXPECT_TRUE(receiver.value());
  EXPECT_FALSE(receiver.take_change());

  Runtime runtime(1, 1);
  auto waited = asio::co_spawn(runtime.workers(), [&]() -> asio::awaitable<bool> {
    co_await receiver.changed();
    co_return receiver.value();
  }, asio::use_future);
  // This may run before or after the coroutine begins to wait. Both orders must complete, or get()
  // would block for good.
  EXPECT_TRUE(sender.send(false));
  EXPECT_FALSE(waited.get());

  auto pair = WatchedBool::make(false);
  { auto gone = std::move(pair.second); }
  EXPECT_FALSE(pair.first.send(true));
}

}  // namespace
}  // namespace djt
