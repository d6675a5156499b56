/*
 * Produces the gateway's identifiers, digests, signed tokens and password hashes on top of OpenSSL
 * and libsodium. Signing a token chains the helpers: the claims are dumped, base64url-encoded, run
 * through HMAC, and the digest is encoded in turn. Verification retraces that path and compares
 * the signature before it parses any JSON. Apart from flags for libsodium's start-up and for a
 * thread's lowered priority, no state is kept between calls.
 */
#include "cloud/gateway/crypto.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <chrono>
#include <stdexcept>

#include "cloud/gateway/hasher.hpp"

namespace djt::cloud {


std::string random_uuid() {
  auto b = random_bytes(16);
  // The high nibble becomes 4, the UUID version for random values: 0xAB turns into 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, the standard variant: 0xFF turns into 0xBF.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const auto h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Returns the 32 raw digest bytes, not hex; jwt_sign encodes them and jwt_verify compares them in
// this form.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string base64url_encode(std::string_view data) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += table[(v >> 18) & 63], out += table[(v >> 12) & 63], out += table[(v >> 6) & 63], out += table[v & 63];
  }
  // One byte left over gives two characters and no padding: "M" (0x4D) splits into 19 and 16, so
  // "TQ".
  if (i + 1 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += table[(v >> 18) & 63], out += table[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += table[(v >> 18) & 63], out += table[(v >> 12) & 63], out += table[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A remainder of one character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits may shift out of the top, since only the lowest `bits` count. For "TQ", acc is 1232
    // with 12 bits; shifting right by 4 gives 77, "M".
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string jwt_sign(const Json& claims, std::string_view secret) {
  const std::string head = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = base64url_encode(claims.dump());
  // The signature covers the encoded text, so a verifier can recompute it from the token as
  // received, without serialising the JSON again.
  const std::string signing_input = head + "." + body;
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

Expected<Json> jwt_verify(std::string_view token, std::string_view secret, std::int64_t now) {
  if (token.size() > 16384) return fail("invalid JWT");
  const auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return fail("invalid JWT");
  const auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return fail("invalid JWT");
  const auto sig = base64url_decode(token.substr(d2 + 1));
  if (!sig || !equal_constant_time(*sig, hmac_sha256(secret, token.substr(0, d2)))) return fail("invalid JWT");
  const auto head = base64url_decode(token.substr(0, d1));
  const auto body = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!head || !body) return fail("invalid JWT");
  Json h = parse_json_standard(*head);
  if (!h.is_object() || h.value("alg", "") != "HS256") return fail("invalid JWT");
  Json claims = parse_json_standard(*body);
  if (!claims.is_object()) return fail("invalid JWT");
  if (claims.contains("exp")) {
    if (!claims["exp"].is_number()) return fail("invalid JWT");
    // The expiry second itself is already too late: exp 1000 passes at 999 and fails at 1000.
    // Comparing as double also admits fractional values.
    if (claims["exp"].get<double>() <= static_cast<double>(now)) return fail("JWT expired");
  }
  return claims;
}

Expected<std::string> password_hash(std::string_view password) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return fail("libsodium unavailable");
  char out[crypto_pwhash_STRBYTES];
  // The resulting string carries its own salt and cost settings, so password_verify needs nothing
  // else, and hashing one password twice gives different strings.
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail("out of memory while hashing");
  return std::string(out);
}

bool password_verify(std::string_view hash, std::string_view password) {
  static const bool ready = sodium_init() >= 0;
  // STRBYTES counts the terminating zero, so a genuine hash is always shorter than that.
  if (!ready || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  std::string h(hash);
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Hasher::lower_priority() {
  // Nice applies per thread on Linux: reads and the database run first, hashing takes the rest.
  thread_local bool lowered = false;
  if (lowered) return;
  // Set before the call, so a failed attempt is not repeated on this thread.
  lowered = true;
  setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

}  // namespace djt::cloud
