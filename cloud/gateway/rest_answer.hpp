#pragma once
// How /rest/v1 answers: database errors in PostgREST's shape with its status codes, and
// result rows as a list or one object with their Content-Range.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/gateway/db.hpp"
#include "cloud/gateway/http.hpp"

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
[[nodiscard]] Response rows_answer(const Request& req, unsigned status, const std::string& rows_json, long long offset,
                                   std::optional<long long> total);

}  // namespace djt::cloud::rest
