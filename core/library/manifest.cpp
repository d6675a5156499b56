/*
 * Loads and saves one member's manifest file and converts single entries to and from the bridge's
 * JSON. Reading feeds the file in pieces to decode_manifest_stream, which passes finished entries
 * to a sink; read_manifest collects them and read_manifest_each hands them on. Saving checks the
 * list, locks a temporary file, writes it in slices, syncs it and renames it over the manifest.
 * That order has to stay: the lock comes before truncation, and the sync before the rename.
 * Descriptors are held by an owning class, so an early return also gives up the lock.
 */
#include "library/manifest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "library/cloud_id.hpp"

namespace djt::library {
namespace {

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Closes a descriptor (and so releases its lock) on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  // Gives up ownership without closing, so the lock lives on in the Descriptor that takes the
  // number over.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    // Negative numbers mean nothing is held, which makes a failed open or a second reset harmless.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A single write may take only part of the bytes, so the loop goes on with the rest. An
// interrupted call is repeated; on any other failure errno is left for the caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens and locks the temporary file. A save that waited for the lock may find that the
// file it opened was meanwhile renamed into place as the manifest; it must not truncate that
// one, so it opens the name again until the locked file is the one the name points to.
Expected<void> open_locked(const std::filesystem::path& tmp, Descriptor& out) {
  for (;;) {
    // Opened without O_TRUNC, because another save may be writing this very file under its lock.
    Descriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(os_error(errno));
    }
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return fail(os_error(errno));
    // Device and inode together identify a file. If the name is gone or points to another file, fd
    // closes at the end of this round and the next one opens the name afresh.
    if (::stat(tmp.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      out.reset(fd.release());
      return {};
    }
  }
}

// A list of a million entries fills some 170 MiB at once; on huge pages that costs a
// fraction of the page faults.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Only whole 2 MiB pages inside the block are advised: the start is rounded up and the end down.
  // A block from 3 to 13 MiB gives 4 to 12 MiB; a small block may give none.
  const auto begin = (start + kHuge - 1) & ~(kHuge - 1);
  const auto end = (start + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

Expected<std::filesystem::path> manifest_path(const std::filesystem::path& data_dir, std::string_view user_id) {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (!is_cloud_id(user_id)) return fail("invalid manifest identity");
  return data_dir / "library-manifests" / (std::string(user_id) + ".json");
}

namespace {

// Keeps two kinds of failure apart: the returned error is for a bad id or corrupt text, while
// unreadable reports that a read failed midway.
Expected<void> read_each(const std::filesystem::path& data_dir, std::string_view user_id,
                         const std::function<void(LibraryManifestEntry&&)>& sink, bool& unreadable) {
  auto path = manifest_path(data_dir, user_id);
  if (!path) return std::move(path).take_error();
  Descriptor fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  // A file that can't be opened is an empty list, and unreadable stays false.
  if (fd.get() < 0) return {};
  std::uint64_t offset = 0;
  const auto refill = [&](char* out, std::size_t room) -> std::size_t {
    for (;;) {
      // The position is kept in offset rather than in the descriptor, so whole_text can start over
      // by setting it to 0.
      const auto n = ::pread(fd.get(), out, room, static_cast<off_t>(offset));
      if (n >= 0) {
        offset += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        unreadable = true;
        return static_cast<std::size_t>(-1);
      }
    }
  };
  // Only on an error: the whole text, for the parser's own message.
  const auto whole_text = [&] {
    std::string text;
    char chunk[65536];
    offset = 0;
    // Stops at the end and on a read error alike; the error is remembered in unreadable.
    for (std::size_t n; (n = refill(chunk, sizeof chunk)) != 0 && n != static_cast<std::size_t>(-1);) text.append(chunk, n);
    return text;
  };
  auto decoded = decode_manifest_stream(refill, sink, whole_text);
  // Tested before the decoder's result, because a failed read also makes the decoder report an
  // error.
  if (unreadable) return {};  // an unreadable file reads as an empty list
  return decoded;
}

}  // namespace

Expected<bool> read_manifest_each(const std::filesystem::path& data_dir, std::string_view user_id,
                                  const std::function<void(LibraryManifestEntry&&)>& sink) {
  bool unreadable = false;
  auto read = read_each(data_dir, user_id, sink, unreadable);
  if (!read) return std::move(read).take_error();
  return !unreadable;
}

Expected<std::vector<LibraryManifestEntry>> read_manifest(const std::filesystem::path& data_dir,
                                                          std::string_view user_id) {
  std::vector<LibraryManifestEntry> entries;
  if (auto path = manifest_path(data_dir, user_id); path) {
    // Room for the most entries the file can hold (reserving touches no memory), so the list
    // is never moved while it grows. No entry is shorter than 100 bytes.
    struct stat st {};
    // A file of 1,000 bytes reserves 1000 / 100 + 1 = 11 entries. The cap keeps an oversized file
    // from reserving without limit.
    if (::stat(path->c_str(), &st) == 0 && st.st_size > 0)
      entries.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / 100 + 1, 4 * kMaxManifestEntries));
    // Has to come before the first entry is stored, while the pages are still untouched.
    advise_huge_pages(entries.data(), entries.capacity() * sizeof(LibraryManifestEntry));
  }
  bool unreadable = false;
  auto read = read_each(data_dir, user_id, [&](LibraryManifestEntry&& entry) { entries.push_back(std::move(entry)); }, unreadable);
  if (!read) return std::move(read).take_error();
  // Entries collected before the read failed would be a partial list that looks complete.
  if (unreadable) entries.clear();
  return entries;
}

Expected<void> save_manifest(const std::filesystem::path& data_dir, std::string_view user_id,
                             const std::vector<LibraryManifestEntry>& entries) {
  if (entries.size() > kMaxManifestEntries) return fail("invalid library manifest");
  for (const auto& entry : entries)
    if (!valid_manifest_entry(entry)) return fail("invalid library manifest");
  auto path = manifest_path(data_dir, user_id);
  if (!path) return std::move(path).take_error();

  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());

  auto tmp = *path;
  // Replaces the .json ending, so the result is the manifest's name with .tmp added, in the same
  // folder. The rename below thus stays within one directory.
  tmp.replace_extension(".json.tmp");
  Descriptor fd;
  if (auto locked = open_locked(tmp, fd); !locked) return locked;
  // An interrupted save may have left a longer file, whose tail would otherwise follow the new
  // list. Under the lock no other save is writing it.
  if (::ftruncate(fd.get(), 0) != 0) return fail(os_error(errno));

  // Written in slices so that memory stays at the entries plus one slice.
  constexpr std::size_t kSlice = 1 << 20;
  std::string buffer;
  // The slack takes the entry that carries the buffer past the slice size, since the size is
  // checked after appending; a longer entry makes the string grow.
  buffer.reserve(kSlice + 4096);
  buffer += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) buffer += ',';
    append_manifest_entry(buffer, entries[i]);
    if (buffer.size() >= kSlice) {
      if (!write_all(fd.get(), buffer)) return fail(os_error(errno));
      buffer.clear();
    }
  }
  buffer += ']';
  if (!write_all(fd.get(), buffer)) return fail(os_error(errno));
  // The mode given to open counts only when the file is created, so a leftover file gets its
  // permissions here.
  if (::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
  // On disk before the name moves, so that a power cut leaves the old or the new list.
  if (::fdatasync(fd.get()) != 0) return fail(os_error(errno));
  // Done while the lock is still held. A save waiting on this file then finds that the temporary
  // name no longer points to it and opens a new one.
  if (::rename(tmp.c_str(), path->c_str()) != 0) return fail(os_error(errno));
  Descriptor dir(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Asks for the rename itself to reach the disk. Its result is ignored, as the new list is
  // already in place under its name.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Json manifest_entry_json(const LibraryManifestEntry& entry) {
  Json json = Json::object();
  json["trackId"] = entry.track_id;
  json["folderId"] = entry.folder_id;
  json["sourceRelativePath"] = entry.source_relative_path;
  json["bytes"] = entry.bytes;
  json["modifiedAtMs"] = json_u128(entry.modified_at_ms);
  // The key is written even without a genre, as null.
  json["genre"] = entry.genre ? Json(*entry.genre) : Json(nullptr);
  json["available"] = entry.available;
  json["offered"] = entry.offered;
  json["scannerVersion"] = entry.scanner_version;
  return json;
}

// Fields are checked in a fixed order and the first bad one is reported.
Expected<LibraryManifestEntry> manifest_entry_from_json(const Json& json) {
  if (!json.is_object()) return fail("expected an object");
  LibraryManifestEntry entry;
  auto field = [&](const char* name) -> const Json* {
    const auto it = json.find(name);
    // Null stands for an absent key only. A key holding JSON null is found, so a required text or
    // flag then fails as a wrong type, not as missing.
    return it == json.end() ? nullptr : &*it;
  };
  auto missing = [](const char* name) { return fail(std::string("missing field `") + name + "`"); };
  auto wrong = [](const char* name, const char* type) { return fail(std::string("invalid type for `") + name + "`: expected " + type); };
  auto text = [&](const char* name, std::string& out) -> Expected<void> {
    const Json* value = field(name);
    if (!value) return missing(name);
    if (!value->is_string()) return wrong(name, "a string");
    out = value->get_ref<const std::string&>();
    return {};
  };
  auto flag = [&](const char* name, bool& out) -> Expected<void> {
    const Json* value = field(name);
    if (!value) return missing(name);
    if (!value->is_boolean()) return wrong(name, "a boolean");
    out = value->get<bool>();
    return {};
  };
  if (auto r = text("trackId", entry.track_id); !r) return std::move(r).take_error();
  if (auto r = text("folderId", entry.folder_id); !r) return std::move(r).take_error();
  if (auto r = text("sourceRelativePath", entry.source_relative_path); !r) return std::move(r).take_error();

  const Json* bytes = field("bytes");
  if (!bytes) return missing("bytes");
  const auto bytes_value = json_to_u128(*bytes);
  // Checked before narrowing: 2^64 would otherwise turn into 0.
  if (!bytes_value || *bytes_value > std::numeric_limits<std::uint64_t>::max()) return wrong("bytes", "an unsigned 64-bit integer");
  entry.bytes = static_cast<std::uint64_t>(*bytes_value);

  const Json* modified = field("modifiedAtMs");
  if (!modified) return missing("modifiedAtMs");
  const auto modified_value = json_to_u128(*modified);
  if (!modified_value) return wrong("modifiedAtMs", "an unsigned 128-bit integer");
  entry.modified_at_ms = *modified_value;

  if (const Json* genre = field("genre"); genre && !genre->is_null()) {
    if (!genre->is_string()) return wrong("genre", "a string or null");
    entry.genre = genre->get<std::string>();
  }
  if (auto r = flag("available", entry.available); !r) return std::move(r).take_error();
  if (auto r = flag("offered", entry.offered); !r) return std::move(r).take_error();
  // An absent version keeps the default 0. The largest accepted value is 65,535.
  if (const Json* version = field("scannerVersion")) {
    const auto value = json_to_u128(*version);
    if (!value || *value > 0xffff) return wrong("scannerVersion", "an unsigned 16-bit integer");
    entry.scanner_version = static_cast<std::uint16_t>(*value);
  }
  return entry;
}

}  // namespace djt::library
