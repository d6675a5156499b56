/*
 * Checks the JSON helpers through their public functions: exact integers beyond 64 bits, malformed
 * text, invalid UTF-8 and the nesting bound. The inputs sit mostly right at a limit, one value
 * inside and one outside. Where several parse functions share a rule, the same text is given to
 * each.
 */
#include "platform/json_input.hpp"

#include <gtest/gtest.h>

using djt::Json;
using djt::u128;

TEST(Json, BigIntegersRoundTripExactly) {
  const u128 max = ~u128(0);
  // "a" is the largest 128-bit value and "b" is 2^64, the first integer that no longer fits 64
  // bits. The others stay ordinary numbers.
  const char* text = R"({"a":340282366920938463463374607431768211455,"b":18446744073709551616,"c":5,"d":-3,"e":1.5})";
  const Json parsed = djt::parse_json(text);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(djt::json_to_u128(parsed["a"]), max);
  EXPECT_EQ(djt::json_to_u128(parsed["b"]), u128(1) << 64);
  EXPECT_EQ(djt::json_to_u128(parsed["c"]), u128(5));
  EXPECT_EQ(djt::json_to_u128(parsed["d"]), std::nullopt);
  EXPECT_EQ(djt::json_to_u128(parsed["e"]), std::nullopt);
  // Comparing the whole text checks the key order as well as the digits.
  EXPECT_EQ(djt::dump_json(parsed), text);
  EXPECT_EQ(djt::dump_json(Json{{"m", djt::json_u128(max)}, {"s", djt::json_u128(7)}}),
            R"({"m":340282366920938463463374607431768211455,"s":7})");
  EXPECT_EQ(djt::u128_to_string(max), "340282366920938463463374607431768211455");
}

TEST(Json, RefusesWhatIsNotA128BitUnsignedInteger) {
  // The first item is 2^128. It has 39 digits like the maximum, so the length test lets it through
  // and the overflow test must catch it. The others fail for an exponent, for being a string and
  // for a minus sign.
  const Json parsed = djt::parse_json(R"([340282366920938463463374607431768211456, 1e30, "123", -18446744073709551617])");
  ASSERT_FALSE(parsed.is_discarded());
  for (const auto& item : parsed) EXPECT_EQ(djt::json_to_u128(item), std::nullopt) << item.dump();
}

TEST(Json, MalformedTextIsDiscardedOrExplained) {
  EXPECT_TRUE(djt::parse_json("{\"a\":").is_discarded());
  // A complete value followed by more text is malformed too.
  EXPECT_TRUE(djt::parse_json("[1] x").is_discarded());
  const auto checked = djt::parse_json_checked("[1,");
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().find("parse error"), std::string::npos) << checked.error();
  EXPECT_TRUE(djt::parse_json_checked("[1]").ok());
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because a hex escape would otherwise take in the b as another digit. The
  // bad byte becomes U+FFFD, three bytes in UTF-8.
  Json value = std::string("a\xff" "b");
  EXPECT_EQ(djt::dump_json(value), "\"a\xEF\xBF\xBD" "b\"");
}

// Wraps a 1 in depth containers: nested(2) gives "[[1]]".
std::string nested(std::size_t depth, const char* open = "[", const char* close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(Json, NestingBeyondTheBoundIsRefusedByEveryParse) {
  const std::size_t bound = djt::max_json_depth;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The unclosed text is refused at level 257, long before its missing end matters. In the sibling
  // case the outer array adds one level to 255, which is exactly the bound; a counter that failed
  // to go down again would refuse it.
  const Case cases[] = {
      {"arrays at the bound", nested(bound), true},
      {"arrays one past the bound", nested(bound + 1), false},
      {"objects one past the bound", nested(bound + 1, "{\"k\":", "}"), false},
      {"100,000 levels", nested(100'000), false},
      {"100,000 unclosed levels", std::string(100'000, '['), false},
      {"brackets inside strings do not count", "[\"" + std::string(100'000, '[') + "\"]", true},
      {"siblings do not add up", "[" + nested(bound - 1) + "," + nested(bound - 1) + "]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!djt::parse_json(c.text).is_discarded(), c.accepted) << c.name;
    EXPECT_EQ(!djt::parse_json_standard(c.text).is_discarded(), c.accepted) << c.name;
    const auto checked = djt::parse_json_checked(c.text);
    EXPECT_EQ(checked.ok(), c.accepted) << c.name;
  }
  // The depth message must win over a general parse error, since callers show it to explain the
  // refusal.
  EXPECT_EQ(djt::parse_json_checked(nested(100'000)).error(), "parse error: JSON nested deeper than 256 levels");
  EXPECT_TRUE(djt::parse_json("[1]").is_array()) << "the parser is usable after a refusal";
}

TEST(Json, NegativeBigIntegersAreKeptButAreNotUnsigned) {
  // One below the smallest signed 64-bit integer, so it is kept as digits with its sign.
  const Json parsed = djt::parse_json(R"({"id":-9223372036854775809})");
  EXPECT_TRUE(djt::json_is_integer(parsed["id"]));
  EXPECT_EQ(djt::json_to_u128(parsed["id"]), std::nullopt);
  EXPECT_EQ(djt::dump_json(parsed), R"({"id":-9223372036854775809})");
  EXPECT_FALSE(djt::json_is_integer(djt::parse_json("1.5")));
  // The standard parse gives up exactness here: 2^64 becomes a float.
  EXPECT_TRUE(djt::parse_json_standard("18446744073709551616").is_number_float()) << "standard numbers";
}
