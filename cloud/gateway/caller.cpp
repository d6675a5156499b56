/*
 * Decides on whose behalf a request is made, or refuses it. `authorize` checks the API key first,
 * then the bearer token, and either fills `caller` and returns an empty optional, or returns the
 * 401 response to send. On a refusal `caller` is left untouched.
 */
#include "cloud/gateway/app.hpp"
#include "cloud/gateway/crypto.hpp"

namespace djt::cloud {

bool apikey_ok(const App& app, const Request& req) {
  auto key = req.header("apikey");
  if (key.empty()) key = req.param("apikey").value_or("");
  return equal_constant_time(key, app.publishable_key);
}

std::string bearer_of(const Request& req) {
  const auto h = req.header("authorization");
  // Both prefixes are seven characters with the space, so "Bearer abc" gives "abc". A bare prefix
  // or another scheme gives an empty string, which `authorize` takes as no token.
  if (h.size() > 7 && (h.starts_with("Bearer ") || h.starts_with("bearer "))) return h.substr(7);
  return {};
}

namespace {
Response rest_auth_error(std::string code, std::string message) {
  auto r = json_response(401, {{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
  r.header("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + message + "\"");
  return r;
}
}  // namespace

std::optional<Response> authorize(const App& app, const Request& req, Caller& caller) {
  if (!apikey_ok(app, req))
    return json_response(401, {{"message", "Invalid API key"},
                               {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
  const auto token = bearer_of(req);
  // The publishable key sent as bearer counts as no token and must be caught here, before
  // `jwt_verify` gets it.
  if (token.empty() || equal_constant_time(token, app.publishable_key)) {
    caller = Caller{};
    caller.claims = {{"role", "anon"}};
    return std::nullopt;
  }
  auto claims = jwt_verify(token, app.jwt_secret, unix_now());
  if (!claims) {
    if (claims.error() == "JWT expired") return rest_auth_error("PGRST303", "JWT expired");
    return rest_auth_error("PGRST301", "No suitable key or wrong key type");
  }
  const auto role = claims->value("role", "");
  if (role != "anon" && role != "authenticated" && role != "service_role")
    return rest_auth_error("PGRST301", "JWT role is not allowed");
  caller.role = role;
  caller.claims = *claims;
  // A missing or non-string `sub` leaves the id empty instead of failing.
  caller.user_id = claims->contains("sub") && (*claims)["sub"].is_string() ? (*claims)["sub"].get<std::string>() : "";
  return std::nullopt;
}

}  // namespace djt::cloud
