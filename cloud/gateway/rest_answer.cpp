#include "cloud/gateway/rest_answer.hpp"

#include <stdexcept>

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

std::optional<ArrayShape> json_array_shape(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::nullopt;
  ArrayShape shape;
  std::size_t depth = 0, start = std::string_view::npos;
  bool in_string = false;
  // Closes the element that began at `start` and ends before `end`.
  auto close = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    while (end > start && blank(text[end - 1])) --end;
    if (++shape.count == 1) shape.first = text.substr(start, end - start);
    start = std::string_view::npos;
  };
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (blank(c)) continue;
    if (depth == 0 && start == std::string_view::npos && c != ',' && c != ']') start = i;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) {
        if (c != ']') return std::nullopt;
        close(i);
        for (++i; i < text.size(); ++i)
          if (!blank(text[i])) return std::nullopt;
        return shape;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      close(i);
    }
  }
  return std::nullopt;
}

Response db_error_response(const DbError& e, bool anon) {
  return json_response(status_for_sqlstate(e.sqlstate, anon),
                       {{"code", e.sqlstate},
                        {"details", e.detail.empty() ? Json(nullptr) : Json(e.detail)},
                        {"hint", e.hint.empty() ? Json(nullptr) : Json(e.hint)},
                        {"message", e.message}});
}

// Turns the rows of a result into the answer: a list, one object, and the Content-Range. The
// database's text goes out as it came (as PostgREST sends it); only its elements are counted.
Response rows_answer(const Request& req, unsigned status, const std::string& rows_json, long long offset,
                     std::optional<long long> total) {
  const auto shape = json_array_shape(rows_json);
  if (!shape) throw std::runtime_error("unreadable JSON from the database");
  const auto n = shape->count;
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
      r = json_text_response(status, std::string(shape->first));
  } else {
    r = json_text_response(status, rows_json);
  }
  r.header("Content-Range", range);
  return r;
}

}  // namespace djt::cloud::rest
