#pragma once
// Password hashing on its own threads, below the priority of request and database work, with
// a bounded queue: Argon2id costs a core for a fifth of a second per call, and an unbounded
// crowd of sign-ins would otherwise take every core from the reads.
#include <atomic>
#include <optional>
#include <type_traits>

#include <boost/asio/thread_pool.hpp>

#include "platform/runtime.hpp"

namespace djt::cloud {

class Hasher {
 public:
  // `threads` hash at once; up to `max_waiting` more wait their turn.
  Hasher(unsigned threads, std::size_t max_waiting) : pool_(threads), limit_(threads + max_waiting) {}

  // Runs `job` on a hashing thread; nullopt without running it when the queue is full.
  template <class Job>
  asio::awaitable<std::optional<std::invoke_result_t<Job>>> run(Job job) {
    if (pending_.fetch_add(1) >= limit_) {
      pending_.fetch_sub(1);
      co_return std::nullopt;
    }
    struct Leave {
      std::atomic<std::size_t>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{pending_};
    co_return co_await djt::run_blocking(pool_, [job = std::move(job)]() mutable {
      lower_priority();
      return job();
    });
  }

  void join() { pool_.join(); }

 private:
  static void lower_priority();
  asio::thread_pool pool_;
  std::size_t limit_;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace djt::cloud
