/*
 * Collects inotify events on a thread of its own and hands them over as one batch after a quiet
 * spell. start opens the descriptors, registers the roots and only then launches the thread, so
 * the path table needs no lock. Newly read events push the deadline back; once it has passed, the
 * collected paths go to the callback. The destructor wakes the loop through an eventfd and joins.
 */
#include "shell/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace djt::shell {
namespace fs = std::filesystem;
namespace {

// IN_ONLYDIR makes registration fail for anything but a folder; IN_EXCL_UNLINK drops events for
// files already unlinked but still open.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

Expected<std::unique_ptr<FolderWatch>> FolderWatch::start(std::vector<fs::path> roots, bool recursive,
                                                          std::chrono::milliseconds delay, Callback callback) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Read before close, which may overwrite errno.
    const auto text = std::strerror(errno);
    close(fd);
    return fail(text);
  }
  std::unique_ptr<FolderWatch> watch(new FolderWatch(fd, wake, recursive, delay, std::move(callback)));
  for (const auto& root : roots) {
    // Registering here first catches an unwatchable root, which add_one would ignore; the second
    // registration returns the same descriptor.
    if (inotify_add_watch(fd, root.c_str(), watch_mask) < 0) return fail(std::strerror(errno) + (": " + root.string()));
    watch->roots_.push_back(root);
    if (recursive) watch->add_tree(root);
    else watch->add_one(root);
  }
  watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  return watch;
}

FolderWatch::FolderWatch(int inotify_fd, int wake_fd, bool recursive, std::chrono::milliseconds delay, Callback callback)
    : fd_(inotify_fd), wake_fd_(wake_fd), recursive_(recursive), delay_(delay), callback_(std::move(callback)) {}

FolderWatch::~FolderWatch() {
  // start can fail before the thread exists; then only the descriptors are closed. A callback must
  // not destroy its own watch, since the thread would be joining itself.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  close(fd_);
  close(wake_fd_);
}

void FolderWatch::add_one(const fs::path& dir) {
  const int wd = inotify_add_watch(fd_, dir.c_str(), watch_mask);
  if (wd >= 0) dirs_[wd] = dir;
}

void FolderWatch::add_tree(const fs::path& dir) {
  // The folder is watched before its contents are walked, so a sub-folder made during the walk
  // raises an event instead of slipping through.
  add_one(dir);
  std::error_code ec;
  // Links are not followed: a link to a folder elsewhere is not part of the tree.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) add_one(it->path());
  }
}

void FolderWatch::run() {
  using clock = std::chrono::steady_clock;
  std::set<std::string> changed;
  bool pending = false;
  clock::time_point quiet_at{};
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    int timeout = -1;
    if (pending) {
      // With a delay of 500 ms and 120 ms gone since the last event, poll waits about 380 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quiet_at - clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    // Stopping comes before pending changes, which are dropped unreported.
    if (fds[1].revents & POLLIN) return;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        const auto n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
          auto* event = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + event->len;
          if (event->mask & IN_Q_OVERFLOW) {
            // Events were lost: report the roots and pick up folders created meanwhile.
            for (const auto& root : roots_) {
              changed.insert(root.string());
              if (recursive_) add_tree(root);
            }
            continue;
          }
          // The kernel has removed this watch, so its descriptor no longer stands for a folder.
          if (event->mask & IN_IGNORED) {
            dirs_.erase(event->wd);
            continue;
          }
          const auto dir = dirs_.find(event->wd);
          if (dir == dirs_.end()) continue;
          // len is zero when the event concerns the watched folder itself.
          const fs::path path = event->len > 0 ? dir->second / event->name : dir->second;
          if (changed.size() < max_reported) changed.insert(path.string());
          if (recursive_ && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) add_tree(path);
        }
      }
      pending = true;
      quiet_at = clock::now() + delay_;
      continue;
    }
    if (pending && clock::now() >= quiet_at) {
      pending = false;
      std::vector<std::string> report(changed.begin(), changed.end());
      changed.clear();
      callback_(std::move(report));
    }
  }
}

}  // namespace djt::shell
