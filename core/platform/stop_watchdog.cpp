/*
 * Waits on a thread of its own for the destructor's signal and, if the budget passes first, ends
 * the process.
 */
#include "platform/stop_watchdog.hpp"

#include <cstdio>
#include <cstdlib>

namespace djt {

StopWatchdog::StopWatchdog(std::string program, std::chrono::milliseconds budget,
                           std::function<void()> last_words)
    : thread_([this, program = std::move(program), budget, last_words = std::move(last_words)] {
        std::unique_lock lock(mutex_);
        if (done_cv_.wait_for(lock, budget, [this] { return done_; })) return;
        std::fprintf(stderr, "%s: the orderly stop took longer than %lld ms; ending the process now\n",
                     program.c_str(), static_cast<long long>(budget.count()));
        // Done by hand, as _Exit need not flush open streams.
        std::fflush(nullptr);
        if (last_words) last_words();
        std::_Exit(1);
      }) {}

StopWatchdog::~StopWatchdog() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the waiting thread cannot miss it.
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
}

}  // namespace djt
