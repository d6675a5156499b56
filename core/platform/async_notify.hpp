#pragma once
// Wakes one waiting coroutine, from any thread; a notify with nobody waiting is kept for
// the next wait (one stored wake-up at most). The seam between the small async primitives:
// a coroutine that must wait for whichever of several things happens first hands the same
// notifier to each of them and then waits once.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

namespace djt {

class AsyncNotify {
 public:
  AsyncNotify() = default;
  AsyncNotify(const AsyncNotify&) = delete;
  AsyncNotify& operator=(const AsyncNotify&) = delete;

  void notify() {
    std::unique_ptr<Resumer> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        stored_ = true;
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter->resume();
  }

  // Completes at once when a wake-up is stored (consuming it), else at the next notify().
  // One waiter at a time.
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          using Handler = decltype(handler);
          std::unique_lock lock(mutex_);
          if (stored_) {
            stored_ = false;
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          waiter_ = std::make_unique<Holder<Handler>>(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Holder final : Resumer {
    explicit Holder(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  std::mutex mutex_;
  bool stored_ = false;
  std::unique_ptr<Resumer> waiter_;
};

}  // namespace djt
