/*
 * Turns a directory tree into a stream of entries, using an explicit stack of frames instead of
 * recursion. next() reports a directory first and enters it only on the following call, which
 * leaves the caller a chance to cancel with skip_directory(). enter() reads one directory's whole
 * listing into a frame, and next() then hands out its children, rebuilding one shared path buffer
 * that the reported views point into.
 */
#include "library/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "library/media_files.hpp"

namespace djt::library {

namespace {

EntryKind kind_of(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::regular_file;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

}  // namespace

bool WalkEntry::status(struct stat& out) const noexcept {
  // Both views end where the walk's path buffer ends, so they are NUL-terminated.
  if (dir_fd >= 0) return ::fstatat(dir_fd, name.data(), &out, 0) == 0;
  return ::stat(path.data(), &out) == 0;
}

bool WalkEntry::is_media_file() const noexcept {
  return kind == EntryKind::regular_file && media_file_name(name);
}

FolderWalk::FolderWalk(const std::filesystem::path& root) : root_(root.native()) {}

// Pushes a frame only when the directory opens; otherwise the walk goes on with the parent's
// remaining children.
void FolderWalk::enter(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;  // unreadable or vanished: skipped
  Frame frame;
  frame.dir = dir;
  const int fd = ::dirfd(handle);
  while (const dirent* d = ::readdir(handle)) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (d->d_type) {
      case DT_DIR: kind = EntryKind::directory; break;
      case DT_REG: kind = EntryKind::regular_file; break;
      case DT_LNK: kind = EntryKind::symlink; break;
      // Some file systems leave the type unset, so it is looked up without following links, to
      // match what DT_LNK would have said.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of(st.st_mode);
        break;
      }
      default: kind = EntryKind::other;
    }
    // Children hold offsets rather than views because `names` may reallocate as it grows.
    frame.children.push_back({static_cast<std::uint32_t>(frame.names.size()),
                              static_cast<std::uint32_t>(name.size()), kind});
    frame.names.append(name);
  }
  // The size is taken before the push, so stack sizes 0 to 63 keep their handle and deeper frames
  // fall back to full paths.
  if (stack_.size() < kHeldHandles) frame.handle.reset(handle);
  else ::closedir(handle);
  stack_.push_back(std::move(frame));
}

const WalkEntry* FolderWalk::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    // stat follows a link, so a linked root gets the kind of its target.
    if (::stat(root_.c_str(), &st) != 0) return nullptr;
    current_ = root_;
    const auto name = last_component(current_);
    entry_ = {current_, name.value_or(std::string_view{}), kind_of(st.st_mode), 0, -1};
    enter_pending_ = entry_.kind == EntryKind::directory;
    return &entry_;
  }
  if (enter_pending_) {
    enter_pending_ = false;
    // `current_` still names the directory just reported.
    const std::string dir = current_;
    enter(dir);
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.index == frame.children.size()) {
      stack_.pop_back();
      continue;
    }
    const Child child = frame.children[frame.index++];
    current_.assign(frame.dir);
    if (current_.empty() || current_.back() != '/') current_ += '/';
    // Marks where the name begins, so the name view shares the path's buffer. The views are made
    // only after the append, which may move that buffer.
    const auto name_start = current_.size();
    current_.append(frame.names, child.offset, child.length);
    // The root's frame alone gives size 1, so the root's children have depth 1.
    entry_ = {current_, std::string_view(current_).substr(name_start), child.kind, stack_.size(),
              frame.handle ? ::dirfd(frame.handle.get()) : -1};
    enter_pending_ = child.kind == EntryKind::directory;
    return &entry_;
  }
  return nullptr;
}

std::uint64_t count_media_files_below(const std::filesystem::path& root, std::uint64_t limit) {
  std::uint64_t count = 0;
  FolderWalk walk(root);
  while (const auto* entry = walk.next()) {
    if (!entry->is_media_file()) continue;
    // With limit 5, the sixth media file finds count at 5 and returns 6 without walking further.
    if (count == limit) return limit + 1;
    ++count;
  }
  return count;
}

}  // namespace djt::library
