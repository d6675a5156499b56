#pragma once
// Tokens, digests and password hashes of the gateway.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/expected.hpp"
#include "platform/json_input.hpp"

namespace djt::cloud {

std::string random_uuid();
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

// HS256 JSON Web Tokens.
std::string jwt_sign(const Json& claims, std::string_view secret);
// The claims of a token signed with `secret` whose `exp` (if any) lies after `now`.
// Errors: "invalid JWT", "JWT expired".
Expected<Json> jwt_verify(std::string_view token, std::string_view secret, std::int64_t now);

// Argon2id (libsodium) in its self-describing string form.
Expected<std::string> password_hash(std::string_view password);
bool password_verify(std::string_view hash, std::string_view password);

std::int64_t unix_now();

}  // namespace djt::cloud
