#include "cloud/gateway/rest_answer.hpp"

#include "cloud/gateway/rest_query.hpp"

namespace djt::cloud::rest {

namespace {

unsigned status_for_sqlstate(const std::string& code, bool anon) {
  auto starts = [&](const char* p) { return code.rfind(p, 0) == 0; };
  if (code == "42501") return anon ? 401 : 403;
  if (code == "23503" || code == "23505") return 409;
  if (code == "42883" || code == "42P01") return 404;
  if (code == "25006") return 405;
  if (code == "P0001") return 400;
  if (starts("08")) return 503;
  if (starts("0L") || starts("0P") || starts("28")) return 403;
  if (starts("09") || starts("25") || starts("2D") || starts("38") || starts("39") || starts("3B") || starts("40") ||
      starts("XX") || starts("P0"))
    return 500;
  if (starts("53") || starts("54") || starts("55") || starts("57") || starts("58")) return 503;
  return 400;
}

}  // namespace

Response db_error_response(const DbError& e, bool anon) {
  return json_response(status_for_sqlstate(e.sqlstate, anon),
                       {{"code", e.sqlstate},
                        {"details", e.detail.empty() ? Json(nullptr) : Json(e.detail)},
                        {"hint", e.hint.empty() ? Json(nullptr) : Json(e.hint)},
                        {"message", e.message}});
}

// Turns the rows of a result into the answer: a list, one object, and the Content-Range.
Response rows_answer(const Request& req, unsigned status, const std::string& rows_json, long long offset,
                     std::optional<long long> total) {
  Json rows = parse_db_json(rows_json);
  const auto n = static_cast<long long>(rows.size());
  std::string range = n ? std::to_string(offset) + "-" + std::to_string(offset + n - 1) : "*";
  range += "/" + (total ? std::to_string(*total) : std::string("*"));
  Response r;
  if (wants_object(req)) {
    if (n != 1)
      r = json_response(406, {{"code", "PGRST116"},
                              {"details", "The result contains " + std::to_string(n) + " rows"},
                              {"hint", nullptr},
                              {"message", "Cannot coerce the result to a single JSON object"}});
    else
      r = json_response(status, rows[0]);
  } else {
    r = json_response(status, rows);
  }
  r.header("Content-Range", range);
  return r;
}

}  // namespace djt::cloud::rest
