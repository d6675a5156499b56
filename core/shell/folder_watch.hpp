#pragma once
// Watches folders for changes (inotify; new sub-folders are watched as they appear) and
// reports once per quiet period: after a change, it waits until nothing has changed for the
// debounce delay, then calls back with what changed. Survives bursts (a queue overflow is
// reported as a change of the watched folders).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/expected.hpp"

namespace djt::shell {

class FolderWatch {
 public:
  // Changed paths, at most `max_reported` of them, each once.
  using Callback = std::function<void(std::vector<std::string> changed)>;
  static constexpr std::size_t max_reported = 1000;

  // Starts watching; fails when a root cannot be watched at all.
  [[nodiscard]] static Expected<std::unique_ptr<FolderWatch>> start(std::vector<std::filesystem::path> roots,
                                                                    bool recursive, std::chrono::milliseconds delay,
                                                                    Callback callback);
  ~FolderWatch();  // stops and joins; no callback runs after it returns
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  FolderWatch(int inotify_fd, int wake_fd, bool recursive, std::chrono::milliseconds delay, Callback callback);
  void add_tree(const std::filesystem::path& dir);
  void add_one(const std::filesystem::path& dir);
  void run();

  int fd_;
  int wake_fd_;
  bool recursive_;
  std::chrono::milliseconds delay_;
  Callback callback_;
  std::vector<std::filesystem::path> roots_;
  std::map<int, std::filesystem::path> dirs_;  // watch descriptor → folder (watch thread only after start)
  std::thread thread_;
};

}  // namespace djt::shell
