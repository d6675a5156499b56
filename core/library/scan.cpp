/*
 * Walks a music folder either in full, reading the tags of each media file, or as a delta against
 * an IncrementalBaseline of manifest entries. The baseline keeps its records in a list, their path
 * text in one shared buffer and an open-addressing hash index over both. It must be filled with
 * add before the delta scan; the walk marks the records it meets, and those left unmarked become
 * the removed paths. The scan does not clear these marks, so each scan needs a freshly filled
 * baseline.
 */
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

// Expects the result of canonical_scan_root, since the policy compares whole canonical paths.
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
    // lstat describes the entry itself, not the target of a link. A failure ends the scan, but
    // files already handed to on_file stay delivered.
    if (::lstat(path.c_str(), &st) != 0) return fail(std::error_code(errno, std::generic_category()).message());
    if (entry->name.empty() || !is_valid_utf8(entry->name)) return fail("invalid audio file name");
    LocalAudioFile file;
    // The name was checked strictly above, but a parent folder may still hold bytes that are not
    // UTF-8. Only the reported text is converted; the tags are read through the original path.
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

namespace {
std::uint64_t path_hash(std::string_view path) noexcept { return std::hash<std::string_view>{}(path); }
}  // namespace

// Finds the slot that holds the path, or the empty slot where it belongs. The index size is a
// power of two, so the mask acts as a modulo: with 1024 slots, hash 2050 starts at slot 2 and
// moves on to 3 if another path is there. The index must not be empty, and the loop ends because
// add keeps free slots in it.
std::size_t IncrementalBaseline::slot_of(std::string_view path, std::uint64_t hash) const noexcept {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = index_[slot];
    // Slots hold the record number plus one, which leaves 0 to mean empty.
    if (at == 0) return slot;
    const Record& record = records_[at - 1];
    if (record.hash == hash && path_of(record) == path) return slot;
  }
}

// Places every record again from its stored hash. Paths need no comparison, as add keeps one
// record for each. The first growth gives 1024 slots, and adding to 512 records doubles that,
// since 513 * 2 exceeds 1024.
void IncrementalBaseline::grow_index() {
  index_.assign(index_.empty() ? 1024 : index_.size() * 2, 0);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    std::size_t slot = records_[i].hash & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

void IncrementalBaseline::add(LibraryManifestEntry&& entry, std::string_view folder_id) {
  if (entry.folder_id != folder_id) return;
  const std::string_view path = entry.source_relative_path;
  // The index numbers records in 32 bits; no manifest file comes near that many.
  if (records_.size() >= UINT32_MAX - 1) return;
  // At most half full, so that probes stay short.
  if ((records_.size() + 1) * 2 > index_.size()) grow_index();
  const std::uint64_t hash = path_hash(path);
  // Looked up after any growth, because growing moves the slots.
  const std::size_t slot = slot_of(path, hash);
  Record fresh;
  // The 128-bit time is stored as two 64-bit halves, which see_unchanged joins again.
  fresh.modified_low = static_cast<std::uint64_t>(entry.modified_at_ms);
  fresh.modified_high = static_cast<std::uint64_t>(entry.modified_at_ms >> 64);
  fresh.bytes = entry.bytes;
  fresh.hash = hash;
  fresh.available = entry.available;
  if (index_[slot] != 0) {  // the later entry wins
    Record& record = records_[index_[slot] - 1];
    // The path is the same, so the record keeps pointing at the text already stored.
    fresh.path_offset = record.path_offset;
    fresh.path_length = record.path_length;
    record = fresh;
    return;
  }
  // An offset stays valid when the buffer reallocates, which a pointer or view would not.
  fresh.path_offset = paths_.size();
  fresh.path_length = path.size();
  paths_.append(path);
  records_.push_back(fresh);
  index_[slot] = static_cast<std::uint32_t>(records_.size());
}

bool IncrementalBaseline::see_unchanged(std::string_view relative_path, std::uint64_t bytes, u128 modified_at_ms) {
  // Without records the index may have no slots, which slot_of cannot handle.
  if (records_.empty()) return false;
  const std::size_t slot = slot_of(relative_path, path_hash(relative_path));
  if (index_[slot] == 0) return false;
  Record& record = records_[index_[slot] - 1];
  // Marked before the comparison, so that a changed or unavailable file still on disk is not
  // listed as removed.
  record.seen = true;
  const u128 modified = (static_cast<u128>(record.modified_high) << 64) | record.modified_low;
  return record.available && record.bytes == bytes && modified == modified_at_ms;
}

std::vector<std::string> IncrementalBaseline::unseen() const {
  std::vector<std::string> paths;
  for (const auto& record : records_)
    if (!record.seen) paths.emplace_back(path_of(record));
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
      // A folder at depth 0 is entered whatever its name. Records below a skipped folder stay
      // unmarked and so end up among the removed paths.
      if (entry->depth > 0 && ignored_inventory_name(entry->name)) walk.skip_directory();
      continue;
    }
    if (!entry->is_media_file()) continue;
    const auto seen = inventory_walk_entry(root, *entry, record, [&](std::string_view relative, std::uint64_t bytes, u128 modified) {
      return baseline.see_unchanged(relative, bytes, modified);
    });
    if (seen == WalkInventory::skipped) {
      // Skipped files count neither towards the total nor towards progress, while unchanged ones
      // count towards both.
      ++result.skipped_files;
      continue;
    }
    if (seen == WalkInventory::changed) {
      batch.push_back(std::move(record.file));
      if (batch.size() == kScanBatchSize) {
        sink.batch(std::move(batch));
        // A moved-from vector has unspecified contents, so it is emptied and given its capacity
        // again before reuse.
        batch.clear();
        batch.reserve(kScanBatchSize);
      }
    }
    ++result.total;
    if (result.total % kScanProgressStep == 0) sink.progress(result.total);
  }
  if (!batch.empty()) sink.batch(std::move(batch));
  // Valid only once the walk is complete; any earlier, files not yet reached would look removed.
  result.removed_relative_paths = baseline.unseen();
  return result;
}

// Nine or more cores get 3 metadata and 2 prepare workers, five to eight get 2 and 1, and fewer
// keep the defaults of the struct. An unknown count of 0 is recorded as 1 and also keeps the
// defaults.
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
