/*
 * Turns a request into SQL text and the list of parameters that the text refers to. The plan
 * functions at the end parse the request into a tree of nodes, and Builder walks that tree: fields
 * become select items, embedded tables become correlated subqueries, and filters become
 * conditions. Names are looked up in the catalogue snapshot and quoted, while compared values go
 * into the shared parameter list through bind. On each level the select items have to be built
 * before the conditions, because the embeds leave tests there that the conditions use. A write
 * runs as a common table expression, and the same select machinery then reads its returned rows.
 */
#include "cloud/gateway/rest_sql.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "cloud/gateway/rest_query.hpp"

namespace djt::cloud::rest {

namespace {

// Conditions of one request in all (filters, logic tree leaves, list items are bound as one).
constexpr int kMaxConditions = 256;

// The value is appended first and the new size is its number, so numbering starts at $1, and with
// two values held the next call answers $3. The text is only valid together with this list:
// nothing may be removed or reordered once a placeholder has been handed out.
std::string bind(Params& params, std::string value) {
  params.emplace_back(std::move(value));
  return "$" + std::to_string(params.size());
}

std::string q(const std::string& ident) { return pg_quote_ident(ident); }

// Every item is quoted, so commas, braces and the word NULL inside one stay plain text. The items
// a and b"c give {"a","b\"c"}, and no items give {}.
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

// A procedure taking one row of `t` and answering a scalar: a computed field.
const Function* computed_field(const Snapshot& s, const Table& t, const std::string& name) {
  // Overloads share a name, so the whole range is searched and the first fit is taken. The input
  // type may be written bare or with its schema, and the table name quoted or not, hence the four
  // comparisons.
  auto [lo, hi] = s.functions.equal_range(name);
  for (auto it = lo; it != hi; ++it) {
    const auto& f = it->second;
    if (f.inputs.size() == 1 && !f.returns_set && f.return_kind == 's' &&
        (f.inputs[0].type == t.name || f.inputs[0].type == t.schema + "." + t.name ||
         f.inputs[0].type == q(t.name) || f.inputs[0].type == t.schema + "." + q(t.name)))
      return &f;
  }
  return nullptr;
}

// The SQL of column `col` of `alias` (a row of `t`), or of a computed field of that name.
struct Column {
  std::string sql, type;
};

// `row` is what a computed field takes: the alias, or for the rows of a write (no table row
// type) the table's columns made into one.
Column column_of(const Snapshot* s, const Table& t, const std::string& alias, const std::string& col, const std::string& row = {}) {
  // A real column wins over a computed field of the same name. With a null snapshot only real
  // columns are accepted, which the on_conflict check in plan_write relies on.
  if (t.has(col)) return {alias + "." + q(col), t.types.at(col)};
  if (s)
    if (const Function* f = computed_field(*s, t, col))
      return {q(t.schema) + "." + q(f->name) + "(" + (row.empty() ? alias : row) + ")", f->return_type};
  throw RestError(400, "42703", "column " + t.name + "." + col + " does not exist");
}

// Appends a JSON path to `expr`: array indexes as numbers, keys bound as text.
std::string with_path(std::string expr, const std::vector<std::pair<std::string, std::string>>& path, Params& params) {
  // Each step wraps what came before, so the path reads from left to right. On t0."c", the steps
  // -> a and ->> 0 give ((t0."c"->$1::text)->>(0)).
  for (const auto& [arrow, key] : path) {
    // At most nine characters count as an index, sign included, which keeps the number within a
    // 32-bit integer; longer runs of digits are taken as object keys. The last test is needed
    // because a lone minus leaves no characters to check, and all_of is true for an empty range.
    const bool index = !key.empty() && key.size() < 10 &&
                       std::all_of(key.begin() + (key[0] == '-' ? 1 : 0), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       key != "-";
    expr = "(" + expr + arrow + (index ? "(" + key + ")" : bind(params, key) + "::text") + ")";
  }
  return expr;
}

// Only operators that fit the form `left operator right` belong here, since condition_sql puts the
// text straight between the two sides.
const std::map<std::string, std::string>& simple_operators() {
  static const std::map<std::string, std::string> ops = {
      {"eq", "="},      {"neq", "<>"},      {"gt", ">"},    {"gte", ">="},  {"lt", "<"},    {"lte", "<="},
      {"cs", "@>"},     {"cd", "<@"},       {"ov", "&&"},   {"like", "like"}, {"ilike", "ilike"},
      {"match", "~"},   {"imatch", "~*"},   {"sl", "<<"},   {"sr", ">>"},   {"nxr", "&<"},  {"nxl", "&>"},
      {"adj", "-|-"}};
  return ops;
}

// Functions that turn the filter's words into a tsquery; condition_sql places the call to the
// right of @@.
const std::map<std::string, std::string>& text_search() {
  static const std::map<std::string, std::string> fns = {
      {"fts", "to_tsquery"}, {"plfts", "plainto_tsquery"}, {"phfts", "phraseto_tsquery"}, {"wfts", "websearch_to_tsquery"}};
  return fns;
}

}  // namespace

// Throws UnknownName instead of answering null, so callers can use the reference without a test.
const Table& need_table(const Snapshot& s, const std::string& name) {
  if (auto* t = s.table(name)) return *t;
  throw UnknownName{};
}

std::string relation_sql(const Table& t) { return q(t.schema) + "." + q(t.name); }

namespace {

// How `child` hangs off `parent`.
struct Join {
  // Points into the snapshot's list of foreign keys, so a Join must not outlive the snapshot.
  const ForeignKey* fk = nullptr;
  // Set for many-to-many as well, so code that builds the link has to test `far` first.
  bool to_many = false;  // the child's rows point at the parent
  // Many-to-many through a junction table: `fk` leads from it to the parent, `far` to the child.
  const ForeignKey* far = nullptr;
  std::string target;  // the embedded table
  bool one = false;    // answered as one object (many-to-one, one-to-one)
};

// Compares as sets, so the order of columns does not matter, but the match must be exact. With a
// primary key (a, b), the columns b, a are unique and a alone is not.
bool unique_on(const Table& t, const std::vector<std::string>& cols) {
  const std::set<std::string> want(cols.begin(), cols.end());
  if (!t.primary_key.empty() && std::set<std::string>(t.primary_key.begin(), t.primary_key.end()) == want) return true;
  return std::any_of(t.uniques.begin(), t.uniques.end(),
                     [&](const auto& u) { return std::set<std::string>(u.begin(), u.end()) == want; });
}

std::string join_list(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
  return out;
}

// Collects every way to get from the parent to the child and accepts the result only if exactly
// one is left. None is an error, and several are answered with the list of candidates instead of a
// silent choice.
Join resolve_join(const Snapshot& s, const Table& parent, const Node& child) {
  std::vector<Join> found;
  // An empty hint lets every key pass. A hint that names a junction table normally fails here and
  // is handled by the second loop.
  const auto hint_ok = [&](const ForeignKey& fk) {
    return child.hint.empty() || fk.name == child.hint || (fk.cols.size() == 1 && fk.cols[0] == child.hint);
  };
  const auto to_one = [&](const ForeignKey& fk) { return Join{&fk, false, nullptr, fk.ref_table, true}; };
  // If the referencing columns are unique in the child table, at most one child row can match, so
  // the embed becomes an object. A child table that the snapshot does not hold is treated as a
  // list.
  const auto to_child = [&](const ForeignKey& fk) {
    const Table* ct = s.table(fk.table);
    return Join{&fk, true, nullptr, fk.table, ct && unique_on(*ct, fk.cols)};
  };
  for (const auto& fk : s.foreign_keys) {
    if (!hint_ok(fk)) continue;
    // The else chain adds a key at most once. A key from a table to itself meets this first test,
    // so embedding the table under its own name gives the rows that point at the parent; the row
    // the parent points at can be reached by naming the column, as in manager_id(*).
    if (fk.table == child.name && fk.ref_table == parent.name) found.push_back(to_child(fk));
    else if (fk.table == parent.name && fk.ref_table == child.name) found.push_back(to_one(fk));
    else if (fk.through_view) continue;
    // The foreign key's own name in place of the table: messages_sender_id_fkey(*)
    else if (fk.name == child.name && fk.table == parent.name) found.push_back(to_one(fk));
    else if (fk.name == child.name && fk.ref_table == parent.name) found.push_back(to_child(fk));
    // A foreign key column named in place of the table: sender_id(*)
    else if (fk.table == parent.name && fk.cols.size() == 1 && fk.cols[0] == child.name) found.push_back(to_one(fk));
  }
  // Many-to-many: a junction table whose keys to both sides are part of its primary key (the
  // hint may name it).
  const auto in_key = [&](const ForeignKey& fk) {
    // Requiring the key columns to lie in the primary key tells a junction from a table that
    // merely refers to both sides. A table with primary key (user_id, team_id) links users and
    // teams; one with the key id and the same two columns does not.
    const Table* j = s.table(fk.table);
    return j && !fk.cols.empty() && std::all_of(fk.cols.begin(), fk.cols.end(), [&](const std::string& c) {
             return std::find(j->primary_key.begin(), j->primary_key.end(), c) != j->primary_key.end();
           });
  };
  for (const auto& to_parent : s.foreign_keys) {
    // The child or the parent cannot serve as its own junction; their direct keys were handled by
    // the loop above.
    if (to_parent.ref_table != parent.name || to_parent.table == child.name || to_parent.table == parent.name) continue;
    if ((!child.hint.empty() && child.hint != to_parent.table) || !in_key(to_parent)) continue;
    for (const auto& far : s.foreign_keys)
      if (&far != &to_parent && far.table == to_parent.table && far.ref_table == child.name && in_key(far))
        found.push_back({&to_parent, true, &far, child.name, false});
  }
  if (found.empty())
    throw RestError(400, "PGRST200",
                    "Could not find a relationship between '" + parent.name + "' and '" + child.name + "' in the schema cache",
                    "Searched for a foreign key relationship between '" + parent.name + "' and '" + child.name + "'" +
                        (child.hint.empty() ? "" : " using the hint '" + child.hint + "'") + " in the schema '" +
                        parent.schema + "', but no matches were found.");
  if (found.size() > 1) {
    Json details = Json::array();
    std::string options;
    for (const auto& j : found) {
      std::string cardinality = j.far ? "many-to-many" : j.to_many ? (j.one ? "one-to-one" : "one-to-many") : "many-to-one";
      std::string relationship;
      if (j.far)
        relationship = j.fk->table + " using " + j.fk->name + "(" + join_list(j.fk->cols) + ") and " + j.far->name + "(" +
                       join_list(j.far->cols) + ")";
      else
        relationship = j.fk->name + " using " + j.fk->table + "(" + join_list(j.fk->cols) + ") and " + j.fk->ref_table + "(" +
                       join_list(j.fk->ref_cols) + ")";
      details.push_back({{"cardinality", cardinality},
                         {"embedding", parent.name + " with " + j.target},
                         {"relationship", relationship}});
      // Many-to-many is offered by its junction's name and the rest by the key's name, the forms
      // that the hint tests above accept.
      options += (options.empty() ? "" : ", ") + std::string("'") + child.name + "!" + (j.far ? j.fk->table : j.fk->name) + "'";
    }
    throw RestError(300, "PGRST201",
                    "Could not embed because more than one relationship was found for '" + parent.name + "' and '" +
                        child.name + "'",
                    details,
                    "Try changing '" + child.name + "' to one of the following: " + options +
                        ". Find the desired relationship in the 'details' key.");
  }
  return found[0];
}

// One `col.op.value` condition on `lhs`.
std::string condition_sql(const Column& lhs_col, std::string expr, Params& params) {
  auto [negate, op, value] = parse_filter(std::move(expr));
  const std::string& lhs = lhs_col.sql;
  std::string sql;
  // `like(any)`, `fts(english)`: an operator and its modifier.
  std::string mod;
  // For like(any) the bracket is at 4 and the length is 9, so the modifier is the 3 characters
  // from 5, `any`, and the operator becomes `like`.
  if (auto p = op.find('('); p != std::string::npos) {
    if (op.back() != ')') throw RestError(400, "PGRST100", "failed to parse filter (" + op + "." + value + ")");
    mod = op.substr(p + 1, op.size() - p - 2);
    op = op.substr(0, p);
  }
  const auto& simple = simple_operators();
  const bool textual = op == "like" || op == "ilike" || op == "match" || op == "imatch";
  static const std::set<std::string> quantified = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "match", "imatch"};
  // A modifier is accepted here only as any or all, and only on the listed operators. Something
  // like cs(any) falls through the other branches to the final error, while fts(english) goes on
  // to the text search branch.
  if (auto it = simple.find(op); it != simple.end() && (mod.empty() || ((mod == "any" || mod == "all") && quantified.count(op)))) {
    // Patterns work on text, so the cast lets them be used on numbers, uuids and other types too.
    const std::string lhs_text = textual ? lhs + "::text" : lhs;
    if (op == "like" || op == "ilike") std::replace(value.begin(), value.end(), '*', '%');
    if (!mod.empty()) {
      // A list in braces, as PostgreSQL writes arrays ({a,"b,c"}): the database reads it.
      if (value.size() < 2 || value.front() != '{' || value.back() != '}')
        throw RestError(400, "PGRST100", "failed to parse filter (" + op + "(" + mod + ")." + value + ")");
      // The whole list travels as one parameter: eq(any).{1,2} on id becomes t0."id" = any($1).
      // Pattern operators compare text, so their list is cast to match.
      sql = lhs_text + " " + it->second + " " + mod + "(" + bind(params, value) + (textual ? "::text[]" : "") + ")";
    } else {
      sql = lhs_text + " " + it->second + " " + bind(params, value);
    }
  } else if (auto ts = text_search().find(op); ts != text_search().end()) {
    // Bound once and used up to twice, since both sides of @@ must use the same configuration. On
    // a text column, fts(english).cat gives to_tsvector($1::regconfig, t0."body"::text) @@
    // to_tsquery($1::regconfig, $2).
    const std::string config = mod.empty() ? "" : bind(params, mod) + "::regconfig, ";
    const bool vector = lhs_col.type == "tsvector";
    sql = (vector ? lhs : "to_tsvector(" + config + lhs + "::text)") + " @@ " + ts->second + "(" + config +
          bind(params, value) + ")";
  } else if (op == "is" && mod.empty()) {
    // SQL takes a keyword after `is`, not a parameter, so the value is matched in lower case
    // against a fixed list and never copied into the statement.
    std::string v = value;
    for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (v == "null") sql = lhs + " is null";
    else if (v == "not_null") sql = lhs + " is not null";
    else if (v == "true") sql = lhs + " is true";
    else if (v == "false") sql = lhs + " is false";
    else if (v == "unknown") sql = lhs + " is unknown";
    else throw RestError(400, "PGRST100", "failed to parse filter (is." + value + ")");
  } else if (op == "isdistinct" && mod.empty()) {
    // Unlike <>, this is never null: a row whose column is null counts as different from the
    // value.
    sql = lhs + " is distinct from " + bind(params, value);
  } else if (op == "in" && mod.empty()) {
    if (value.size() < 2 || value.front() != '(' || value.back() != ')')
      throw RestError(400, "PGRST100", "failed to parse filter (in." + value + ")");
    // The items are packed into one array parameter, so the statement has the same shape for any
    // number of them: in.(1, 2) binds {"1","2"}. An empty list in.() binds {}, which matches no
    // row.
    std::vector<std::string> items;
    const auto inner = value.substr(1, value.size() - 2);
    if (!inner.empty())
      for (auto& item : split_top(inner, ',')) items.push_back(unquote(trim(item)));
    sql = lhs + " = any(" + bind(params, pg_array_literal(items)) + ")";
  } else {
    throw RestError(400, "PGRST100", "failed to parse filter (" + op + (mod.empty() ? "" : "(" + mod + ")") + "." + value + ")");
  }
  // Where the inner condition is null, its negation is null too, so a null column is not kept by
  // not.eq either.
  return negate ? "not (" + sql + ")" : sql;
}

// Holds what all levels of one statement share: the parameter list, the alias counter and the
// condition count. Use a single Builder per statement, or aliases and limits start over. It keeps
// references, so the snapshot and the parameter list must outlive it.
struct Builder {
  const Snapshot& s;
  Params& params;
  // Numbers run through the whole statement, so a nested subquery cannot hide the alias of an
  // outer row it has to refer to. Counting starts at 1 because the root is t0.
  int next_alias = 1;
  int conditions = 0;
  // `*` spelled out as the catalogue's columns (an upsert's rows carry one more).
  bool spell_star = false;
  // The alias of a write's rows, which computed fields see through a cast row.
  std::string written;

  Column column(const Table& t, const std::string& alias, const std::string& col) {
    std::string row;
    // The rows of a write come from a common table expression and do not have the table's row
    // type, so a computed field gets row(t0."a", t0."b") cast to that type. Listing the
    // catalogue's columns also keeps the extra flag of an upsert out of the row.
    if (alias == written) {
      for (const auto& c : t.columns) row += (row.empty() ? "" : ", ") + alias + "." + q(c);
      row = "row(" + row + ")::" + relation_sql(t);
    }
    return column_of(&s, t, alias, col, row);
  }

  // A filter's left side: a column, a computed field, or a JSON path into a column.
  Column lhs(const Table& t, const std::string& alias, const std::string& key) {
    // Counted over all levels and logic trees together: the 256th condition passes and the 257th
    // is refused. Tests on an embed's alias do not come through here and are not counted.
    if (++conditions > kMaxConditions) throw RestError(400, "PGRST100", "too many conditions");
    if (key.find("->") == std::string::npos) return column_of(&s, t, alias, unquote(key));
    const auto f = parse_field(key);
    Column c = column_of(&s, t, alias, f.col);
    c.sql = with_path(c.sql, f.path, params);
    // condition_sql looks at the type only to recognise a tsvector, which the result of a JSON
    // path cannot be.
    c.type = f.path.back().first == "->>" ? "text" : "jsonb";
    return c;
  }

  std::string condition(const Table& t, const std::string& alias, const std::string& key, std::string expr) {
    return condition_sql(lhs(t, alias, key), std::move(expr), params);
  }

  // `or=(a.eq.1,and(b.gt.2,c.is.null))` and friends.
  std::string logic_tree(const Table& t, const std::string& alias, const std::string& op, const std::string& body,
                         int depth = 0) {
    // The outermost tree has depth 0, so nine levels are accepted; the limit bounds the recursion
    // on input the client controls.
    if (depth > 8) throw RestError(400, "PGRST100", "logic tree too deep");
    if (body.size() < 2 || body.front() != '(' || body.back() != ')')
      throw RestError(400, "PGRST100", "failed to parse logic tree (" + body + ")");
    std::vector<std::string> parts;
    for (auto& item : split_top(body.substr(1, body.size() - 2), ',')) {
      item = trim(item);
      bool neg = false;
      std::string rest = item;
      // This strips a `not.` in front of an item or a nested tree. One that follows the column, as
      // in a.not.eq.1, stays in the value and is read by condition_sql.
      if (rest.rfind("not.", 0) == 0) {
        neg = true;
        rest = rest.substr(4);
      }
      std::string part;
      if (rest.rfind("and(", 0) == 0 || rest.rfind("or(", 0) == 0) {
        // The name before the bracket becomes the operator, and the rest keeps its brackets
        // because the recursive call insists on them: or(a.eq.1,b.eq.2) passes `or` and
        // `(a.eq.1,b.eq.2)`.
        const auto p = rest.find('(');
        part = logic_tree(t, alias, rest.substr(0, p), rest.substr(p), depth + 1);
      } else {
        // Only the first dot separates the column, so a.eq.1.5 gives the column a and the value
        // eq.1.5.
        const auto dot = rest.find('.');
        if (dot == std::string::npos) throw RestError(400, "PGRST100", "failed to parse logic tree (" + item + ")");
        std::string value = rest.substr(dot + 1);
        // A quoted value inside a tree: op."a,b" -> op.a,b
        const auto vdot = value.find('.');
        // Quotes are removed only from a plain single value. `in` and operators with a modifier
        // need theirs to read the parts of their value, and a value starting with `not.` is passed
        // on unchanged.
        if (vdot != std::string::npos && value.rfind("not.", 0) != 0) {
          const std::string opname = value.substr(0, vdot);
          std::string v = value.substr(vdot + 1);
          if (opname != "in" && opname.find('(') == std::string::npos) v = unquote(v);
          value = opname + "." + v;
        }
        part = condition(t, alias, rest.substr(0, dot), value);
      }
      parts.push_back(neg ? "not (" + part + ")" : part);
    }
    // The outer brackets keep an `or` together when where_of joins the tree to other conditions
    // with `and`.
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? (op == "or" ? " or " : " and ") : "") + parts[i];
    return out + ")";
  }

  std::string order_sql(const Table& t, const std::string& alias, const std::string& text) {
    // The callback is there only for its error: column_of throws on an unknown column while the
    // text is being parsed.
    const auto order = parse_order(text, [&](const std::string& column) { (void)column_of(&s, t, alias, column); });
    if (order.empty()) return "";
    std::string out = " order by ";
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) out += ", ";
      out += with_path(column_of(&s, t, alias, order[i].column).sql, order[i].path, params) + (order[i].desc ? " desc" : " asc");
      if (order[i].nulls == Order::Nulls::first) out += " nulls first";
      if (order[i].nulls == Order::Nulls::last) out += " nulls last";
    }
    return out;
  }

  // What a level's embeds add to its conditions: `!inner` and `rel=not.is.null` keep rows
  // with a match, `rel=is.null` rows without.
  struct Level {
    // items_of fills a level and where_of reads it, so for the same level items_of has to run
    // first.
    std::vector<std::string> extra_where;
    std::map<std::string, std::string> exists;  // embed alias -> exists (...)
  };

  // Answers the conditions joined by `and`, without the word `where`, and an empty string if there
  // are none; callers rely on that to leave the clause out.
  std::string where_of(const Table& t, const std::string& alias, const Node& node, const Level& level) {
    std::vector<std::string> conds = level.extra_where;
    for (const auto& [key, value] : node.filters) {
      if (key == "or" || key == "and" || key == "not.or" || key == "not.and") {
        const bool neg = key.rfind("not.", 0) == 0;
        const std::string op = neg ? key.substr(4) : key;
        const auto tree = logic_tree(t, alias, op, value);
        conds.push_back(neg ? "not " + tree : tree);
      } else if (auto e = level.exists.find(key); e != level.exists.end() && !t.has(key)) {
        // A key that names an embed asks whether it has a match, unless the table has a column of
        // that name, which wins. Only these null tests make sense for an embed, so other operators
        // are refused.
        if (value == "not.is.null" || value == "is.not_null") conds.push_back(e->second);
        else if (value == "is.null") conds.push_back("not " + e->second);
        else throw RestError(400, "PGRST100", "failed to parse filter (" + value + ")");
      } else {
        conds.push_back(condition(t, alias, key, value));
      }
    }
    std::string out;
    for (std::size_t i = 0; i < conds.size(); ++i) out += (i ? " and " : "") + conds[i];
    return out;
  }

  struct Item {
    std::string expr, name;  // name empty: `alias.*`
    // One such item in a list makes group_sql group by all the others.
    bool aggregate = false;
  };

  std::vector<Item> fields_of(const Table& t, const std::string& alias, const Node& node) {
    std::vector<Item> items;
    for (const auto& f : node.fields) {
      if (f.col == "*") {
        // Spelled out, each column gets a name of its own. A spread needs that to lift the columns
        // into its parent, and an upsert needs it to leave its flag column out of the answer.
        if (spell_star)
          for (const auto& c : t.columns) items.push_back({alias + "." + q(c), c});
        else
          items.push_back({alias + ".*", ""});
        continue;
      }
      // `rel(count)`: a bare `count` where the table has no such column counts the rows.
      const bool bare_count = f.agg.empty() && f.col == "count" && f.path.empty() && !t.has("count");
      if ((f.agg == "count" && f.col.empty()) || bare_count) {
        items.push_back({f.cast.empty() ? "count(*)" : "(count(*))::" + f.cast, f.out, true});
        continue;
      }
      // The path is applied first, then the aggregate, then the cast: `sum` with the cast int over
      // amount gives (sum(t0."amount"))::int.
      std::string expr = with_path(column(t, alias, f.col).sql, f.path, params);
      if (!f.agg.empty()) {
        expr = f.agg + "(" + expr + ")";
        if (!f.cast.empty()) expr = "(" + expr + ")::" + f.cast;
      } else if (!f.cast.empty()) {
        expr = "(" + expr + ")::" + f.cast;
      }
      items.push_back({expr, f.out, !f.agg.empty()});
    }
    return items;
  }

  // The select list of `node` over rows of `t` named `alias`, and what its embeds add to the
  // level's conditions.
  std::vector<Item> items_of(const Table& t, const std::string& alias, const Node& node, Level& level) {
    // The node's own fields come first, then its embeds in tree order. Each child is resolved to a
    // join, built by a recursive call and wrapped as one subquery, or as one per column for a
    // spread.
    std::vector<Item> items = fields_of(t, alias, node);
    std::set<std::string> names;
    for (const auto& child : node.children) {
      // Two embeds with one name would give the row the same key twice. Empty and spread embeds
      // add no key under their alias, so they are not compared.
      if (!child.empty && !child.spread && !names.insert(child.alias).second)
        throw RestError(400, "42712", "table name \"" + child.alias + "\" specified more than once", nullptr,
                        "Give each embedded resource a name of its own with an alias (alias:" + child.name + "(...)).");
      const Join j = resolve_join(s, t, child);
      const Table& target = need_table(s, j.target);
      // Tables and junctions draw from one counter: a first embed through a junction takes t1 and
      // j2, and the next embed takes t3, if the first has no embeds inside.
      const std::string ca = "t" + std::to_string(next_alias++);
      std::string on;
      if (j.far) {
        // exists (junction row linking this parent row to the child row)
        const std::string ja = "j" + std::to_string(next_alias++);
        const Table& junction = need_table(s, j.fk->table);
        std::string link;
        for (std::size_t i = 0; i < j.fk->cols.size(); ++i)
          link += " and " + ja + "." + q(j.fk->cols[i]) + " = " + alias + "." + q(j.fk->ref_cols[i]);
        for (std::size_t i = 0; i < j.far->cols.size(); ++i)
          link += " and " + ja + "." + q(j.far->cols[i]) + " = " + ca + "." + q(j.far->ref_cols[i]);
        // Testing with exists rather than joining keeps a child row from appearing once per
        // junction row. Each link part starts with " and ", and substr(4) drops the first `and`
        // but keeps the space after `where`.
        on = "exists (select 1 from " + relation_sql(junction) + " " + ja + " where" + link.substr(4) + ")";
      }
      // Columns of a composite key are paired by position. If the child points at the parent the
      // result is like t1."order_id" = t0."id", otherwise like t1."id" = t0."customer_id".
      for (std::size_t i = 0; !j.far && i < j.fk->cols.size(); ++i) {
        if (i) on += " and ";
        if (j.to_many) on += ca + "." + q(j.fk->cols[i]) + " = " + alias + "." + q(j.fk->ref_cols[i]);
        else on += ca + "." + q(j.fk->ref_cols[i]) + " = " + alias + "." + q(j.fk->cols[i]);
      }
      Level child_level;
      const bool saved = spell_star;
      // A spread needs named columns throughout its subtree, and a setting already on is
      // inherited. The old value is put back afterwards so that the next sibling is not affected.
      spell_star = spell_star || child.spread;
      auto child_items = items_of(target, ca, child, child_level);
      spell_star = saved;
      std::string where = on;
      const std::string filters = where_of(target, ca, child, child_level);
      if (!filters.empty()) where += " and " + filters;
      // This text is repeated in the exists test and in each subquery below. That works because
      // placeholders are numbered: the copies share the same parameters and nothing is bound
      // again.
      const std::string from = " from " + relation_sql(target) + " " + ca + " where " + where;
      // The child's own filters are part of the test, so `!inner` drops a parent whose child rows
      // all fail them. The child's order, limit and offset play no part in it.
      const std::string exists = "exists (select 1" + from + ")";
      level.exists[child.alias] = exists;
      if (child.inner) level.extra_where.push_back(exists);
      // Placed after the exists test is stored, so an embed with an empty select list can still
      // filter its parent while adding nothing to the answer.
      if (child.empty) continue;
      if (child.spread) {
        // To one row: its columns join the parent's. To many: each column is the list of its values.
        std::string tail;
        if (!j.one) {
          // Built once before the loop, so the order's parameters are bound once and every
          // column's list is sorted and cut by the same clause.
          tail = child.order ? order_sql(target, ca, *child.order) : "";
          if (child.limit) tail += " limit " + std::to_string(*child.limit);
          if (child.offset) tail += " offset " + std::to_string(*child.offset);
        }
        for (auto& ci : child_items) {
          // Each column gets a subquery of its own and needs a name to appear under in the parent,
          // so aggregates and unnamed items are refused.
          if (ci.aggregate || ci.name.empty())
            throw RestError(400, "PGRST119", "A spread operation on '" + child.name + "' is not possible",
                            "Spread columns must be named columns of '" + j.target + "'");
          if (j.one) items.push_back({"(select " + ci.expr + from + " limit 1)", ci.name});
          else
            items.push_back({"(select coalesce(json_agg(_s._v), '[]'::json) from (select " + ci.expr + " as _v" + from + tail + ") _s)",
                             ci.name});
        }
        continue;
      }
      const std::string list = list_sql(child_items);
      const std::string group = group_sql(child_items);
      std::string sub;
      // A list is sorted and cut in the inner select, before json_agg collects it; json_agg over
      // no rows is null, which coalesce turns into []. The single-row form stays null when nothing
      // matches.
      if (!j.one) {
        std::string tail = child.order ? order_sql(target, ca, *child.order) : "";
        if (child.limit) tail += " limit " + std::to_string(*child.limit);
        if (child.offset) tail += " offset " + std::to_string(*child.offset);
        sub = "(select coalesce(json_agg(_e), '[]'::json) from (select " + list + from + group + tail + ") _e)";
      } else {
        sub = "(select row_to_json(_e) from (select " + list + from + group + " limit 1) _e)";
      }
      items.push_back({sub, child.alias});
    }
    return items;
  }

  static std::string list_sql(const std::vector<Item>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + (i.name.empty() ? i.expr : i.expr + " as " + q(i.name));
    return out;  // empty: rows with no columns, `{}` each
  }

  // With an aggregate in a list, the other items group the rows.
  static std::string group_sql(const std::vector<Item>& items) {
    // The items city and count(*) give `group by t0."city"`. If all items are aggregates there is
    // no group by, and SQL then answers one row even when nothing matches.
    if (std::none_of(items.begin(), items.end(), [](const Item& i) { return i.aggregate; })) return "";
    std::string out;
    for (const auto& i : items)
      if (!i.aggregate) out += (out.empty() ? "" : ", ") + i.expr;
    return out.empty() ? "" : " group by " + out;
  }
};

}  // namespace

// Reads the table itself, starting from an empty plan and so from an empty parameter list.
Plan plan_read(const Snapshot& s, const Table& t, const Request& req) {
  return plan_read_from(s, Source{&t, relation_sql(t)}, req, Plan{});
}

// The plan comes in by value and may already hold parameters that src.from refers to. Builder
// appends to them, so with one held the first filter gets $2.
Plan plan_read_from(const Snapshot& s, const Source& src, const Request& req, Plan p, const std::vector<std::string>& skip) {
  const Table& t = *src.table;
  Node root = build_tree(req, skip);
  Builder b{s, p.params};
  Builder::Level level;
  const auto items = b.items_of(t, "t0", root, level);
  const std::string list = Builder::list_sql(items);
  const std::string group = Builder::group_sql(items);
  const std::string where = b.where_of(t, "t0", root, level);
  std::optional<long long> limit = root.limit;
  p.offset = root.offset.value_or(0);
  // Range: 0-9 is offset 0, limit 10.
  if (auto range = req.header("range"); !range.empty()) {
    const auto dash = range.find('-');
    if (dash != std::string::npos) {
      // The header overrides the offset parameter, and the limit too when it has an end: 20-29
      // gives offset 20 and limit 29 - 20 + 1 = 10. An open range such as 20- leaves the limit as
      // it was.
      const auto from = parse_count(range.substr(0, dash), "range");
      p.offset = from;
      if (dash + 1 < range.size()) limit = parse_count(range.substr(dash + 1), "range") - from + 1;
    }
  }
  const std::string order = root.order ? b.order_sql(t, "t0", *root.order) : "";
  const std::string from_where = " from " + src.from + " t0" + (where.empty() ? "" : " where " + where);
  const Prefer prefer = parse_prefer(req.header("prefer"));
  p.count_kind = prefer.count_kind;
  p.count = prefer.count;
  p.head = req.method == http::verb::head;
  p.applied = prefer.count ? prefer.applied() : "";
  const std::string rows = "select " + list + from_where + group + order +
                           (limit ? " limit " + std::to_string(*limit) : "") +
                           (p.offset ? " offset " + std::to_string(p.offset) : "");
  // A planned count reads the planner's estimate of the whole result; the statement carries
  // the select list so that it binds the same parameters.
  if (p.count_kind == Prefer::Count::planned || p.count_kind == Prefer::Count::estimated) {
    p.explain_sql = "explain (format json) select " + list + from_where + group + order;
    // Sorting does not change a count, but the order may have bound JSON path keys, so it stays in
    // to use those parameters.
    p.count_sql = "select count(*) from (select " + list + from_where + group + order + ") _c";
  }
  // Counts the whole result, without limit and offset. A grouped read answers one row per group,
  // so there the groups are counted and not the table rows.
  const std::string total = group.empty() ? "(select count(*)" + from_where + ")"
                                          : "(select count(*) from (select " + list + from_where + group + ") _g)";
  const bool exact = p.count_kind == Prefer::Count::exact;
  // Both forms answer one row of three columns: the body, the total (null unless an exact count
  // was asked for) and the number of rows on the page. The last is filled only for HEAD, which
  // builds no JSON body to count them in.
  if (p.head)
    p.sql = "select '[]'::text, " + std::string(exact ? total : "null::bigint") + ", (select count(*) from (" + rows + ") _r)";
  else
    p.sql = "select coalesce(json_agg(_r), '[]'::json)::text, " + std::string(exact ? total : "null::bigint") +
            ", null::bigint from (" + rows + ") _r";
  return p;
}

// Builds the insert, update or delete first, then wraps it as `_w` and selects the answer from its
// returned rows. Both halves share one parameter list, so the select continues the numbering of
// the write.
Plan plan_write(const Snapshot& s, const Table& t, const Request& req) {
  Plan p;
  const Prefer prefer = parse_prefer(req.header("prefer"));
  p.minimal = prefer.ret != Prefer::Return::representation;
  p.count = prefer.count;
  p.single = wants_object(req);
  p.rollback = prefer.rollback;
  p.max_affected = prefer.max_affected;
  p.applied = prefer.applied();
  Node root = build_tree(req);
  Builder b{s, p.params};
  // Updates and deletes filter with this empty level, so their conditions cannot test an embed by
  // its alias.
  Builder::Level none;
  std::string write;
  if (req.method == http::verb::post || req.method == http::verb::put) {
    Json body = parse_json_standard(req.body);
    if (body.is_discarded() || !(body.is_object() || body.is_array()))
      throw RestError(400, "PGRST102", "Empty or invalid json");
    // A single object becomes a list of one, so the code below handles only arrays.
    if (body.is_object()) body = Json::array({body});
    std::vector<std::string> cols;
    // The columns parameter decides what is written, and other keys in the body are ignored.
    if (auto c = req.param("columns")) {
      for (auto& col : split_top(*c, ',')) {
        auto name = unquote(trim(col));
        if (!name.empty() && std::find(cols.begin(), cols.end(), name) == cols.end()) cols.push_back(name);
      }
    } else {
      // Without the parameter the columns are the union of all rows' keys, so rows may differ:
      // [{"a":1},{"b":2}] writes a and b, and the first row's b is null unless missing keys take
      // the default.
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
      write = "insert into " + relation_sql(t) + " as t0 default values";
    } else {
      // The whole body is one parameter, however many rows it has, and json_populate_record
      // converts each value to its column's type.
      const std::string payload = bind(p.params, body.dump());
      std::string names, picks;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        names += (i ? ", " : "") + q(cols[i]);
        // The populated record shows null both for a missing key and for an explicit null, so the
        // default case has to ask the raw object `_o.j` whether the key is there.
        std::string pick = "_j." + q(cols[i]);
        // missing=default: a key the object leaves out takes the column's default.
        if (prefer.missing_default)
          if (auto d = t.defaults.find(cols[i]); d != t.defaults.end())
            pick = "case when _o.j::jsonb ? " + bind(p.params, cols[i]) + " then " + pick + " else " + d->second + " end";
        picks += (i ? ", " : "") + pick;
      }
      // The ordinality column keeps the position in the request's array, and sorting by it inserts
      // the rows in that order.
      write = "insert into " + relation_sql(t) + " as t0 (" + names + ") select " + picks +
              " from json_array_elements(" + payload + "::json) with ordinality _o(j, n) cross join lateral "
              "json_populate_record(null::" + relation_sql(t) + ", _o.j) _j order by _o.n";
    }
    // PUT is an upsert even when no resolution was asked for.
    if (prefer.resolution != Prefer::Resolution::none || req.method == http::verb::put) {
      std::vector<std::string> conflict;
      // The names are checked without a snapshot, so a computed field is refused as a conflict
      // column. Without the parameter the primary key is used.
      if (auto oc = req.param("on_conflict")) {
        for (auto& c : split_top(*oc, ',')) {
          auto name = unquote(trim(c));
          (void)column_of(nullptr, t, "t0", name);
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
      // Rows skipped by `do nothing` are not returned, so they are missing from the answer as
      // well. An insert of default values has no columns to set and ends up here too.
      if (prefer.resolution == Prefer::Resolution::ignore || sets.empty())
        write += " on conflict (" + target + ") do nothing";
      else
        write += " on conflict (" + target + ") do update set " + sets;
      p.upsert = true;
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
    // Bound only if something is set, since the statement for an empty body has no place for it.
    const std::string payload = sets.empty() ? "" : bind(p.params, body.dump());
    const std::string where = b.where_of(t, "t0", root, none);
    if (sets.empty()) {
      // An update needs at least one assignment, so an empty object becomes a select of no rows.
      // Because it starts with `select`, it gets no `returning` below.
      write = "select t0.* from " + relation_sql(t) + " t0 where false";
    } else {
      // `_j` is exactly one row, so joining it to the table leaves each matching row to be updated
      // once.
      write = "update " + relation_sql(t) + " as t0 set " + sets + " from json_populate_record(null::" + relation_sql(t) +
              ", " + payload + "::json) _j" + (where.empty() ? "" : " where " + where);
    }
    root.filters.clear();
  } else {  // delete
    // Without filters where_of answers an empty string and the statement covers the whole table,
    // as with an update.
    const std::string where = b.where_of(t, "t0", root, none);
    write = "delete from " + relation_sql(t) + " as t0" + (where.empty() ? "" : " where " + where);
    root.filters.clear();
  }
  // An upsert tells inserted rows from updated ones by their xmax.
  if (write.rfind("select", 0) != 0) write += std::string(" returning t0.*") + (p.upsert ? ", (t0.xmax = 0) as _djt_inserted" : "");
  // Filled by items_of but not read afterwards: the answer shows every returned row, so `!inner`
  // on a top-level embed drops none.
  Builder::Level level;
  // The inserted flag of an upsert is a column of its rows: `*` names the table's own.
  b.spell_star = p.upsert;
  // From here on t0 is a row of `_w` and no longer of the table, so computed fields have to get
  // the cast row.
  b.written = "t0";
  const auto items = b.items_of(t, "t0", root, level);
  // Answers two columns, the body and the number of inserted rows, which is null unless this is an
  // upsert. PostgreSQL runs all parts of the statement on one snapshot, so embeds see their tables
  // as they were before the write.
  p.sql = "with _w as (" + write + ") select coalesce(json_agg(_r), '[]'::json)::text, " +
          (p.upsert ? "(select count(*) from _w where _djt_inserted)" : "null::bigint") + " from (select " +
          Builder::list_sql(items) + " from _w t0) _r";
  return p;
}

}  // namespace djt::cloud::rest
