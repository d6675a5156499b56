#include "library/scan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "library/folder_walk.hpp"
#include "library/media_files.hpp"
#include "library/tag_reader.hpp"
#include "platform/utf8.hpp"

namespace djt::library {

Expected<std::filesystem::path> canonical_scan_root(const std::string& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return fail(ec.message());
  if (!std::filesystem::is_directory(canonical, ec)) return fail("music folder is not a directory");
  return canonical;
}

Expected<void> check_authorized_root(const PathPolicy& policy, const std::filesystem::path& canonical) {
  if (!policy.is_authorized_root(canonical)) return fail("folder has not been authorized by this DJ");
  return {};
}

Expected<std::uint64_t> scan_media_files(const std::filesystem::path& root,
                                         const std::function<void(LocalAudioFile&&)>& on_file) {
  FolderWalk walk(root);
  std::uint64_t count = 0;
  std::string path;
  while (const WalkEntry* entry = walk.next()) {
    if (!entry->is_media_file()) continue;
    path.assign(entry->path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(std::error_code(errno, std::generic_category()).message());
    if (entry->name.empty() || !is_valid_utf8(entry->name)) return fail("invalid audio file name");
    LocalAudioFile file;
    file.path = lossy_utf8(path);
    file.file_name = std::string(entry->name);
    file.bytes = static_cast<std::uint64_t>(st.st_size);
    file.modified_at_ms = modified_at_ms(st.st_mtim);
    file.metadata = read_media_metadata(std::filesystem::path(path));
    on_file(std::move(file));
    ++count;
  }
  return count;
}

void IncrementalBaseline::add(LibraryManifestEntry&& entry, std::string_view folder_id) {
  if (entry.folder_id != folder_id) return;
  files_.insert_or_assign(std::move(entry.source_relative_path), Slot{{entry.bytes, entry.modified_at_ms, entry.available}, false});
}

bool IncrementalBaseline::see_unchanged(std::string_view relative_path, std::uint64_t bytes, u128 modified_at_ms) {
  const auto it = files_.find(relative_path);
  if (it == files_.end()) return false;
  it->second.seen = true;
  const auto& file = it->second.file;
  return file.available && file.bytes == bytes && file.modified_at_ms == modified_at_ms;
}

std::vector<std::string> IncrementalBaseline::unseen() const {
  std::vector<std::string> paths;
  for (const auto& [path, slot] : files_)
    if (!slot.seen) paths.push_back(path);
  return paths;
}

DeltaScanResult scan_folder_delta(const std::filesystem::path& root, IncrementalBaseline& baseline,
                                  const DeltaScanSink& sink) {
  DeltaScanResult result;
  std::vector<LocalAudioFile> batch;
  batch.reserve(kScanBatchSize);
  FolderWalk walk(root);
  InventoryRecord record;
  while (const WalkEntry* entry = walk.next()) {
    if (entry->kind == EntryKind::directory) {
      if (entry->depth > 0 && ignored_inventory_name(entry->name)) walk.skip_directory();
      continue;
    }
    if (!entry->is_media_file()) continue;
    const auto seen = inventory_walk_entry(root, *entry, record, [&](std::string_view relative, std::uint64_t bytes, u128 modified) {
      return baseline.see_unchanged(relative, bytes, modified);
    });
    if (seen == WalkInventory::skipped) {
      ++result.skipped_files;
      continue;
    }
    if (seen == WalkInventory::changed) {
      batch.push_back(std::move(record.file));
      if (batch.size() == kScanBatchSize) {
        sink.batch(std::move(batch));
        batch.clear();
        batch.reserve(kScanBatchSize);
      }
    }
    ++result.total;
    if (result.total % kScanProgressStep == 0) sink.progress(result.total);
  }
  if (!batch.empty()) sink.batch(std::move(batch));
  result.removed_relative_paths = baseline.unseen();
  return result;
}

IndexingProfile indexing_profile(std::uint64_t logical_cores) noexcept {
  IndexingProfile profile;
  profile.logical_cores = logical_cores == 0 ? 1 : logical_cores;
  if (logical_cores >= 9) {
    profile.metadata_workers = 3, profile.p2p_prepare_workers = 2, profile.cooperative_pause_ms = 1;
  } else if (logical_cores >= 5) {
    profile.metadata_workers = 2, profile.p2p_prepare_workers = 1, profile.cooperative_pause_ms = 2;
  }
  return profile;
}

}  // namespace djt::library
