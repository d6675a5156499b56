/*
 * Parses a minisign public key and checks a signature file against it, with nettle doing the
 * base64 and Ed25519 work. Both entry points split their text with lines_of, drop blank lines at
 * the end, and check the exact decoded sizes before they read at fixed offsets. Verification runs
 * from the shape of the file to the key id, then the signature over the digest, then the second
 * signature over the trusted comment. The comment text is returned only when both signatures hold.
 * No state is kept between calls.
 */
#include "update/release_signature.hpp"

#include <nettle/base64.h>
#include <nettle/eddsa.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace djt::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() > 4096) return std::nullopt;
  // The buffer takes the upper bound for the text; nettle reports the real count in `length` and
  // the resize trims to it. A signature line of 100 characters gets 75 bytes of room and ends up
  // as 74.
  std::vector<std::uint8_t> out(BASE64_DECODE_LENGTH(text.size()));
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t length = out.size();
  if (!base64_decode_update(&ctx, &length, out.data(), text.size(), text.data()) || !base64_decode_final(&ctx))
    return std::nullopt;
  out.resize(length);
  return out;
}

// Splits on line feeds; a carriage return before the feed belongs to the line ending.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Expected<ReleaseKey> parse_release_key(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The comment line is dropped only when exactly one line follows it, so a comment alone stays in
  // the list and fails as base64.
  if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("invalid release public key");
  const auto bytes = decode_base64(lines[0]);
  // "Ed", the key id, the key.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("invalid release public key");
  ReleaseKey key;
  std::copy_n(bytes->begin() + 2, 8, key.id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Expected<std::string> verify_release_signature(const ReleaseKey& key, std::string_view signature_file,
                                        const std::array<std::uint8_t, 64>& digest) {
  if (signature_file.size() > largest_signature_file) return fail("invalid release signature");
  auto lines = lines_of(signature_file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return fail("invalid release signature");
  const auto signature = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  // "ED" (prehashed) or "Ed" (legacy), the key id, the signature.
  if (!signature || signature->size() != 74 || !global || global->size() != 64 || (*signature)[0] != 'E')
    return fail("invalid release signature");
  if ((*signature)[1] != 'D') return fail("legacy release signature");
  if (!std::equal(key.id.begin(), key.id.end(), signature->begin() + 2))
    return fail("release signed with another key");
  // Two algorithm bytes and eight id bytes come first, so the signature is the last 64 of the 74.
  const std::uint8_t* sig = signature->data() + 10;
  if (ed25519_sha512_verify(key.key.data(), digest.size(), digest.data(), sig) != 1)
    return fail("release signature does not match");
  // The trusted comment is signed together with the signature, so it cannot be swapped.
  const auto comment = lines[2].substr(trusted_prefix.size());
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix or line ending.
  std::vector<std::uint8_t> signed_comment(sig, sig + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (ed25519_sha512_verify(key.key.data(), signed_comment.size(), signed_comment.data(), global->data()) != 1)
    return fail("release trusted comment does not match");
  return std::string(comment);
}

}  // namespace djt::update
