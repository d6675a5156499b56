// The PostgREST subset that supabase-js speaks (/rest/v1). Every identifier is checked
// against the catalogue and quoted; every value is a bound parameter.
#include <charconv>
#include <set>

#include "cloud/gateway/app.hpp"
#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/rest.hpp"
#include "cloud/gateway/tx.hpp"

namespace djt::cloud {

namespace {

// A request error in PostgREST's shape.
struct RestError : std::exception {
  unsigned status;
  Json body;
  RestError(unsigned s, std::string code, std::string message, Json details = nullptr, Json hint = nullptr)
      : status(s), body({{"code", code}, {"details", details}, {"hint", hint}, {"message", message}}) {}
};

// The catalogue did not know a name; the caller reloads it once and tries again.
struct UnknownName : std::exception {};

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

Response db_error_response(const DbError& e, bool anon) {
  return json_response(status_for_sqlstate(e.sqlstate, anon),
                       {{"code", e.sqlstate},
                        {"details", e.detail.empty() ? Json(nullptr) : Json(e.detail)},
                        {"hint", e.hint.empty() ? Json(nullptr) : Json(e.hint)},
                        {"message", e.message}});
}

using Params = std::vector<std::optional<std::string>>;

std::string bind(Params& params, std::string value) {
  params.emplace_back(std::move(value));
  return "$" + std::to_string(params.size());
}

std::string q(const std::string& ident) { return pg_quote_ident(ident); }

// Splits on `sep` outside parentheses and double quotes.
std::vector<std::string> split_top(std::string_view text, char sep) {
  std::vector<std::string> out;
  int depth = 0;
  bool quoted = false;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < text.size()) cur += text[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(') ++depth;
    else if (c == ')') --depth;
    if (c == sep && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (depth != 0 || quoted) throw RestError(400, "PGRST100", "failed to parse logic tree or select list: unbalanced parentheses or quotes");
  out.push_back(cur);
  return out;
}

std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string pg_array_literal(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

const Table& need_table(const Snapshot& s, const std::string& name) {
  if (auto* t = s.table(name)) return *t;
  throw UnknownName{};
}

void need_column(const Table& t, const std::string& col) {
  if (!t.has(col))
    throw RestError(400, "42703", "column " + t.name + "." + col + " does not exist");
}

// One condition `col.op.value` (or its `not.` form) on the columns of `alias`.
std::string condition(const Table& t, const std::string& alias, const std::string& col, std::string expr, Params& params) {
  need_column(t, col);
  bool negate = false;
  if (expr.rfind("not.", 0) == 0) {
    negate = true;
    expr = expr.substr(4);
  }
  const auto dot = expr.find('.');
  if (dot == std::string::npos) throw RestError(400, "PGRST100", "failed to parse filter (" + expr + ")");
  std::string op = expr.substr(0, dot);
  std::string value = expr.substr(dot + 1);
  // Modifiers such as like(any) are not part of this subset.
  const std::string lhs = alias + "." + q(col);
  std::string sql;
  static const std::map<std::string, std::string> simple = {{"eq", "="},   {"neq", "<>"},   {"gt", ">"},  {"gte", ">="},
                                                            {"lt", "<"},   {"lte", "<="},   {"cs", "@>"}, {"cd", "<@"},
                                                            {"ov", "&&"},  {"like", "like"}, {"ilike", "ilike"},
                                                            {"match", "~"}, {"imatch", "~*"}};
  if (auto it = simple.find(op); it != simple.end()) {
    if (op == "like" || op == "ilike") std::replace(value.begin(), value.end(), '*', '%');
    const std::string rhs = bind(params, value);
    if (op == "like" || op == "ilike" || op == "match" || op == "imatch")
      sql = lhs + "::text " + it->second + " " + rhs;
    else
      sql = lhs + " " + it->second + " " + rhs;
  } else if (op == "is") {
    std::string v = value;
    for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (v == "null") sql = lhs + " is null";
    else if (v == "true") sql = lhs + " is true";
    else if (v == "false") sql = lhs + " is false";
    else if (v == "unknown") sql = lhs + " is unknown";
    else throw RestError(400, "PGRST100", "failed to parse filter (is." + value + ")");
  } else if (op == "isdistinct") {
    sql = lhs + " is distinct from " + bind(params, value);
  } else if (op == "in") {
    if (value.size() < 2 || value.front() != '(' || value.back() != ')')
      throw RestError(400, "PGRST100", "failed to parse filter (in." + value + ")");
    std::vector<std::string> items;
    const auto inner = value.substr(1, value.size() - 2);
    if (!inner.empty())
      for (auto& item : split_top(inner, ',')) items.push_back(unquote(trim(item)));
    sql = lhs + " = any(" + bind(params, pg_array_literal(items)) + ")";
  } else {
    throw RestError(400, "PGRST100", "failed to parse filter (" + op + "." + value + ")");
  }
  return negate ? "not (" + sql + ")" : sql;
}

// `or=(a.eq.1,and(b.gt.2,c.is.null))` and friends.
std::string logic_tree(const Table& t, const std::string& alias, const std::string& op, const std::string& body,
                       Params& params, int depth = 0) {
  if (depth > 8) throw RestError(400, "PGRST100", "logic tree too deep");
  if (body.size() < 2 || body.front() != '(' || body.back() != ')')
    throw RestError(400, "PGRST100", "failed to parse logic tree (" + body + ")");
  std::vector<std::string> parts;
  for (auto& item : split_top(body.substr(1, body.size() - 2), ',')) {
    item = trim(item);
    bool neg = false;
    std::string rest = item;
    if (rest.rfind("not.", 0) == 0) {
      neg = true;
      rest = rest.substr(4);
    }
    std::string part;
    if (rest.rfind("and(", 0) == 0 || rest.rfind("or(", 0) == 0) {
      const auto p = rest.find('(');
      part = logic_tree(t, alias, rest.substr(0, p), rest.substr(p), params, depth + 1);
    } else {
      const auto dot = rest.find('.');
      if (dot == std::string::npos) throw RestError(400, "PGRST100", "failed to parse logic tree (" + item + ")");
      std::string value = rest.substr(dot + 1);
      // A quoted value inside a tree: op."a,b" -> op.a,b
      const auto vdot = value.find('.');
      if (vdot != std::string::npos && value.rfind("not.", 0) != 0) {
        const std::string opname = value.substr(0, vdot);
        std::string v = value.substr(vdot + 1);
        if (opname != "in") v = unquote(v);
        value = opname + "." + v;
      }
      part = condition(t, alias, rest.substr(0, dot), value, params);
    }
    parts.push_back(neg ? "not (" + part + ")" : part);
  }
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? (op == "or" ? " or " : " and ") : "") + parts[i];
  return out + ")";
}

struct Order {
  std::string column;
  bool desc = false;
  int nulls = 0;  // 0 default, 1 first, 2 last
};

std::vector<Order> parse_order(const Table& t, const std::string& text) {
  std::vector<Order> out;
  for (auto& item : split_top(text, ',')) {
    auto parts = split_top(trim(item), '.');
    Order o;
    o.column = parts[0];
    need_column(t, o.column);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "asc") o.desc = false;
      else if (parts[i] == "desc") o.desc = true;
      else if (parts[i] == "nullsfirst") o.nulls = 1;
      else if (parts[i] == "nullslast") o.nulls = 2;
      else throw RestError(400, "PGRST100", "failed to parse order (" + item + ")");
    }
    out.push_back(o);
  }
  return out;
}

std::string order_sql(const std::string& alias, const std::vector<Order>& order) {
  if (order.empty()) return "";
  std::string out = " order by ";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) out += ", ";
    out += alias + "." + q(order[i].column) + (order[i].desc ? " desc" : " asc");
    if (order[i].nulls == 1) out += " nulls first";
    if (order[i].nulls == 2) out += " nulls last";
  }
  return out;
}

std::optional<long long> parse_count(const std::string& text, const char* what) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0)
    throw RestError(400, "PGRST100", std::string("failed to parse ") + what + " (" + text + ")");
  return v;
}

// One level of a select tree and the query parameters aimed at it (`rel.col=...`).
struct Node {
  std::string name;   // relation name as written
  std::string alias;  // output key
  std::string hint;
  bool inner = false;
  struct Field {
    std::string col, out;                                   // "*" for all
    std::vector<std::pair<std::string, std::string>> path;  // (arrow, key): ("->", "a"), ("->>", "0")
    std::string cast;
  };
  std::vector<Field> fields;
  std::vector<Node> children;
  std::vector<std::pair<std::string, std::string>> filters;  // (key, value) relative to this level
  std::optional<std::string> order;
  std::optional<long long> limit, offset;
};

// Types a select item may be cast to; the name goes into SQL, so it comes from this list.
const std::set<std::string> kCasts = {"text", "varchar", "int", "int2", "int4", "int8", "integer", "smallint", "bigint",
                                      "numeric", "real", "float4", "float8", "double precision", "boolean", "bool",
                                      "date", "time", "timestamp", "timestamptz", "uuid", "json", "jsonb"};

// `alias:col->key->>key::type`: an optional alias, a column, a JSON path, an optional cast.
Node::Field parse_field(const std::string& item) {
  const auto bad = [&] { return RestError(400, "PGRST100", "failed to parse select parameter (" + item + ")"); };
  Node::Field f;
  std::string rest = item;
  if (auto colon = rest.find(':'); colon != std::string::npos && rest.compare(colon, 2, "::") != 0) {
    f.out = trim(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (auto cast = rest.find("::"); cast != std::string::npos) {
    f.cast = trim(rest.substr(cast + 2));
    rest = rest.substr(0, cast);
    if (!kCasts.count(f.cast)) throw bad();
  }
  auto arrow = rest.find("->");
  f.col = trim(rest.substr(0, arrow));
  while (arrow != std::string::npos) {
    const bool text = rest.compare(arrow, 3, "->>") == 0;
    const auto start = arrow + (text ? 3 : 2);
    const auto next = rest.find("->", start);
    const std::string key = rest.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (key.empty()) throw bad();
    f.path.emplace_back(text ? "->>" : "->", key);
    arrow = next;
  }
  if (f.col.empty()) throw bad();
  for (std::size_t i = 0; i + 1 < f.path.size(); ++i)
    if (f.path[i].first == "->>") throw bad();  // text has no keys
  if (f.out.empty()) f.out = f.path.empty() ? f.col : f.path.back().second;
  return f;
}

void parse_select(Node& node, const std::string& text, int depth = 0) {
  if (depth > 6) throw RestError(400, "PGRST100", "select too deep");
  for (auto item : split_top(text, ',')) {
    item = trim(item);
    if (item.empty()) continue;
    const auto paren = item.find('(');
    if (paren != std::string::npos) {
      if (item.back() != ')') throw RestError(400, "PGRST100", "failed to parse select parameter (" + item + ")");
      Node child;
      std::string head = item.substr(0, paren);
      if (auto colon = head.find(':'); colon != std::string::npos) {
        child.alias = head.substr(0, colon);
        head = head.substr(colon + 1);
      }
      auto bits = split_top(head, '!');
      child.name = bits[0];
      for (std::size_t i = 1; i < bits.size(); ++i) {
        if (bits[i] == "inner") child.inner = true;
        else if (bits[i] == "left") child.inner = false;
        else child.hint = bits[i];
      }
      if (child.alias.empty()) child.alias = child.name;
      parse_select(child, item.substr(paren + 1, item.size() - paren - 2), depth + 1);
      node.children.push_back(std::move(child));
    } else if (item == "*") {
      node.fields.push_back({"*", "*", {}, ""});
    } else {
      node.fields.push_back(parse_field(item));
    }
  }
  if (node.fields.empty() && node.children.empty()) node.fields.push_back({"*", "*", {}, ""});
}

// How `child` hangs off `parent`: the foreign key and whether the child is a list.
struct Join {
  const ForeignKey* fk;
  bool to_many;  // child rows point at the parent
  // Many-to-many through a junction table: `fk` leads from it to the parent, `far` to the child.
  const ForeignKey* far = nullptr;
};

Join resolve_join(const Snapshot& s, const Table& parent, const Node& child) {
  std::vector<Join> found;
  for (const auto& fk : s.foreign_keys) {
    const bool hint_ok = child.hint.empty() || fk.name == child.hint ||
                         (fk.cols.size() == 1 && fk.cols[0] == child.hint);
    if (!hint_ok) continue;
    if (fk.table == child.name && fk.ref_table == parent.name) found.push_back({&fk, true});
    else if (fk.table == parent.name && fk.ref_table == child.name) found.push_back({&fk, false});
    // A foreign key column named in place of the table: sender_id(*)
    else if (fk.table == parent.name && fk.cols.size() == 1 && fk.cols[0] == child.name && child.hint.empty())
      found.push_back({&fk, false});
  }
  // Many-to-many: a junction table whose keys to both sides are part of its primary key (the
  // hint may name it).
  const auto in_key = [&](const ForeignKey& fk) {
    const Table* j = s.table(fk.table);
    return j && !fk.cols.empty() && std::all_of(fk.cols.begin(), fk.cols.end(), [&](const std::string& c) {
             return std::find(j->primary_key.begin(), j->primary_key.end(), c) != j->primary_key.end();
           });
  };
  for (const auto& to_parent : s.foreign_keys) {
    if (to_parent.ref_table != parent.name || to_parent.table == child.name || to_parent.table == parent.name) continue;
    if ((!child.hint.empty() && child.hint != to_parent.table) || !in_key(to_parent)) continue;
    for (const auto& to_child : s.foreign_keys)
      if (&to_child != &to_parent && to_child.table == to_parent.table && to_child.ref_table == child.name && in_key(to_child))
        found.push_back({&to_parent, true, &to_child});
  }
  if (found.empty())
    throw RestError(400, "PGRST200",
                    "Could not find a relationship between '" + parent.name + "' and '" + child.name + "' in the schema cache",
                    "Searched for a foreign key relationship between '" + parent.name + "' and '" + child.name +
                        "' in the schema 'public', but no matches were found.");
  if (found.size() > 1)
    throw RestError(300, "PGRST201",
                    "Could not embed because more than one relationship was found for '" + parent.name + "' and '" +
                        child.name + "'",
                    nullptr, "Try changing '" + child.name + "' to one of the foreign keys, for example '" + child.name +
                                 "!" + (found[0].far ? found[0].fk->table : found[0].fk->name) + "'.");
  return found[0];
}

struct Builder {
  const Snapshot& s;
  Params& params;
  int next_alias = 1;

  std::string where_of(const Table& t, const std::string& alias, const Node& node) {
    std::vector<std::string> conds;
    for (const auto& [key, value] : node.filters) {
      if (key == "or" || key == "and" || key == "not.or" || key == "not.and") {
        const bool neg = key.rfind("not.", 0) == 0;
        const std::string op = neg ? key.substr(4) : key;
        const auto tree = logic_tree(t, alias, op, value, params);
        conds.push_back(neg ? "not " + tree : tree);
      } else {
        conds.push_back(condition(t, alias, key, value, params));
      }
    }
    std::string out;
    for (std::size_t i = 0; i < conds.size(); ++i) out += (i ? " and " : "") + conds[i];
    return out;
  }

  // The select list of `node` over rows of `t` named `alias`; inner embeds add to `extra_where`.
  std::string list_of(const Table& t, const std::string& alias, const Node& node, std::vector<std::string>& extra_where) {
    std::vector<std::string> items;
    for (const auto& f : node.fields) {
      if (f.col == "*") {
        items.push_back(alias + ".*");
        continue;
      }
      need_column(t, f.col);
      std::string expr = alias + "." + q(f.col);
      for (const auto& [arrow, key] : f.path) {
        // An array index is a number; any other key is bound as text.
        const bool index = !key.empty() && key.size() < 10 &&
                           std::all_of(key.begin() + (key[0] == '-' ? 1 : 0), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                           key != "-";
        expr += arrow + (index ? "(" + key + ")" : bind(params, key) + "::text");
      }
      if (!f.cast.empty()) expr = "(" + expr + ")::" + f.cast;
      items.push_back(expr + " as " + q(f.out));
    }
    for (const auto& child : node.children) {
      const Table& ct = need_table(s, child.name);
      const Join j = resolve_join(s, t, child);
      const Table& target = j.fk->table == t.name && !j.to_many ? need_table(s, j.fk->ref_table) : ct;
      const std::string ca = "t" + std::to_string(next_alias++);
      std::string on;
      if (j.far) {
        // exists (junction row linking this parent row to the child row)
        const std::string ja = "j" + std::to_string(next_alias++);
        std::string link;
        for (std::size_t i = 0; i < j.fk->cols.size(); ++i)
          link += " and " + ja + "." + q(j.fk->cols[i]) + " = " + alias + "." + q(j.fk->ref_cols[i]);
        for (std::size_t i = 0; i < j.far->cols.size(); ++i)
          link += " and " + ja + "." + q(j.far->cols[i]) + " = " + ca + "." + q(j.far->ref_cols[i]);
        on = "exists (select 1 from public." + q(j.fk->table) + " " + ja + " where" + link.substr(4) + ")";
      }
      for (std::size_t i = 0; !j.far && i < j.fk->cols.size(); ++i) {
        if (i) on += " and ";
        if (j.to_many) on += ca + "." + q(j.fk->cols[i]) + " = " + alias + "." + q(j.fk->ref_cols[i]);
        else on += ca + "." + q(j.fk->ref_cols[i]) + " = " + alias + "." + q(j.fk->cols[i]);
      }
      std::vector<std::string> child_extra;
      const std::string child_list = list_of(target, ca, child, child_extra);
      std::string where = on;
      const std::string filters = where_of(target, ca, child);
      if (!filters.empty()) where += " and " + filters;
      for (auto& e : child_extra) where += " and " + e;
      if (child.inner) extra_where.push_back("exists (select 1 from public." + q(target.name) + " " + ca + " where " + where + ")");
      std::string sub;
      if (j.to_many) {
        std::string tail = child.order ? order_sql(ca, parse_order(target, *child.order)) : "";
        if (child.limit) tail += " limit " + std::to_string(*child.limit);
        if (child.offset) tail += " offset " + std::to_string(*child.offset);
        sub = "(select coalesce(json_agg(_e), '[]'::json) from (select " + child_list + " from public." + q(target.name) +
              " " + ca + " where " + where + tail + ") _e)";
      } else {
        sub = "(select row_to_json(_e) from (select " + child_list + " from public." + q(target.name) + " " + ca +
              " where " + where + " limit 1) _e)";
      }
      items.push_back(sub + " as " + q(child.alias));
    }
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
  }
};

Node* find_child(Node& root, const std::string& path) {
  Node* cur = &root;
  std::size_t start = 0;
  while (start < path.size()) {
    const auto dot = path.find('.', start);
    const auto name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    Node* next = nullptr;
    for (auto& c : cur->children)
      if (c.alias == name || c.name == name) next = &c;
    if (!next) return nullptr;
    cur = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return cur;
}

// Builds the select tree and spreads the query parameters over its levels.
Node build_tree(const Request& req) {
  Node root;
  parse_select(root, req.param("select").value_or("*"));
  static const std::vector<std::string> reserved = {"select", "columns", "on_conflict"};
  for (const auto& [key, value] : req.query) {
    if (std::find(reserved.begin(), reserved.end(), key) != reserved.end()) continue;
    // Split "rel.sub.col" into the level and the last part.
    std::string level, last = key;
    static const std::vector<std::string> tails = {"order", "limit", "offset", "or", "and", "not.or", "not.and"};
    bool matched = false;
    for (const auto& tail : tails) {
      if (key == tail) {
        matched = true;
        break;
      }
      if (key.size() > tail.size() + 1 && key.ends_with("." + tail)) {
        level = key.substr(0, key.size() - tail.size() - 1);
        last = tail;
        matched = true;
        break;
      }
    }
    if (!matched) {
      const auto dot = key.rfind('.');
      if (dot != std::string::npos) {
        level = key.substr(0, dot);
        last = key.substr(dot + 1);
      }
    }
    Node* node = level.empty() ? &root : find_child(root, level);
    if (!node) throw RestError(400, "PGRST108", "'" + level + "' is not an embedded resource in this request");
    if (last == "order") node->order = value;
    else if (last == "limit") node->limit = parse_count(value, "limit");
    else if (last == "offset") node->offset = parse_count(value, "offset");
    else node->filters.emplace_back(last, value);
  }
  return root;
}

struct Prefer {
  std::string ret = "minimal";
  bool count = false;
  std::string resolution;
  bool missing_default = false;
};

Prefer parse_prefer(const Request& req) {
  Prefer p;
  std::string h = req.header("prefer");
  for (auto& part : split_top(h, ',')) {
    const auto t = trim(part);
    if (t == "return=representation") p.ret = "representation";
    else if (t == "return=headers-only") p.ret = "headers-only";
    else if (t == "count=exact" || t == "count=planned" || t == "count=estimated") p.count = true;
    else if (t == "resolution=merge-duplicates") p.resolution = "merge";
    else if (t == "resolution=ignore-duplicates") p.resolution = "ignore";
    else if (t == "missing=default") p.missing_default = true;
  }
  return p;
}

bool wants_object(const Request& req) {
  return req.header("accept").find("application/vnd.pgrst.object+json") != std::string::npos;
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

struct Plan {
  std::string sql;
  Params params;
  long long offset = 0;
  unsigned status = 200;
  bool minimal = false;
  bool count = false;
};

Plan plan_read(const Snapshot& s, const Table& t, const Request& req) {
  Plan p;
  Node root = build_tree(req);
  Builder b{s, p.params};
  std::vector<std::string> extra;
  const std::string list = b.list_of(t, "t0", root, extra);
  std::string where = b.where_of(t, "t0", root);
  for (auto& e : extra) where += (where.empty() ? "" : " and ") + e;
  std::optional<long long> limit = root.limit;
  p.offset = root.offset.value_or(0);
  // Range: 0-9 is offset 0, limit 10.
  if (auto range = req.header("range"); !range.empty()) {
    const auto dash = range.find('-');
    if (dash != std::string::npos) {
      const auto from = parse_count(range.substr(0, dash), "range");
      p.offset = *from;
      if (dash + 1 < range.size()) limit = *parse_count(range.substr(dash + 1), "range") - *from + 1;
    }
  }
  std::string order = root.order ? order_sql("t0", parse_order(t, *root.order)) : "";
  const std::string from_where = " from public." + q(t.name) + " t0" + (where.empty() ? "" : " where " + where);
  p.count = parse_prefer(req).count;
  const bool head = req.method == http::verb::head;
  p.sql = "select coalesce(json_agg(_r), '[]'::json)::text" +
          (p.count ? ", (select count(*)" + from_where + ")" : std::string()) + " from (select " + list + from_where +
          order + (head ? " limit 0" : limit ? " limit " + std::to_string(*limit) : "") +
          (p.offset ? " offset " + std::to_string(p.offset) : "") + ") _r";
  return p;
}

Plan plan_write(const Snapshot& s, const Table& t, const Request& req) {
  Plan p;
  const Prefer prefer = parse_prefer(req);
  p.minimal = prefer.ret != "representation";
  p.count = prefer.count;
  Node root = build_tree(req);
  Builder b{s, p.params};
  std::string write;
  if (req.method == http::verb::post || req.method == http::verb::put) {
    Json body = parse_json_standard(req.body);
    if (body.is_discarded() || !(body.is_object() || body.is_array()))
      throw RestError(400, "PGRST102", "Empty or invalid json");
    if (body.is_object()) body = Json::array({body});
    std::vector<std::string> cols;
    if (auto c = req.param("columns")) {
      for (auto& col : split_top(*c, ',')) cols.push_back(unquote(trim(col)));
    } else {
      for (const auto& row : body) {
        if (!row.is_object()) throw RestError(400, "PGRST102", "All object keys must match");
        for (auto it = row.begin(); it != row.end(); ++it)
          if (std::find(cols.begin(), cols.end(), it.key()) == cols.end()) cols.push_back(it.key());
      }
    }
    for (const auto& c : cols)
      if (!t.has(c))
        throw RestError(400, "PGRST204", "Could not find the '" + c + "' column of '" + t.name + "' in the schema cache");
    if (cols.empty()) {
      // No parameter here: one the statement does not use fails the whole request.
      write = "insert into public." + q(t.name) + " as t0 default values";
    } else {
      const std::string payload = bind(p.params, body.dump());
      std::string names, picks;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        names += (i ? ", " : "") + q(cols[i]);
        picks += (i ? ", " : "") + std::string("_j.") + q(cols[i]);
      }
      write = "insert into public." + q(t.name) + " as t0 (" + names + ") select " + picks +
              " from json_populate_recordset(null::public." + q(t.name) + ", " + payload + "::json) _j";
    }
    if (!prefer.resolution.empty() || req.method == http::verb::put) {
      std::vector<std::string> conflict;
      if (auto oc = req.param("on_conflict")) {
        for (auto& c : split_top(*oc, ',')) {
          auto name = unquote(trim(c));
          need_column(t, name);
          conflict.push_back(name);
        }
      } else {
        conflict = t.primary_key;
      }
      if (conflict.empty()) throw RestError(400, "PGRST100", "on_conflict needs columns: the table has no primary key");
      std::string target;
      for (std::size_t i = 0; i < conflict.size(); ++i) target += (i ? ", " : "") + q(conflict[i]);
      // Every sent column is written again, the conflict columns too, so the row comes back.
      std::string sets;
      for (const auto& c : cols) sets += (sets.empty() ? "" : ", ") + q(c) + " = excluded." + q(c);
      if (prefer.resolution == "ignore" || sets.empty())
        write += " on conflict (" + target + ") do nothing";
      else
        write += " on conflict (" + target + ") do update set " + sets;
    }
    p.status = 201;
    // Filters on an insert would be meaningless; only the select list applies.
    root.filters.clear();
  } else if (req.method == http::verb::patch) {
    Json body = parse_json_standard(req.body);
    if (body.is_discarded() || !body.is_object()) throw RestError(400, "PGRST102", "Empty or invalid json");
    std::string sets;
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!t.has(it.key()))
        throw RestError(400, "PGRST204", "Could not find the '" + it.key() + "' column of '" + t.name + "' in the schema cache");
      sets += (sets.empty() ? "" : ", ") + q(it.key()) + " = _j." + q(it.key());
    }
    const std::string payload = sets.empty() ? "" : bind(p.params, body.dump());
    const std::string where = b.where_of(t, "t0", root);
    if (sets.empty()) {
      write = "select t0.* from public." + q(t.name) + " t0 where false";
    } else {
      write = "update public." + q(t.name) + " as t0 set " + sets + " from json_populate_record(null::public." + q(t.name) +
              ", " + payload + "::json) _j" + (where.empty() ? "" : " where " + where);
    }
    root.filters.clear();
  } else {  // delete
    const std::string where = b.where_of(t, "t0", root);
    write = "delete from public." + q(t.name) + " as t0" + (where.empty() ? "" : " where " + where);
    root.filters.clear();
  }
  if (write.rfind("select", 0) != 0) write += " returning t0.*";
  std::vector<std::string> extra;
  const std::string list = b.list_of(t, "t0", root, extra);
  p.sql = "with _w as (" + write + ") select coalesce(json_agg(_r), '[]'::json)::text from (select " + list +
          " from _w t0) _r";
  return p;
}

std::string arg_expr(const Argument& a, const std::string& param) {
  const std::string key = "'" + a.name + "'";  // names come from the catalogue; quotes doubled below
  std::string k;
  for (char c : a.name) {
    if (c == '\'') k += '\'';
    k += c;
  }
  const std::string lit = "'" + k + "'";
  if (a.type == "json" || a.type == "jsonb") return "(" + param + "::json->" + lit + ")::" + a.type;
  if (a.type.ends_with("[]"))
    return "(case when json_typeof(" + param + "::json->" + lit + ") = 'array' then (select array_agg(_x) from "
           "json_array_elements_text(" + param + "::json->" + lit + ") _x) end)::" + a.type;
  return "(" + param + "::json->>" + lit + ")::" + a.type;
}

asio::awaitable<Response> call_rpc(App& app, const Caller& caller, Request& req, const std::string& name) {
  Json args;
  if (req.method == http::verb::get || req.method == http::verb::head) {
    args = Json::object();
    for (const auto& [k, v] : req.query)
      if (k != "select" && k != "order" && k != "limit" && k != "offset") args[k] = v;
  } else {
    args = req.body.empty() ? Json::object() : parse_json_standard(req.body);
    if (args.is_discarded() || !args.is_object()) throw RestError(400, "PGRST102", "Empty or invalid json");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto snap = app.catalogue->current();
    const Function* match = nullptr;
    auto [lo, hi] = snap->functions.equal_range(name);
    for (auto it = lo; it != hi; ++it) {
      const auto& f = it->second;
      bool ok = true;
      for (auto a = args.begin(); a != args.end() && ok; ++a)
        ok = std::any_of(f.inputs.begin(), f.inputs.end(), [&](const Argument& x) { return x.name == a.key(); });
      for (const auto& x : f.inputs)
        if (ok && !x.has_default && !args.contains(x.name)) ok = false;
      if (ok) match = &f;
    }
    if (!match) {
      if (attempt == 0) {
        co_await app.with_db([&](Connection& c) { return app.catalogue->reload(c, std::chrono::milliseconds(500)); });
        continue;
      }
      std::string keys;
      for (auto a = args.begin(); a != args.end(); ++a) keys += (keys.empty() ? "" : ", ") + a.key();
      co_return json_response(
          404, {{"code", "PGRST202"},
                {"details", "Searched for the function public." + name + " with parameters " + keys +
                                " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."},
                {"hint", nullptr},
                {"message", "Could not find the function public." + name + "(" + keys + ") in the schema cache"}});
    }
    const Function f = *match;
    std::string call = "public." + q(f.name) + "(";
    bool first = true;
    for (const auto& a : f.inputs) {
      if (!args.contains(a.name)) continue;
      call += (first ? "" : ", ") + q(a.name) + " => " + arg_expr(a, "$1");
      first = false;
    }
    call += ")";
    std::string sql;
    if (f.return_kind == 'v') sql = "select " + call + ", null::text";
    else if (f.returns_set && f.return_kind == 'c') sql = "select coalesce(json_agg(_f), '[]'::json)::text from " + call + " _f";
    else if (f.returns_set) sql = "select coalesce(json_agg(_f._v), '[]'::json)::text from " + call + " as _f(_v)";
    else if (f.return_kind == 'c') sql = "select to_json(_f)::text from " + call + " _f";
    else sql = "select to_json(" + call + ")::text";
    const std::string body = args.dump();
    const bool uses_body = call.find("$1") != std::string::npos;
    const auto settings = tx_settings(caller.role, caller.claims, req.method_text, req.path);
    auto result = co_await app.with_db([&](Connection& c) -> std::variant<std::string, DbError> {
      try {
        auto r = c.transact(settings, sql, uses_body ? Params{body} : Params{});
        std::string out = r.rows() && !r.null(0, r.cols() - 1) ? r.get(0, r.cols() - 1) : "null";
        if (f.return_kind == 'v') out = "";
        return out;
      } catch (const DbException& e) {
        return e.error;
      }
    });
    if (auto* e = std::get_if<DbError>(&result)) co_return db_error_response(*e, caller.role == "anon");
    const auto& text = std::get<std::string>(result);
    if (f.return_kind == 'v') {
      Response r;
      r.status = 204;
      co_return r;
    }
    Response r;
    r.status = 200;
    r.header("Content-Type", "application/json; charset=utf-8");
    if (wants_object(req) && f.returns_set) co_return rows_answer(req, 200, text, 0, std::nullopt);
    r.body = text;
    co_return r;
  }
  co_return json_response(500, {{"message", "unreachable"}});
}

}  // namespace

RestPlan plan_table_request(const Snapshot& s, const std::string& table, const Request& req) {
  RestPlan out;
  try {
    const Table& t = need_table(s, table);
    const bool read = req.method == http::verb::get || req.method == http::verb::head;
    Plan plan = read ? plan_read(s, t, req) : plan_write(s, t, req);
    out.sql = std::move(plan.sql);
    out.params = plan.params.size();
  } catch (const RestError& e) {
    out.status = e.status;
    out.error = e.body;
  } catch (const UnknownName&) {
    out.status = 404;
    out.error = {{"code", "PGRST205"}, {"message", "Could not find the table 'public." + table + "' in the schema cache"}};
  }
  return out;
}

asio::awaitable<Response> handle_rest(App& app, Request& req) {
  Caller caller;
  if (auto denied = authorize(app, req, caller)) co_return *denied;
  std::string rest = req.path.substr(std::string("/rest/v1/").size());
  for (auto h : {"accept-profile", "content-profile"}) {
    const auto profile = req.header(h);
    if (!profile.empty() && profile != "public")
      co_return json_response(406, {{"code", "PGRST106"},
                                    {"details", nullptr},
                                    {"hint", nullptr},
                                    {"message", "The schema must be one of the following: public"}});
  }
  try {
    if (rest.rfind("rpc/", 0) == 0) co_return co_await call_rpc(app, caller, req, rest.substr(4));
    if (rest.empty() || rest.find('/') != std::string::npos)
      co_return json_response(404, {{"code", "PGRST125"}, {"details", nullptr}, {"hint", nullptr}, {"message", "Invalid path specified in request URL"}});
    const bool read = req.method == http::verb::get || req.method == http::verb::head;
    const bool write = req.method == http::verb::post || req.method == http::verb::patch ||
                       req.method == http::verb::delete_ || req.method == http::verb::put;
    if (!read && !write) co_return json_response(405, {{"message", "method not allowed"}});
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto snap = app.catalogue->current();
      Plan plan;
      bool reload = false;
      try {
        const Table& t = need_table(*snap, rest);
        plan = read ? plan_read(*snap, t, req) : plan_write(*snap, t, req);
      } catch (const UnknownName&) {
        if (attempt != 0)
          co_return json_response(404, {{"code", "PGRST205"},
                                        {"details", nullptr},
                                        {"hint", nullptr},
                                        {"message", "Could not find the table 'public." + rest + "' in the schema cache"}});
        reload = true;
      } catch (const RestError& e) {
        // A name the snapshot does not know may be new: look once more.
        if (attempt != 0 || (e.body["code"] != "42703" && e.body["code"] != "PGRST204" && e.body["code"] != "PGRST200"))
          throw;
        reload = true;
      }
      if (reload) {
        co_await app.with_db([&](Connection& c) { return app.catalogue->reload(c, std::chrono::milliseconds(500)); });
        continue;
      }
      struct Out {
        std::string rows = "[]";
        std::optional<long long> total;
        std::optional<DbError> error;
      };
      const auto settings = tx_settings(caller.role, caller.claims, req.method_text, req.path);
      Out out = co_await app.with_db([&](Connection& c) {
        Out o;
        try {
          auto r = c.transact(settings, plan.sql, plan.params);
          o.rows = r.get(0, 0);
          if (plan.count && read) o.total = std::stoll(r.get(0, 1));
        } catch (const DbException& e) {
          o.error = e.error;
        }
        return o;
      });
      if (out.error) co_return db_error_response(*out.error, caller.role == "anon");
      if (write) {
        if (plan.count) out.total = static_cast<long long>(parse_db_json(out.rows).size());
        if (plan.minimal) {
          Response r;
          r.status = plan.status == 201 ? 201 : 204;
          r.header("Content-Range", "*/" + (out.total ? std::to_string(*out.total) : std::string("*")));
          co_return r;
        }
      }
      co_return rows_answer(req, plan.status, out.rows, plan.offset, out.total);
    }
  } catch (const RestError& e) {
    co_return json_response(e.status, e.body);
  }
  co_return json_response(500, {{"message", "unreachable"}});
}

}  // namespace djt::cloud
