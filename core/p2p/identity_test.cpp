/*
 * Tests the key file from creation to reuse and refusal, the public key derivation, the node id
 * check and the ticket text. The key file tests work in a temporary directory that TempDir removes
 * on leaving the scope, also when an ASSERT ends the test early. The ticket test builds one valid
 * text and makes most of the refused ones from it by a small change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "p2p/hash_text.hpp"
#include "p2p/identity.hpp"
#include "p2p/ticket.hpp"

namespace djt::p2p {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // The pid keeps test processes that run at once apart; tests within one process use the same
  // path one after another.
  fs::path path = fs::temp_directory_path() / ("djt-id-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Identity, MissingKeyIsCreatedPrivateAndThenReused) {
  TempDir dir;
  auto file = dir.path / "identity.key";
  auto first = load_secret_key(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::file_size(file), 32u);
  struct stat st{};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load_secret_key(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->bytes, again->bytes);
}

TEST(Identity, KeyOfAnyOtherLengthIsRefusedAndKept) {
  TempDir dir;
  auto file = dir.path / "identity.key";
  // Length 0 matters: an empty file is read successfully, so it counts as a wrong length and not
  // as a missing key.
  for (std::size_t len : {0u, 31u, 33u}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(len, 'k');
    auto key = load_secret_key(file);
    ASSERT_FALSE(key) << len;
    EXPECT_EQ(key.error(), "invalid local P2P identity");
    EXPECT_EQ(fs::file_size(file), len);
  }
}

TEST(Identity, PublicKeyMatchesRfc8032) {
  // RFC 8032 test 1.
  auto secret = parse_base32_lower(base32_lower(std::vector<std::uint8_t>{
      0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
      0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60}));
  SecretKey key;
  std::copy(secret->begin(), secret->end(), key.bytes.begin());
  auto id = public_key(key);
  EXPECT_EQ(id.to_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_TRUE(valid_node_id(id));
}

TEST(Ticket, OneStableTextRoundTripsAndEverythingElseIsRefused) {
  SecretKey key{};
  key.bytes[0] = 7;
  Ticket t{public_key(key), {}, BlobFormat::raw};
  for (int i = 0; i < 32; ++i) t.hash[i] = static_cast<std::uint8_t>(i);
  auto text = ticket_text(t);
  EXPECT_EQ(text, ticket_text(t));
  auto parsed = parse_ticket(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);

  // Past the four prefix characters the body has the version in byte 0, the format in byte 1 and
  // the node id from byte 2. Edited bodies are encoded again, so they are valid base32 and have to
  // be refused for the field that was changed.
  auto body = *parse_base32_lower(text.substr(4));
  auto with = [&](auto edit) {
    auto b = body;
    edit(b);
    return "blob" + base32_lower(b);
  };
  NodeId not_on_curve{};
  not_on_curve.bytes[0] = 2;  // y = 2 has no x on the curve
  ASSERT_FALSE(valid_node_id(not_on_curve));
  // Eight characters are 40 bits, so "cut at a byte" drops five bytes' worth of text and leaves a
  // length that base32 still allows.
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"truncated", text.substr(0, text.size() - 1)},
      {"cut at a byte", text.substr(0, text.size() - 8)},
      {"trailing junk", text + "a"},
      {"upper case", "BLOB" + text.substr(4)},
      {"other prefix", "blub" + text.substr(4)},
      {"whitespace", " " + text},
      {"another format", with([](auto& b) { b[1] = 1; })},
      {"another version", with([](auto& b) { b[0] = 2; })},
      {"bad node id", with([&](auto& b) { std::copy(not_on_curve.bytes.begin(), not_on_curve.bytes.end(), b.begin() + 2); })},
  };
  for (auto& [why, s] : bad) EXPECT_FALSE(parse_ticket(s)) << why;
}

}  // namespace
}  // namespace djt::p2p
