#pragma once
// The SQL of a /rest/v1 request on a table: every identifier checked against the catalogue
// and quoted, every value a bound parameter.
#include <optional>
#include <string>
#include <vector>

#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/http.hpp"
#include "cloud/gateway/rest_query.hpp"

namespace djt::cloud::rest {

using Params = std::vector<std::optional<std::string>>;

// The catalogue did not know a name; the caller reloads it once and tries again.
struct UnknownName : std::exception {};

[[nodiscard]] const Table& need_table(const Snapshot& s, const std::string& name);

// Reads answer (rows, total or null, rows of the range or null); writes (rows, rows inserted
// by an upsert or null).
struct Plan {
  std::string sql;
  Params params;
  long long offset = 0;
  unsigned status = 200;
  bool minimal = false;
  bool count = false;
  Prefer::Count count_kind = Prefer::Count::none;
  // count=planned or estimated: EXPLAIN of this, with the same parameters; an estimate
  // below kEstimatedExact is made exact with `count_sql`.
  std::string explain_sql, count_sql;
  static constexpr long long kEstimatedExact = 1000;
  bool head = false;
  bool upsert = false;
  bool single = false;  // one object asked of a write: any other number of rows rolls back
  std::optional<long long> max_affected;
  bool rollback = false;
  std::string applied;  // Preference-Applied
  [[nodiscard]] bool stepwise() const { return single || max_affected || rollback || !explain_sql.empty(); }
};

// Where the rows of a read come from: a table, or a procedure's result set (its call already
// in `from`, its parameters first in the plan).
struct Source {
  const Table* table;
  std::string from;
};

// Reads (GET, HEAD) and writes (POST, PUT, PATCH, DELETE). Throw RestError or UnknownName.
[[nodiscard]] Plan plan_read(const Snapshot& s, const Table& t, const Request& req);
[[nodiscard]] Plan plan_read_from(const Snapshot& s, const Source& src, const Request& req, Plan p,
                                  const std::vector<std::string>& skip = {});
[[nodiscard]] Plan plan_write(const Snapshot& s, const Table& t, const Request& req);

// `schema.table`, quoted.
[[nodiscard]] std::string relation_sql(const Table& t);

}  // namespace djt::cloud::rest
