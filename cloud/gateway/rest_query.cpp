/*
 * Parses the textual parts of a table request into plain structures, without building SQL.
 * build_tree reads `select` into a tree of nodes first, then hangs each remaining query key on the
 * node its dotted prefix names, so the tree must exist before filters, order and limits are
 * placed. Prefer headers, order lists and single filters have their own parsers. Lists are cut by
 * split_top, which respects quotes and brackets, and malformed input is reported by throwing
 * RestError.
 */
#include "cloud/gateway/rest_query.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace djt::cloud::rest {

// Splits `a,b(c,d)` at commas into `a` and `b(c,d)`. Quotes and escapes stay in the pieces for
// unquote to remove. The result has at least one piece, even for empty text, and callers rely on
// that when they read the first one.
std::vector<std::string> split_top(std::string_view text, char sep) {
  std::vector<std::string> out;
  int depth = 0;
  bool quoted = false;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      cur += c;
      // Copies the escaped character along with its backslash, so `\"` does not end the quoted
      // part.
      if (c == '\\' && i + 1 < text.size()) cur += text[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(' || c == '{') ++depth;
    else if (c == ')' || c == '}') --depth;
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

// Strips the outer quotes and resolves backslashes: `"a\"b"` becomes `a"b`. Text not quoted at
// both ends comes back unchanged.
std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // The bound stops a backslash just before the closing quote from pulling that quote in;
      // `"a\"` gives `a\`.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

// Removes spaces only; tabs and line breaks stay.
std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// The whole text must be one non-negative number. `10x` fails because parsing stops early, `-1` by
// its sign, and a value too large for long long through `ec`.
long long parse_count(const std::string& text, const char* what) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0)
    throw RestError(400, "PGRST100", std::string("failed to parse ") + what + " (" + text + ")");
  return v;
}

// Only the first dot after an optional `not.` separates, so `not.eq.1.5` gives negate, `eq` and
// `1.5`. The operator's name is not checked here.
Filter parse_filter(std::string expr) {
  Filter f;
  if (expr.rfind("not.", 0) == 0) {
    f.negate = true;
    expr = expr.substr(4);
  }
  const auto dot = expr.find('.');
  if (dot == std::string::npos) throw RestError(400, "PGRST100", "failed to parse filter (" + expr + ")");
  f.op = expr.substr(0, dot);
  f.value = expr.substr(dot + 1);
  return f;
}

// Reads items such as `price.desc.nullslast`. The column comes first and the modifiers follow in
// any order, a later one overriding an earlier one of its kind.
std::vector<Order> parse_order(const std::string& text, const std::function<void(const std::string&)>& on_column) {
  std::vector<Order> out;
  for (auto& item : split_top(text, ',')) {
    auto parts = split_top(trim(item), '.');
    Order o;
    if (parts[0].find("->") != std::string::npos) {
      // A JSON path: the key names go in as bound values, the column is checked.
      const auto f = parse_field(parts[0]);
      o.column = f.col;
      o.path = f.path;
    } else {
      o.column = unquote(parts[0]);
    }
    // The callback is optional. It gets the bare column without its JSON path and can stop the
    // parse by throwing.
    if (on_column) on_column(o.column);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "asc") o.desc = false;
      else if (parts[i] == "desc") o.desc = true;
      else if (parts[i] == "nullsfirst") o.nulls = Order::Nulls::first;
      else if (parts[i] == "nullslast") o.nulls = Order::Nulls::last;
      else throw RestError(400, "PGRST100", "failed to parse order (" + item + ")");
    }
    out.push_back(o);
  }
  return out;
}

namespace {

// The casts accepted after `::`, shared by plain fields and aggregates. The comparison is exact,
// so `INT` is refused.
const std::set<std::string> kCasts = {"text", "varchar", "int", "int2", "int4", "int8", "integer", "smallint", "bigint",
                                      "numeric", "real", "float4", "float8", "double precision", "boolean", "bool",
                                      "date", "time", "timestamp", "timestamptz", "uuid", "json", "jsonb"};

// Walks a dotted path such as `orders.items` one level per name, matching alias or name; if
// several children match, the last is taken. Returns null when a level is unknown. The pointer
// leads into the `children` vectors, so the tree must not grow while it is in use.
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

}  // namespace

// `total:data->a->>b::int` gives output name `total`, column `data`, path `->a`, `->>b` and cast
// `int`. The alias is cut from the front and the cast from the back before the path is read, so
// neither ends up in a key.
Node::Field parse_field(const std::string& item) {
  const auto bad = [&] { return RestError(400, "PGRST100", "failed to parse select parameter (" + item + ")"); };
  Node::Field f;
  std::string rest = item;
  // The first colon marks an alias only if it does not begin `::`; `price::text` has a cast and no
  // alias.
  if (auto colon = rest.find(':'); colon != std::string::npos && rest.compare(colon, 2, "::") != 0) {
    f.out = unquote(trim(rest.substr(0, colon)));
    rest = rest.substr(colon + 1);
  }
  if (auto cast = rest.find("::"); cast != std::string::npos) {
    f.cast = trim(rest.substr(cast + 2));
    rest = rest.substr(0, cast);
    if (!kCasts.count(f.cast)) throw bad();
  }
  auto arrow = rest.find("->");
  f.col = unquote(trim(rest.substr(0, arrow)));
  while (arrow != std::string::npos) {
    // A search for `->` also finds `->>`, so the third character decides how much to skip.
    const bool text = rest.compare(arrow, 3, "->>") == 0;
    const auto start = arrow + (text ? 3 : 2);
    const auto next = rest.find("->", start);
    const std::string key = rest.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (key.empty()) throw bad();
    f.path.emplace_back(text ? "->>" : "->", key);
    arrow = next;
  }
  if (f.col.empty()) throw bad();
  // Written as i + 1 < size because size - 1 would wrap around for an empty path.
  for (std::size_t i = 0; i + 1 < f.path.size(); ++i)
    if (f.path[i].first == "->>") throw bad();  // text has no keys
  // Without an alias the last key names the output: `data->a->>b` comes out as `b`.
  if (f.out.empty()) f.out = f.path.empty() ? f.col : f.path.back().second;
  return f;
}

namespace {

const std::set<std::string> kAggregates = {"count", "sum", "avg", "min", "max"};

// `alias:col->path.sum()::cast` or `count()`; nullopt when `item` is no aggregate.
std::optional<Node::Field> parse_aggregate(const std::string& item) {
  std::string rest = item, cast;
  // A cast counts only behind the closing parenthesis. Without one, rfind gives npos, the
  // comparison fails, and `price::text` is left for parse_field.
  if (auto c = rest.rfind("::"); c != std::string::npos && c > rest.rfind(')')) {
    cast = trim(rest.substr(c + 2));
    rest = rest.substr(0, c);
  }
  rest = trim(rest);
  // The first parenthesis must be the one in the final `()`. So `orders(count())` is no aggregate
  // here and goes on to be read as an embed.
  if (!rest.ends_with("()") || rest.find('(') != rest.size() - 2) return std::nullopt;
  rest.resize(rest.size() - 2);
  std::string alias;
  if (auto colon = rest.find(':'); colon != std::string::npos && rest.compare(colon, 2, "::") != 0) {
    alias = trim(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  const auto dot = rest.rfind('.');
  const std::string fn = dot == std::string::npos ? rest : rest.substr(dot + 1);
  // An unknown name before `()` is not an error: `orders()` is an embed with nothing selected.
  if (!kAggregates.count(fn)) return std::nullopt;
  Node::Field f;
  // Everything before the last dot is the column with its path. Only `count` may stand without
  // one.
  if (dot != std::string::npos) f = parse_field(rest.substr(0, dot));
  else if (fn != "count") throw RestError(400, "PGRST100", "failed to parse select parameter (" + item + ")");
  f.agg = fn;
  if (!cast.empty() && !kCasts.count(cast)) throw RestError(400, "PGRST100", "failed to parse select parameter (" + item + ")");
  f.cast = cast;
  // Overrides the name parse_field chose, so `price.sum()` comes out as `sum`, not `price`.
  f.out = !alias.empty() ? alias : fn;
  return f;
}

}  // namespace

namespace {

// `embeds` counts the embedded resources of the whole request.
void parse_level(Node& node, const std::string& text, int depth, int& embeds) {
  // Bounds the recursion, which goes one level deeper for each nested embed.
  if (depth > 6) throw RestError(400, "PGRST100", "select too deep");
  for (auto item : split_top(text, ',')) {
    item = trim(item);
    if (item.empty()) continue;
    // Must come before the parenthesis test, which would take `count()` for an embed.
    if (auto agg = parse_aggregate(item)) {
      node.fields.push_back(std::move(*agg));
      continue;
    }
    const auto paren = item.find('(');
    if (paren != std::string::npos) {
      if (item.back() != ')') throw RestError(400, "PGRST100", "failed to parse select parameter (" + item + ")");
      // The counter is shared by reference across all levels, so 64 embeds spread over any nesting
      // pass and the 65th is refused.
      if (++embeds > 64) throw RestError(400, "PGRST100", "too many embedded resources");
      Node child;
      // The head has the form `...alias:name!hint!inner`, where all but the name is optional. It
      // is taken apart from the left, so the dots must go before the alias is read.
      std::string head = item.substr(0, paren);
      if (head.rfind("...", 0) == 0) {
        child.spread = true;
        head = head.substr(3);
      }
      if (auto colon = head.find(':'); colon != std::string::npos) {
        child.alias = head.substr(0, colon);
        head = head.substr(colon + 1);
      }
      auto bits = split_top(head, '!');
      child.name = bits[0];
      // Any word other than `inner` or `left` is taken as the hint.
      for (std::size_t i = 1; i < bits.size(); ++i) {
        if (bits[i] == "inner") child.inner = true;
        else if (bits[i] == "left") child.inner = false;
        else child.hint = bits[i];
      }
      if (child.alias.empty()) child.alias = child.name;
      const auto inner = item.substr(paren + 1, item.size() - paren - 2);
      // Recorded before the recursion, because parse_level fills an empty list with `*` and the
      // difference would be lost.
      child.empty = trim(inner).empty();
      parse_level(child, inner, depth + 1, embeds);
      node.children.push_back(std::move(child));
    } else if (item == "*") {
      node.fields.push_back({"*", "*", {}, ""});
    } else {
      node.fields.push_back(parse_field(item));
    }
  }
  // Applies only if nothing at all was named: `select=orders(id)` has a child, so this node gets
  // no columns of its own.
  if (node.fields.empty() && node.children.empty()) node.fields.push_back({"*", "*", {}, ""});
}

}  // namespace

// Each call starts a fresh embed count.
void parse_select(Node& node, const std::string& text, int depth) {
  int embeds = 0;
  parse_level(node, text, depth, embeds);
}

// Keys in `skip` and the reserved ones are passed over. The rest become order, limit, offset or
// filters on the root or on an embed named in `select`.
Node build_tree(const Request& req, const std::vector<std::string>& skip) {
  Node root;
  parse_select(root, req.param("select").value_or("*"));
  static const std::vector<std::string> reserved = {"select", "columns", "on_conflict"};
  for (const auto& [key, value] : req.query) {
    if (std::find(reserved.begin(), reserved.end(), key) != reserved.end()) continue;
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    // Split "rel.sub.col" into the level and the last part.
    std::string level, last = key;
    static const std::vector<std::string> tails = {"order", "limit", "offset", "or", "and", "not.or", "not.and"};
    bool matched = false;
    for (const auto& tail : tails) {
      if (key == tail) {
        matched = true;
        break;
      }
      // The size test demands a level in front of the dot: `items.limit` gives level `items` and
      // last part `limit`.
      if (key.size() > tail.size() + 1 && key.ends_with("." + tail)) {
        level = key.substr(0, key.size() - tail.size() - 1);
        last = tail;
        matched = true;
        break;
      }
    }
    if (!matched) {
      // Any other key splits at its last dot, so `items.price` is a filter on `price` in the embed
      // `items`.
      const auto dot = key.rfind('.');
      if (dot != std::string::npos) {
        level = key.substr(0, dot);
        last = key.substr(dot + 1);
      }
    }
    Node* node = level.empty() ? &root : find_child(root, level);
    if (!node) throw RestError(400, "PGRST108", "'" + level + "' is not an embedded resource in this request");
    // A repeated order, limit or offset replaces the earlier one, while filters accumulate, so two
    // bounds on one column both stay.
    if (last == "order") node->order = value;
    else if (last == "limit") node->limit = parse_count(value, "limit");
    else if (last == "offset") node->offset = parse_count(value, "offset");
    else node->filters.emplace_back(last, value);
  }
  return root;
}

// Later preferences override earlier ones of the same kind. Unknown ones are collected instead of
// thrown at once, since `handling=strict` may come after them.
Prefer parse_prefer(const std::string& header) {
  Prefer p;
  std::size_t n = 0;
  for (auto& part : split_top(header, ',')) {
    if (++n > 32) throw RestError(400, "PGRST100", "too many preferences");
    const auto t = trim(part);
    if (t.empty()) continue;
    if (t == "return=representation") p.ret = Prefer::Return::representation;
    else if (t == "return=headers-only") p.ret = Prefer::Return::headers_only;
    else if (t == "return=minimal") p.ret = Prefer::Return::minimal;
    else if (t == "count=exact") p.count_kind = Prefer::Count::exact;
    else if (t == "count=planned") p.count_kind = Prefer::Count::planned;
    else if (t == "count=estimated") p.count_kind = Prefer::Count::estimated;
    else if (t == "resolution=merge-duplicates") p.resolution = Prefer::Resolution::merge;
    else if (t == "resolution=ignore-duplicates") p.resolution = Prefer::Resolution::ignore;
    else if (t == "missing=default") p.missing_default = true;
    else if (t == "missing=null") p.missing_default = false;
    else if (t == "tx=rollback") p.rollback = true;
    else if (t == "tx=commit") p.rollback = false;
    else if (t == "handling=strict") p.strict = true;
    else if (t == "handling=lenient") p.strict = false;
    else if (t.rfind("max-affected=", 0) == 0) {
      long long v = 0;
      const auto text = t.substr(13);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // A malformed number is treated like an unknown preference: refused under strict handling,
      // otherwise ignored.
      if (ec != std::errc() || end != text.data() + text.size() || v < 0) p.invalid.push_back(t);
      else p.max_affected = v;
    } else if (t.rfind("timezone=", 0) == 0 || t == "params=single-object") {
      // Understood and left to the database's own settings.
    } else {
      p.invalid.push_back(t);
    }
  }
  p.count = p.count_kind != Prefer::Count::none;
  if (p.strict && !p.invalid.empty()) {
    std::string list;
    for (const auto& i : p.invalid) list += (list.empty() ? "" : ", ") + i;
    throw RestError(400, "PGRST122", "Invalid preferences given with handling=strict", "Invalid preferences: " + list);
  }
  // max-affected only binds under strict handling.
  if (!p.strict) p.max_affected.reset();
  return p;
}

// Lists preferences in a fixed order, not the request's, and gives empty text if there are none to
// report. Values such as `return=minimal` and `tx=commit` are not echoed.
std::string Prefer::applied() const {
  std::vector<std::string> out;
  if (ret == Return::representation) out.push_back("return=representation");
  if (ret == Return::headers_only) out.push_back("return=headers-only");
  if (count_kind == Count::exact) out.push_back("count=exact");
  if (count_kind == Count::planned) out.push_back("count=planned");
  if (count_kind == Count::estimated) out.push_back("count=estimated");
  if (resolution == Resolution::merge) out.push_back("resolution=merge-duplicates");
  if (resolution == Resolution::ignore) out.push_back("resolution=ignore-duplicates");
  if (missing_default) out.push_back("missing=default");
  if (rollback) out.push_back("tx=rollback");
  if (strict) out.push_back("handling=strict");
  if (max_affected) out.push_back("max-affected=" + std::to_string(*max_affected));
  std::string s;
  for (const auto& o : out) s += (s.empty() ? "" : ", ") + o;
  return s;
}

// Looks anywhere in the header, whereas parse_accept tests only its start. rows_answer asks this
// first, so one object wins over CSV when both are listed.
bool wants_object(const Request& req) {
  return req.header("accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

}  // namespace djt::cloud::rest
