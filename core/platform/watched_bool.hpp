#pragma once
// A boolean signal with one sending side and watching receivers: a receiver learns of every
// change (and of the sender going away) by version, so no change is missed between waits.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/async_notify.hpp"

namespace djt {

class WatchedBool {
  struct Shared {
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    std::vector<std::weak_ptr<AsyncNotify>> watchers;

    void wake_all(std::unique_lock<std::mutex>& lock) {
      auto list = watchers;
      lock.unlock();
      for (auto& w : list)
        if (auto n = w.lock()) n->notify();
    }
  };

 public:
  class Sender {
   public:
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    ~Sender() {
      if (!shared_) return;
      std::unique_lock lock(shared_->mutex);
      shared_->sender_alive = false;
      shared_->wake_all(lock);
    }
    // Fails (false) when no receiver listens any more.
    bool send(bool value) {
      std::unique_lock lock(shared_->mutex);
      if (shared_->receivers == 0) return false;
      shared_->value = value;
      ++shared_->version;
      shared_->wake_all(lock);
      return true;
    }

   private:
    friend class WatchedBool;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : shared_(std::move(other.shared_)), seen_(other.seen_), sender_gone_seen_(other.sender_gone_seen_) {}
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
    }

    [[nodiscard]] bool value() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->value;
    }
    // A change not yet seen (a send, or the sender going away), marking it seen.
    bool take_change() {
      std::lock_guard lock(shared_->mutex);
      bool changed = shared_->version != seen_ || (!shared_->sender_alive && !sender_gone_seen_);
      seen_ = shared_->version;
      if (!shared_->sender_alive) sender_gone_seen_ = true;
      return changed;
    }
    [[nodiscard]] bool sender_alive() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->sender_alive;
    }
    // `wake` is notified at every later change while it lives.
    void watch(const std::shared_ptr<AsyncNotify>& wake) {
      std::lock_guard lock(shared_->mutex);
      std::erase_if(shared_->watchers, [](auto& w) { return w.expired(); });
      shared_->watchers.push_back(wake);
    }
    // Waits for the next change not yet seen.
    boost::asio::awaitable<void> changed() {
      auto wake = std::make_shared<AsyncNotify>();
      watch(wake);
      while (!take_change()) co_await wake->wait();
    }

   private:
    friend class WatchedBool;
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->receivers;
      seen_ = shared_->version;
    }
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_ = 0;
    bool sender_gone_seen_ = false;
  };

  static std::pair<Sender, Receiver> make(bool initial = false) {
    auto shared = std::make_shared<Shared>();
    shared->value = initial;
    Receiver receiver(shared);
    return {Sender(shared), std::move(receiver)};
  }
};

}  // namespace djt
