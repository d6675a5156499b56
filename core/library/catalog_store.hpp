#pragma once
// The local catalogue store: a durable journal of what the member published, one LMDB file
// per member under "local-index", tables "media_catalog" and "folder_stats" mapping a key to
// the compact JSON of one record. Each call opens the file, runs one write transaction and
// closes it again.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "library/local_audio_file.hpp"
#include "platform/expected.hpp"
#include "platform/json.hpp"

namespace djt::library {

inline constexpr std::size_t kMaxCatalogRelativePath = 4000;
inline constexpr std::size_t kMaxFolderStatsState = 40;

struct LocalCatalogEntry {
  std::string folder_id;
  std::string source_relative_path;  // "/" separated, at most 4000 bytes
  LocalAudioFile file;
  std::string catalog_state;  // "ready" or "cataloged"
};

struct LocalFolderStats {
  std::string folder_id;
  std::uint64_t discovered = 0;
  std::uint64_t indexed = 0;
  std::uint64_t ready = 0;
  std::uint64_t revision = 0;
  std::string state;  // at most 40 bytes
};

// Bridge forms, fields in order. Decoding requires every field (inside `file`, tags may be
// null or absent); the error names the field.
[[nodiscard]] Json catalog_entry_json(const LocalCatalogEntry& entry);
[[nodiscard]] Expected<LocalCatalogEntry> catalog_entry_from_json(const Json& json);
[[nodiscard]] Json folder_stats_json(const LocalFolderStats& stats);
[[nodiscard]] Expected<LocalFolderStats> folder_stats_from_json(const Json& json);

[[nodiscard]] bool valid_catalog_entry(const LocalCatalogEntry& entry) noexcept;
[[nodiscard]] bool valid_folder_stats(const LocalFolderStats& stats) noexcept;

// "invalid catalog identity" for a malformed id, before anything is touched. Nothing is created.
[[nodiscard]] Expected<std::filesystem::path> catalog_file_name(const std::filesystem::path& data_dir,
                                                                std::string_view user_id);
// As above, then creates "local-index" with its parents (blocking).
[[nodiscard]] Expected<std::filesystem::path> local_catalog_path(const std::filesystem::path& data_dir,
                                                                 std::string_view user_id);

struct CatalogRecord {
  std::string key;
  std::string value;
};

// Blocking. Opens (creating) the database at `db`, writes every record into `table` in one
// transaction, replacing values under equal keys, commits and closes. The database's own text
// on failure; a failed call leaves the previous contents intact.
[[nodiscard]] Expected<void> put_catalog_records(const std::filesystem::path& db, const char* table,
                                                 const std::vector<CatalogRecord>& records);

// Blocking. Every record of `table` (empty when the table does not exist), for checks and
// tools; the program itself only writes.
[[nodiscard]] Expected<std::vector<CatalogRecord>> read_catalog_records(const std::filesystem::path& db,
                                                                        const char* table);

// "media_catalog" key: folder id, a line feed, relative path.
[[nodiscard]] std::string catalog_key(const LocalCatalogEntry& entry);

}  // namespace djt::library
