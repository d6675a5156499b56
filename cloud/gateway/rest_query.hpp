#pragma once
// The query grammar of /rest/v1 as supabase-js writes it: select lists with embeds, JSON
// paths and casts; filters `col=op.value` and their `not.` forms; order, limit and offset per
// level; the Prefer header. Text in, structures out: no catalogue, no SQL.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/gateway/http.hpp"

namespace djt::cloud::rest {

// A request error in PostgREST's shape.
struct RestError : std::exception {
  unsigned status;
  Json body;
  RestError(unsigned s, std::string code, std::string message, Json details = nullptr, Json hint = nullptr)
      : status(s), body({{"code", code}, {"details", details}, {"hint", hint}, {"message", message}}) {}
};

// Splits on `sep` outside parentheses, braces and double quotes; unbalanced text is a PGRST100.
[[nodiscard]] std::vector<std::string> split_top(std::string_view text, char sep);
// `"a\"b"` -> `a"b`; anything not in double quotes as it is.
[[nodiscard]] std::string unquote(std::string v);
// Leading and trailing spaces (only spaces: the grammar has no other blanks).
[[nodiscard]] std::string trim(std::string s);
// A non-negative decimal count (limit, offset, range ends); `what` names it in the error.
[[nodiscard]] long long parse_count(const std::string& text, const char* what);

// `op.value` of a filter, with `not.` taken off.
struct Filter {
  bool negate = false;
  std::string op;
  std::string value;
};
[[nodiscard]] Filter parse_filter(std::string expr);

// `col.desc.nullslast,...`. `on_column` sees each column before its modifiers are read, so a
// caller checking names reports an unknown column first.
struct Order {
  std::string column;
  std::vector<std::pair<std::string, std::string>> path;  // `data->key.desc`: (arrow, key)
  bool desc = false;
  enum class Nulls { unspecified, first, last } nulls = Nulls::unspecified;
};
[[nodiscard]] std::vector<Order> parse_order(const std::string& text,
                                             const std::function<void(const std::string&)>& on_column = {});

// One level of a select tree and the query parameters aimed at it (`rel.col=...`).
struct Node {
  std::string name;   // relation name as written
  std::string alias;  // output key
  std::string hint;
  bool inner = false;
  bool empty = false;   // `rel()`: filters the parent, answers nothing
  bool spread = false;  // `...rel(cols)`: the columns join the parent's
  struct Field {
    std::string col, out;                                   // "*" for all; "" with agg "count": count()
    std::vector<std::pair<std::string, std::string>> path;  // (arrow, key): ("->", "a"), ("->>", "0")
    std::string cast;
    std::string agg;  // count, sum, avg, min, max
  };
  std::vector<Field> fields;
  std::vector<Node> children;
  std::vector<std::pair<std::string, std::string>> filters;  // (key, value) relative to this level
  std::optional<std::string> order;
  std::optional<long long> limit, offset;
};

// `alias:col->key->>key::type`: an optional alias, a column, a JSON path, an optional cast
// from a fixed list (the name goes into SQL).
[[nodiscard]] Node::Field parse_field(const std::string& item);
// The select list into `node` (6 levels of embedding at most, 64 embeds in all).
void parse_select(Node& node, const std::string& text, int depth = 0);
// The select tree of a request with its query parameters spread over its levels.
// Query parameters named in `skip` (a procedure's arguments) are left out.
[[nodiscard]] Node build_tree(const Request& req, const std::vector<std::string>& skip = {});

struct Prefer {
  enum class Return { minimal, representation, headers_only } ret = Return::minimal;
  bool count = false;
  enum class Count { none, exact, planned, estimated } count_kind = Count::none;
  enum class Resolution { none, merge, ignore } resolution = Resolution::none;
  bool missing_default = false;
  bool rollback = false;  // tx=rollback
  bool strict = false;    // handling=strict
  std::optional<long long> max_affected;
  std::vector<std::string> invalid;  // what was not understood, for handling=strict
  // The Preference-Applied header for what the request honoured.
  [[nodiscard]] std::string applied() const;
};
// Several Prefer headers arrive joined with commas. With handling=strict, anything not
// understood is a PGRST122.
[[nodiscard]] Prefer parse_prefer(const std::string& header);

// Whether the caller asked for one object rather than a list.
[[nodiscard]] bool wants_object(const Request& req);

}  // namespace djt::cloud::rest
