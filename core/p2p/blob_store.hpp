#pragma once
// The content-addressed blob store under "p2p/blobs": which blobs exist (index in
// "blobs.db", SQLite in WAL mode), where their bytes are (a member's file referenced in
// place, or a data file of our own for downloads), their outboards (the post-order parent
// pairs of the BLAKE3 tree over 16 KiB groups, so any range can be proved), and the groups
// a partial download already holds. Every call is blocking: run it on the blocking pool.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/blake3_tree.hpp"
#include "p2p/tree_walk.hpp"
#include "platform/expected.hpp"

namespace djt::p2p {

struct ImportedBlob {
  Cv hash;
  std::uint64_t size;
};

// Reads one complete blob for serving: its bytes and its outboard. Bytes of a file shared
// in place are checked group by group by the encoder, so a changed file is never served.
class BlobReader {
 public:
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  [[nodiscard]] const Cv& hash() const noexcept { return hash_; }
  [[nodiscard]] Expected<void> read(std::uint64_t offset, std::uint8_t* out, std::size_t len);
  // Post-order parent pair `index`; served from a 64 KiB window of the outboard.
  [[nodiscard]] Expected<std::array<Cv, 2>> parent(std::uint64_t index);

 private:
  friend class BlobStore;
  BlobReader() = default;
  Cv hash_{};
  std::uint64_t size_ = 0;
  int data_fd_ = -1;
  int outboard_fd_ = -1;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;  // first parent index in window_
};

// A download in progress: verified groups and parents land here; the set of groups held
// survives restarts, so a later attempt asks only for what is missing.
class PartialBlob {
 public:
  ~PartialBlob();
  PartialBlob(const PartialBlob&) = delete;
  PartialBlob& operator=(const PartialBlob&) = delete;

  [[nodiscard]] const Cv& hash() const noexcept { return hash_; }
  [[nodiscard]] std::optional<std::uint64_t> size() const noexcept { return size_; }
  // The size the provider announced. A different size than a kept partial's drops it.
  [[nodiscard]] Expected<void> set_size(std::uint64_t size);
  [[nodiscard]] bool has(std::uint64_t group) const;
  // Groups still missing; before the size is known, everything.
  [[nodiscard]] std::vector<GroupRange> missing() const;
  [[nodiscard]] std::uint64_t held_bytes() const;
  // Writes verified groups [first, first + count) held contiguously in `data`.
  [[nodiscard]] Expected<void> write_groups(std::uint64_t first, std::uint64_t count,
                                            const std::uint8_t* data, std::size_t len);
  [[nodiscard]] Expected<void> write_parent(std::uint64_t index, const Cv& left, const Cv& right);
  // Flushes the data and records which groups are held.
  [[nodiscard]] Expected<void> save();
  [[nodiscard]] bool all_held() const;
  // All groups held: the blob becomes complete.
  [[nodiscard]] Expected<void> finish();

 private:
  friend class BlobStore;
  PartialBlob() = default;
  class BlobStore* store_ = nullptr;
  Cv hash_{};
  std::optional<std::uint64_t> size_;
  std::vector<std::uint8_t> have_;  // one bit per group
  int data_fd_ = -1;
  int outboard_fd_ = -1;
};

// Copies a blob out of the store while it is being downloaded, so that writing the target
// and its SHA-256 overlap the transfer: the bytes below the verified offset go to a private
// file of the store, which moves to the target once the blob is complete. Nothing reaches the
// target's folder before every byte was verified. Blocking, like the store.
class DownloadExport {
 public:
  ~DownloadExport();  // removes the private file unless it was moved
  DownloadExport(const DownloadExport&) = delete;
  DownloadExport& operator=(const DownloadExport&) = delete;

  // Copies the blob's bytes [copied(), upto); every one of them must be held and verified.
  [[nodiscard]] Expected<void> copy_to(std::uint64_t upto);
  [[nodiscard]] std::uint64_t copied() const noexcept { return copied_; }
  // Once the blob is complete (`size` bytes): copies the rest, syncs, moves the file to
  // `target` (never replacing a file there) and returns the SHA-256 of what it holds, as
  // lowercase hex. It fails for a target on another file system: the caller then exports
  // the usual way.
  [[nodiscard]] Expected<std::string> finish(std::uint64_t size, const std::filesystem::path& target);

 private:
  friend class BlobStore;
  DownloadExport() = default;
  std::filesystem::path temp_;
  int data_fd_ = -1;
  int out_fd_ = -1;
  std::uint64_t copied_ = 0;
  struct Sha;
  std::unique_ptr<Sha> sha_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

class BlobStore {
 public:
  // Creates the folder and the database when missing.
  [[nodiscard]] static Expected<std::unique_ptr<BlobStore>> open(const std::filesystem::path& root,
                                                                 const std::filesystem::path& db_path);
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Hashes `path` in one sequential read, writing its outboard on the way, and references
  // the file in place (no copy). Content already present stores nothing new.
  [[nodiscard]] Expected<ImportedBlob> import_file(const std::filesystem::path& path);
  // A complete blob to serve, or nothing when this store cannot serve it (unknown, partial,
  // or every in-place file it came from has changed since).
  [[nodiscard]] Expected<std::unique_ptr<BlobReader>> reader(const Cv& hash);
  // The size of a complete blob; nothing when the blob is unknown or partial.
  [[nodiscard]] std::optional<std::uint64_t> complete_size(const Cv& hash);
  // Opens (or resumes) the partial download of `hash`; one writer per hash at a time (the
  // caller queues same-hash downloads).
  [[nodiscard]] Expected<std::unique_ptr<PartialBlob>> partial(const Cv& hash);
  // Copies a complete blob's bytes to `target` (an ordinary new file).
  [[nodiscard]] Expected<std::uint64_t> export_to(const Cv& hash, const std::filesystem::path& target);
  // Starts copying out the download of `hash` while it arrives (its partial must exist).
  [[nodiscard]] Expected<std::unique_ptr<DownloadExport>> begin_export(const Cv& hash);

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

 private:
  friend class PartialBlob;
  BlobStore() = default;
  std::atomic<std::uint64_t> export_serial_{0};
  [[nodiscard]] std::filesystem::path data_path(const Cv& hash) const;
  [[nodiscard]] std::filesystem::path outboard_path(const Cv& hash) const;
  [[nodiscard]] Expected<void> exec(const char* sql);
  struct Source {
    std::filesystem::path path;
    int fd;
  };
  // An open in-place file still matching what was imported, stale rows dropped on the way.
  std::optional<Source> open_source(const Cv& hash, std::uint64_t size);

  std::filesystem::path root_;
  sqlite3* db_ = nullptr;
  std::mutex db_mutex_;
  std::mutex writers_mutex_;
  std::set<Cv> writing_;
};

}  // namespace djt::p2p
