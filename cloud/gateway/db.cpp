/*
 * Runs SQL through libpq: connections wrap a server session, a pool lends them out, and a
 * migration runner brings the schema up to date. A caller leases a connection, and transact sends
 * a whole transaction as one pipeline; when the lease ends, anything left open is rolled back and
 * the connection becomes idle again. Failed statements surface as DbException, while connecting
 * and migrating report through Expected. Each connection remembers which statements its session
 * has prepared, and that memory must be dropped whenever the session is replaced.
 */
#include "cloud/gateway/db.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "cloud/gateway/crypto.hpp"

namespace djt::cloud {

Json parse_db_json(std::string_view text) {
  Json value = parse_json_standard(text);
  if (value.is_discarded()) throw std::runtime_error("unreadable JSON from the database");
  return value;
}

bool Result::ok() const {
  if (!r_) return false;
  const auto s = PQresultStatus(r_.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

DbError Result::error() const {
  DbError e;
  auto field = [&](int code) {
    const char* v = r_ ? PQresultErrorField(r_.get(), code) : nullptr;
    return v ? std::string(v) : std::string();
  };
  e.sqlstate = field(PG_DIAG_SQLSTATE);
  e.message = field(PG_DIAG_MESSAGE_PRIMARY);
  e.detail = field(PG_DIAG_MESSAGE_DETAIL);
  e.hint = field(PG_DIAG_MESSAGE_HINT);
  if (e.message.empty() && r_) e.message = PQresultErrorMessage(r_.get());
  // A null result, or an error raised by libpq itself, has no SQLSTATE; it is reported as 08006,
  // connection failure.
  if (e.sqlstate.empty()) e.sqlstate = "08006";
  return e;
}

Connection::Connection(std::string conninfo) : conninfo_(std::move(conninfo)) {}
Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

Expected<void> Connection::connect() {
  // Calling connect again replaces the old session. A failed attempt also leaves conn_ set, to be
  // freed here or by the destructor.
  if (conn_) PQfinish(conn_);
  conn_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return fail(msg);
  }
  forget_statements();
  PQclear(PQexec(conn_, "set client_min_messages = warning"));
  return {};
}

bool Connection::healthy() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

Result Connection::run(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  ensure_open();
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& p : params) {
    // A null pointer is how libpq receives SQL NULL, while an empty string stays an empty string.
    // The pointers borrow from `params`, which outlives the call.
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                        nullptr, 0));
  if (!r.ok()) throw DbException(r.error());
  return r;
}

void Connection::exec(const std::string& sql) {
  ensure_open();
  // PQexec accepts several statements separated by semicolons, which the parameterised call in run
  // does not; migration files depend on this.
  Result r(PQexec(conn_, sql.c_str()));
  if (!r.ok()) throw DbException(r.error());
}

void Connection::reset_transaction() {
  if (!conn_) return;
  // Anything but idle counts, including a transaction that has already failed and would refuse
  // every statement except its end.
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "rollback"));
  if (PQstatus(conn_) != CONNECTION_OK) {
    PQreset(conn_);
    forget_statements();
  }
}

namespace {
constexpr const char* kBegin = "djt_begin";
constexpr const char* kSettings = "djt_settings";
constexpr const char* kCommit = "djt_commit";
// Distinct request shapes are few; past this many, statements are parsed each time.
constexpr std::size_t kMaxStatements = 256;
}  // namespace

void Connection::forget_statements() {
  fixed_ready_ = false;
  // Numbering can restart at djt_s1 because a new session holds no prepared statements.
  statements_ = 0;
  prepared_.clear();
}

void Connection::ensure_open() {
  if (!healthy()) {
    // One reconnect is tried. With no earlier connect() there is nothing to reset, and the check
    // below throws.
    if (conn_) PQreset(conn_);
    forget_statements();
    if (!healthy()) throw DbException({"08006", "database connection lost", "", ""});
  }
  if (fixed_ready_) return;
  // The `true` passed to set_config limits each setting to the current transaction, so a role or
  // claims cannot carry over to the connection's next user.
  const struct {
    const char* name;
    const char* sql;
  } fixed[] = {{kBegin, "begin"},
               {kSettings,
                "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
                "set_config('request.jwt.claim.role', '', true), set_config('request.method', $3, true), "
                "set_config('request.path', $4, true)"},
               {kCommit, "commit"}};
  for (const auto& f : fixed) {
    Result r(PQprepare(conn_, f.name, f.sql, 0, nullptr));
    if (!r.ok()) throw DbException(r.error());
  }
  fixed_ready_ = true;
}

Result Connection::pipeline(const std::vector<Step>& steps, std::size_t keep, bool* prepared) {
  auto lost = [&] {
    std::string msg = PQerrorMessage(conn_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return DbException({"08006", msg.empty() ? "database connection lost" : msg, "", ""});
  };
  if (PQenterPipelineMode(conn_) != 1) throw lost();
  // Each step is one or two commands (parse, then execute); results come back in order.
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    std::vector<const char*> values;
    std::vector<int> lengths;
    if (st.params)
      for (const auto& p : *st.params) {
        values.push_back(p ? p->c_str() : nullptr);
        lengths.push_back(p ? static_cast<int>(p->size()) : 0);
      }
    const int n = static_cast<int>(values.size());
    int ok = 1;
    // SQL without a name is parsed and run unnamed; SQL with a name is prepared, then executed; a
    // name alone executes a statement the session already has.
    if (st.sql && st.name.empty()) {
      ok = PQsendQueryParams(conn_, st.sql->c_str(), n, nullptr, values.data(), lengths.data(), nullptr, 0);
      owner.push_back(i);
    } else {
      if (st.sql) {
        ok = PQsendPrepare(conn_, st.name.c_str(), st.sql->c_str(), 0, nullptr);
        owner.push_back(steps.size() + i);  // the parse of step i
      }
      if (ok) ok = PQsendQueryPrepared(conn_, st.name.c_str(), n, values.data(), lengths.data(), nullptr, 0);
      owner.push_back(i);
    }
    if (!ok) {
      // The message is copied before PQreset replaces it. The reset is needed because a half-sent
      // pipeline leaves client and server out of step.
      const auto e = lost();
      PQreset(conn_);
      forget_statements();
      throw e;
    }
  }
  if (PQpipelineSync(conn_) != 1) {
    const auto e = lost();
    PQreset(conn_);
    forget_statements();
    throw e;
  }
  Result kept;
  std::optional<DbError> first_error;
  for (const auto who : owner) {
    // In pipeline mode a null result ends one command, not the whole exchange, so each pass of the
    // outer loop drains exactly one entry of `owner`.
    while (PGresult* raw = PQgetResult(conn_)) {
      Result r(raw);
      const auto status = PQresultStatus(raw);
      // After a failure the server skips everything up to the sync and reports it as aborted;
      // passing over these keeps first_error at the real cause.
      if (status == PGRES_PIPELINE_ABORTED) continue;
      const bool good = r.ok();
      if (!good && !first_error) first_error = r.error();
      // With four steps, entry 6 is the parse of step 2 and sets prepared[2].
      if (who >= steps.size()) {
        if (prepared && good) prepared[who - steps.size()] = true;
      } else if (who == keep) {
        kept = r;
      }
    }
  }
  // The sync's own result closes the pipeline.
  bool synced = false;
  while (PGresult* raw = PQgetResult(conn_)) {
    synced = synced || PQresultStatus(raw) == PGRES_PIPELINE_SYNC;
    PQclear(raw);
    // No null follows the sync result, so the loop has to stop here.
    if (synced) break;
  }
  if (!synced || PQexitPipelineMode(conn_) != 1) {
    const auto e = first_error ? DbException(*first_error) : lost();
    PQreset(conn_);
    forget_statements();
    throw e;
  }
  // Thrown only once the pipeline is drained, which keeps the session usable. The failed
  // transaction may still be open, though, and needs reset_transaction before the next begin;
  // Pool::release does that.
  if (first_error) throw DbException(*first_error);
  return kept;
}

void Connection::begin(const TxSettings& s) {
  ensure_open();
  const Params settings{std::string(s.role), s.claims, s.method, s.path};
  pipeline({{kBegin, nullptr, nullptr}, {kSettings, nullptr, &settings}}, 1);
}

Result Connection::transact(const TxSettings& s, const std::string& sql, const Params& params) {
  ensure_open();
  const Params settings{std::string(s.role), s.claims, s.method, s.path};
  std::vector<Step> steps{{kBegin, nullptr, nullptr}, {kSettings, nullptr, &settings}, {}, {kCommit, nullptr, nullptr}};
  auto& main = steps[2];
  main.params = &params;
  bool fresh = false;
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    main.name = it->second;
  } else {
    main.sql = &sql;
    if (statements_ < kMaxStatements) {
      // The counter advances even if the parse then fails, so a name is not tried twice in one
      // session.
      main.name = "djt_s" + std::to_string(++statements_);
      fresh = true;
    }
  }
  bool parsed[4] = {false, false, false, false};
  try {
    Result r = pipeline(steps, 2, parsed);
    if (fresh) prepared_.emplace(sql, main.name);
    return r;
  } catch (const DbException&) {
    // A statement parsed before a later failure still exists on the server.
    if (fresh && parsed[2] && healthy()) prepared_.emplace(sql, main.name);
    throw;
  }
}

Pool::Pool(std::string conninfo, std::size_t size) : conninfo_(std::move(conninfo)), size_(size) {}

// Stops at the first failed connection. It fills idle_ without the lock, so it must finish before
// other threads use the pool.
Expected<void> Pool::open() {
  for (std::size_t i = 0; i < size_; ++i) {
    auto c = std::make_unique<Connection>(conninfo_);
    if (auto r = c->connect(); !r) return r;
    idle_.push_back(std::move(c));
  }
  return {};
}

Pool::Lease Pool::acquire() {
  std::unique_lock lock(mutex_);
  // Waits without a timeout until a lease ends; a thread that holds every connection and asks for
  // another would block forever.
  ready_.wait(lock, [&] { return !idle_.empty(); });
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return Lease(*this, std::move(c));
}

void Pool::release(std::unique_ptr<Connection> c) {
  // Done before taking the lock, since a rollback or reconnect waits on the network and would hold
  // up other threads.
  c->reset_transaction();
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
  }
  ready_.notify_one();
}

Pool::Lease::~Lease() {
  // A moved-from lease holds null, so a connection is returned once, by its last owner.
  if (c_) pool_->release(std::move(c_));
}

std::string pg_quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Expected<void> apply_migrations(Connection& su, const std::filesystem::path& cloud_dir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, fs::path>> files;
  for (const char* sub : {"bootstrap", "schema"}) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a missing directory yields no entries instead of throwing.
    for (const auto& e : fs::directory_iterator(cloud_dir / sub, ec))
      if (e.is_regular_file() && e.path().extension() == ".sql") found.push_back(e.path());
    // Directory order is unspecified. Sorting compares text, so 10.sql runs before 2.sql; numbers
    // in names need equal width.
    std::sort(found.begin(), found.end());
    for (auto& p : found) files.emplace_back(std::string(sub) + "/" + p.filename().string(), p);
  }
  if (files.empty()) return fail("no migrations found in " + cloud_dir.string());
  try {
    // The lock belongs to the session, so a second process waits here and then finds the files
    // recorded. Commit and rollback do not release it, hence the explicit unlocks.
    su.exec("select pg_advisory_lock(hashtext('djt_migrations'))");
    su.exec(
        "create schema if not exists djt_migrations;"
        "revoke all on schema djt_migrations from public;"
        "create table if not exists djt_migrations.applied ("
        "  file text primary key, sha256 text not null, applied_at timestamptz not null default now())");
    for (const auto& [name, path] : files) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string sql = ss.str();
      const std::string sum = sha256_hex(sql);
      auto r = su.run("select sha256 from djt_migrations.applied where file = $1", {name});
      if (r.rows() == 1) {
        if (r.get(0, 0) != sum) {
          su.exec("select pg_advisory_unlock(hashtext('djt_migrations'))");
          return fail(name + " changed after it was applied; add a new migration or reset the database");
        }
        continue;
      }
      // The file and its record commit together, so a failure leaves neither. A migration must
      // therefore not contain its own commit.
      su.exec("begin");
      try {
        su.exec(sql);
        su.run("insert into djt_migrations.applied (file, sha256) values ($1, $2)", {name, sum});
        su.exec("commit");
      } catch (const DbException& e) {
        // The rollback comes first because a failed transaction would reject the unlock.
        su.reset_transaction();
        su.exec("select pg_advisory_unlock(hashtext('djt_migrations'))");
        return fail(name + ": " + e.error.message);
      }
    }
    su.exec("select pg_advisory_unlock(hashtext('djt_migrations'))");
  } catch (const DbException& e) {
    return fail(e.error.message);
  }
  return {};
}

}  // namespace djt::cloud
