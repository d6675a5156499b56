#include "cloud/gateway/rest_query.hpp"
#include "cloud/gateway/rest_answer.hpp"

#include <gtest/gtest.h>

using namespace djt::cloud;
using namespace djt::cloud::rest;

namespace {

// The PostgREST code and message of what `parse` throws, or "" when it accepts.
template <class F>
std::string refusal(F parse) {
  try {
    parse();
    return "";
  } catch (const RestError& e) {
    return e.body["code"].get<std::string>() + " " + e.body["message"].get<std::string>();
  }
}

Request get(std::vector<std::pair<std::string, std::string>> query, std::string prefer = "") {
  Request r;
  r.query = std::move(query);
  if (!prefer.empty()) r.headers.set("Prefer", prefer);
  return r;
}

}  // namespace

TEST(RestQuery, SplitsAtTheTopLevelOnlyAndRefusesUnbalancedText) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;  // empty: refused
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,or(b.eq.1,c.eq.2),d", {"a", "or(b.eq.1,c.eq.2)", "d"}},
      {R"(in."x,y",z)", {R"(in."x,y")", "z"}},
      {R"("a\",b",c)", {R"("a\",b")", "c"}},
      {"", {""}},
      {"a,", {"a", ""}},
      {"or(a.eq.1", {}},
      {"a)", {}},
      {R"("open)", {}},
  };
  for (const auto& c : cases) {
    if (c.parts.empty()) {
      EXPECT_EQ(refusal([&] { (void)split_top(c.text, ','); }),
                "PGRST100 failed to parse logic tree or select list: unbalanced parentheses or quotes")
          << c.text;
    } else {
      EXPECT_EQ(split_top(c.text, ','), c.parts) << c.text;
    }
  }
  EXPECT_EQ(unquote(R"("a\"b")"), "a\"b");
  EXPECT_EQ(unquote("plain"), "plain");
  EXPECT_EQ(trim("  x y  "), "x y");
}

TEST(RestQuery, FiltersCountsAndOrders) {
  const auto f = parse_filter("not.in.(1,2)");
  EXPECT_TRUE(f.negate);
  EXPECT_EQ(f.op, "in");
  EXPECT_EQ(f.value, "(1,2)");
  EXPECT_EQ(parse_filter("eq.a.b").value, "a.b") << "only the first dot separates the operator";
  EXPECT_EQ(refusal([] { (void)parse_filter("eq"); }), "PGRST100 failed to parse filter (eq)");

  EXPECT_EQ(parse_count("25", "limit"), 25);
  for (const char* bad : {"-1", "1.5", "", "10x", "99999999999999999999"})
    EXPECT_EQ(refusal([&] { (void)parse_count(bad, "limit"); }), std::string("PGRST100 failed to parse limit (") + bad + ")")
        << bad;

  const auto order = parse_order("created_at.desc.nullslast,title");
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].column, "created_at");
  EXPECT_TRUE(order[0].desc);
  EXPECT_EQ(order[0].nulls, Order::Nulls::last);
  EXPECT_FALSE(order[1].desc);
  EXPECT_EQ(refusal([] { (void)parse_order("a.sideways"); }), "PGRST100 failed to parse order (a.sideways)");
  // A caller checking names hears of the column before its modifiers are read.
  std::vector<std::string> seen;
  EXPECT_EQ(refusal([&] {
              (void)parse_order("a.asc,b.wrong", [&](const std::string& c) { seen.push_back(c); });
            }),
            "PGRST100 failed to parse order (b.wrong)");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(RestQuery, SelectListsWithAliasesPathsCastsAndEmbeds) {
  const auto f = parse_field("name:meta->tags->>0::text");
  EXPECT_EQ(f.out, "name");
  EXPECT_EQ(f.col, "meta");
  EXPECT_EQ(f.path, (std::vector<std::pair<std::string, std::string>>{{"->", "tags"}, {"->>", "0"}}));
  EXPECT_EQ(f.cast, "text");
  EXPECT_EQ(parse_field("meta->key").out, "key") << "a path names its output after its last key";
  for (const char* bad : {"a::drop table x", "a->>b->c", "a->", "->a", "x:"})
    EXPECT_EQ(refusal([&] { (void)parse_field(bad); }), std::string("PGRST100 failed to parse select parameter (") + bad + ")")
        << bad;

  Node root;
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
  for (int i = 0; i < 8; ++i) text = "r(" + text + ")";
  EXPECT_EQ(refusal([&] { parse_select(deep, text); }), "PGRST100 select too deep");
}

TEST(RestQuery, QueryParametersGoToTheLevelTheyName) {
  const auto tree = build_tree(get({{"select", "id,rooms(id,messages(body))"},
                                    {"id", "eq.7"},
                                    {"rooms.messages.order", "created_at.desc"},
                                    {"rooms.messages.limit", "5"},
                                    {"rooms.or", "(a.eq.1,b.eq.2)"},
                                    {"limit", "10"},
                                    {"offset", "20"},
                                    {"on_conflict", "id"}}));
  EXPECT_EQ(tree.filters, (std::vector<std::pair<std::string, std::string>>{{"id", "eq.7"}}));
  EXPECT_EQ(tree.limit, 10);
  EXPECT_EQ(tree.offset, 20);
  const auto& rooms = tree.children.at(0);
  EXPECT_EQ(rooms.filters, (std::vector<std::pair<std::string, std::string>>{{"or", "(a.eq.1,b.eq.2)"}}));
  const auto& messages = rooms.children.at(0);
  EXPECT_EQ(messages.order, "created_at.desc");
  EXPECT_EQ(messages.limit, 5);
  EXPECT_EQ(refusal([] { (void)build_tree(get({{"select", "id"}, {"nowhere.id", "eq.1"}})); }),
            "PGRST108 'nowhere' is not an embedded resource in this request");
}

TEST(RestQuery, PreferHeader) {
  const auto p = parse_prefer("return=representation, count=exact,resolution=ignore-duplicates,missing=default");
  EXPECT_EQ(p.ret, Prefer::Return::representation);
  EXPECT_TRUE(p.count);
  EXPECT_EQ(p.resolution, Prefer::Resolution::ignore);
  EXPECT_TRUE(p.missing_default);
  const auto none = parse_prefer("");
  EXPECT_EQ(none.ret, Prefer::Return::minimal);
  EXPECT_EQ(none.resolution, Prefer::Resolution::none);
  EXPECT_FALSE(none.count);
  EXPECT_EQ(parse_prefer("resolution=merge-duplicates").resolution, Prefer::Resolution::merge);
}

TEST(RestAnswer, CountsTheTopLevelRowsOfTheDatabasesArray) {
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
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto shape = json_array_shape(c.text);
    if (c.count < 0) {
      EXPECT_FALSE(shape.has_value());
      continue;
    }
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->count, c.count);
    EXPECT_EQ(shape->first, c.first);
  }
}
