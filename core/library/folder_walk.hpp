#pragma once
// Walks a folder depth first without following symbolic links: the one walk behind the media
// count and every scan.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace djt::library {

enum class EntryKind : std::uint8_t {
  directory,
  regular_file,
  symlink,  // reported with its own type: never entered, never a media file
  other,    // devices, sockets, FIFOs
};

struct WalkEntry {
  std::string_view path;  // operating-system bytes; valid until the next call to next()
  std::string_view name;  // last component of `path`
  EntryKind kind = EntryKind::other;
  std::size_t depth = 0;  // 0 for the root
  int dir_fd = -1;        // the parent directory while the walk is in it, or -1

  // stat(2) of the entry, following a link as stat does; through the parent directory's
  // handle when there is one, which spares the kernel a lookup of the whole path.
  [[nodiscard]] bool status(struct stat& out) const noexcept;

  [[nodiscard]] std::filesystem::path fs_path() const { return std::filesystem::path(std::string(path)); }
  // A regular file (by its own type) whose extension is supported.
  [[nodiscard]] bool is_media_file() const noexcept;
};

// Pull-style walk: the root first, then each directory followed by its contents, entries in
// the order the operating system lists them, unlimited depth. Only the root is followed if it
// is a link. Entries and directories that cannot be read are skipped silently. A
// directory's entries are read at once when it is entered; its handle stays open while the
// walk is inside it (for status()), for at most kHeldHandles levels.
class FolderWalk {
 public:
  explicit FolderWalk(const std::filesystem::path& root);

  // The next entry, or nullptr when the walk is over.
  [[nodiscard]] const WalkEntry* next();

  // After next() returned a directory: do not enter it.
  void skip_directory() noexcept { enter_pending_ = false; }

 private:
  struct Child {
    std::uint32_t offset;  // into Frame::names
    std::uint32_t length;
    EntryKind kind;
  };
  static constexpr std::size_t kHeldHandles = 64;
  struct CloseDir {
    void operator()(DIR* handle) const noexcept { ::closedir(handle); }
  };
  struct Frame {
    std::unique_ptr<DIR, CloseDir> handle;  // null past kHeldHandles levels
    std::string dir;
    std::string names;
    std::vector<Child> children;
    std::size_t index = 0;
  };

  void enter(const std::string& dir);

  std::string root_;
  bool started_ = false;
  bool enter_pending_ = false;
  std::vector<Frame> stack_;
  std::string current_;
  WalkEntry entry_;
};

// Counts the media files below `root`, stopping at the first one past `limit` (so the answer
// is at most limit + 1).
[[nodiscard]] std::uint64_t count_media_files_below(const std::filesystem::path& root, std::uint64_t limit);

}  // namespace djt::library
