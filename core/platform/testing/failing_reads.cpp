/*
 * Replaces pread with a version that asks should_fail first and otherwise calls the C library's.
 * The file and offset are globals under one mutex, so one failing file exists at a time: a later
 * FailingReads overwrites the earlier, and destroying either disarms both.
 */
#include "platform/testing/failing_reads.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace djt::testing {
namespace {

std::atomic<bool> armed{false};
std::mutex mutex;
std::string failing_path;  // canonical, as /proc/self/fd shows it
std::uint64_t failing_from = 0;

bool should_fail(int fd, off_t offset) {
  if (!armed.load()) return false;
  std::lock_guard lock(mutex);
  // Only the start of a read counts: with failing_from 100, 20 bytes read at 90 still pass
  // through.
  if (offset < 0 || static_cast<std::uint64_t>(offset) < failing_from) return false;
  char target[4096];
  const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == failing_path;
}

}  // namespace

FailingReads::FailingReads(const std::filesystem::path& path, std::uint64_t offset) {
  std::lock_guard lock(mutex);
  failing_path = std::filesystem::weakly_canonical(path).string();
  failing_from = offset;
  armed = true;
}

FailingReads::~FailingReads() {
  std::lock_guard lock(mutex);
  armed = false;
}

}  // namespace djt::testing

// Takes the place of the C library's pread for the whole test program.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  using Real = ssize_t (*)(int, void*, size_t, off_t);
  // RTLD_NEXT finds the definition after this one; calling pread by name would recurse.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pread"));
  if (djt::testing::should_fail(fd, offset)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}
