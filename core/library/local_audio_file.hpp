#pragma once
// One media file as scans report it (`LocalAudioFile`), and the inventory record of the
// incremental scan.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "library/media_metadata.hpp"
#include "platform/json.hpp"

struct timespec;

namespace djt::library {

struct LocalAudioFile {
  std::string path;       // absolute path as text; bytes that are not UTF-8 become U+FFFD
  std::string file_name;  // last component, always valid UTF-8
  std::uint64_t bytes = 0;
  u128 modified_at_ms = 0;  // 0 when unavailable or before the epoch; the bridge allows 128 bits
  MediaMetadata metadata;

  bool operator==(const LocalAudioFile&) const = default;
};

// Fields in bridge order: path, fileName, bytes, modifiedAtMs, metadata.
void to_json(Json& json, const LocalAudioFile& file);

// Milliseconds since the Unix epoch, rounded down; 0 before the epoch.
[[nodiscard]] std::uint64_t modified_at_ms(const timespec& time) noexcept;

// A path as text for the bridge: UTF-8, with U+FFFD for bytes that are not.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

struct InventoryRecord {
  std::string relative_path;  // UTF-8 components below the root joined with "/"
  LocalAudioFile file;        // metadata: every tag null, metadataSource ""
};

// One status call (following links), no open. Nothing when the file vanished, lies outside
// `root`, sits at the root's own path or has a file name that is not UTF-8.
[[nodiscard]] std::optional<InventoryRecord> inventory_file(const std::filesystem::path& root,
                                                            const std::filesystem::path& path);

struct WalkEntry;
enum class WalkInventory { changed, unchanged, skipped };
// The same for a file met by a walk of `root`, with the status taken through the walk's
// directory handle and no path objects built (the incremental scan's hot path). `unchanged`
// sees the relative path, size and time first; only for a file it does not know as unchanged
// is `out` filled. `skipped`: inventory_file would give nothing.
[[nodiscard]] WalkInventory inventory_walk_entry(
    const std::filesystem::path& root, const WalkEntry& entry, InventoryRecord& out,
    const std::function<bool(std::string_view relative_path, std::uint64_t bytes, u128 modified_at_ms)>& unchanged);

}  // namespace djt::library
