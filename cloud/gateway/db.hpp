#pragma once
// libpq connections, results and the connection pool.
#include <libpq-fe.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/expected.hpp"
#include "platform/json_input.hpp"

namespace djt::cloud {

// A database error as PostgreSQL reports it.
struct DbError {
  std::string sqlstate, message, detail, hint;
};

// JSON text the database wrote. Rows hold what members stored, so it goes through the same
// bounded reader as requests; text that reader refuses is an internal error (an exception).
[[nodiscard]] Json parse_db_json(std::string_view text);

class Result {
 public:
  explicit Result(PGresult* r = nullptr) : r_(r, &PQclear) {}
  bool ok() const;
  int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  int cols() const { return r_ ? PQnfields(r_.get()) : 0; }
  bool null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string get(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
  }
  std::string name(int col) const { return PQfname(r_.get(), col); }
  DbError error() const;
  PGresult* raw() const { return r_.get(); }

 private:
  std::shared_ptr<PGresult> r_;
};

// Thrown by Connection::run when a statement fails.
struct DbException : std::exception {
  DbError error;
  explicit DbException(DbError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return error.message.c_str(); }
};

using Params = std::vector<std::optional<std::string>>;

// What a request's transaction runs as: one of the fixed API roles and the settings the
// database's access rules read.
struct TxSettings {
  const char* role = "anon";
  std::string claims = "{}";
  std::string method, path;
};

class Connection {
 public:
  explicit Connection(std::string conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Expected<void> connect();
  bool healthy() const;
  PGconn* raw() const { return conn_; }

  // A statement with text parameters (nullopt = NULL); throws DbException on failure.
  Result run(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
  // Several statements without parameters; throws DbException on failure.
  void exec(const std::string& sql);
  // Rolls back whatever transaction is open, ignoring errors.
  void reset_transaction();

  // Opens a transaction with the role and settings in one round trip.
  void begin(const TxSettings& s);
  // begin, settings, `sql`, commit: one round trip for the whole transaction. `sql` is
  // prepared once per connection. Throws DbException with the first failure.
  Result transact(const TxSettings& s, const std::string& sql, const Params& params);

 private:
  struct Step {
    std::string name;                  // prepared statement; empty: `sql` unnamed
    const std::string* sql = nullptr;  // parsed in this pipeline (under `name` when set)
    const Params* params = nullptr;
  };
  void ensure_open();
  void forget_statements();
  // Sends `steps` and a sync as one pipeline and reads every result. Returns the result
  // of step `keep`; `prepared` tells whether a step's parse succeeded.
  Result pipeline(const std::vector<Step>& steps, std::size_t keep, bool* prepared = nullptr);

  std::string conninfo_;
  PGconn* conn_ = nullptr;
  bool fixed_ready_ = false;
  std::size_t statements_ = 0;
  std::unordered_map<std::string, std::string> prepared_;  // sql -> statement name
};

// A fixed set of connections handed to blocking jobs one at a time.
class Pool {
 public:
  Pool(std::string conninfo, std::size_t size);
  Expected<void> open();

  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(&pool), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), c_(std::move(o.c_)) {}
    ~Lease();
    Connection& operator*() { return *c_; }
    Connection* operator->() { return c_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> c_;
  };
  Lease acquire();
  const std::string& conninfo() const { return conninfo_; }

 private:
  friend class Lease;
  void release(std::unique_ptr<Connection> c);
  std::string conninfo_;
  std::size_t size_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Applies cloud/bootstrap/*.sql then cloud/schema/*.sql, each once, recorded in
// djt_migrations.applied; a recorded file whose content changed stops the run.
Expected<void> apply_migrations(Connection& su, const std::filesystem::path& cloud_dir);

std::string pg_quote_ident(std::string_view name);

}  // namespace djt::cloud
