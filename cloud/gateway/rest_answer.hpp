#pragma once
// How /rest/v1 answers: database errors in PostgREST's shape with its status codes, and
// result rows as a list or one object with their Content-Range.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/gateway/db.hpp"
#include "cloud/gateway/http.hpp"
#include "cloud/gateway/rest_query.hpp"
#include "cloud/gateway/rest_sql.hpp"

namespace djt::cloud::rest {

// The top-level elements of a JSON array as the database writes it (json_agg): how many, and
// the first one's text. Read in one pass with a depth counter, so rows nested however deeply
// cost no recursion; nullopt when the text is no complete array.
struct ArrayShape {
  long long count = 0;
  std::string_view first;
};
[[nodiscard]] std::optional<ArrayShape> json_array_shape(std::string_view text);

[[nodiscard]] Response db_error_response(const DbError& e, bool anon);
// `range_rows` counts the rows of the range when the body holds none (HEAD). With a total,
// a range short of it answers 206.
[[nodiscard]] Response rows_answer(const Request& req, unsigned status, const std::string& rows_json, long long offset,
                                   std::optional<long long> total, std::optional<long long> range_rows = std::nullopt);

// A JSON array of flat objects as CSV: a header of the first object's keys, then one line per
// object; nulls are empty fields, nested values their JSON text.
[[nodiscard]] std::string csv_of(const std::string& rows_json);

// What the database made of a plan.
struct Outcome {
  std::string rows = "[]";
  std::optional<long long> total, range_rows;
  long long inserted = -1;  // upserts: rows that were new
  std::optional<DbError> error;
  std::optional<RestError> refusal;
  std::optional<std::string> explained;  // the plan asked for instead of rows
};

// The media types a request may ask for: rows as JSON, one object, CSV, or the query plan.
struct Accept {
  bool csv = false;
  std::string plan;  // "json" or "text": EXPLAIN output instead of rows
  std::vector<std::string> plan_options;  // from a fixed list: analyze, verbose, settings, buffers, wal
};
// Throws PGRST107 for a type no handler gives.
[[nodiscard]] Accept parse_accept(const Request& req);

// Runs `plan` as the caller in one transaction. Refusals (one object asked and another number
// of rows, more rows than max-affected) and tx=rollback roll it back.
[[nodiscard]] Outcome execute(Connection& c, const TxSettings& settings, const Plan& plan, const Accept& accept);
// The answer to a table request once it ran.
[[nodiscard]] Response plan_answer(const Request& req, const Plan& plan, const Accept& accept, const Outcome& o, bool write,
                                   bool anon);

}  // namespace djt::cloud::rest
