/*
 * Runs a planned table request on a connection and turns what comes back into an HTTP response.
 * parse_accept settles the output form, execute fills an Outcome, and plan_answer reads that
 * Outcome in a fixed order: database error, refusal, explained plan, then rows. Row bodies stay
 * the database's own JSON text; small scanners that track depth and strings count the elements or
 * cut them out for CSV. The views those scanners return point into that text, so it has to outlive
 * them.
 */
#include "cloud/gateway/rest_answer.hpp"

#include <algorithm>
#include <stdexcept>

#include "cloud/gateway/rest_query.hpp"
#include "cloud/gateway/tx.hpp"

namespace djt::cloud::rest {

namespace {

// Exact codes are tested before the two-character classes, and that order matters: 25006 answers
// 405 although the class 25 answers 500, and P0001 answers 400 although P0 answers 500. A code
// that matches nothing answers 400.
unsigned status_for_sqlstate(const std::string& code, bool anon) {
  auto starts = [&](const char* p) { return code.rfind(p, 0) == 0; };
  // Missing privilege: an anonymous caller is told to authenticate, a known one that access is
  // refused.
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

// For ` [{"a":[1,2]}, 3] ` the count is 2 and `first` is `{"a":[1,2]}`. `first` is a view into
// `text` and dies with it. Elements are delimited, not validated.
std::optional<ArrayShape> json_array_shape(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::nullopt;
  ArrayShape shape;
  // Depth counts only brackets inside the outer array, so 0 means between or directly in its
  // elements. A `start` of npos means no element is open.
  std::size_t depth = 0, start = std::string_view::npos;
  bool in_string = false;
  // Closes the element that began at `start` and ends before `end`.
  auto close = [&](std::size_t end) {
    // With no element open there is nothing to count, which is how `[]` ends with a count of 0.
    if (start == std::string_view::npos) return;
    while (end > start && blank(text[end - 1])) --end;
    if (++shape.count == 1) shape.first = text.substr(start, end - start);
    start = std::string_view::npos;
  };
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so `\"` inside a string does not end it.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (blank(c)) continue;
    // Marks the start before the branches below change the state, so an opening quote or bracket
    // belongs to its element.
    if (depth == 0 && start == std::string_view::npos && c != ',' && c != ']') start = i;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 can only end the outer array, so it must be `]`, and nothing
      // but blanks may follow it.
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
  // The text ran out before the outer array was closed.
  return std::nullopt;
}

// Empty detail and hint go out as JSON null, so the four keys are present in each error body.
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
                     std::optional<long long> total, std::optional<long long> range_rows) {
  const auto shape = json_array_shape(rows_json);
  if (!shape) throw std::runtime_error("unreadable JSON from the database");
  // A count passed in by the caller wins over the elements in the body, which may be none.
  const auto n = range_rows.value_or(shape->count);
  // Both ends are inclusive: 5 rows at offset 20 give `20-24`. Zero rows have no last index, so
  // they give `*`.
  std::string range = n ? std::to_string(offset) + "-" + std::to_string(offset + n - 1) : "*";
  range += "/" + (total ? std::to_string(*total) : std::string("*"));
  // Only a plain 200 with a known total can become 416 or 206; a 201, for instance, passes
  // through.
  if (total && status == 200) {
    if (offset > 0 && offset >= *total && n == 0) {
      Response r = json_response(416, {{"code", "PGRST103"},
                                       {"details", "An offset of " + std::to_string(offset) + " was requested, but there are only " +
                                                       std::to_string(*total) + " rows."},
                                       {"hint", nullptr},
                                       {"message", "Requested range not satisfiable"}});
      r.header("Content-Range", "*/" + std::to_string(*total));
      return r;
    }
    // 10 rows from offset 0 of 25 are partial since 10 < 25. The last 5 rows from offset 20 reach
    // the end but are partial too, because the offset is above 0.
    if (offset + n < *total || offset > 0) status = 206;
  }
  Response r;
  if (wants_object(req)) {
    if (n != 1)
      r = json_response(406, {{"code", "PGRST116"},
                              {"details", "The result contains " + std::to_string(n) + " rows"},
                              {"hint", nullptr},
                              {"message", "Cannot coerce the result to a single JSON object"}});
    else
      r = json_text_response(status, std::string(shape->first));
  } else if (req.header("accept").rfind("text/csv", 0) == 0) {
    r.status = status;
    r.header("Content-Type", "text/csv; charset=utf-8");
    r.body = csv_of(rows_json);
  } else {
    r = json_text_response(status, rows_json);
  }
  // Set after the branches because each of them may replace `r` as a whole; the 406 answer carries
  // the range as well.
  r.header("Content-Range", range);
  return r;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The end of the JSON value that starts at `i` (text the database wrote).
std::size_t value_end(std::string_view text, std::size_t i) {
  // A string or container ends just past its closing character, while a number, `true` or `null`
  // ends at the delimiter, which is left unread.
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') {
        in_string = false;
        // Only a string that is itself the value ends here; one inside an object or array is just
        // passed over.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // This bracket belongs to the enclosing container: in `{"a":1}` the value `1` ends at the
      // `}`.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || blank(c))) return i;
  }
  return i;
}

// The keys and values of one flat object, values as the database wrote them.
std::vector<std::pair<std::string, std::string_view>> members(std::string_view obj) {
  // Starts at 1 because `obj` must begin with `{`. Keys are decoded into their own strings, while
  // values remain views into the caller's text.
  std::vector<std::pair<std::string, std::string_view>> out;
  std::size_t i = 1;
  while (i < obj.size()) {
    while (i < obj.size() && (blank(obj[i]) || obj[i] == ',')) ++i;
    if (i >= obj.size() || obj[i] != '"') break;
    const auto kend = value_end(obj, i);
    const std::string key = parse_db_json(obj.substr(i, kend - i)).get<std::string>();
    i = kend;
    while (i < obj.size() && (blank(obj[i]) || obj[i] == ':')) ++i;
    const auto vend = value_end(obj, i);
    out.emplace_back(key, obj.substr(i, vend - i));
    i = vend;
  }
  return out;
}

}  // namespace

std::string csv_of(const std::string& rows_json) {
  // Quotes a field only if it holds a comma, quote or line break, and doubles inner quotes: `a"b`
  // becomes `"a""b"`.
  const auto field = [](std::string text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    return quoted + "\"";
  };
  // Values keep the database's spelling (1.50 stays 1.50); strings lose their JSON quoting.
  const auto value = [](std::string_view raw) {
    // Only the bare JSON null matches. The string "null" still has its quotes here and keeps its
    // text.
    if (raw == "null") return std::string();
    if (!raw.empty() && raw.front() == '"') return parse_db_json(raw).get<std::string>();
    return std::string(raw);
  };
  std::string_view text(rows_json);
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return "";
  std::vector<std::string> keys;
  std::string out;
  for (++i; i < text.size();) {
    while (i < text.size() && (blank(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] != '{') break;
    const auto end = value_end(text, i);
    const auto row = members(text.substr(i, end - i));
    i = end;
    // Testing `out` too keeps the header to the first object: if that one was `{}`, `keys` stays
    // empty but `out` already holds a newline.
    if (keys.empty() && out.empty()) {
      for (const auto& [k, v] : row) keys.push_back(k);
      for (std::size_t k = 0; k < keys.size(); ++k) out += (k ? "," : "") + field(keys[k]);
    }
    out += "\n";
    // Cells are looked up by name, so later objects may order their keys differently. A missing
    // key leaves an empty field, and a key the first object lacked is dropped.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::string cell;
      for (const auto& [name, v] : row)
        if (name == keys[k]) cell = value(v);
      out += (k ? "," : "") + field(cell);
    }
  }
  return out;
}

Accept parse_accept(const Request& req) {
  Accept a;
  const auto accept = req.header("accept");
  // Matches only at the start of the header, so a type listed after another one is not seen here.
  if (accept.rfind("text/csv", 0) == 0) a.csv = true;
  else if (accept.rfind("application/vnd.pgrst.plan", 0) == 0) {
    // application/vnd.pgrst.plan+json; for="..."; options=...
    const auto rest = accept.substr(std::string("application/vnd.pgrst.plan").size());
    // A bare type or one followed by parameters means text, as does `+text`. Any suffix but
    // `+json` is refused.
    if (rest.empty() || rest[0] == ';' || rest.rfind("+text", 0) == 0) a.plan = "text";
    else if (rest.rfind("+json", 0) == 0) a.plan = "json";
    else throw RestError(406, "PGRST107", "None of these media types are available: " + accept);
    // options=analyze|verbose;
    if (auto at = accept.find("options="); at != std::string::npos) {
      auto list = accept.substr(at + 8);
      list = list.substr(0, list.find(';'));
      for (auto& o : split_top(list, '|')) {
        const auto name = trim(o);
        static const std::vector<std::string> known = {"analyze", "verbose", "settings", "buffers", "wal"};
        if (name.empty()) continue;
        // execute writes these names straight into its EXPLAIN statement, so nothing outside the
        // list may pass.
        if (std::find(known.begin(), known.end(), name) == known.end())
          throw RestError(406, "PGRST107", "None of these media types are available: " + accept);
        if (std::find(a.plan_options.begin(), a.plan_options.end(), name) == a.plan_options.end()) a.plan_options.push_back(name);
      }
    }
  }
  // Any other media type leaves the defaults, which mean rows rather than a plan.
  return a;
}

namespace {

// Reads the planner's row estimate from EXPLAIN's JSON, 0 if it is absent. For count=estimated, a
// result at or below the threshold is replaced by a real count; count=planned keeps the estimate
// whatever its size.
long long planned_rows(Connection& c, const Plan& plan) {
  auto e = c.run(plan.explain_sql, plan.params);
  const Json j = parse_db_json(e.get(0, 0));
  long long estimate = 0;
  if (j.is_array() && !j.empty() && j[0].contains("Plan") && j[0]["Plan"].contains("Plan Rows"))
    estimate = j[0]["Plan"]["Plan Rows"].get<long long>();
  if (plan.count_kind == Prefer::Count::estimated && estimate <= Plan::kEstimatedExact)
    estimate = std::stoll(c.run(plan.count_sql, plan.params).get(0, 0));
  return estimate;
}

}  // namespace

// Takes one of three routes: EXPLAIN, a single transact call, or separate steps inside an explicit
// transaction. A DbException on any of them is stored in the Outcome; other exceptions reach the
// caller.
Outcome execute(Connection& c, const TxSettings& settings, const Plan& plan, const Accept& accept) {
  Outcome o;
  // Column 0 holds the rows, column 1 the inserted count of an upsert or else the total, column 2
  // the rows in the range. A missing or null column keeps the default, so `inserted` stays -1 and
  // is not mistaken for 0 new rows.
  const auto read = [&](const Result& r) {
    o.rows = r.get(0, 0);
    if (r.cols() > 1 && !r.null(0, 1)) {
      if (plan.upsert) o.inserted = std::stoll(r.get(0, 1));
      else o.total = std::stoll(r.get(0, 1));
    }
    if (r.cols() > 2 && !r.null(0, 2)) o.range_rows = std::stoll(r.get(0, 2));
  };
  try {
    if (!accept.plan.empty()) {
      // The plan only: with analyze the statement runs, and its transaction is rolled back.
      std::string options = "format " + std::string(accept.plan == "json" ? "json" : "text");
      for (const auto& o : accept.plan_options) options += ", " + o;  // names from a fixed list
      c.begin(settings);
      auto r = c.run("explain (" + options + ") " + plan.sql, plan.params);
      std::string text;
      // EXPLAIN's text format returns one row per line, so the lines are joined again.
      for (int i = 0; i < r.rows(); ++i) text += (i ? "\n" : "") + r.get(i, 0);
      o.explained = text;
      c.reset_transaction();
      return o;
    }
    // `single`, `max_affected` and `rollback` are looked at only further down, so they have effect
    // only on a stepwise plan.
    if (!plan.stepwise()) {
      read(c.transact(settings, plan.sql, plan.params));
      return o;
    }
    c.begin(settings);
    std::optional<long long> planned;
    if (!plan.explain_sql.empty()) planned = planned_rows(c, plan);
    read(c.run(plan.sql, plan.params));
    // Replaces a total that read() may have just taken from the result.
    if (planned) o.total = planned;
    const auto shape = json_array_shape(o.rows);
    const long long n = shape ? shape->count : 0;
    if (plan.single && n != 1) {
      o.refusal = RestError(406, "PGRST116", "Cannot coerce the result to a single JSON object",
                            "The result contains " + std::to_string(n) + " rows");
    } else if (plan.max_affected && n > *plan.max_affected) {
      o.refusal = RestError(400, "PGRST124", "Query result exceeds max-affected preference constraint",
                            "The query affects " + std::to_string(n) + " rows");
    }
    // A refusal is known only after the statement ran, so the reset is what undoes a write that
    // touched too many rows.
    if (o.refusal || plan.rollback) c.reset_transaction();
    else commit(c);
  } catch (const DbException& e) {
    o.error = e.error;
    c.reset_transaction();
  }
  return o;
}

Response plan_answer(const Request& req, const Plan& plan, const Accept& accept, const Outcome& o, bool write, bool anon) {
  if (o.error) return db_error_response(*o.error, anon);
  if (o.refusal) return json_response(o.refusal->status, o.refusal->body);
  Response r;
  if (o.explained) {
    r.status = 200;
    r.header("Content-Type", std::string("application/vnd.pgrst.plan+") + (accept.plan == "json" ? "json" : "text") +
                                 "; charset=utf-8");
    r.body = *o.explained;
    return r;
  }
  if (write) {
    const auto shape = json_array_shape(o.rows);
    const long long n = shape ? shape->count : 0;
    // A write's total is the number of rows it returned, not the size of the table.
    const std::optional<long long> total = plan.count ? std::optional<long long>(n) : std::nullopt;
    // An upsert that only updated rows answers 200, not 201.
    const unsigned status = plan.upsert && o.inserted == 0 && n > 0 ? 200 : plan.status;
    // With no body, 201 and an upsert's 200 are kept because they tell whether rows were new; an
    // update planned as 200 becomes 204.
    if (plan.minimal) {
      r.status = status == 201 || (plan.upsert && status == 200) ? status : 204;
      r.header("Content-Range", "*/" + (total ? std::to_string(*total) : std::string("*")));
    } else {
      r = rows_answer(req, status, o.rows, plan.offset, total);
    }
  } else {
    r = rows_answer(req, plan.status, o.rows, plan.offset, o.total, o.range_rows);
  }
  // Errors, refusals and explained plans returned earlier, so they do not carry this header.
  if (!plan.applied.empty()) r.header("Preference-Applied", plan.applied);
  return r;
}

}  // namespace djt::cloud::rest
