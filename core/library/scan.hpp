#pragma once
// The three scans of one authorised music folder over the one folder walk: the full scan
// (tags read, sorted list), the streaming scan (tags read, one callback per file) and the
// incremental scan (no tags, compared with the manifest, batches of new or changed files).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "library/local_audio_file.hpp"
#include "library/manifest.hpp"
#include "library/path_policy.hpp"
#include "platform/expected.hpp"

namespace djt::library {

inline constexpr std::size_t kScanBatchSize = 100;
inline constexpr std::uint64_t kScanProgressStep = 100;
inline constexpr std::size_t kMaxScanIdBytes = 128;

[[nodiscard]] constexpr bool valid_scan_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= kMaxScanIdBytes;
}

// Blocking: the canonical form of `root`, or the resolution error's text, or "music folder
// is not a directory".
[[nodiscard]] Expected<std::filesystem::path> canonical_scan_root(const std::string& root);

// The root test under the policy's read lock: "folder has not been authorized by this DJ"
// unless `canonical` equals an authorised root as a whole path.
[[nodiscard]] Expected<void> check_authorized_root(const PathPolicy& policy, const std::filesystem::path& canonical);

// Blocking. Walks `root` (no folder skipped) and builds every media file's record with its
// tags, calling `on_file` for each in walk order. The first file whose status cannot be read
// or whose name is not UTF-8 aborts the scan with that error.
[[nodiscard]] Expected<std::uint64_t> scan_media_files(const std::filesystem::path& root,
                                                       const std::function<void(LocalAudioFile&&)>& on_file);

// Manifest entries of one folder keyed by relative path; the later of two equal paths wins.
// Flat: the paths lie back to back in one buffer and an open-addressing index points at the
// records, so a large manifest costs a few allocations rather than two per entry, and a
// lookup touches one or two cache lines rather than a chain of nodes.
class IncrementalBaseline {
 public:
  IncrementalBaseline() = default;

  // Takes the entry if it belongs to `folder_id`.
  void add(LibraryManifestEntry&& entry, std::string_view folder_id);

  [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
  // Marks the path as still present; whether the manifest lists it as available with the
  // same size and modification time.
  [[nodiscard]] bool see_unchanged(std::string_view relative_path, std::uint64_t bytes, u128 modified_at_ms);
  // The paths never marked as present, in manifest order.
  [[nodiscard]] std::vector<std::string> unseen() const;

 private:
  struct Record {
    std::uint64_t modified_low = 0, modified_high = 0;  // halves of the u128: no 16-byte alignment
    std::uint64_t bytes = 0;
    std::uint64_t hash = 0;
    std::uint64_t path_offset = 0;  // into paths_
    std::uint64_t path_length = 0;
    bool available = false;
    bool seen = false;
  };
  [[nodiscard]] std::string_view path_of(const Record& record) const noexcept {
    return std::string_view(paths_).substr(record.path_offset, record.path_length);
  }
  // The slot holding `path` (hash `hash`), or the empty slot where it would go.
  [[nodiscard]] std::size_t slot_of(std::string_view path, std::uint64_t hash) const noexcept;
  void grow_index();

  std::string paths_;
  std::vector<Record> records_;
  std::vector<std::uint32_t> index_;  // record number + 1, 0 when empty; a power of two long
};

struct DeltaScanResult {
  std::uint64_t total = 0;
  std::uint64_t skipped_files = 0;
  std::vector<std::string> removed_relative_paths;
};

struct DeltaScanSink {
  std::function<void(std::vector<LocalAudioFile>&& batch)> batch;  // 1 to 100 files
  std::function<void(std::uint64_t scanned)> progress;             // after every 100th file
};

// Blocking. Walks `root` skipping the ignored system folders, inventories each media file
// with one status call (no file is opened) and reports the ones that are new or changed
// against `baseline`. Consumes the baseline's seen marks.
[[nodiscard]] DeltaScanResult scan_folder_delta(const std::filesystem::path& root, IncrementalBaseline& baseline,
                                                const DeltaScanSink& sink);

struct IndexingProfile {
  std::uint64_t logical_cores = 1;
  std::uint64_t metadata_workers = 1;
  std::uint64_t p2p_prepare_workers = 1;
  std::uint64_t cooperative_pause_ms = 3;
};

// 0 cores means undetermined.
[[nodiscard]] IndexingProfile indexing_profile(std::uint64_t logical_cores) noexcept;

}  // namespace djt::library
