#pragma once
// The planning half of a REST request on a table: query string and body in, SQL text out, no
// database. handle_rest runs the same planners; fuzzing reaches them through this.
#include <string>

#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/http.hpp"

namespace djt::cloud {

struct RestPlan {
  unsigned status = 200;  // 200 planned; otherwise the refusal's status with `error`
  std::string sql;
  std::size_t params = 0;
  Json error;
};

[[nodiscard]] RestPlan plan_table_request(const Snapshot& s, const std::string& table, const Request& req);

}  // namespace djt::cloud
