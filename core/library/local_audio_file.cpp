/*
 * Builds the record of one media file from its path and one status call, and writes such a record
 * as JSON for the bridge. inventory_file walks path objects component by component.
 * inventory_walk_entry cuts the relative path straight out of the walk's text and falls back to
 * inventory_file where the text does not allow that. Both leave the metadata at its defaults, so
 * no tags are read here.
 */
#include "library/local_audio_file.hpp"

#include <sys/stat.h>

#include <ctime>

#include "library/folder_walk.hpp"
#include "library/media_files.hpp"
#include "platform/utf8.hpp"

namespace djt::library {

void to_json(Json& json, const LocalAudioFile& file) {
  json = Json::object();
  json["path"] = file.path;
  json["fileName"] = file.file_name;
  json["bytes"] = file.bytes;
  json["modifiedAtMs"] = json_u128(file.modified_at_ms);
  json["metadata"] = file.metadata;
}

std::uint64_t modified_at_ms(const timespec& time) noexcept {
  // A negative count would wrap to a huge value in the unsigned cast. Otherwise 2 s and
  // 345,678,901 ns give 2000 + 345 = 2345.
  if (time.tv_sec < 0 || time.tv_nsec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<InventoryRecord> inventory_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;

  // Strip the root by whole components.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // trailing separator
    // Whole components are compared, so /music does not count as the root of /musicbox/a.mp3
    // although the text begins alike.
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  InventoryRecord record;
  for (; p != path.end(); ++p) {
    const auto& component = p->native();
    if (component.empty() || component == "." || component == ".." || !is_valid_utf8(component)) continue;
    if (!record.relative_path.empty()) record.relative_path += '/';
    record.relative_path += component;
  }
  if (record.relative_path.empty()) return std::nullopt;

  const auto name = last_component(path.native());
  if (!name || !is_valid_utf8(*name)) return std::nullopt;

  record.file.path = path_text(path);
  record.file.file_name = std::string(*name);
  record.file.bytes = static_cast<std::uint64_t>(st.st_size);
  record.file.modified_at_ms = modified_at_ms(st.st_mtim);
  return record;
}

WalkInventory inventory_walk_entry(
    const std::filesystem::path& root, const WalkEntry& entry, InventoryRecord& out,
    const std::function<bool(std::string_view relative_path, std::uint64_t bytes, u128 modified_at_ms)>& unchanged) {
  const std::string_view base = root.native();
  // Length of the root plus its separator: /music gives 6 + 1 = 7, while /music/ already ends in
  // one and stays at 7.
  const std::size_t skip = base.size() + (base.empty() || base.back() != '/' ? 1 : 0);
  const std::string_view path = entry.path;
  // A component that is not UTF-8 (or a path not below the root) takes the general way.
  if (path.size() <= skip || path.compare(0, base.size(), base) != 0 || !is_valid_utf8(path.substr(skip))) {
    auto record = inventory_file(root, entry.fs_path());
    if (!record) return WalkInventory::skipped;
    if (unchanged(record->relative_path, record->file.bytes, record->file.modified_at_ms)) return WalkInventory::unchanged;
    out = std::move(*record);
    return WalkInventory::changed;
  }
  const std::string_view relative = path.substr(skip);
  struct stat st {};
  if (!entry.status(st)) return WalkInventory::skipped;
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  const auto modified = modified_at_ms(st.st_mtim);
  // Asked with a view into the entry's own path, so an unchanged file costs no string copies here.
  if (unchanged(relative, bytes, modified)) return WalkInventory::unchanged;
  out.relative_path.assign(relative);
  // Clears metadata that an earlier file may have left in the caller's record.
  out.file = LocalAudioFile{};
  out.file.path = lossy_utf8(path);
  out.file.file_name.assign(entry.name);
  out.file.bytes = bytes;
  out.file.modified_at_ms = modified;
  return WalkInventory::changed;
}

}  // namespace djt::library
