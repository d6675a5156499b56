/*
 * Runs several threads on one io_context beside a separate blocking pool, and stops both once,
 * workers first.
 */
#include "platform/runtime.hpp"

namespace djt {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(workers_)), blocking_(blocking_threads) {
  if (worker_threads == 0) worker_threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) threads_.emplace_back([this] { workers_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  workers_.stop();
  for (auto& thread : threads_) thread.join();
  // Queued jobs are dropped, but join() below still waits for a job already running.
  blocking_.stop();
  blocking_.join();
}

}  // namespace djt
