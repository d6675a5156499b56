/*
 * Checks hex conversion in both directions, that random output reaches the end of its buffer, and
 * that comparison looks at length and at each byte.
 */
#include "platform/bytes.hpp"

#include <gtest/gtest.h>

#include <array>

TEST(Bytes, HexRoundTripsAndRefusesWhatIsNotHex) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(djt::hex_lower(bytes), "009fa0ff");
  EXPECT_EQ(djt::hex_lower(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(djt::hex_decode("009FA0ff"), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(djt::hex_decode(""), std::vector<std::uint8_t>{});
  // "0x00" has an even length, so it is the 'x' that gets it refused; " 00" and "00 " already fail
  // on their odd length.
  for (const char* bad : {"0", "0g", "zz", " 00", "00 ", "0x00"}) EXPECT_EQ(djt::hex_decode(bad), std::nullopt) << bad;
}

TEST(Bytes, RandomBytesFillTheWholeBuffer) {
  // 4096 bytes all zero by chance is beyond possible; a short read would leave the tail zero.
  std::array<std::uint8_t, 4096> out{};
  djt::random_bytes(out);
  std::size_t zero_tail = 0;
  for (auto it = out.rbegin(); it != out.rend() && *it == 0; ++it) ++zero_tail;
  // A few zero bytes at the end can occur by chance, so up to seven are accepted.
  EXPECT_LT(zero_tail, 8u);
  EXPECT_EQ(djt::random_bytes(16).size(), 16u);
  EXPECT_NE(djt::random_bytes(16), djt::random_bytes(16));
}

TEST(Bytes, ConstantTimeComparisonNeedsSameLengthAndBytes) {
  EXPECT_TRUE(djt::equal_constant_time("secret", "secret"));
  EXPECT_TRUE(djt::equal_constant_time("", ""));
  EXPECT_FALSE(djt::equal_constant_time("secret", "secreT"));
  EXPECT_FALSE(djt::equal_constant_time("secret", "secret2"));
  // The explicit lengths keep the zero byte inside the text, and the difference after it must
  // still be seen.
  EXPECT_FALSE(djt::equal_constant_time(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}
