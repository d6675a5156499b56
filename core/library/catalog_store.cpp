/*
 * Writes and reads the journal's LMDB tables and converts their records to and from JSON. A
 * database call takes the turn for its path, opens an Environment, begins a Transaction on it and
 * then works on one named table. Those three locals are destroyed in reverse order, so the
 * transaction ends before the environment closes, and the turn is given up last. The decoders read
 * fields in a fixed order through FieldReader and return the first error found. Decoding checks
 * shape and type only, while the valid_* functions check ids and lengths and must be called
 * separately.
 */
#include "library/catalog_store.hpp"

#include <lmdb.h>
#include <nettle/sha2.h>

#include <array>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>

#include "library/cloud_id.hpp"

namespace djt::library {
namespace {

// Address space reserved for the map; the file itself only grows as data is written.
constexpr std::size_t kMapSize = std::size_t{1} << 36;

// LMDB forbids opening one environment twice in a process at once (closing either copy drops
// the other's file locks), so calls on the same file take turns. Striped by path.
std::mutex& file_turn(const std::filesystem::path& db) {
  // Two different files may share a stripe, which only makes one wait for the other. The hash is
  // taken over the path text as given, so callers must spell one file the same way each time.
  static std::array<std::mutex, 32> turns;
  return turns[std::hash<std::string>{}(db.native()) % turns.size()];
}

std::string lmdb_error(int rc) { return mdb_strerror(rc); }

// One open environment; closed on every path out.
class Environment {
 public:
  Environment() = default;
  // Also runs after a failed open: LMDB requires the handle to be closed even when mdb_env_open
  // itself fails.
  ~Environment() {
    if (env_) mdb_env_close(env_);
  }
  // A copy would close the same handle a second time.
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  Expected<void> open(const std::filesystem::path& db, unsigned flags) {
    if (int rc = mdb_env_create(&env_); rc != 0) {
      // No handle exists after a failed create, so the destructor must find null and skip the
      // close.
      env_ = nullptr;
      return fail(lmdb_error(rc));
    }
    // The table limit and the map size must be set before mdb_env_open. Without a table limit LMDB
    // refuses to open named tables at all.
    if (int rc = mdb_env_set_maxdbs(env_, 4); rc != 0) return fail(lmdb_error(rc));
    if (int rc = mdb_env_set_mapsize(env_, kMapSize); rc != 0) return fail(lmdb_error(rc));
    // MDB_NOSUBDIR makes `db` the data file itself instead of a directory holding it. Mode 0600
    // leaves a newly created file readable and writable by its owner only.
    if (int rc = mdb_env_open(env_, db.c_str(), MDB_NOSUBDIR | flags, 0600); rc != 0) return fail(lmdb_error(rc));
    return {};
  }
  MDB_env* get() const noexcept { return env_; }

 private:
  MDB_env* env_ = nullptr;
};

// Owns one LMDB transaction, which ends either in commit() or in the destructor's abort. Declare
// it after its Environment, because the transaction must be over before the environment is closed.
class Transaction {
 public:
  ~Transaction() {
    if (txn_) mdb_txn_abort(txn_);  // abandoned: nothing of it is stored
  }
  Expected<void> begin(MDB_env* env, unsigned flags) {
    if (int rc = mdb_txn_begin(env, nullptr, flags, &txn_); rc != 0) {
      txn_ = nullptr;
      return fail(lmdb_error(rc));
    }
    return {};
  }
  // Call at most once, after a successful begin(). The handle is gone afterwards whatever the
  // result, so the destructor must not abort it.
  Expected<void> commit() {
    const int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;  // committed or freed by the failed commit
    if (rc != 0) return fail(lmdb_error(rc));
    return {};
  }
  MDB_txn* get() const noexcept { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

// LMDB keys hold at most a few hundred bytes, while a catalogue key reaches 4065. A longer key
// is stored as its head, a zero byte and the SHA-256 of the whole key: equal keys still meet
// and the record itself carries the full folder id and path.
std::string stored_key(std::string_view key, std::size_t max_key) {
  // With a limit of 511, a 511-byte key is stored as it is, and a 4065-byte key becomes 478 head
  // bytes, the zero byte and 32 digest bytes, again 511. The limit must be at least 33 or the head
  // length below would wrap around.
  if (key.size() <= max_key) return std::string(key);
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  sha256_digest(&ctx, digest.size(), digest.data());
  std::string out(key.substr(0, max_key - 1 - digest.size()));
  out += '\0';
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

void add_u64(Json& json, const char* name, std::uint64_t value) { json[name] = value; }

}  // namespace

// All or nothing: an early return before the commit destroys the transaction, which discards the
// puts already made. If one key occurs twice in `records`, the later value stays.
Expected<void> put_catalog_records(const std::filesystem::path& db, const char* table,
                                   const std::vector<CatalogRecord>& records) {
  std::lock_guard turn(file_turn(db));
  Environment env;
  if (auto opened = env.open(db, 0); !opened) return opened;
  // The key limit is fixed when LMDB is built, so it is asked for here rather than assumed.
  const auto max_key = static_cast<std::size_t>(mdb_env_get_maxkeysize(env.get()));
  Transaction txn;
  if (auto begun = txn.begin(env.get(), 0); !begun) return begun;
  MDB_dbi dbi;
  // MDB_CREATE is part of the same transaction, so a new table also appears only if the commit
  // succeeds. An empty `records` still creates it.
  if (int rc = mdb_dbi_open(txn.get(), table, MDB_CREATE, &dbi); rc != 0) return fail(lmdb_error(rc));
  std::string key;
  for (const auto& record : records) {
    key = stored_key(record.key, max_key);
    MDB_val k{key.size(), key.data()};
    // MDB_val has a non-const pointer for both directions; mdb_put only reads through it here. It
    // copies key and value, so `key` can be reused for the next record.
    MDB_val v{record.value.size(), const_cast<char*>(record.value.data())};
    if (int rc = mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return fail(lmdb_error(rc));
  }
  return txn.commit();
}

// Records come back in LMDB's key order with their keys as stored, so a long key is seen in its
// shortened form. A missing file is an error, because a read-only open does not create one.
Expected<std::vector<CatalogRecord>> read_catalog_records(const std::filesystem::path& db, const char* table) {
  std::lock_guard turn(file_turn(db));
  Environment env;
  if (auto opened = env.open(db, MDB_RDONLY); !opened) return std::move(opened).take_error();
  Transaction txn;
  if (auto begun = txn.begin(env.get(), MDB_RDONLY); !begun) return std::move(begun).take_error();
  std::vector<CatalogRecord> records;
  MDB_dbi dbi;
  // A table that was never written is an ordinary state and gives an empty list, unlike the other
  // open errors.
  if (int rc = mdb_dbi_open(txn.get(), table, 0, &dbi); rc == MDB_NOTFOUND) return records;
  else if (rc != 0) return fail(lmdb_error(rc));
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn.get(), dbi, &cursor); rc != 0) return fail(lmdb_error(rc));
  // Both values point into the mapped file and are valid only during the transaction, hence the
  // string copies in the loop.
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
    records.push_back({std::string(static_cast<const char*>(k.mv_data), k.mv_size),
                       std::string(static_cast<const char*>(v.mv_data), v.mv_size)});
  // Ending a read-only transaction does not free its cursors, so this one is closed by hand.
  mdb_cursor_close(cursor);
  return records;
}

Expected<std::filesystem::path> catalog_file_name(const std::filesystem::path& data_dir, std::string_view user_id) {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (!is_cloud_id(user_id)) return fail("invalid catalog identity");
  // LMDB's own extension for its data file; the lock file beside it adds "-lock".
  return data_dir / "local-index" / (std::string(user_id) + ".mdb");
}

Expected<std::filesystem::path> local_catalog_path(const std::filesystem::path& data_dir, std::string_view user_id) {
  auto path = catalog_file_name(data_dir, user_id);
  if (!path) return path;
  std::error_code ec;
  // A directory that already exists is not an error here; only a real failure sets `ec`.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  return path;
}

// The separator keeps pairs apart that would otherwise join to the same text, such as folder "a"
// with path "bc" and folder "ab" with path "c".
std::string catalog_key(const LocalCatalogEntry& entry) {
  std::string key;
  key.reserve(entry.folder_id.size() + 1 + entry.source_relative_path.size());
  key += entry.folder_id;
  key += '\n';
  key += entry.source_relative_path;
  return key;
}

bool valid_catalog_entry(const LocalCatalogEntry& entry) noexcept {
  // The length counts bytes, not characters: 4000 passes, 4001 fails.
  return is_cloud_id(entry.folder_id) && entry.source_relative_path.size() <= kMaxCatalogRelativePath;
}

bool valid_folder_stats(const LocalFolderStats& stats) noexcept {
  return is_cloud_id(stats.folder_id) && stats.state.size() <= kMaxFolderStatsState;
}

// These names must match the ones catalog_entry_from_json reads, and the order of assignment is
// the order of fields in the stored text.
Json catalog_entry_json(const LocalCatalogEntry& entry) {
  Json json = Json::object();
  json["folderId"] = entry.folder_id;
  json["sourceRelativePath"] = entry.source_relative_path;
  json["file"] = entry.file;
  json["catalogState"] = entry.catalog_state;
  return json;
}

Json folder_stats_json(const LocalFolderStats& stats) {
  Json json = Json::object();
  json["folderId"] = stats.folder_id;
  add_u64(json, "discovered", stats.discovered);
  add_u64(json, "indexed", stats.indexed);
  add_u64(json, "ready", stats.ready);
  add_u64(json, "revision", stats.revision);
  json["state"] = stats.state;
  return json;
}

namespace {

// Typed access to the fields of one JSON object. It holds a reference, so the object must outlive
// it, and callers check is_object() before using it.
struct FieldReader {
  const Json& json;

  // Null means the field is absent. A field holding JSON null is found, so text() reports it as a
  // wrong type and not as missing.
  const Json* find(const char* name) const {
    const auto it = json.find(name);
    return it == json.end() ? nullptr : &*it;
  }
  static Error missing(const char* name) { return fail(std::string("missing field `") + name + "`"); }
  static Error wrong(const char* name, const char* type) {
    return fail(std::string("invalid type for `") + name + "`: expected " + type);
  }
  Expected<void> text(const char* name, std::string& out) const {
    const Json* value = find(name);
    if (!value) return missing(name);
    if (!value->is_string()) return wrong(name, "a string");
    out = value->get_ref<const std::string&>();
    return {};
  }
  // Going through 128 bits lets a number that is too large be refused instead of wrapped:
  // 18446744073709551615 is accepted, 18446744073709551616 is not. `out` is written only on
  // success.
  Expected<void> u64(const char* name, std::uint64_t& out) const {
    const Json* value = find(name);
    if (!value) return missing(name);
    const auto number = json_to_u128(*value);
    if (!number || *number > std::numeric_limits<std::uint64_t>::max()) return wrong(name, "an unsigned 64-bit integer");
    out = static_cast<std::uint64_t>(*number);
    return {};
  }
};

// Leaves the enclosing function with the error of a failed step. The result lives inside the `if`,
// so repeated uses in one function do not clash.
#define DJT_TRY(expr)                                  \
  if (auto result_ = (expr); !result_) return std::move(result_).take_error()

// A file record as the interface sends it back; `modifiedAtMs` may use all 128 bits.
Expected<LocalAudioFile> local_audio_file_from_json(const Json& json) {
  if (!json.is_object()) return fail("expected an object");
  const FieldReader in{json};
  LocalAudioFile file;
  DJT_TRY(in.text("path", file.path));
  DJT_TRY(in.text("fileName", file.file_name));
  DJT_TRY(in.u64("bytes", file.bytes));
  const Json* modified = in.find("modifiedAtMs");
  if (!modified) return FieldReader::missing("modifiedAtMs");
  const auto time = json_to_u128(*modified);
  if (!time) return FieldReader::wrong("modifiedAtMs", "an unsigned 128-bit integer");
  file.modified_at_ms = *time;
  const Json* metadata = in.find("metadata");
  if (!metadata) return FieldReader::missing("metadata");
  auto tags = media_metadata_from_json(*metadata);
  // Each level puts its own field in front, so an error in the tags reaches the caller of
  // catalog_entry_from_json as "field `file`: field `metadata`: ...".
  if (!tags) return fail("field `metadata`: " + tags.error());
  file.metadata = std::move(*tags);
  return file;
}

}  // namespace

// The first failing field in this order decides the error text: folder id, relative path, file,
// then state.
Expected<LocalCatalogEntry> catalog_entry_from_json(const Json& json) {
  if (!json.is_object()) return fail("expected an object");
  const FieldReader in{json};
  LocalCatalogEntry entry;
  DJT_TRY(in.text("folderId", entry.folder_id));
  DJT_TRY(in.text("sourceRelativePath", entry.source_relative_path));
  const Json* file = in.find("file");
  if (!file) return FieldReader::missing("file");
  auto decoded = local_audio_file_from_json(*file);
  if (!decoded) return fail("field `file`: " + decoded.error());
  entry.file = std::move(*decoded);
  DJT_TRY(in.text("catalogState", entry.catalog_state));
  return entry;
}

Expected<LocalFolderStats> folder_stats_from_json(const Json& json) {
  if (!json.is_object()) return fail("expected an object");
  const FieldReader in{json};
  LocalFolderStats stats;
  DJT_TRY(in.text("folderId", stats.folder_id));
  DJT_TRY(in.u64("discovered", stats.discovered));
  DJT_TRY(in.u64("indexed", stats.indexed));
  DJT_TRY(in.u64("ready", stats.ready));
  DJT_TRY(in.u64("revision", stats.revision));
  DJT_TRY(in.text("state", stats.state));
  return stats;
}

#undef DJT_TRY

}  // namespace djt::library
