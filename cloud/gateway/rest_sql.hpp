#pragma once
// The SQL of a /rest/v1 request on a table: every identifier checked against the catalogue
// and quoted, every value a bound parameter.
#include <optional>
#include <string>
#include <vector>

#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/http.hpp"

namespace djt::cloud::rest {

using Params = std::vector<std::optional<std::string>>;

// The catalogue did not know a name; the caller reloads it once and tries again.
struct UnknownName : std::exception {};

[[nodiscard]] const Table& need_table(const Snapshot& s, const std::string& name);

struct Plan {
  std::string sql;
  Params params;
  long long offset = 0;
  unsigned status = 200;
  bool minimal = false;
  bool count = false;
};

// Reads (GET, HEAD) and writes (POST, PUT, PATCH, DELETE). Throw RestError or UnknownName.
[[nodiscard]] Plan plan_read(const Snapshot& s, const Table& t, const Request& req);
[[nodiscard]] Plan plan_write(const Snapshot& s, const Table& t, const Request& req);

}  // namespace djt::cloud::rest
