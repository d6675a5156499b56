/*
 * Hashes whole files with BLAKE3 or SHA-256 in constant memory. Each public function gives
 * stream_file a callback that updates its hasher, and finalizes only after success, so a failed
 * read yields an error and not the digest of a partial file.
 */
#include "p2p/file_hash.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "p2p/blake3_tree.hpp"
#include "p2p/hash_text.hpp"
#include "p2p/sys_error.hpp"

namespace djt::p2p {
namespace {

// Passes the file to feed in order, chunk by chunk. The buffer is reused, so feed must not keep
// the pointer. An empty file succeeds without a call to feed.
template <class Feed>
Expected<void> stream_file(const std::filesystem::path& path, Feed&& feed) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error_text(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique<std::uint8_t[]>(kHashBufferLen);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kHashBufferLen);
    if (n < 0) {
      // The signal came before any data was read, so retrying skips nothing.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(sys_error_text(e));
    }
    if (n == 0) break;
    feed(buffer.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

Expected<std::string> blake3_file(const std::filesystem::path& path) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  auto done = stream_file(path, [&](const std::uint8_t* p, std::size_t n) { blake3_hasher_update(&hasher, p, n); });
  if (!done) return std::move(done).take_error();
  Cv out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return hash_text(out);
}

Expected<std::string> sha256_file(const std::filesystem::path& path) {
  // Nettle picks its SHA-NI routine at run time on CPUs that have the extensions.
  sha256_ctx ctx;
  sha256_init(&ctx);
  // Nettle takes the length before the data, unlike the BLAKE3 call.
  auto done = stream_file(path, [&](const std::uint8_t* p, std::size_t n) { sha256_update(&ctx, n, p); });
  if (!done) return std::move(done).take_error();
  std::uint8_t out[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof out, out);
  return hex_lower(out);
}

}  // namespace djt::p2p
