#include "library/local_audio_file.hpp"

#include <sys/stat.h>

#include <ctime>

#include "library/media_files.hpp"
#include "library/utf8.hpp"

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

}  // namespace djt::library
