#pragma once
// How /rest/v1 answers: database errors in PostgREST's shape with its status codes, and
// result rows as a list or one object with their Content-Range.
#include <optional>
#include <string>

#include "cloud/gateway/db.hpp"
#include "cloud/gateway/http.hpp"

namespace djt::cloud::rest {

[[nodiscard]] Response db_error_response(const DbError& e, bool anon);
[[nodiscard]] Response rows_answer(const Request& req, unsigned status, const std::string& rows_json, long long offset,
                                   std::optional<long long> total);

}  // namespace djt::cloud::rest
