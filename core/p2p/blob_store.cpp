/*
 * Keeps blobs on disk under their BLAKE3 hash, with an SQLite table that says whether each is
 * complete and whether its bytes lie in data/ or in a file shared in place. import_file hashes a
 * file and registers its path. partial() hands out a writer that collects groups: save() records
 * them and finish() marks the row complete, both after syncing the bytes. reader() opens a
 * complete blob for serving or export. One connection is shared, so statements run under
 * db_mutex_.
 */
#include "p2p/blob_store.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/file_hash.hpp"
#include "p2p/hash_text.hpp"
#include "p2p/sys_error.hpp"

namespace djt::p2p {
namespace fs = std::filesystem;
namespace {

// Has to come straight after the failed call. In a return statement it reads errno before the
// guards close their descriptors.
Error errno_error() { return fail(sys_error_text(errno)); }

// Loops because one pread may return less than asked. An early end of file is an error, so success
// means that all `len` bytes are in `out`. The descriptor's own position does not move.
Expected<void> pread_all(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error();
    if (n == 0) return fail("file is shorter than expected");
    out += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Expected<void> pwrite_all(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error();
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// What identifies an unchanged file shared in place.
struct Stamp {
  std::uint64_t size, ino;
  std::int64_t mtime_ns;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A prepared statement that finalises itself.
class Stmt {
 public:
  // A statement that fails to prepare stays null; row() then gives false and run() SQLITE_ERROR,
  // so the failure shows when it is stepped. Parameters count from 1, columns from 0.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt& blob(int i, const void* p, int n) {
    sqlite3_bind_blob(stmt_, i, p, n, SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& hash(int i, const Cv& h) { return blob(i, h.data(), 32); }
  Stmt& i64(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& text(int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  bool row() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
  int run() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::int64_t col_i64(int i) { return sqlite3_column_int64(stmt_, i); }
  // Fetched as a blob, so zero bytes in a path or in the `have` bits survive. NULL and an empty
  // blob both give an empty string.
  std::string col_text(int i) {
    auto p = sqlite3_column_blob(stmt_, i);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, i)) : std::string();
  }
  [[nodiscard]] bool ok() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The message is that of the connection's latest error, so call this before anything else uses
// `db`, with the store's mutex still held.
Expected<void> done(sqlite3* db, int rc) {
  if (rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK) return {};
  return fail(sqlite3_errmsg(db));
}

}  // namespace

// ---- store ----

Expected<std::unique_ptr<BlobStore>> BlobStore::open(const fs::path& root, const fs::path& db_path) {
  std::error_code ec;
  for (auto dir : {root, root / "data", root / "outboards", root / "exports"}) {
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  // Exports an earlier run left unfinished: their downloads start them again.
  for (auto it = fs::directory_iterator(root / "exports", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    fs::remove(it->path(), ec);
  std::unique_ptr<BlobStore> store(new BlobStore());
  store->root_ = root;
  // SQLite may hand back a handle even when opening fails. It supplies the message here and is
  // closed by the destructor when `store` goes.
  if (sqlite3_open_v2(db_path.c_str(), &store->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string message = store->db_ ? sqlite3_errmsg(store->db_) : "cannot open the blob database";
    return fail(message);
  }
  sqlite3_busy_timeout(store->db_, 5000);
  if (auto r = store->exec(
          "PRAGMA journal_mode=WAL;"
          "PRAGMA synchronous=NORMAL;"
          "CREATE TABLE IF NOT EXISTS blobs("
          "  hash BLOB PRIMARY KEY, size INTEGER NOT NULL,"
          "  complete INTEGER NOT NULL,"  // all groups and the outboard present
          "  owned INTEGER NOT NULL,"     // bytes in data/ (downloads), else in place only
          "  have BLOB);"                 // groups held while partial, one bit each
          "CREATE TABLE IF NOT EXISTS sources("
          "  hash BLOB NOT NULL, path BLOB NOT NULL, size INTEGER NOT NULL,"
          "  ino INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, PRIMARY KEY (hash, path));"
          "CREATE TABLE IF NOT EXISTS tags("
          "  name TEXT PRIMARY KEY, hash BLOB NOT NULL, created_ms INTEGER NOT NULL);");
      !r)
    return std::move(r).take_error();
  return store;
}

BlobStore::~BlobStore() { sqlite3_close(db_); }

Expected<void> BlobStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(message);
  }
  return {};
}

fs::path BlobStore::data_path(const Cv& hash) const { return root_ / "data" / (hex_lower(hash) + ".data"); }
fs::path BlobStore::outboard_path(const Cv& hash) const { return root_ / "outboards" / (hex_lower(hash) + ".obao"); }

Expected<ImportedBlob> BlobStore::import_file(const fs::path& path) {
  // A named pipe put where the file was would block the open until a writer came.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_error();
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0) return errno_error();
  if (!S_ISREG(before.st_mode)) return fail("not a file: " + path.string());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::uint64_t size = static_cast<std::uint64_t>(before.st_size);
  const std::uint64_t groups = group_count(size);

  // The outboard goes to a temporary file first and takes its name once the hash is known.
  fs::path tmp = root_ / ("import-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&tmp)) + ".tmp");
  int out = -1;
  // A single group has no parent nodes, so such a blob gets no outboard file and `out` stays -1.
  if (groups > 1) {
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return errno_error();
  }
  // Early returns below leave through this guard, which removes the temporary file unless the
  // rename has given it its final name.
  struct OutGuard {
    int fd;
    fs::path path;
    bool keep = false;
    ~OutGuard() {
      if (fd >= 0) ::close(fd);
      if (!keep) {
        std::error_code ec;
        fs::remove(path, ec);
      }
    }
  } out_guard{out, tmp};

  auto buffer = std::make_unique<std::uint8_t[]>(kHashBufferLen);
  std::vector<std::uint8_t> parents;
  parents.reserve(kHashBufferLen);
  std::uint64_t parents_written = 0;
  Expected<void> write_state{};
  auto flush_parents = [&]() -> Expected<void> {
    if (parents.empty()) return {};
    auto r = pwrite_all(out, parents.data(), parents.size(), parents_written);
    parents_written += parents.size();
    parents.clear();
    return r;
  };
  // Nothing is returned to the builder, so a write error is parked in write_state and checked
  // after the last pair. After a failure, later pairs are collected but no longer written.
  auto emit = [&](const Cv& l, const Cv& r) {
    parents.insert(parents.end(), l.begin(), l.end());
    parents.insert(parents.end(), r.begin(), r.end());
    if (parents.size() >= kHashBufferLen && write_state) write_state = flush_parents();
  };

  TreeBuilder builder(size);
  Cv root{};
  std::uint64_t offset = 0;
  std::vector<Cv> cvs(kHashBufferLen / kGroupLen);
  if (groups == 1) {
    std::size_t n = 0;
    while (n < size) {
      ssize_t got = ::read(fd, buffer.get() + n, static_cast<std::size_t>(size) - n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno_error();
      if (got == 0) return fail("file changed while it was being shared");
      n += static_cast<std::size_t>(got);
    }
    // The only node is also the root, which BLAKE3 marks in the hash; without the flag this would
    // be a chaining value. An empty file skips the loop and hashes as one empty group.
    root = group_cv({buffer.get(), n}, 0, true);
    offset = n;
  } else {
    // Each pass but the last must cover whole groups, so kHashBufferLen has to be a multiple of
    // kGroupLen; otherwise a short group would land in the middle of the tree.
    while (offset < size) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBufferLen, size - offset));
      if (auto r = pread_all(fd, buffer.get(), want, offset); !r) return fail("file changed while it was being shared");
      std::uint64_t first = offset / kGroupLen;
      std::size_t full = want / kGroupLen;
      full_group_cvs(buffer.get(), full, first, cvs.data());
      for (std::size_t g = 0; g < full; ++g) builder.add(cvs[g], emit);
      // With 40000 bytes left, and a buffer that takes them, two full groups are hashed together
      // and the other 7232 bytes become group first + 2.
      if (want % kGroupLen) builder.add(group_cv({buffer.get() + full * kGroupLen, want % kGroupLen}, first + full, false), emit);
      offset += want;
    }
    root = builder.finish(emit);
    // finish() may still emit pairs up to the root, so the last flush follows it and the check of
    // write_state follows both.
    if (write_state) write_state = flush_parents();
    if (!write_state) return std::move(write_state).take_error();
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) return errno_error();
  if (!(stamp_of(after) == stamp_of(before))) return fail("file changed while it was being shared");

  std::error_code ec;
  if (groups > 1) {
    ::close(out_guard.fd);
    // The descriptor is closed already; -1 keeps the guard from closing the same number again.
    out_guard.fd = -1;
    auto target = outboard_path(root);
    if (fs::exists(target, ec) && fs::file_size(target, ec) == parent_count(groups) * kParentLen) {
      // Same content as before: the outboard is already there.
    } else {
      fs::rename(tmp, target, ec);
      if (ec) return fail(ec.message());
      out_guard.keep = true;
    }
  }

  std::lock_guard lock(db_mutex_);
  auto st = stamp_of(before);
  std::string canonical = path.native();
  // The transaction belongs to the shared connection, so the mutex is held up to COMMIT; another
  // thread's statement would otherwise become part of it.
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return std::move(r).take_error();
  // A blob already complete keeps its `owned` value, so a downloaded copy is still read from
  // data/. A partial row becomes complete but not owned: it is read from the shared path.
  Stmt insert(db_, "INSERT INTO blobs(hash, size, complete, owned, have) VALUES (?1, ?2, 1, 0, NULL) "
                   "ON CONFLICT(hash) DO UPDATE SET owned = CASE WHEN complete = 1 THEN owned ELSE 0 END, "
                   "complete = 1, have = NULL");
  Stmt source(db_, "INSERT OR REPLACE INTO sources(hash, path, size, ino, mtime_ns) VALUES (?1, ?2, ?3, ?4, ?5)");
  // Sharing the same content again keeps the first tag and its time, whereas the source row above
  // is replaced to take the new stamp.
  Stmt tag(db_, "INSERT OR IGNORE INTO tags(name, hash, created_ms) VALUES (?1, ?2, strftime('%s','now') * 1000)");
  auto r = done(db_, insert.hash(1, root).i64(2, static_cast<std::int64_t>(size)).run());
  if (r) r = done(db_, source.hash(1, root).blob(2, canonical.data(), static_cast<int>(canonical.size()))
                          .i64(3, static_cast<std::int64_t>(st.size)).i64(4, static_cast<std::int64_t>(st.ino))
                          .i64(5, st.mtime_ns).run());
  if (r) r = done(db_, tag.text(1, "auto-" + hash_text(root)).hash(2, root).run());
  if (!r) {
    (void)exec("ROLLBACK");
    return std::move(r).take_error();
  }
  if (auto c = exec("COMMIT"); !c) return std::move(c).take_error();
  return ImportedBlob{root, size};
}

std::optional<BlobStore::Source> BlobStore::open_source(const Cv& hash, std::uint64_t size) {
  // Rows are copied out first, so the mutex is free while files are opened and can be taken again
  // for the delete in the loop.
  std::vector<std::pair<std::string, Stamp>> rows;
  {
    std::lock_guard lock(db_mutex_);
    Stmt q(db_, "SELECT path, size, ino, mtime_ns FROM sources WHERE hash = ?1");
    q.hash(1, hash);
    while (q.row())
      rows.push_back({q.col_text(0), Stamp{static_cast<std::uint64_t>(q.col_i64(1)),
                                           static_cast<std::uint64_t>(q.col_i64(2)), q.col_i64(3)}});
  }
  for (auto& [path, expected] : rows) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The stamp comes from the open descriptor, so the file checked is the file that gets read.
    // The caller takes over the descriptor.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && stamp_of(st) == expected && expected.size == size)
      return Source{path, fd};
    if (fd >= 0) ::close(fd);
    // Moved, deleted or rewritten since it was shared: never serve from it again.
    std::lock_guard lock(db_mutex_);
    Stmt del(db_, "DELETE FROM sources WHERE hash = ?1 AND path = ?2");
    (void)del.hash(1, hash).blob(2, path.data(), static_cast<int>(path.size())).run();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> BlobStore::complete_size(const Cv& hash) {
  std::lock_guard lock(db_mutex_);
  Stmt q(db_, "SELECT size FROM blobs WHERE hash = ?1 AND complete = 1");
  q.hash(1, hash);
  if (!q.row()) return std::nullopt;
  return static_cast<std::uint64_t>(q.col_i64(0));
}

Expected<std::unique_ptr<BlobReader>> BlobStore::reader(const Cv& hash) {
  std::uint64_t size = 0;
  bool owned = false;
  {
    std::lock_guard lock(db_mutex_);
    Stmt q(db_, "SELECT size, owned FROM blobs WHERE hash = ?1 AND complete = 1");
    q.hash(1, hash);
    // A null reader in a successful result means that the blob is not held here; callers must test
    // for it apart from the error.
    if (!q.row()) return std::unique_ptr<BlobReader>();
    size = static_cast<std::uint64_t>(q.col_i64(0));
    owned = q.col_i64(1) == 1;
  }
  std::unique_ptr<BlobReader> reader(new BlobReader());
  reader->hash_ = hash;
  reader->size_ = size;
  if (owned) {
    reader->data_fd_ = ::open(data_path(hash).c_str(), O_RDONLY | O_CLOEXEC);
  }
  // Either the blob is not owned or its file in data/ did not open; both cases fall back to files
  // shared in place.
  if (reader->data_fd_ < 0) {
    auto source = open_source(hash, size);
    if (!source) {
      // Nothing left to serve from: the blob is no longer complete here.
      std::lock_guard lock(db_mutex_);
      // Limited to rows that are not owned: a downloaded blob whose data file fails to open keeps
      // its row.
      Stmt del(db_, "DELETE FROM blobs WHERE hash = ?1 AND owned = 0");
      (void)del.hash(1, hash).run();
      return std::unique_ptr<BlobReader>();
    }
    reader->data_fd_ = source->fd;
  }
  if (group_count(size) > 1) {
    reader->outboard_fd_ = ::open(outboard_path(hash).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader->outboard_fd_ < 0) return errno_error();
  }
  ::posix_fadvise(reader->data_fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

Expected<std::unique_ptr<PartialBlob>> BlobStore::partial(const Cv& hash) {
  {
    std::lock_guard lock(writers_mutex_);
    // One writer per hash, as two would overwrite each other's files and `have` bits.
    // PartialBlob's destructor removes the entry, so store_ and hash_ are set before the first
    // return that can follow.
    if (!writing_.insert(hash).second) return fail("the same file is already being downloaded");
  }
  std::unique_ptr<PartialBlob> p(new PartialBlob());
  p->store_ = this;
  p->hash_ = hash;
  {
    std::lock_guard lock(db_mutex_);
    Stmt q(db_, "SELECT size, have FROM blobs WHERE hash = ?1 AND complete = 0");
    q.hash(1, hash);
    if (q.row()) {
      p->size_ = static_cast<std::uint64_t>(q.col_i64(0));
      auto have = q.col_text(1);
      p->have_.assign(have.begin(), have.end());
    }
  }
  // No O_TRUNC: the `have` bits refer to bytes that an earlier attempt left in these files.
  p->data_fd_ = ::open(data_path(hash).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (p->data_fd_ < 0) return errno_error();
  p->outboard_fd_ = ::open(outboard_path(hash).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (p->outboard_fd_ < 0) return errno_error();
  // 20 groups need (20 + 7) / 8 = 3 bytes. With another length the bits cannot be matched to
  // groups, so the size counts as unknown: missing() asks for everything and set_size() empties
  // the files.
  if (p->size_ && p->have_.size() != (group_count(*p->size_) + 7) / 8) {
    p->size_.reset();
    p->have_.clear();
  }
  return p;
}

Expected<std::uint64_t> BlobStore::export_to(const Cv& hash, const fs::path& target) {
  auto r = reader(hash);
  if (!r) return std::move(r).take_error();
  if (!*r) return fail("blob not found in the store");
  auto& blob = **r;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return errno_error();
  // Copied and checked group by group against the outboard, so that a source file that
  // changed in place never reaches the download folder.
  auto buffer = std::make_unique<std::uint8_t[]>(kHashBufferLen);
  TreeWalk walk(blob.size(), hash, {{0, UINT64_MAX}});
  std::uint64_t written = 0;
  Expected<void> status{};
  std::vector<Cv> cvs(kHashBufferLen / kGroupLen);
  std::optional<TreeWalk::Item> item = walk.next();
  // Parents come before the groups below them, whose expected values they supply. Groups come in
  // ascending order, so `written` is also the next group's offset: 32768 at group 2.
  while (status && item) {
    if (!item->is_group) {
      auto pair = blob.parent(item->outboard_index);
      if (!pair) { status = std::move(pair).take_error(); break; }
      if (parent_cv((*pair)[0], (*pair)[1], item->root) != item->expected) { status = fail("stored blob is damaged"); break; }
      walk.set_children((*pair)[0], (*pair)[1]);
      item = walk.next();
      continue;
    }
    std::size_t len = walk.group_len(item->group);
    status = blob.read(item->group * kGroupLen, buffer.get(), len);
    if (!status) break;
    if (group_cv({buffer.get(), len}, item->group, item->root) != item->expected) { status = fail("stored blob is damaged"); break; }
    status = pwrite_all(out, buffer.get(), len, written);
    written += len;
    item = walk.next();
  }
  if (status && ::fsync(out) != 0) status = errno_error();
  ::close(out);
  if (!status) {
    std::error_code ec;
    fs::remove(target, ec);
    return std::move(status).take_error();
  }
  return written;
}

// ---- reader ----

BlobReader::~BlobReader() {
  if (data_fd_ >= 0) ::close(data_fd_);
  if (outboard_fd_ >= 0) ::close(outboard_fd_);
}

Expected<void> BlobReader::read(std::uint64_t offset, std::uint8_t* out, std::size_t len) {
  auto r = pread_all(data_fd_, out, len, offset);
  if (!r) return fail("the shared file changed or can no longer be read");
  return {};
}

Expected<std::array<Cv, 2>> BlobReader::parent(std::uint64_t index) {
  constexpr std::uint64_t kWindow = 1024;  // parents per window: 64 KiB
  std::uint64_t total = parent_count(group_count(size_));
  // A one-group blob has no parents, so every index is refused before the outboard descriptor,
  // which was not opened, is used.
  if (index >= total) return fail("stored blob is damaged");
  // Parents are read in windows aligned to 1024. With 2600 parents, index 2500 gives start 2048
  // and 552 parents, or 35328 bytes; its pair lies at 452 * 64 = 28928. The window is kept in the
  // reader, so calls must not overlap.
  if (window_.empty() || index < window_start_ || index >= window_start_ + window_.size() / kParentLen) {
    window_start_ = index - index % kWindow;
    std::uint64_t n = std::min(kWindow, total - window_start_);
    window_.resize(n * kParentLen);
    if (auto r = pread_all(outboard_fd_, window_.data(), window_.size(), window_start_ * kParentLen); !r) {
      // A window that was only partly read must not answer later calls.
      window_.clear();
      return fail("stored blob is damaged");
    }
  }
  const std::uint8_t* p = window_.data() + (index - window_start_) * kParentLen;
  std::array<Cv, 2> pair;
  std::memcpy(pair[0].data(), p, 32);
  std::memcpy(pair[1].data(), p + 32, 32);
  return pair;
}

// ---- partial ----

PartialBlob::~PartialBlob() {
  // The files are closed before the hash is released to another writer. Nothing is saved here:
  // groups written since the last save() are not in the table. The store must outlive this object.
  if (data_fd_ >= 0) ::close(data_fd_);
  if (outboard_fd_ >= 0) ::close(outboard_fd_);
  std::lock_guard lock(store_->writers_mutex_);
  store_->writing_.erase(hash_);
}

Expected<void> PartialBlob::set_size(std::uint64_t size) {
  // The same size keeps the held groups, which lets a download resume. Another size, or none so
  // far, clears the bits and both files and records that at once.
  if (size_ == size) return {};
  size_ = size;
  have_.assign((group_count(size) + 7) / 8, 0);
  if (::ftruncate(data_fd_, 0) != 0 || ::ftruncate(outboard_fd_, 0) != 0) return errno_error();
  return save();
}

bool PartialBlob::has(std::uint64_t group) const {
  // Group 10 is bit 2 of byte 1. Groups past the end of the bits count as not held.
  return group / 8 < have_.size() && (have_[group / 8] >> (group % 8)) & 1;
}

std::vector<GroupRange> PartialBlob::missing() const {
  if (!size_) return {{0, UINT64_MAX}};
  std::vector<GroupRange> out;
  std::uint64_t groups = group_count(*size_);
  for (std::uint64_t g = 0; g < groups; ++g) {
    if (has(g)) continue;
    // Neighbouring gaps extend one half-open range: with 5 groups and just group 2 held, the
    // result is {0, 2} and {3, 5}.
    if (!out.empty() && out.back().end == g) ++out.back().end;
    else out.push_back({g, g + 1});
  }
  return out;
}

std::uint64_t PartialBlob::held_bytes() const {
  if (!size_) return 0;
  std::uint64_t total = 0, groups = group_count(*size_);
  // The last group counts by its real length: of 40000 bytes, group 2 holds 40000 - 32768 = 7232.
  // The inner min keeps the unsigned subtraction from wrapping.
  for (std::uint64_t g = 0; g < groups; ++g)
    if (has(g)) total += std::min<std::uint64_t>(kGroupLen, *size_ - std::min(*size_, g * kGroupLen));
  return total;
}

bool PartialBlob::all_held() const {
  if (!size_) return false;
  std::uint64_t groups = group_count(*size_);
  for (std::uint64_t g = 0; g < groups; ++g)
    if (!has(g)) return false;
  return true;
}

// The groups must lie within the size given to set_size(), as `have_` is indexed without a check.
// Bits are set after the write has succeeded and reach the table with the next save().
Expected<void> PartialBlob::write_groups(std::uint64_t first, std::uint64_t count, const std::uint8_t* data,
                                         std::size_t len) {
  if (auto r = pwrite_all(data_fd_, data, len, first * kGroupLen); !r) return r;
  for (std::uint64_t g = first; g < first + count; ++g) have_[g / 8] |= static_cast<std::uint8_t>(1u << (g % 8));
  return {};
}

// Pairs have no bits of their own in `have_`. fetch_blob writes a pair before it goes on to the
// groups below, so a held group has its parents in the outboard.
Expected<void> PartialBlob::write_parent(std::uint64_t index, const Cv& left, const Cv& right) {
  std::uint8_t pair[kParentLen];
  std::memcpy(pair, left.data(), 32);
  std::memcpy(pair + 32, right.data(), 32);
  return pwrite_all(outboard_fd_, pair, kParentLen, index * kParentLen);
}

Expected<void> PartialBlob::save() {
  // Data first: a group is recorded as held only once its bytes are on disk.
  if (::fdatasync(data_fd_) != 0 || ::fdatasync(outboard_fd_) != 0) return errno_error();
  std::lock_guard lock(store_->db_mutex_);
  // The WHERE clause leaves a complete row alone, so content imported during the download is not
  // turned back into a partial blob.
  Stmt q(store_->db_, "INSERT INTO blobs(hash, size, complete, owned, have) VALUES (?1, ?2, 0, 1, ?3) "
                      "ON CONFLICT(hash) DO UPDATE SET size = ?2, have = ?3 WHERE complete = 0");
  return done(store_->db_, q.hash(1, hash_).i64(2, static_cast<std::int64_t>(size_.value_or(0)))
                               .blob(3, have_.data(), static_cast<int>(have_.size())).run());
}

Expected<void> PartialBlob::finish() {
  // Does not check for gaps; the caller asks all_held() first. `owned` becomes 1 even if an import
  // has completed the row meanwhile, so later reads use data/.
  if (::fdatasync(data_fd_) != 0 || ::fdatasync(outboard_fd_) != 0) return errno_error();
  std::lock_guard lock(store_->db_mutex_);
  Stmt q(store_->db_, "INSERT INTO blobs(hash, size, complete, owned, have) VALUES (?1, ?2, 1, 1, NULL) "
                      "ON CONFLICT(hash) DO UPDATE SET size = ?2, complete = 1, owned = 1, have = NULL");
  return done(store_->db_, q.hash(1, hash_).i64(2, static_cast<std::int64_t>(size_.value_or(0))).run());
}

// ---- download export ----

namespace {
// Runs beside the transfer, whose buffers dominate a download's memory: small steps suffice,
// the copy's cost is the system calls' and 256 KiB makes them few.
constexpr std::size_t kExportBufferLen = 256 << 10;
}  // namespace

struct DownloadExport::Sha {
  sha256_ctx ctx;
};

// Opens the data file through a descriptor of its own, so partial() must have created the file.
// Process id and serial number keep temporary names apart. On an early return the destructor
// cleans up.
Expected<std::unique_ptr<DownloadExport>> BlobStore::begin_export(const Cv& hash) {
  std::unique_ptr<DownloadExport> e(new DownloadExport());
  e->data_fd_ = ::open(data_path(hash).c_str(), O_RDONLY | O_CLOEXEC);
  if (e->data_fd_ < 0) return errno_error();
  e->temp_ = root_ / "exports" / (hex_lower(hash) + "-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(export_serial_.fetch_add(1)));
  e->out_fd_ = ::open(e->temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (e->out_fd_ < 0) return errno_error();
  e->sha_ = std::make_unique<DownloadExport::Sha>();
  sha256_init(&e->sha_->ctx);
  e->buffer_ = std::make_unique<std::uint8_t[]>(kExportBufferLen);
  return e;
}

DownloadExport::~DownloadExport() {
  if (data_fd_ >= 0) ::close(data_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

// `upto` may cover only bytes already written and verified, since they are copied and hashed once,
// in order. A value at or below copied_ does nothing. From the start, 600 KiB takes steps of 256,
// 256 and 88 KiB.
Expected<void> DownloadExport::copy_to(std::uint64_t upto) {
  while (copied_ < upto) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(upto - copied_, kExportBufferLen));
    if (auto r = pread_all(data_fd_, buffer_.get(), len, copied_); !r) return r;
    if (auto w = pwrite_all(out_fd_, buffer_.get(), len, copied_); !w) return w;
    sha256_update(&sha_->ctx, len, buffer_.get());
    copied_ += len;
  }
  return {};
}

Expected<std::string> DownloadExport::finish(std::uint64_t size, const fs::path& target) {
  if (auto r = copy_to(size); !r) return std::move(r).take_error();
  if (copied_ != size) return fail("stored blob is damaged");
  // Synced before the link, so the target name appears with its bytes on disk. A hard link needs
  // `target` on the same filesystem as exports/.
  if (::fsync(out_fd_) != 0) return errno_error();
  // link() refuses to replace an existing target, as the usual export's O_EXCL does.
  if (::link(temp_.c_str(), target.c_str()) != 0) return errno_error();
  std::error_code ec;
  fs::remove(temp_, ec);
  // Tells the destructor that there is no temporary file left to remove.
  temp_.clear();
  std::uint8_t out[SHA256_DIGEST_SIZE];
  // SHA-256 of the whole file, separate from the BLAKE3 hash that names the blob. Taking the
  // digest ends the running state, so finish() can succeed once per export.
  sha256_digest(&sha_->ctx, sizeof out, out);
  return hex_lower(out);
}

}  // namespace djt::p2p
