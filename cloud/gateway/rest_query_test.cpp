/*
 * Runs the REST layer's parsers, planners and answer writers on literal text and compares what
 * comes back, with no database connection. The query tests check parsed structures. The plan tests
 * build a small catalogue in memory, turn a request into a Plan and search its SQL, so they pin
 * wording and bound values and not whether PostgreSQL would run the statement. The answer tests
 * pass in JSON as a database would return it. Most refusals go through one helper that flattens a
 * RestError to "code message". The tests share no mutable state and can run in any order.
 */
#include "cloud/gateway/rest_query.hpp"
#include "cloud/gateway/rest_answer.hpp"
#include "cloud/gateway/rest_sql.hpp"

#include <gtest/gtest.h>

using namespace djt::cloud;
using namespace djt::cloud::rest;

namespace {

// The PostgREST code and message of what `parse` throws, or "" when it accepts.
template <class F>
std::string refusal(F parse) {
  // Only RestError is caught. Any other exception leaves the helper and fails the test, so a crash
  // in a parser can't pass for a refusal.
  try {
    parse();
    // Acceptance is the empty string, which no refusal can equal because the code and message are
    // joined with a space.
    return "";
  } catch (const RestError& e) {
    return e.body["code"].get<std::string>() + " " + e.body["message"].get<std::string>();
  }
}

// Builds a request with query parameters and at most one header. An empty `prefer` sets no header
// at all, so the default exercises the absent case and not a blank one.
Request get(std::vector<std::pair<std::string, std::string>> query, std::string prefer = "") {
  Request r;
  r.query = std::move(query);
  if (!prefer.empty()) r.headers.set("Prefer", prefer);
  return r;
}

}  // namespace

// A separator counts only at depth zero and outside quotes: "a,or(b.eq.1,c.eq.2),d" gives three
// parts, not four. The parts keep their quotes and escapes, which is why `unquote` is checked
// separately below. Empty parts are kept too, so "a," gives "a" and "".
TEST(RestQuery, SplitsAtTheTopLevelOnlyAndRefusesUnbalancedText) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;  // empty: refused
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,or(b.eq.1,c.eq.2),d", {"a", "or(b.eq.1,c.eq.2)", "d"}},
      {R"(in."x,y",z)", {R"(in."x,y")", "z"}},
      {"a.like(any).{x,y},b.cs.{1,2}", {"a.like(any).{x,y}", "b.cs.{1,2}"}},
      {R"("a\",b",c)", {R"("a\",b")", "c"}},
      {"", {""}},
      {"a,", {"a", ""}},
      {"or(a.eq.1", {}},
      {"a)", {}},
      {R"("open)", {}},
  };
  for (const auto& c : cases) {
    // An empty vector can stand for a refusal because a successful split has at least one part;
    // even "" splits into one empty string.
    if (c.parts.empty()) {
      EXPECT_EQ(refusal([&] { (void)split_top(c.text, ','); }),
                "PGRST100 failed to parse logic tree or select list: unbalanced parentheses or quotes")
          << c.text;
    } else {
      EXPECT_EQ(split_top(c.text, ','), c.parts) << c.text;
    }
  }
  // Both the outer quotes and the backslash go, so the six characters "a\"b" become the three
  // characters a"b.
  EXPECT_EQ(unquote(R"("a\"b")"), "a\"b");
  EXPECT_EQ(unquote("plain"), "plain");
  EXPECT_EQ(trim("  x y  "), "x y");
}

TEST(RestQuery, FiltersCountsAndOrders) {
  // `not.` comes off first, then the text up to the next dot is the operator and the rest is the
  // value, parentheses included.
  const auto f = parse_filter("not.in.(1,2)");
  EXPECT_TRUE(f.negate);
  EXPECT_EQ(f.op, "in");
  EXPECT_EQ(f.value, "(1,2)");
  EXPECT_EQ(parse_filter("eq.a.b").value, "a.b") << "only the first dot separates the operator";
  EXPECT_EQ(refusal([] { (void)parse_filter("eq"); }), "PGRST100 failed to parse filter (eq)");

  EXPECT_EQ(parse_count("25", "limit"), 25);
  // The last entry has twenty digits and is beyond the range of long long, so it checks that
  // overflow is refused and does not wrap. "10x" checks that a valid prefix isn't enough.
  for (const char* bad : {"-1", "1.5", "", "10x", "99999999999999999999"})
    EXPECT_EQ(refusal([&] { (void)parse_count(bad, "limit"); }), std::string("PGRST100 failed to parse limit (") + bad + ")")
        << bad;

  // The modifiers after the column are independent. The second term has none and must come out
  // ascending.
  const auto order = parse_order("created_at.desc.nullslast,title");
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].column, "created_at");
  EXPECT_TRUE(order[0].desc);
  EXPECT_EQ(order[0].nulls, Order::Nulls::last);
  EXPECT_FALSE(order[1].desc);
  EXPECT_EQ(refusal([] { (void)parse_order("a.sideways"); }), "PGRST100 failed to parse order (a.sideways)");
  // A caller checking names hears of the column before its modifiers are read.
  std::vector<std::string> seen;
  // "b" must reach the callback although its modifier is wrong. If the modifiers were read first,
  // `seen` would hold only "a", and an unknown column would be reported as a bad order.
  EXPECT_EQ(refusal([&] {
              (void)parse_order("a.asc,b.wrong", [&](const std::string& c) { seen.push_back(c); });
            }),
            "PGRST100 failed to parse order (b.wrong)");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(RestQuery, SelectListsWithAliasesPathsCastsAndEmbeds) {
  // One colon ends the alias and two begin the cast, so the parser has to tell them apart. The
  // alias also wins over the path's last key, which would otherwise have named the output "0".
  const auto f = parse_field("name:meta->tags->>0::text");
  EXPECT_EQ(f.out, "name");
  EXPECT_EQ(f.col, "meta");
  EXPECT_EQ(f.path, (std::vector<std::pair<std::string, std::string>>{{"->", "tags"}, {"->>", "0"}}));
  EXPECT_EQ(f.cast, "text");
  EXPECT_EQ(parse_field("meta->key").out, "key") << "a path names its output after its last key";
  // Each entry breaks one rule: a cast outside the fixed list, a step after `->>` (which already
  // yields text), an arrow with no key, a path with no column, and an alias with nothing behind
  // it.
  for (const char* bad : {"a::drop table x", "a->>b->c", "a->", "->a", "x:"})
    EXPECT_EQ(refusal([&] { (void)parse_field(bad); }), std::string("PGRST100 failed to parse select parameter (") + bad + ")")
        << bad;

  Node root;
  // Reads as alias `sender`, relation `profiles`, hint `sender_id`, inner join. The commas inside
  // the parentheses belong to the embed, so the root has one field and two children.
  parse_select(root, "id,sender:profiles!sender_id!inner(artist_name,photo_url),rooms(*)");
  ASSERT_EQ(root.fields.size(), 1u);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].alias, "sender");
  EXPECT_EQ(root.children[0].name, "profiles");
  EXPECT_EQ(root.children[0].hint, "sender_id");
  EXPECT_TRUE(root.children[0].inner);
  EXPECT_EQ(root.children[0].fields.size(), 2u);
  EXPECT_EQ(root.children[1].fields[0].col, "*");

  Node deep;
  std::string text = "a";
  // Wraps the text eight times, giving r(r(...(a)...)), which is past the six levels allowed. The
  // limit bounds the parser's recursion on text the client controls.
  for (int i = 0; i < 8; ++i) text = "r(" + text + ")";
  EXPECT_EQ(refusal([&] { parse_select(deep, text); }), "PGRST100 select too deep");
}

TEST(RestQuery, QueryParametersGoToTheLevelTheyName) {
  // The dotted prefix of a key picks the level and is removed: "rooms.messages.limit" becomes the
  // limit of `messages`, and "rooms.or" becomes a filter called "or" on `rooms`. The unprefixed
  // limit and offset stay at the root.
  const auto tree = build_tree(get({{"select", "id,rooms(id,messages(body))"},
                                    {"id", "eq.7"},
                                    {"rooms.messages.order", "created_at.desc"},
                                    {"rooms.messages.limit", "5"},
                                    {"rooms.or", "(a.eq.1,b.eq.2)"},
                                    {"limit", "10"},
                                    {"offset", "20"},
                                    {"on_conflict", "id"}}));
  // The exact comparison also shows that `select`, `limit`, `offset` and `on_conflict` don't end
  // up among the filters, where they would be taken for columns.
  EXPECT_EQ(tree.filters, (std::vector<std::pair<std::string, std::string>>{{"id", "eq.7"}}));
  EXPECT_EQ(tree.limit, 10);
  EXPECT_EQ(tree.offset, 20);
  const auto& rooms = tree.children.at(0);
  EXPECT_EQ(rooms.filters, (std::vector<std::pair<std::string, std::string>>{{"or", "(a.eq.1,b.eq.2)"}}));
  const auto& messages = rooms.children.at(0);
  EXPECT_EQ(messages.order, "created_at.desc");
  EXPECT_EQ(messages.limit, 5);
  // A prefix that matches no embed is an error. Dropping it silently would return rows the caller
  // meant to filter.
  EXPECT_EQ(refusal([] { (void)build_tree(get({{"select", "id"}, {"nowhere.id", "eq.1"}})); }),
            "PGRST108 'nowhere' is not an embedded resource in this request");
}

TEST(RestQuery, PreferHeaderStrictHandlingAndTransactionEnd) {
  // Spaces after the commas are tolerated, and `timezone` is accepted even under strict handling.
  const auto p = parse_prefer("handling=strict, max-affected=3, tx=rollback, count=planned, missing=default, timezone=UTC");
  EXPECT_TRUE(p.strict);
  EXPECT_EQ(p.max_affected, 3);
  EXPECT_TRUE(p.rollback);
  EXPECT_EQ(p.count_kind, Prefer::Count::planned);
  EXPECT_TRUE(p.count);
  // The order here is fixed by `applied`, not by the request, where `handling` came first.
  // `timezone` is not echoed.
  EXPECT_EQ(p.applied(), "count=planned, missing=default, tx=rollback, handling=strict, max-affected=3");
  // max-affected binds only under strict handling; lenient handling ignores what it does not know.
  EXPECT_FALSE(parse_prefer("max-affected=3").max_affected.has_value());
  // Under lenient handling the two unknown words are collected and nothing is thrown.
  // `handling=lenient` itself is understood and so isn't counted.
  EXPECT_TRUE(parse_prefer("handling=lenient, foo, bar").invalid.size() == 2);
  EXPECT_EQ(refusal([] { (void)parse_prefer("handling=strict, foo, max-affected=-1"); }),
            "PGRST122 Invalid preferences given with handling=strict");
  EXPECT_EQ(parse_prefer("count=estimated").count_kind, Prefer::Count::estimated);
  std::string many;
  // Each entry is valid by itself, so the refusal must come from the number of entries, here
  // forty, and not from their content.
  for (int i = 0; i < 40; ++i) many += "return=minimal,";
  EXPECT_EQ(refusal([&] { (void)parse_prefer(many); }), "PGRST100 too many preferences");
}

TEST(RestQuery, PreferHeader) {
  // Mixes entries with and without a space after the comma; both forms must parse alike.
  const auto p = parse_prefer("return=representation, count=exact,resolution=ignore-duplicates,missing=default");
  EXPECT_EQ(p.ret, Prefer::Return::representation);
  EXPECT_TRUE(p.count);
  EXPECT_EQ(p.resolution, Prefer::Resolution::ignore);
  EXPECT_TRUE(p.missing_default);
  // With no header text, each preference keeps its default, and the default return is `minimal`.
  const auto none = parse_prefer("");
  EXPECT_EQ(none.ret, Prefer::Return::minimal);
  EXPECT_EQ(none.resolution, Prefer::Resolution::none);
  EXPECT_FALSE(none.count);
  EXPECT_EQ(parse_prefer("resolution=merge-duplicates").resolution, Prefer::Resolution::merge);
}

// `json_array_shape` reports how many elements the outer array has and the exact text of the
// first, or nothing when the text isn't one complete array. Whitespace around the array is
// allowed, but a surplus or mismatched closing bracket is not.
TEST(RestAnswer, CountsTheTopLevelRowsOfTheDatabasesArray) {
  // A scanner that called itself once per bracket would need 100000 nested calls here and could
  // exhaust the stack. Wrapped in one more pair, the whole run is a single element.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    long long count;  // -1: refused
    std::string first;
  } cases[] = {
      {"[]", 0, ""},
      {" [ ] ", 0, ""},
      {"[{\"a\":1}]", 1, "{\"a\":1}"},
      {"[{\"a\":1}, \n {\"b\":[1,2,{\"c\":\"]\"}]}]", 2, "{\"a\":1}"},
      // Brackets, commas, quotes and escapes inside strings are text.
      {"[{\"t\":\"a, [b] {c} \\\" \\\\\"}, 3]", 2, "{\"t\":\"a, [b] {c} \\\" \\\\\"}"},
      {"[1, \"x\" , null, true]", 4, "1"},
      {"[" + deep + "]", 1, deep},
      {"", -1, ""},
      {"{\"a\":1}", -1, ""},
      {"[1, 2", -1, ""},
      {"[{\"a\":\"]", -1, ""},
      {"[1]]", -1, ""},
      {"[1} ", -1, ""},
  };
  for (const auto& c : cases) {
    // Names the failing case. The text is cut to 60 characters because the deep case is 200002
    // characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto shape = json_array_shape(c.text);
    if (c.count < 0) {
      EXPECT_FALSE(shape.has_value());
      continue;
    }
    // ASSERT, not EXPECT: the next lines dereference `shape`, so the test must stop when it is
    // empty.
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->count, c.count);
    EXPECT_EQ(shape->first, c.first);
  }
}

namespace {

// A schema made for these tests: people with a one-to-one profile, posts with two keys to
// people, tags through a junction, a computed field.
Snapshot test_schema() {
  Snapshot s;
  // Registers a table under its name. Column order is kept in `columns` while the types go into a
  // map, so code that needs the order has to read `columns`.
  const auto table = [&](std::string name, std::vector<std::pair<std::string, std::string>> cols, std::vector<std::string> pk) {
    Table t;
    t.name = name;
    for (auto& [c, ty] : cols) {
      t.columns.push_back(c);
      t.types[c] = ty;
    }
    t.primary_key = pk;
    // The primary key is listed as a unique key too. `profiles` has `person_id` as both its
    // primary key and its reference to `people`, and that is what makes the relation one-to-one in
    // the embed tests.
    t.uniques.push_back(pk);
    s.tables[name] = t;
  };
  table("people", {{"id", "integer"}, {"name", "text"}, {"first name", "text"}, {"data", "jsonb"}}, {"id"});
  table("profiles", {{"person_id", "integer"}, {"bio", "text"}}, {"person_id"});
  table("posts", {{"id", "integer"}, {"author_id", "integer"}, {"editor_id", "integer"}, {"title", "text"},
                  {"body", "text"}, {"doc", "tsvector"}, {"span", "int4range"}, {"tags", "text[]"}, {"score", "integer"}},
        {"id"});
  table("tags", {{"id", "integer"}, {"label", "text"}}, {"id"});
  table("post_tags", {{"post_id", "integer"}, {"tag_id", "integer"}}, {"post_id", "tag_id"});
  // One constant default and one that calls a sequence. The write test below relies on the
  // constant: it expects a literal 0 for rows that leave `score` out.
  s.tables["posts"].defaults["score"] = "0";
  s.tables["posts"].defaults["id"] = "nextval('posts_id_seq'::regclass)";
  // Each entry gives the key's name, the referencing table, the referenced table and the columns
  // on either side. `posts` has two keys to `people`, which makes a plain `people` embed
  // ambiguous, and `post_tags` has one key to each side, which makes it a junction.
  s.foreign_keys = {{"profiles_person_id_fkey", "profiles", "people", {"person_id"}, {"id"}},
                    {"posts_author_id_fkey", "posts", "people", {"author_id"}, {"id"}},
                    {"posts_editor_id_fkey", "posts", "people", {"editor_id"}, {"id"}},
                    {"post_tags_post_id_fkey", "post_tags", "posts", {"post_id"}, {"id"}},
                    {"post_tags_tag_id_fkey", "post_tags", "tags", {"tag_id"}, {"id"}},
                    // A view showing people's key carries the keys that lead there.
                    {"posts_author_id_fkey", "posts", "authors", {"author_id"}, {"id"}, true}};
  table("authors", {{"id", "integer"}, {"name", "text"}}, {"id"});
  // A function whose one argument is a `people` row can be selected and filtered like a column of
  // that table.
  Function f;
  f.name = "display_name";
  f.inputs = {{"p", "people", false}};
  f.return_type = "text";
  s.functions.emplace(f.name, f);
  return s;
}

// The general form of `get` above, with any method, any headers and a body. The plan tests use it
// for HEAD, POST and DELETE.
Request request(http::verb method, std::vector<std::pair<std::string, std::string>> query,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  Request r;
  r.method = method;
  r.query = std::move(query);
  for (auto& [k, v] : headers) r.headers.set(k, v);
  r.body = std::move(body);
  return r;
}

// Plans a GET the way the read path does: look up the table, then plan the request against it.
// Nothing is executed, and a RestError passes through to the caller.
Plan read_plan(const Snapshot& s, const std::string& table, std::vector<std::pair<std::string, std::string>> query,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  return plan_read(s, need_table(s, table), request(http::verb::get, std::move(query), std::move(headers)));
}

// Joins the bound values in placeholder order, so "key | 1" means $1 is "key" and $2 is "1". A
// null shows as NULL and can't be told from the text "NULL".
std::string params_text(const Plan& p) {
  std::string out;
  for (const auto& v : p.params) out += (out.empty() ? "" : " | ") + v.value_or("NULL");
  return out;
}

}  // namespace

// Client values must appear among the parameters and never in the SQL, as the quote and `drop
// table` case shows. For the `like` family `*` becomes `%` in the bound value, so {Sal*,*ngue} is
// bound as {Sal%,%ngue}. Full-text search uses a tsvector column directly but wraps a text column
// in to_tsvector, with the same $1 for the language on both sides.
TEST(RestPlan, FilterOperatorsBindTheirValues) {
  const auto s = test_schema();
  struct Case {
    const char* key;
    const char* value;
    const char* sql;     // what the condition reads
    const char* params;  // its bound values
  } cases[] = {
      {"title", "like(any).{Sal*,*ngue}", R"(t0."title"::text like any($1::text[]))", "{Sal%,%ngue}"},
      {"title", "like(all).{S*,*a}", R"(t0."title"::text like all($1::text[]))", "{S%,%a}"},
      {"title", "ilike(any).{\"a,b\",c}", R"(t0."title"::text ilike any($1::text[]))", R"({"a,b",c})"},
      {"title", "not.ilike(all).{a*}", R"(not (t0."title"::text ilike all($1::text[])))", "{a%}"},
      {"id", "eq(any).{1,2}", R"(t0."id" = any($1))", "{1,2}"},
      {"span", "sl.[1,5)", R"(t0."span" << $1)", "[1,5)"},
      {"span", "sr.[1,5)", R"(t0."span" >> $1)", "[1,5)"},
      {"span", "nxl.[1,5)", R"(t0."span" &> $1)", "[1,5)"},
      {"span", "nxr.[1,5)", R"(t0."span" &< $1)", "[1,5)"},
      {"span", "adj.[1,5)", R"(t0."span" -|- $1)", "[1,5)"},
      {"doc", "fts(english).salsa & merengue", R"(t0."doc" @@ to_tsquery($1::regconfig, $2))", "english | salsa & merengue"},
      {"doc", "plfts.salsa merengue", R"(t0."doc" @@ plainto_tsquery($1))", "salsa merengue"},
      {"body", "phfts(spanish).la salsa", R"(to_tsvector($1::regconfig, t0."body"::text) @@ phraseto_tsquery($1::regconfig, $2))",
       "spanish | la salsa"},
      {"body", "wfts.\"salsa dura\" -merengue", R"(to_tsvector(t0."body"::text) @@ websearch_to_tsquery($1))",
       "\"salsa dura\" -merengue"},
      {"title", "eq.x'); drop table posts; --", R"(t0."title" = $1)", "x'); drop table posts; --"},
      {"data->>key", "eq.1", R"((t0."data"->>$1::text) = $2)", "key | 1"},
      {"display_name", "eq.Ana", R"("public"."display_name"(t0) = $1)", "Ana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // The table is chosen from the key: `data...` and `display_name` exist on `people`, the other
    // keys on `posts`. A new case with a column of another table needs a change here as well.
    const std::string table = std::string(c.key).find("data") == 0 || std::string(c.key) == "display_name" ? "people" : "posts";
    const auto p = read_plan(s, table, {{"select", "id"}, {c.key, c.value}});
    // Searching with "where " in front shows that the condition opens the clause. Without it a
    // missing `not (` would go unnoticed, because the inner text would still match.
    EXPECT_NE(p.sql.find(std::string("where ") + c.sql), std::string::npos) << p.sql;
    EXPECT_EQ(params_text(p), c.params);
  }
  // Refused in turn: a list without braces, a quantifier other than any or all, an unclosed
  // language, and a quantifier on an operator that takes none. Eight characters are compared
  // because that is the length of the code; the message differs by case.
  for (const char* bad : {"like(any).a*", "eq(some).{1}", "fts(english.x", "sl(any).{1}"})
    EXPECT_EQ(refusal([&] { (void)read_plan(s, "posts", {{"title", bad}}); }).substr(0, 8), "PGRST100") << bad;
  // An unknown column is found from the catalogue while planning, yet is reported with
  // PostgreSQL's own code for it.
  EXPECT_EQ(refusal([&] { (void)read_plan(s, "posts", {{"nope", "eq.1"}}); }), "42703 column posts.nope does not exist");
}

// An embed can be named by table, by foreign key or by key column. The direction decides the
// shape: many-to-one gives one object with `limit 1`, one-to-many gives an array through json_agg,
// and a junction adds an `exists` over the joining table. Aliases count up with depth, t0 for the
// root and t1 for its embed, so changing the numbering breaks these fragments.
TEST(RestPlan, EmbedsResolveByTableKeyNameOrColumn) {
  const auto s = test_schema();
  struct Case {
    const char* table;
    const char* select;
    const char* expect;  // a fragment of the SQL
  } cases[] = {
      // One-to-one: the profile's key is its primary key, so it comes back as an object.
      {"people", "id,profiles(bio)", R"((select row_to_json(_e) from (select t1."bio" as "bio" from "public"."profiles" t1)"},
      {"people", "id,posts!author_id(title)", R"((select coalesce(json_agg(_e), '[]'::json) from (select t1."title")"},
      {"posts", "id,posts_author_id_fkey(name)", R"(where t1."id" = t0."author_id" limit 1) _e) as "posts_author_id_fkey")"},
      {"posts", "id,editor_id(name)", R"(where t1."id" = t0."editor_id" limit 1) _e) as "editor_id")"},
      // The view's copy of a key answers to the view's name only, so key names and columns stay unambiguous.
      {"posts", "id,author_id(name)", R"(from "public"."people" t1 where t1."id" = t0."author_id" limit 1) _e) as "author_id")"},
      {"posts", "id,authors(name)", R"(from "public"."authors" t1 where t1."id" = t0."author_id" limit 1) _e) as "authors")"},
      {"people", "id,posts_author_id_fkey(title)", R"(json_agg(_e), '[]'::json) from (select t1."title" as "title" from "public"."posts" t1 where t1."author_id" = t0."id")"},
      {"posts", "id,tags(label)", R"(exists (select 1 from "public"."post_tags" j2 where j2."post_id" = t0."id" and j2."tag_id" = t1."id"))"},
      {"posts", "title,...people!author_id(name)", R"((select t1."name" from "public"."people" t1 where t1."id" = t0."author_id" limit 1) as "name")"},
      {"people", "name,display_name", R"("public"."display_name"(t0) as "display_name")"},
      {"people", "name,...posts!author_id(title)", R"((select coalesce(json_agg(_s._v), '[]'::json) from (select t1."title" as _v from "public"."posts" t1 where t1."author_id" = t0."id") _s) as "title")"},
      {"posts", "author_id,id.count(),score.sum()::int", R"(count(t0."id") as "count", (sum(t0."score"))::int as "sum" from "public"."posts" t0 group by t0."author_id")"},
      {"posts", "count()", R"(select count(*) as "count" from)"},
      {"people", "name,posts!author_id(count)", R"((select coalesce(json_agg(_e), '[]'::json) from (select count(*) as "count" from "public"."posts" t1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "?select=" + c.select);
    const auto p = read_plan(s, c.table, {{"select", c.select}});
    EXPECT_NE(p.sql.find(c.expect), std::string::npos) << p.sql;
  }
  // An empty embed answers nothing and, with !inner or a null filter, filters its parent.
  const auto empty = read_plan(s, "people", {{"select", "id,posts!author_id()"}, {"posts.title", "eq.Hola"}, {"posts", "not.is.null"}});
  EXPECT_EQ(empty.sql.find(R"(as "posts")"), std::string::npos) << empty.sql;
  EXPECT_NE(empty.sql.find(R"(where exists (select 1 from "public"."posts" t1 where t1."author_id" = t0."id" and t1."title" = $1))"),
            std::string::npos)
      << empty.sql;
  // The same empty embed with `is.null` turns round: it keeps the people who have no matching
  // post.
  const auto none = read_plan(s, "people", {{"select", "id,posts!author_id()"}, {"posts", "is.null"}});
  EXPECT_NE(none.sql.find("where not exists"), std::string::npos) << none.sql;
}

TEST(RestPlan, EmbedErrorsNameTheRelationAndEveryCandidate) {
  const auto s = test_schema();
  // Written out in place of `refusal` because the status, the details and the hint are checked
  // too.
  try {
    (void)read_plan(s, "posts", {{"select", "*,people(*)"}});
    // Without this line an accepted request would run no check and the test would pass.
    FAIL() << "ambiguous embed accepted";
  } catch (const RestError& e) {
    EXPECT_EQ(e.status, 300u);
    EXPECT_EQ(e.body["code"], "PGRST201");
    // Two candidates, one per key from `posts` to `people`. The key copied to the `authors` view
    // must not add a third. ASSERT guards the indexing that follows.
    ASSERT_EQ(e.body["details"].size(), 2u);
    EXPECT_EQ(e.body["details"][0]["cardinality"], "many-to-one");
    EXPECT_EQ(e.body["details"][0]["relationship"], "posts_author_id_fkey using posts(author_id) and people(id)");
    EXPECT_EQ(e.body["hint"],
              "Try changing 'people' to one of the following: 'people!posts_author_id_fkey', 'people!posts_editor_id_fkey'. "
              "Find the desired relationship in the 'details' key.");
  }
  EXPECT_EQ(refusal([&] { (void)read_plan(s, "posts", {{"select", "*,nowhere(*)"}}); }),
            "PGRST200 Could not find a relationship between 'posts' and 'nowhere' in the schema cache");
  // Without aliases both embeds would have the output name `posts`, so the clash is refused even
  // though each is unambiguous.
  EXPECT_EQ(refusal([&] { (void)read_plan(s, "people", {{"select", "*,posts!author_id(*),posts!editor_id(*)"}}); }),
            "42712 table name \"posts\" specified more than once");
  EXPECT_EQ(refusal([&] { (void)read_plan(s, "people", {{"select", "*,...posts!author_id(id.count())"}}); }),
            "PGRST119 A spread operation on 'posts' is not possible");
  // Aliases make two embeds of one table fine.
  EXPECT_EQ(refusal([&] { (void)read_plan(s, "people", {{"select", "*,a:posts!author_id(*),e:posts!editor_id(*)"}}); }), "");
  std::string wide = "id";
  // Seventy embeds pass the cap of 64. The aliases a0 to a69 are distinct, so the request can't be
  // refused for a repeated name first.
  for (int i = 0; i < 70; ++i) wide += ",a" + std::to_string(i) + ":profiles(bio)";
  EXPECT_EQ(refusal([&] { (void)read_plan(s, "people", {{"select", wide}}); }), "PGRST100 too many embedded resources");
}

TEST(RestPlan, OrderByJsonPathCountsAndRanges) {
  const auto s = test_schema();
  // The JSON key is bound as $1 and not written into the SQL, although it stands in the `order
  // by`. A term without a direction is written out as `asc`.
  const auto p = read_plan(s, "people", {{"select", "id"}, {"order", "data->key.desc.nullslast,name"}});
  EXPECT_NE(p.sql.find(R"(order by (t0."data"->$1::text) desc nulls last, t0."name" asc)"), std::string::npos) << p.sql;
  EXPECT_EQ(params_text(p), "key");
  EXPECT_EQ(refusal([&] { (void)read_plan(s, "people", {{"order", "nope->key"}}); }), "42703 column people.nope does not exist");

  // A planned count takes its number from an `explain` of the filtered rows, so the filter has to
  // be in that statement as well. `rfind(..., 0) == 0` tests for a prefix.
  const auto planned = plan_read(s, need_table(s, "people"),
                                 request(http::verb::head, {{"name", "eq.x"}}, {{"Prefer", "count=planned"}}));
  EXPECT_EQ(planned.explain_sql.rfind("explain (format json) select t0.* from \"public\".\"people\" t0 where t0.\"name\" = $1", 0), 0u)
      << planned.explain_sql;
  EXPECT_TRUE(planned.stepwise());
  EXPECT_TRUE(planned.head);

  // A counted range short of the total answers 206; past the end, 416.
  Request r;
  // Two rows from offset 0 of a total of 5 give the range 0-1/5 and status 206. The check on
  // `headers.back()` needs the range to be the last header added.
  auto a = rows_answer(r, 200, "[1,2]", 0, 5);
  EXPECT_EQ(a.status, 206u);
  EXPECT_EQ(a.headers.back().second, "0-1/5");
  EXPECT_EQ(rows_answer(r, 200, "[1,2]", 0, 2).status, 200u);
  // The optional last argument gives the row count when the body doesn't hold the rows: "[]" with
  // 3 still reports 0-2 of 1360.
  EXPECT_EQ(rows_answer(r, 200, "[]", 0, 1360, 3).headers.back().second, "0-2/1360");
  EXPECT_EQ(rows_answer(r, 200, "[]", 0, 1360, 3).status, 206u);
  // Offset 10 lies past a total of 5, hence 416. Without a total, as on the next line, there is
  // nothing to compare with and the status stays 200.
  EXPECT_EQ(rows_answer(r, 200, "[]", 10, 5).status, 416u);
  EXPECT_EQ(rows_answer(r, 200, "[1]", 0, std::nullopt).status, 200u);
}

TEST(RestPlan, WritesKeepDefaultsTellUpsertsAndCarryTheirChecks) {
  const auto s = test_schema();
  const auto& posts = need_table(s, "posts");
  // The first row leaves `score` out and the second gives 3. With `missing=default` the SQL tests
  // each object for the key and falls back to the column's default, so the rows get 0 and 3. The
  // column list arrives quoted, with a space after the comma.
  const auto insert = plan_write(s, posts,
                                 request(http::verb::post, {{"columns", R"("title", "score")"}},
                                         {{"Prefer", "missing=default, return=representation"}},
                                         R"([{"title":"a"},{"title":"b","score":3}])"));
  EXPECT_NE(insert.sql.find(R"(insert into "public"."posts" as t0 ("title", "score") select )"), std::string::npos) << insert.sql;
  EXPECT_NE(insert.sql.find(R"(case when _o.j::jsonb ? $2 then _j."score" else 0 end)"), std::string::npos) << insert.sql;
  EXPECT_EQ(insert.applied, "return=representation, missing=default");
  EXPECT_FALSE(insert.upsert);

  // No `on_conflict` is given, so the primary key becomes the conflict target. The statement also
  // counts the rows that were really inserted, which lets the answer tell an insert from an
  // update.
  const auto upsert = plan_write(s, posts,
                                 request(http::verb::post, {}, {{"Prefer", "resolution=merge-duplicates"}, {"Accept", "application/vnd.pgrst.object+json"}},
                                         R"({"id":1,"title":"a"})"));
  EXPECT_TRUE(upsert.upsert);
  EXPECT_TRUE(upsert.single);
  EXPECT_NE(upsert.sql.find("on conflict (\"id\") do update set"), std::string::npos);
  EXPECT_NE(upsert.sql.find("(select count(*) from _w where _djt_inserted)"), std::string::npos);
  EXPECT_EQ(upsert.sql.find("t0.* from _w"), std::string::npos) << "the inserted flag must not leak into the rows";

  // `max_affected` is kept because handling is strict. Both it and the rollback need a decision
  // after the rows are known, so the plan must run in steps.
  const auto del = plan_write(s, posts,
                              request(http::verb::delete_, {{"score", "lt.1"}}, {{"Prefer", "handling=strict, max-affected=2, tx=rollback"}}));
  EXPECT_EQ(del.max_affected, 2);
  EXPECT_TRUE(del.rollback);
  EXPECT_TRUE(del.stepwise());
  // The column list is checked by itself: `nope` is refused although the body is an empty object.
  EXPECT_EQ(refusal([&] { (void)plan_write(s, posts, request(http::verb::post, {{"columns", "title,nope"}}, {}, "{}")); }),
            "PGRST204 Could not find the 'nope' column of 'posts' in the schema cache");
  // Spaces around a name are dropped, while the space inside the quotes belongs to the name.
  const auto spaced = plan_write(s, need_table(s, "people"),
                                 request(http::verb::post, {{"columns", R"( "first name" , name)"}}, {}, R"([{"first name":"a"}])"));
  EXPECT_NE(spaced.sql.find(R"(("first name", "name"))"), std::string::npos) << spaced.sql;
}

TEST(RestAnswer, AcceptedMediaTypes) {
  // The parser takes a whole request, so the lambda wraps a single Accept header in one.
  const auto accept = [](std::string text) {
    Request r;
    r.headers.set("Accept", text);
    return parse_accept(r);
  };
  EXPECT_TRUE(accept("text/csv").csv);
  // Parameters after the media type are separated by semicolons, and a trailing one is accepted.
  // `options` is itself a list split at `|`.
  EXPECT_EQ(accept("application/vnd.pgrst.plan+json; for=\"application/json\"; options=analyze|verbose;").plan, "json");
  EXPECT_EQ(accept("application/vnd.pgrst.plan+json; options=analyze|verbose;").plan_options,
            (std::vector<std::string>{"analyze", "verbose"}));
  EXPECT_EQ(accept("application/vnd.pgrst.plan").plan, "text");
  // An empty `plan` means that no execution plan was asked for.
  EXPECT_EQ(accept("application/json").plan, "");
  for (const char* bad : {"application/vnd.pgrst.plan+xml", "application/vnd.pgrst.plan+json; options=analyze|drop"})
    EXPECT_EQ(refusal([&] { (void)accept(bad); }).substr(0, 8), "PGRST107") << bad;
}

// A null and a missing key both give an empty cell: the second row has only two values but keeps
// its three commas. Nested JSON is written as text, so its quotes are doubled like any others. The
// last row has no line break after it.
TEST(RestAnswer, CsvQuotesWhatNeedsIt) {
  EXPECT_EQ(csv_of(R"([{"id":1,"name":"a,b","note":null,"q":"say \"hi\"","tags":["x"]},{"id":2,"name":"c"}])"),
            "id,name,note,q,tags\n1,\"a,b\",,\"say \"\"hi\"\"\",\"[\"\"x\"\"]\"\n2,c,,,");
  // With no rows there are no keys to take column names from, so not even a header line is
  // written.
  EXPECT_EQ(csv_of("[]"), "");
  // The database's spelling of values stays: numerics keep their scale, JSON its spaces.
  EXPECT_EQ(csv_of(R"([{"n" : 1.50, "j" : {"a": [1, 2]}, "s" : "\u00e9\n"}])"), "n,j,s\n1.50,\"{\"\"a\"\": [1, 2]}\",\"é\n\"");
}
