// Fuzz target: the REST query grammar (select lists, filters, order, the Prefer header). The
// input is a query, one `key=value` a line, the value of a `prefer=` line going to the
// header. Any input parses or is refused with a PostgREST error; nothing else may escape.
// What parses keeps the grammar's bounds: the embedding depth and count, casts and
// aggregates from their fixed lists, no empty column or JSON key.
#include <cstdlib>
#include <set>
#include <string>

#include "cloud/gateway/rest_query.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using namespace djt::cloud;
using namespace djt::cloud::rest;

const std::set<std::string> casts = {"", "text", "varchar", "int", "int2", "int4", "int8", "integer", "smallint",
                                     "bigint", "numeric", "real", "float4", "float8", "double precision", "boolean",
                                     "bool", "date", "time", "timestamp", "timestamptz", "uuid", "json", "jsonb"};
const std::set<std::string> aggregates = {"", "count", "sum", "avg", "min", "max"};

void check_field(const Node::Field& f) {
  if (!casts.count(f.cast) || !aggregates.count(f.agg)) std::abort();
  if (f.col.empty() && f.agg != "count") std::abort();
  for (const auto& [arrow, key] : f.path)
    if (key.empty() || (arrow != "->" && arrow != "->>")) std::abort();
}

// Returns the number of embeds under `n`.
int check_node(const Node& n, int depth) {
  if (depth > 7) std::abort();
  if (n.fields.empty() && n.children.empty()) std::abort();
  for (const auto& f : n.fields) check_field(f);
  int embeds = 0;
  for (const auto& c : n.children) embeds += 1 + check_node(c, depth + 1);
  for (const auto& [key, value] : n.filters) {
    if (key == "or" || key == "and" || key == "not.or" || key == "not.and") {
      (void)split_top(value, ',');
      continue;
    }
    try {
      const auto f = parse_filter(value);
      if (f.op.find('.') != std::string::npos) std::abort();
    } catch (const RestError&) {
    }
  }
  if (n.order) {
    try {
      for (const auto& o : parse_order(*n.order))
        for (const auto& [arrow, key] : o.path)
          if (key.empty()) std::abort();
    } catch (const RestError&) {
    }
  }
  if ((n.limit && *n.limit < 0) || (n.offset && *n.offset < 0)) std::abort();
  return embeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Request req;
  std::string prefer;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    const auto eq = line.find('=');
    const auto key = line.substr(0, eq);
    const auto value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (key == "prefer") prefer = value;
    else if (!line.empty()) req.query.emplace_back(key, value);
    start = end + 1;
  }
  try {
    if (check_node(build_tree(req), 0) > 64) std::abort();
  } catch (const RestError& e) {
    if (e.status != 400) std::abort();
  }
  try {
    (void)parse_prefer(prefer).applied();
  } catch (const RestError& e) {
    if (e.status != 400) std::abort();
  }
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  const char* queries[] = {
      "select=*",
      "select=id,artist_name,tracks(id,title)\nstatus=eq.active\norder=artist_name.asc.nullslast\nlimit=20",
      "select=id,owner:profiles!tracks_owner_id_fkey!inner(artist_name)\ntitle=ilike.*rock*\noffset=10",
      "select=total:bytes.sum()::bigint,count()\nowner_id=in.(\"a\",\"b\")\nprefer=count=exact,return=representation",
      "select=tags->genre->>name,settings->>theme::text\nor=(status.eq.a,and(bytes.gt.1,bytes.lt.9))\n"
      "order=tags->genre.desc,id",
      "select=id,...profiles(artist_name),tracks()\ntracks.order=title.desc\ntracks.limit=3\nnot.and=(id.is.null)",
      "select=id\nid=not.is.null\nprefer=handling=strict,max-affected=5,tx=rollback,missing=default",
      "select=a(b(c(d(e(f(g))))))",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const char* q : queries) out.emplace_back(q, q + std::char_traits<char>::length(q));
  return out;
}
}  // namespace djt::fuzz
