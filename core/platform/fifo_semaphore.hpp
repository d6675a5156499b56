#pragma once
// A counting semaphore for coroutines that grants permits strictly in the order they were
// asked for. A waiter can be raced against other events: join the queue with a notifier,
// wait on the notifier, and either take the permit or leave the queue.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async_notify.hpp"

namespace djt {

class FifoSemaphore {
  struct Place {
    std::shared_ptr<AsyncNotify> wake;
    bool granted = false;
  };

 public:
  // Holds one permit; gives it back when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    [[nodiscard]] bool held() const noexcept { return owner_ != nullptr; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }

   private:
    friend class FifoSemaphore;
    explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
    FifoSemaphore* owner_ = nullptr;
  };

  // A place in the queue. Leaving it unclaimed (destroying it) gives a granted permit back
  // to the next in line, or simply leaves the queue.
  class Waiter {
   public:
    Waiter(Waiter&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), place_(std::move(other.place_)) {}
    Waiter& operator=(Waiter&&) = delete;
    ~Waiter() {
      if (owner_) owner_->leave(place_);
    }
    [[nodiscard]] bool granted() const {
      std::lock_guard lock(owner_->mutex_);
      return place_->granted;
    }
    // Only after granted() answered true.
    Permit take() {
      auto* owner = std::exchange(owner_, nullptr);
      return Permit(owner);
    }

   private:
    friend class FifoSemaphore;
    Waiter(FifoSemaphore* owner, std::shared_ptr<Place> place)
        : owner_(owner), place_(std::move(place)) {}
    FifoSemaphore* owner_;
    std::shared_ptr<Place> place_;
  };

  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Joins the queue; `wake` is notified once the permit is granted. A permit free with
  // nobody ahead is granted (and notified) at once.
  Waiter enqueue(std::shared_ptr<AsyncNotify> wake) {
    auto place = std::make_shared<Place>();
    place->wake = std::move(wake);
    bool now = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && available_ > 0) {
        --available_;
        place->granted = true;
        now = true;
      } else {
        queue_.push_back(place);
      }
    }
    if (now) place->wake->notify();
    return Waiter(this, place);
  }

  boost::asio::awaitable<Permit> acquire() {
    auto wake = std::make_shared<AsyncNotify>();
    auto waiter = enqueue(wake);
    while (!waiter.granted()) co_await wake->wait();
    co_return waiter.take();
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || available_ == 0) return std::nullopt;
    --available_;
    return Permit(this);
  }

  [[nodiscard]] std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  void give_back() {
    std::shared_ptr<Place> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        ++available_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      next->granted = true;
    }
    next->wake->notify();
  }

  void leave(const std::shared_ptr<Place>& place) {
    {
      std::lock_guard lock(mutex_);
      if (!place->granted) {
        std::erase(queue_, place);
        return;
      }
    }
    give_back();
  }

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<Place>> queue_;
};

}  // namespace djt
