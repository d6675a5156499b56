/*
 * Tests the BLAKE2b-512 hash and the signature checks against outside implementations, so python3
 * and minisign must be on the path. The hash test feeds the same data in different piece sizes and
 * compares the digests with fixed values and with Python's output. The signature tests each build
 * a Signer, which makes two fresh key pairs in a temporary folder and removes it at the end. Its
 * signatures are then checked as made, or changed in one respect so that a particular refusal is
 * reached.
 */
#include "update/release_signature.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "update/blake2b.hpp"
#include "update/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using djt::update::Blake2b512;
using namespace djt::update::testing;

std::string hex(const std::array<std::uint8_t, 64>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// Empty data never enters the loop, so its digest comes from finish() alone. The last piece may be
// shorter, since substr stops at the end.
std::string blake2b(std::string_view data, std::size_t piece = 1 << 20) {
  Blake2b512 hash;
  for (std::size_t at = 0; at < data.size(); at += piece) hash.update(data.substr(at, piece));
  return hex(hash.finish());
}

TEST(Blake2b, KnownDigestsInAnyPieces) {
  // RFC 7693 appendix A, and the empty message.
  EXPECT_EQ(blake2b("abc"),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(blake2b(""),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  // Block edges: every piece size gives the digest Python's hashlib gives.
  std::string data;
  // The cast keeps the low eight bits, as `% 256` does in the Python command: i = 37 gives 259,
  // stored as 3.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  const auto expected = command_output(
      "python3 -c \"import hashlib; print(hashlib.blake2b(bytes((i * 7) % 256 for i in range(1000))).hexdigest())\"");
  // BLAKE2b works on 128-byte blocks, so these sizes fall just under, on and just over a block.
  // Python's print adds the line feed.
  for (const std::size_t piece : {1u, 127u, 128u, 129u, 1000u})
    EXPECT_EQ(blake2b(data, piece) + "\n", expected) << piece;
  EXPECT_EQ(blake2b(data.substr(0, 256)), blake2b(data.substr(0, 256), 128));  // exactly two blocks
}

// Two minisign key pairs made by the real tool, and files signed with it.
struct Signer {
  // The process id keeps parallel test processes apart, but two Signers alive in one process would
  // share this folder.
  fs::path dir = fs::temp_directory_path() / ("djt-minisign-" + std::to_string(::getpid()));
  Signer() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* name : {"a", "b"}) run("minisign -G -W -p " + name_of(name, "pub") + " -s " + name_of(name, "key"));
  }
  ~Signer() { fs::remove_all(dir); }
  std::string name_of(const std::string& name, const std::string& ext) const { return (dir / (name + "." + ext)).string(); }
  // ASSERT_EQ needs a function returning void, and a failure leaves only this function: the caller
  // goes on.
  static void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }
  djt::update::ReleaseKey key(const std::string& name) const { return *djt::update::parse_release_key(read_file(name_of(name, "pub"))); }
  // Signs `content` with key `name`; `flags` go to minisign.
  std::string sign(const std::string& name, const std::string& content, const std::string& flags = "") const {
    const auto file = dir / "signed";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // minisign reads them.
    std::ofstream(file, std::ios::binary) << content;
    run("minisign -S " + flags + " -s " + name_of(name, "key") + " -m " + file.string() + " -x " + file.string() + ".minisig");
    return read_file(file.string() + ".minisig");
  }
};

TEST(ReleaseSignature, KeysInMinisignForms) {
  Signer signer;
  const auto file = read_file(signer.name_of("a", "pub"));
  const auto line = file.substr(file.find('\n') + 1);
  const auto from_file = djt::update::parse_release_key(file);
  const auto from_line = djt::update::parse_release_key(line);
  ASSERT_TRUE(from_file.ok() && from_line.ok());
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_file->id, from_line->id);
  for (const std::string& bad : std::vector<std::string>{"", "RWQ", "not base64 at all!", "untrusted comment: x\n", line + line})
    EXPECT_FALSE(djt::update::parse_release_key(bad).ok()) << bad;
}

TEST(ReleaseSignature, OnlyTheKeysOwnSignatureOfTheseBytesPasses) {
  Signer signer;
  const std::string release = "release bytes";
  Blake2b512 hash;
  hash.update(release);
  const auto digest = hash.finish();
  const auto good = signer.sign("a", release);
  // With B's id in place the id comparison passes, which leaves the Ed25519 check as the one to
  // refuse.
  auto forged_id = signer.key("a");
  forged_id.id = signer.key("b").id;  // B's signature carrying the id A answers to
  auto comment_swapped = good;
  // The search starts at the line feed because "untrusted comment: " contains the same words. The
  // pattern is 18 characters long, so the "x" lands at the start of the comment text.
  comment_swapped.insert(comment_swapped.find("\ntrusted comment: ") + 18, "x");
  struct Case {
    const char* name;
    djt::update::ReleaseKey key;
    std::string signature;
    std::string error;  // empty: valid
  } cases[] = {
      {"good", signer.key("a"), good, ""},
      {"good with CRLF", signer.key("a"), [&] {
         // The carriage return must also be gone from the trusted comment, or the second signature
         // would not match.
         std::string crlf;
         for (const char c : good) c == '\n' ? crlf += "\r\n" : crlf += c;
         return crlf;
       }(), ""},
      {"another key", signer.key("a"), signer.sign("b", release), "release signed with another key"},
      {"another key under our id", forged_id, signer.sign("b", release), "release signature does not match"},
      {"another file", signer.key("a"), signer.sign("a", "other bytes"), "release signature does not match"},
      {"trusted comment changed", signer.key("a"), comment_swapped, "release trusted comment does not match"},
      {"legacy format", signer.key("a"), signer.sign("a", release, "-l"), "legacy release signature"},
      {"cut short", signer.key("a"), good.substr(0, good.size() / 2), "invalid release signature"},
      {"empty", signer.key("a"), "", "invalid release signature"},
      {"too large", signer.key("a"), good + std::string(djt::update::largest_signature_file, '\n'),
       "invalid release signature"},
  };
  // The oversized case only adds line feeds, which would be dropped as blank lines, so the size
  // limit alone refuses it.
  for (const auto& c : cases) {
    const auto checked = djt::update::verify_release_signature(c.key, c.signature, digest);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.error) << c.name;
  }
}

}  // namespace
