#pragma once
// The last resort of an orderly stop: if the stop has not finished within its budget, say
// so on standard error and end the process at once. Armed for the length of one stop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace djt {

class StopWatchdog {
 public:
  // `program` names the process in the message; `last_words` runs, if given, before the end.
  StopWatchdog(std::string program, std::chrono::milliseconds budget, std::function<void()> last_words = {});
  // Disarms: the stop finished in time.
  ~StopWatchdog();
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// What every program of the project allows its orderly stop, signal to exit.
inline constexpr std::chrono::milliseconds kStopBudget{1500};

}  // namespace djt
