/*
 * Checks key derivation and signing against a published vector, then signing and verifying against
 * each other with fresh random keys, and last the text form of ids through a table of accepted and
 * refused strings.
 */
#include "p2p/net/identity.hpp"

#include <gtest/gtest.h>

namespace djt::net {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Identity, PublicKeyMatchesRfc8032Vector) {
  // RFC 8032 section 7.1, test 1.
  auto secret = NodeId::parse("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  ASSERT_TRUE(secret.ok());
  SecretKey key{secret->bytes};
  EXPECT_EQ(public_key(key).to_hex(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = sign(key, {});
  std::string hex;
  // High digit first, then low: 0xe5 gives "e5". The comma operator keeps both appends in the
  // loop's single statement.
  for (auto b : sig) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(hex,
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33b"
            "acc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verify(public_key(key), {}, sig));
}

TEST(Identity, SignatureBindsKeyAndMessage) {
  SecretKey a = generate_secret_key(), b = generate_secret_key();
  ASSERT_NE(public_key(a), public_key(b));
  auto sig = sign(a, bytes_of("hello"));
  EXPECT_TRUE(verify(public_key(a), bytes_of("hello"), sig));
  EXPECT_FALSE(verify(public_key(b), bytes_of("hello"), sig));
  EXPECT_FALSE(verify(public_key(a), bytes_of("hellp"), sig));
  // One flipped bit must be enough to fail, even with the right key and message.
  sig[10] ^= 1;
  EXPECT_FALSE(verify(public_key(a), bytes_of("hello"), sig));
}

TEST(Identity, NodeIdTextForm) {
  struct Case { const char* why; std::string text; bool ok; };
  // The "not hex" row has the full 64 characters, so it passes the length check and has to be
  // refused by the decoder.
  const Case cases[] = {
      {"lower case", std::string(64, 'a'), true},
      {"upper case accepted", std::string(64, 'F'), true},
      {"too short", std::string(63, 'a'), false},
      {"too long", std::string(65, 'a'), false},
      {"not hex", std::string(63, 'a') + "g", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto id = NodeId::parse(c.text);
    EXPECT_EQ(id.ok(), c.ok) << c.why;
    if (id.ok()) {
      std::string lower = c.text;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
      // Ids print in lower case, so 64 'F' come back as 64 'f'.
      EXPECT_EQ(id->to_hex(), lower) << c.why;
    }
  }
}

}  // namespace
}  // namespace djt::net
