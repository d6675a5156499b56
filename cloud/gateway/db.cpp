#include "cloud/gateway/db.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cloud/gateway/crypto.hpp"

namespace djt::cloud {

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
  if (e.sqlstate.empty()) e.sqlstate = "08006";
  return e;
}

Connection::Connection(std::string conninfo) : conninfo_(std::move(conninfo)) {}
Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

Expected<void> Connection::connect() {
  if (conn_) PQfinish(conn_);
  conn_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return fail(msg);
  }
  PQexec(conn_, "set client_min_messages = warning");
  return {};
}

bool Connection::healthy() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

Result Connection::run(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  if (!healthy()) {
    PQreset(conn_);
    if (!healthy()) throw DbException({"08006", "database connection lost", "", ""});
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                        nullptr, 0));
  if (!r.ok()) throw DbException(r.error());
  return r;
}

void Connection::exec(const std::string& sql) {
  if (!healthy()) {
    PQreset(conn_);
    if (!healthy()) throw DbException({"08006", "database connection lost", "", ""});
  }
  Result r(PQexec(conn_, sql.c_str()));
  if (!r.ok()) throw DbException(r.error());
}

void Connection::reset_transaction() {
  if (!conn_) return;
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "rollback"));
  if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
}

Pool::Pool(std::string conninfo, std::size_t size) : conninfo_(std::move(conninfo)), size_(size) {}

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
  ready_.wait(lock, [&] { return !idle_.empty(); });
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return Lease(*this, std::move(c));
}

void Pool::release(std::unique_ptr<Connection> c) {
  c->reset_transaction();
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
  }
  ready_.notify_one();
}

Pool::Lease::~Lease() {
  if (c_) pool_->release(std::move(c_));
}

std::string pg_quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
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
    for (const auto& e : fs::directory_iterator(cloud_dir / sub, ec))
      if (e.is_regular_file() && e.path().extension() == ".sql") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    for (auto& p : found) files.emplace_back(std::string(sub) + "/" + p.filename().string(), p);
  }
  if (files.empty()) return fail("no migrations found in " + cloud_dir.string());
  try {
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
      su.exec("begin");
      try {
        su.exec(sql);
        su.run("insert into djt_migrations.applied (file, sha256) values ($1, $2)", {name, sum});
        su.exec("commit");
      } catch (const DbException& e) {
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
