#include "shell/asset_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace djt::shell {

OpenAsset::~OpenAsset() {
  if (fd_ >= 0) close(fd_);
}

Expected<std::string> OpenAsset::read(std::uint64_t offset, std::size_t n) const {
  std::string out(n, '\0');
  ssize_t got;
  do got = pread(fd_, out.data(), n, static_cast<off_t>(offset));
  while (got < 0 && errno == EINTR);
  if (got < 0) return fail(std::strerror(errno));
  out.resize(static_cast<std::size_t>(got));
  return out;
}

Expected<OpenAsset> open_asset(const AccessScope& scope, const std::filesystem::path& path) {
  auto resolved = scope.resolve(path);
  if (!resolved) return std::move(resolved).take_error();
  // Without O_NONBLOCK, opening a named pipe waits for a writer, and a device may wait too;
  // only what fstat then shows to be a regular file is served.
  const int fd = open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENXIO || errno == EWOULDBLOCK) return fail("not a file: " + path.string());
    return fail(std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("not a file: " + path.string());
  }
  return OpenAsset(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace djt::shell
