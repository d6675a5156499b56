#pragma once
// The library manifest: the member's local list of every published file, one compact JSON
// array per member under "library-manifests", replaced atomically on every save.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/json.hpp"

namespace djt::library {

struct LibraryManifestEntry {
  std::string track_id;
  std::string folder_id;
  std::string source_relative_path;  // "/" separated, below the folder
  std::uint64_t bytes = 0;
  u128 modified_at_ms = 0;  // ms since the Unix epoch; any value up to 2^128-1
  std::optional<std::string> genre;
  bool available = false;
  bool offered = false;
  std::uint16_t scanner_version = 0;

  bool operator==(const LibraryManifestEntry&) const = default;
};

inline constexpr std::size_t kMaxManifestEntries = 1'000'000;
inline constexpr std::size_t kMaxManifestRelativePath = 2000;

// The save rules: ids in cloud form; a relative path of 1 to 2000 bytes that is neither
// absolute nor holds a ".." component.
[[nodiscard]] bool valid_manifest_entry(const LibraryManifestEntry& entry) noexcept;

// The file form: a compact JSON array, fields in bridge order. Strings are escaped as the
// core's JSON writer escapes them.
[[nodiscard]] std::string encode_manifest(const std::vector<LibraryManifestEntry>& entries);
void append_manifest_entry(std::string& out, const LibraryManifestEntry& entry);

// Parses the file form. Absent `genre` reads as null and absent `scannerVersion` as 0;
// unknown fields are ignored. A syntax error returns the JSON parser's own message; a
// value of the wrong shape names the entry and the field.
[[nodiscard]] Expected<std::vector<LibraryManifestEntry>> decode_manifest(std::string_view text);
// The same, reading through `refill` (bytes read into the buffer; 0 at the end, -1 on a read
// error) and handing each entry to `sink` as it is read. On an error `whole_text` supplies the
// full text so that the message is the same as decode_manifest's.
[[nodiscard]] Expected<void> decode_manifest_stream(const std::function<std::size_t(char*, std::size_t)>& refill,
                                                    const std::function<void(LibraryManifestEntry&&)>& sink,
                                                    const std::function<std::string()>& whole_text);

// Bridge form of one entry (fields in order; `modifiedAtMs` exact beyond 64 bits).
[[nodiscard]] Json manifest_entry_json(const LibraryManifestEntry& entry);
// The bridge form of a whole list as JSON text, the same bytes a tree of manifest_entry_json
// values would give, at a fraction of the memory. `size_hint`: the expected text size.
[[nodiscard]] Json manifest_list_json(const std::vector<LibraryManifestEntry>& entries, std::size_t size_hint);
// Reads one entry sent by the interface, with the same defaults as the file. The error
// names the field.
[[nodiscard]] Expected<LibraryManifestEntry> manifest_entry_from_json(const Json& json);

// `data_dir`/library-manifests/<userId>.json, or "invalid manifest identity". Creates nothing.
[[nodiscard]] Expected<std::filesystem::path> manifest_path(const std::filesystem::path& data_dir,
                                                            std::string_view user_id);

// Blocking. A missing or unreadable file reads as an empty list; a corrupt one is an error.
[[nodiscard]] Expected<std::vector<LibraryManifestEntry>> read_manifest(const std::filesystem::path& data_dir,
                                                                        std::string_view user_id);
// The same, handing each entry to `sink` as it is read (entries seen before an error have
// been handed over already). Answers false when a read error cut the file short: the file
// then counts as empty, and the entries handed over before it count for nothing.
[[nodiscard]] Expected<bool> read_manifest_each(const std::filesystem::path& data_dir, std::string_view user_id,
                                                const std::function<void(LibraryManifestEntry&&)>& sink);

// Blocking. Validates every entry first ("invalid library manifest", nothing written), then
// writes "<userId>.json.tmp" (0600) and renames it over the manifest. Saves of the same
// manifest are ordered by a lock on the temporary file, also across processes, so two
// overlapping saves never mix: the later rename wins with one complete list.
[[nodiscard]] Expected<void> save_manifest(const std::filesystem::path& data_dir, std::string_view user_id,
                                           const std::vector<LibraryManifestEntry>& entries);

}  // namespace djt::library
