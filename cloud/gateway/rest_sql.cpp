#include "cloud/gateway/rest_sql.hpp"

#include <algorithm>
#include <map>

#include "cloud/gateway/rest_query.hpp"

namespace djt::cloud::rest {

namespace {

std::string bind(Params& params, std::string value) {
  params.emplace_back(std::move(value));
  return "$" + std::to_string(params.size());
}

std::string q(const std::string& ident) { return pg_quote_ident(ident); }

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

void need_column(const Table& t, const std::string& col) {
  if (!t.has(col))
    throw RestError(400, "42703", "column " + t.name + "." + col + " does not exist");
}

// One condition `col.op.value` (or its `not.` form) on the columns of `alias`.
std::string condition(const Table& t, const std::string& alias, const std::string& col, std::string expr, Params& params) {
  need_column(t, col);
  auto [negate, op, value] = parse_filter(std::move(expr));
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

std::vector<Order> checked_order(const Table& t, const std::string& text) {
  return parse_order(text, [&](const std::string& column) { need_column(t, column); });
}

std::string order_sql(const std::string& alias, const std::vector<Order>& order) {
  if (order.empty()) return "";
  std::string out = " order by ";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) out += ", ";
    out += alias + "." + q(order[i].column) + (order[i].desc ? " desc" : " asc");
    if (order[i].nulls == Order::Nulls::first) out += " nulls first";
    if (order[i].nulls == Order::Nulls::last) out += " nulls last";
  }
  return out;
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
        std::string tail = child.order ? order_sql(ca, checked_order(target, *child.order)) : "";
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

}  // namespace

const Table& need_table(const Snapshot& s, const std::string& name) {
  if (auto* t = s.table(name)) return *t;
  throw UnknownName{};
}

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
      p.offset = from;
      if (dash + 1 < range.size()) limit = parse_count(range.substr(dash + 1), "range") - from + 1;
    }
  }
  std::string order = root.order ? order_sql("t0", checked_order(t, *root.order)) : "";
  const std::string from_where = " from public." + q(t.name) + " t0" + (where.empty() ? "" : " where " + where);
  p.count = parse_prefer(req.header("prefer")).count;
  const bool head = req.method == http::verb::head;
  p.sql = "select coalesce(json_agg(_r), '[]'::json)::text" +
          (p.count ? ", (select count(*)" + from_where + ")" : std::string()) + " from (select " + list + from_where +
          order + (head ? " limit 0" : limit ? " limit " + std::to_string(*limit) : "") +
          (p.offset ? " offset " + std::to_string(p.offset) : "") + ") _r";
  return p;
}

Plan plan_write(const Snapshot& s, const Table& t, const Request& req) {
  Plan p;
  const Prefer prefer = parse_prefer(req.header("prefer"));
  p.minimal = prefer.ret != Prefer::Return::representation;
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
    if (prefer.resolution != Prefer::Resolution::none || req.method == http::verb::put) {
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
      if (prefer.resolution == Prefer::Resolution::ignore || sets.empty())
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

}  // namespace djt::cloud::rest
