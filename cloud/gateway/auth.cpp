// The auth service (/auth/v1) as a hosted project with e-mail confirmations off answers it.
#include <boost/asio/post.hpp>

#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "cloud/gateway/app.hpp"
#include "cloud/gateway/crypto.hpp"
#include "cloud/gateway/hasher.hpp"
#include "cloud/gateway/mailer.hpp"
#include "cloud/gateway/tx.hpp"
#include "cloud/gateway/recovery_page_html.hpp"

namespace djt::cloud {

namespace {

Response auth_error(unsigned status, std::string code, std::string message) {
  auto r = json_response(status, {{"code", code}, {"error_code", code}, {"msg", message}, {"message", message}});
  r.header("X-Supabase-Api-Version", "2024-01-01");
  return r;
}

Response auth_json(unsigned status, const Json& body) {
  auto r = json_response(status, body);
  r.header("X-Supabase-Api-Version", "2024-01-01");
  return r;
}

std::string normalise_email(std::string e) {
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.pop_back();
  std::size_t i = 0;
  while (i < e.size() && std::isspace(static_cast<unsigned char>(e[i]))) ++i;
  e = e.substr(i);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// Control, bidirectional and invisible characters (UTF-8): an address carrying one could pass
// for another member's.
bool has_invisible(const std::string& e) {
  const auto* b = reinterpret_cast<const unsigned char*>(e.data());
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (b[i] < 0x20 || b[i] == 0x7f) return true;
    if (b[i] == 0xc2 && i + 1 < e.size() && (b[i + 1] <= 0x9f || b[i + 1] == 0xad)) return true;  // C1, soft hyphen
    if (b[i] == 0xcd && i + 1 < e.size() && b[i + 1] == 0x8f) return true;                          // U+034F
    if (b[i] == 0xd8 && i + 1 < e.size() && b[i + 1] == 0x9c) return true;                          // U+061C
    if (b[i] == 0xe1 && i + 2 < e.size() && b[i + 1] == 0xa0 && b[i + 2] == 0x8e) return true;      // U+180E
    if (b[i] == 0xe2 && i + 2 < e.size()) {
      const unsigned c = (b[i + 1] << 8) | b[i + 2];
      if ((c >= 0x808b && c <= 0x808f) || (c >= 0x80aa && c <= 0x80ae) || (c >= 0x81a0 && c <= 0x81af)) return true;
    }
    if (b[i] == 0xef && i + 2 < e.size()) {
      const unsigned c = (b[i + 1] << 8) | b[i + 2];
      if (c == 0xbbbf || (c >= 0xb880 && c <= 0xb88f) || (c >= 0xbfb0 && c <= 0xbfbb)) return true;  // BOM, selectors
    }
  }
  return false;
}

bool valid_email(const std::string& e) {
  static const std::regex re(R"(^[^@\s"'<>(),;:\\\[\]]+@[^@\s"'<>(),;:\\\[\]]+\.[^@\s"'<>(),;:\\\[\]]+$)");
  return e.size() <= 255 && !has_invisible(e) && std::regex_match(e, re);
}

// Every hashing slot and waiting place is taken: the client tries again shortly.
Response hashing_busy() {
  auto r = auth_error(429, "over_request_rate_limit", "Request rate limit reached");
  r.header("Retry-After", "1");
  return r;
}

Json parse_body(const Request& req) {
  if (req.body.empty()) return Json::object();
  return parse_json_standard(req.body);
}

const char* kUserColumns =
    "id::text, coalesce(aud,'authenticated'), coalesce(role,'authenticated'), email, "
    "to_json(email_confirmed_at)#>>'{}', to_json(last_sign_in_at)#>>'{}', "
    "coalesce(raw_app_meta_data,'{}')::text, coalesce(raw_user_meta_data,'{}')::text, "
    "to_json(created_at)#>>'{}', to_json(updated_at)#>>'{}', coalesce(encrypted_password,''), "
    "(banned_until is not null and banned_until > now()) or deleted_at is not null";

Json user_json(const Result& r, int row) {
  auto opt = [&](int col) -> Json { return r.null(row, col) ? Json(nullptr) : Json(r.get(row, col)); };
  Json u;
  u["id"] = r.get(row, 0);
  u["aud"] = r.get(row, 1);
  u["role"] = r.get(row, 2);
  u["email"] = opt(3);
  u["email_confirmed_at"] = opt(4);
  u["phone"] = "";
  u["confirmed_at"] = opt(4);
  u["last_sign_in_at"] = opt(5);
  u["app_metadata"] = parse_json_standard(r.get(row, 6));
  u["user_metadata"] = parse_json_standard(r.get(row, 7));
  u["identities"] = Json::array();
  u["created_at"] = opt(8);
  u["updated_at"] = opt(9);
  u["is_anonymous"] = false;
  return u;
}

// The text of a refresh token, derived from its stored nonce with the gateway's secret: the
// database keeps only the nonce and the digest, yet the live token can be handed out again.
std::string refresh_token_text(const App& app, const std::string& nonce) {
  return base64url_encode(hmac_sha256(app.jwt_secret, "refresh-token:" + nonce).substr(0, 24));
}

// The session answer: a new access token for `user` and the refresh token `refresh`.
Json session_answer(App& app, const Json& user, const std::string& session_id, const std::string& refresh,
                    const char* method = "password") {
  const auto now = unix_now();
  const auto exp = now + app.limits.access_token_seconds;
  Json claims = {{"iss", app.public_url + "/auth/v1"},
                 {"sub", user["id"]},
                 {"aud", "authenticated"},
                 {"exp", exp},
                 {"iat", now},
                 {"email", user["email"]},
                 {"phone", ""},
                 {"app_metadata", user["app_metadata"]},
                 {"user_metadata", user["user_metadata"]},
                 {"role", "authenticated"},
                 {"aal", "aal1"},
                 {"amr", Json::array({{{"method", method}, {"timestamp", now}}})},
                 {"session_id", session_id},
                 {"is_anonymous", false}};
  return {{"access_token", jwt_sign(claims, app.jwt_secret)},
          {"token_type", "bearer"},
          {"expires_in", app.limits.access_token_seconds},
          {"expires_at", exp},
          {"refresh_token", refresh},
          {"user", user}};
}

// Issues an access token and a new refresh token of `session_id` (child of `parent_hash`).
Json issue_session(App& app, Connection& c, const Json& user, const std::string& session_id,
                   const std::optional<std::string>& parent_hash, const char* method = "password") {
  const std::string nonce = random_hex(16);
  const std::string refresh = refresh_token_text(app, nonce);
  c.run("insert into auth.refresh_tokens (token_hash, user_id, session_id, parent_hash, nonce) "
        "values ($1, $2::uuid, $3::uuid, $4, $5)",
        {sha256_hex(refresh), user["id"].get<std::string>(), session_id, parent_hash, nonce});
  return session_answer(app, user, session_id, refresh, method);
}

// Counts one hit of `key`; true while the window's hits stay within `limit`.
bool count_hit(Connection& c, const std::string& key, int window, int limit) {
  auto r = c.run(
      "insert into auth.rate_limits as r (key, window_start, hits) values ($1, now(), 1) "
      "on conflict (key) do update set "
      "hits = case when r.window_start < now() - make_interval(secs => $2::int) then 1 else r.hits + 1 end, "
      "window_start = case when r.window_start < now() - make_interval(secs => $2::int) then now() else r.window_start end "
      "returning hits",
      {key, std::to_string(window)});
  return std::stoi(r.get(0, 0)) <= limit;
}

int current_hits(Connection& c, const std::string& key, int window) {
  auto r = c.run("select hits from auth.rate_limits where key = $1 and window_start >= now() - make_interval(secs => $2::int)",
                 {key, std::to_string(window)});
  return r.rows() ? std::stoi(r.get(0, 0)) : 0;
}

const Json kServiceClaims = {{"role", "service_role"}};

asio::awaitable<Response> signup(App& app, const Request& req) {
  Json body = parse_body(req);
  if (!body.is_object()) co_return auth_error(400, "bad_json", "Could not parse request body as JSON");
  const auto email = normalise_email(body.value("email", ""));
  const auto password = body.value("password", "");
  Json data = body.contains("data") && body["data"].is_object() ? body["data"] : Json::object();
  if (email.empty() || !valid_email(email))
    co_return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
  if (password.size() < 6)
    co_return auth_error(422, "weak_password", "Password should be at least 6 characters.");
  if (password.size() > 72) co_return auth_error(422, "weak_password", "Password cannot be longer than 72 characters");
  if (data.dump().size() > 16384) co_return auth_error(400, "validation_failed", "User metadata is too large");

  const bool allowed = co_await app.with_db([&](Connection& c) {
    begin_as(c, "service_role", kServiceClaims);
    const bool ok = count_hit(c, "signup:" + email, app.limits.window_seconds * 12, app.limits.signup_per_window);
    commit(c);
    return ok;
  });
  if (!allowed) co_return auth_error(429, "over_request_rate_limit", "Request rate limit reached");

  auto hashed = co_await app.hasher->run([&] { return password_hash(password); });
  if (!hashed) co_return hashing_busy();
  auto& hash = *hashed;
  if (!hash) co_return auth_error(500, "unexpected_failure", hash.error());

  struct Out {
    int status = 200;
    Json body;
  };
  Out out = co_await app.with_db([&](Connection& c) -> Out {
    begin_as(c, "service_role", kServiceClaims);
    auto exists = c.run("select 1 from auth.users where lower(email) = $1", {email});
    if (exists.rows()) return {422, {}};
    const auto id = random_uuid();
    try {
      c.exec("savepoint new_user");
      c.run("insert into auth.users (instance_id, id, aud, role, email, encrypted_password, email_confirmed_at, "
            "raw_app_meta_data, raw_user_meta_data, created_at, updated_at, last_sign_in_at, is_sso_user, is_anonymous) "
            "values ('00000000-0000-0000-0000-000000000000', $1::uuid, 'authenticated', 'authenticated', $2, $3, now(), "
            "'{\"provider\":\"email\",\"providers\":[\"email\"]}', $4::jsonb, now(), now(), now(), false, false)",
            {id, email, *hash, data.dump()});
    } catch (const DbException& e) {
      if (e.error.sqlstate == "23505") return {422, {}};
      // The profile's own rules (a DJ name in use): their Spanish text is the answer.
      if (e.error.sqlstate == "P0001") return {400, {{"message", e.error.message}}};
      return {500, {{"message", e.error.message}}};
    }
    auto u = c.run(std::string("select ") + kUserColumns + " from auth.users where id = $1::uuid", {id});
    Json user = user_json(u, 0);
    const auto session_id = random_uuid();
    c.run("insert into auth.sessions (id, user_id) values ($1::uuid, $2::uuid)", {session_id, id});
    Json session = issue_session(app, c, user, session_id, std::nullopt);
    commit(c);
    return {200, session};
  });
  if (out.status == 422) co_return auth_error(422, "user_already_exists", "User already registered");
  if (out.status == 400) co_return auth_error(422, "validation_failed", out.body.value("message", ""));
  if (out.status == 500) co_return auth_error(500, "unexpected_failure", "Database error saving new user");
  co_return auth_json(200, out.body);
}

asio::awaitable<Response> password_grant(App& app, const Request& req) {
  Json body = parse_body(req);
  if (!body.is_object()) co_return auth_error(400, "bad_json", "Could not parse request body as JSON");
  const auto email = normalise_email(body.value("email", ""));
  const auto password = body.value("password", "");
  if (email.empty() || password.empty())
    co_return auth_error(400, "validation_failed", "missing email or phone");
  // Failures count per address and account, and per address across accounts: a guesser is
  // stopped without locking the account's owner out, who still signs in from elsewhere.
  const std::string address = req.peer.empty() ? "unknown" : req.peer;
  const std::string key = "signin:" + address + ":" + email;
  const std::string address_key = "signin-address:" + address;

  struct Found {
    bool limited = false;
    bool found = false;
    bool banned = false;
    std::string hash;
    Json user;
  };
  Found f = co_await app.with_db([&](Connection& c) {
    Found f;
    begin_as(c, "service_role", kServiceClaims);
    if (current_hits(c, key, app.limits.window_seconds) >= app.limits.signin_per_window ||
        current_hits(c, address_key, app.limits.window_seconds) >= app.limits.signin_per_address) {
      f.limited = true;
    } else {
      auto r = c.run(std::string("select ") + kUserColumns + " from auth.users where lower(email) = $1", {email});
      if (r.rows()) {
        f.found = true;
        f.user = user_json(r, 0);
        f.hash = r.get(0, 10);
        f.banned = r.get(0, 11) == "t";
      }
    }
    commit(c);
    return f;
  });
  if (f.limited) co_return auth_error(429, "over_request_rate_limit", "Request rate limit reached");
  // Unknown addresses cost the same hash work as known ones.
  const auto verified = co_await app.hasher->run([&] {
    static const std::string dummy = *password_hash("not-a-real-password-0000");
    return password_verify(f.found ? f.hash : dummy, password);
  });
  if (!verified) co_return hashing_busy();
  const bool good = *verified;
  if (!good || !f.found || f.banned) {
    co_await app.with_db([&](Connection& c) {
      begin_as(c, "service_role", kServiceClaims);
      count_hit(c, key, app.limits.window_seconds, app.limits.signin_per_window);
      count_hit(c, address_key, app.limits.window_seconds, app.limits.signin_per_address);
      commit(c);
      return 0;
    });
    if (f.banned && good) co_return auth_error(400, "user_banned", "User is banned");
    co_return auth_error(400, "invalid_credentials", "Invalid login credentials");
  }
  Json session = co_await app.with_db([&](Connection& c) {
    begin_as(c, "service_role", kServiceClaims);
    auto r = c.run(std::string("update auth.users set last_sign_in_at = now() where id = $1::uuid returning ") + kUserColumns,
                   {f.user["id"].get<std::string>()});
    Json user = user_json(r, 0);
    const auto session_id = random_uuid();
    c.run("insert into auth.sessions (id, user_id) values ($1::uuid, $2::uuid)", {session_id, user["id"].get<std::string>()});
    Json s = issue_session(app, c, user, session_id, std::nullopt);
    commit(c);
    return s;
  });
  co_return auth_json(200, session);
}

// The refresh-token grant. The page and the core's presence service hold one session and
// both refresh it, so a token that comes back after it was rotated is not always theft:
// - the live token rotates: it is revoked and its child becomes the live token;
// - a revoked token within the reuse interval of its rotation (two clients refreshing at once),
//   or the live token's parent at any time (a holder that missed the rotation: a hidden,
//   throttled page, a presence cycle that dropped the answer), gets the live token again with a
//   new access token: no branch of the family, so both holders converge on one token;
// - any older token is a stolen one: the whole session ends.
asio::awaitable<Response> refresh_grant(App& app, const Request& req) {
  Json body = parse_body(req);
  if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string())
    co_return auth_error(400, "validation_failed", "refresh_token required");
  const auto token = body["refresh_token"].get<std::string>();
  if (token.empty() || token.size() > 4096)
    co_return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  const auto hash = sha256_hex(token);
  struct Out {
    int kind = 0;  // 0 ok, 1 not found, 2 reused
    Json session;
  };
  Out out = co_await app.with_db([&](Connection& c) {
    Out o;
    begin_as(c, "service_role", kServiceClaims);
    auto found = c.run("select session_id::text from auth.refresh_tokens where token_hash = $1", {hash});
    // One refresh of a session at a time, so "the live token" means one token.
    if (!found.rows() || !c.run("select 1 from auth.sessions where id = $1::uuid for update", {found.get(0, 0)}).rows()) {
      commit(c);
      o.kind = 1;
      return o;
    }
    auto r = c.run("select user_id::text, session_id::text, revoked, extract(epoch from now() - updated_at) "
                   "from auth.refresh_tokens where token_hash = $1",
                   {hash});
    const auto user_id = r.get(0, 0);
    const auto session_id = r.get(0, 1);
    auto u = c.run(std::string("select ") + kUserColumns + " from auth.users where id = $1::uuid", {user_id});
    if (!u.rows() || u.get(0, 11) == "t") {
      commit(c);
      o.kind = 1;
      return o;
    }
    const Json user = user_json(u, 0);
    if (r.get(0, 2) != "t") {
      c.run("update auth.refresh_tokens set revoked = true, updated_at = now() where token_hash = $1", {hash});
      c.run("update auth.sessions set updated_at = now() where id = $1::uuid", {session_id});
      o.session = issue_session(app, c, user, session_id, hash);
      commit(c);
      return o;
    }
    auto live = c.run("select token_hash, coalesce(parent_hash, ''), nonce from auth.refresh_tokens "
                      "where session_id = $1::uuid and not revoked and nonce is not null order by id desc limit 1",
                      {session_id});
    const bool recent = std::stod(r.get(0, 3)) <= app.limits.refresh_reuse_seconds;
    const bool parent_of_live = live.rows() && live.get(0, 1) == hash;
    if (!recent && !parent_of_live) {
      c.run("delete from auth.sessions where id = $1::uuid", {session_id});
      commit(c);
      o.kind = 2;
      return o;
    }
    c.run("update auth.sessions set updated_at = now() where id = $1::uuid", {session_id});
    const std::string live_text = live.rows() ? refresh_token_text(app, live.get(0, 2)) : "";
    if (live.rows() && sha256_hex(live_text) == live.get(0, 0)) {
      o.session = session_answer(app, user, session_id, live_text);
    } else {
      // No live token this secret can give again (a session from before, or a new secret):
      // continue the family from the token that came back.
      o.session = issue_session(app, c, user, session_id, hash);
    }
    commit(c);
    return o;
  });
  if (out.kind == 1) co_return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  if (out.kind == 2) co_return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  co_return auth_json(200, out.session);
}

// The verified claims of the bearer token, or an auth error.
std::variant<Json, Response> user_claims(const App& app, const Request& req) {
  const auto token = bearer_of(req);
  if (token.empty()) return auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
  auto claims = jwt_verify(token, app.jwt_secret, unix_now());
  if (!claims) {
    if (claims.error() == "JWT expired")
      return auth_error(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired");
    return auth_error(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, signature is invalid");
  }
  if (!claims->contains("sub") || !(*claims)["sub"].is_string())
    return auth_error(403, "bad_jwt", "invalid claim: missing sub claim");
  return *claims;
}

// The caller of /user: verified claims whose user and session ids have a UUID's length.
struct Caller {
  Json claims;
  std::string sub;
  std::string sid;
};

std::variant<Caller, Response> user_caller(const App& app, const Request& req) {
  auto v = user_claims(app, req);
  if (auto* r = std::get_if<Response>(&v)) return std::move(*r);
  Caller caller{std::move(std::get<Json>(v)), {}, {}};
  caller.sub = caller.claims["sub"].get<std::string>();
  caller.sid = caller.claims.value("session_id", "");
  if (caller.sub.size() != 36 || (!caller.sid.empty() && caller.sid.size() != 36))
    return auth_error(403, "bad_jwt", "invalid claim: sub claim must be a UUID");
  return caller;
}

asio::awaitable<Response> get_user(App& app, const Request& req) {
  auto v = user_caller(app, req);
  if (auto* r = std::get_if<Response>(&v)) co_return *r;
  const Caller& caller = std::get<Caller>(v);
  const std::string& sub = caller.sub;
  const std::string& sid = caller.sid;
  struct Out {
    int kind = 0;
    Json user;
  };
  Out o = co_await app.with_db([&](Connection& c) {
    Out o;
    begin_as(c, "service_role", kServiceClaims);
    if (!sid.empty() && !c.run("select 1 from auth.sessions where id = $1::uuid", {sid}).rows()) {
      o.kind = 1;
    } else {
      auto r = c.run(std::string("select ") + kUserColumns + " from auth.users where id = $1::uuid", {sub});
      if (!r.rows()) o.kind = 2;
      else o.user = user_json(r, 0);
    }
    commit(c);
    return o;
  });
  if (o.kind == 1) co_return auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  if (o.kind == 2) co_return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
  co_return auth_json(200, o.user);
}

asio::awaitable<Response> logout(App& app, const Request& req) {
  auto v = user_claims(app, req);
  if (auto* r = std::get_if<Response>(&v)) co_return *r;
  const Json claims = std::get<Json>(v);
  const std::string sub = claims["sub"];
  const std::string sid = claims.value("session_id", "");
  const std::string scope = req.param("scope").value_or("global");
  if (scope != "global" && scope != "local" && scope != "others")
    co_return auth_error(400, "validation_failed", "Unsupported logout scope");
  if (sub.size() != 36 || (!sid.empty() && sid.size() != 36)) co_return auth_error(403, "bad_jwt", "invalid claim");
  co_await app.with_db([&](Connection& c) {
    begin_as(c, "service_role", kServiceClaims);
    if (scope == "global" || sid.empty())
      c.run("delete from auth.sessions where user_id = $1::uuid", {sub});
    else if (scope == "local")
      c.run("delete from auth.sessions where id = $1::uuid", {sid});
    else
      c.run("delete from auth.sessions where user_id = $1::uuid and id <> $2::uuid", {sub, sid});
    commit(c);
    return 0;
  });
  Response r;
  r.status = 204;
  co_return r;
}

// Through the SMTP server when one is set, in the background so the answer does not tell
// whether a mail went out; a mail the server did not take is kept in the outbox.
void deliver_mail(App& app, Mail mail) {
  const auto outbox = app.data_dir / "outbox";  // the mail carries a secret link: private
  if (app.smtp.url.empty()) {
    if (auto r = write_to_outbox(outbox, mail); !r) std::cerr << "tarsels-cloud: " << r.error() << std::endl;
    return;
  }
  asio::post(*app.fetch_threads, [&app, outbox, mail = std::move(mail)] {
    auto sent = send_mail(app.smtp, mail);
    if (sent) return;
    auto kept = write_to_outbox(outbox, mail);
    std::cerr << "tarsels-cloud: recovery mail not sent (" << sent.error() << "); "
              << (kept ? "kept in the outbox" : kept.error()) << std::endl;
  });
}

asio::awaitable<Response> recover(App& app, const Request& req) {
  Json body = parse_body(req);
  if (!body.is_object()) co_return auth_error(400, "bad_json", "Could not parse request body as JSON");
  const auto email = normalise_email(body.value("email", ""));
  if (email.empty() || !valid_email(email))
    co_return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
  const std::string token = random_hex(24);
  struct Out {
    bool limited = false;
    bool found = false;
  };
  Out o = co_await app.with_db([&](Connection& c) {
    Out o;
    begin_as(c, "service_role", kServiceClaims);
    if (!count_hit(c, "recover:" + email, app.limits.window_seconds, app.limits.signup_per_window)) {
      o.limited = true;
    } else {
      auto r = c.run("update auth.users set recovery_token = $2, recovery_sent_at = now() where lower(email) = $1 returning id",
                     {email, sha256_hex(token)});
      o.found = r.rows() > 0;
      if (o.found) c.run("insert into auth.outbox (kind, email) values ('recovery', $1)", {email});
    }
    commit(c);
    return o;
  });
  if (o.limited) co_return auth_error(429, "over_email_send_rate_limit", "Email rate limit exceeded");
  if (o.found) deliver_mail(app, recovery_mail(app.smtp.from, email, app.public_url + "/auth/v1/verify?type=recovery&token=" + token));
  // The same answer whether or not the address has an account.
  co_return auth_json(200, Json::object());
}


// A recovery link is good for an hour, once.
constexpr int kRecoverySeconds = 3600;

struct Verified {
  int kind = 0;  // 0 ok, 1 invalid or expired, 2 banned
  Json session;
};

// Spends the recovery token whose digest is `hash` (and whose address is `email`, when given)
// and opens a session for its account.
Verified spend_recovery(App& app, Connection& c, const std::string& hash, const std::string& email) {
  Verified v;
  begin_as(c, "service_role", kServiceClaims);
  auto r = c.run(std::string("update auth.users set recovery_token = '', last_sign_in_at = now() "
                             "where recovery_token = $1 and recovery_token <> '' "
                             "and recovery_sent_at > now() - make_interval(secs => $2::int) "
                             "and ($3 = '' or lower(email) = $3) returning ") +
                     kUserColumns,
                 {hash, std::to_string(kRecoverySeconds), email});
  if (!r.rows()) {
    commit(c);
    v.kind = 1;
    return v;
  }
  if (r.get(0, 11) == "t") {
    commit(c);
    v.kind = 2;
    return v;
  }
  Json user = user_json(r, 0);
  const auto session_id = random_uuid();
  c.run("insert into auth.sessions (id, user_id) values ($1::uuid, $2::uuid)", {session_id, user["id"].get<std::string>()});
  v.session = issue_session(app, c, user, session_id, std::nullopt, "otp");
  commit(c);
  return v;
}

bool plausible_token(const std::string& t) { return !t.empty() && t.size() <= 256; }

// POST /verify, as verifyOtp sends it: {type: "recovery", token_hash} or {type, email, token}.
asio::awaitable<Response> verify_post(App& app, const Request& req) {
  Json body = parse_body(req);
  if (!body.is_object()) co_return auth_error(400, "bad_json", "Could not parse request body as JSON");
  const Json type = body.value("type", Json());
  if (!type.is_string()) co_return auth_error(400, "validation_failed", "Verify requires a verification type");
  static const std::set<std::string> known = {"signup", "invite", "magiclink", "recovery", "email_change", "email"};
  if (!known.count(type.get<std::string>())) co_return auth_error(400, "validation_failed", "Unsupported verification type");
  std::string token, email;
  if (body.contains("token_hash") && body["token_hash"].is_string()) {
    token = body["token_hash"].get<std::string>();
  } else if (body.contains("token") && body["token"].is_string() && body.contains("email") && body["email"].is_string()) {
    token = body["token"].get<std::string>();
    email = normalise_email(body["email"].get<std::string>());
  } else {
    co_return auth_error(400, "validation_failed", "Verify requires a token or a token hash");
  }
  // Only recovery mails are sent, so only their tokens can match.
  if (type != "recovery" || !plausible_token(token))
    co_return auth_error(403, "otp_expired", "Token has expired or is invalid");
  const auto hash = sha256_hex(token);
  Verified v = co_await app.with_db([&](Connection& c) { return spend_recovery(app, c, hash, email); });
  if (v.kind == 1) co_return auth_error(403, "otp_expired", "Token has expired or is invalid");
  if (v.kind == 2) co_return auth_error(400, "user_banned", "User is banned");
  co_return auth_json(200, v.session);
}

std::string form_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Where a verified link may send its tokens: this service's own recovery page, or an address
// on the operator's list. Any other redirect_to would hand the session to whoever named it.
std::string redirect_target(const App& app, const Request& req) {
  const std::string page = app.public_url + "/auth/v1/recovery";
  const auto wanted = req.param("redirect_to").value_or("");
  if (wanted.empty() || wanted.find_first_of("#\\\r\n") != std::string::npos) return page;
  auto under = [&](const std::string& base) {
    return !base.empty() && (wanted == base || (wanted.starts_with(base) && (base.back() == '/' || wanted[base.size()] == '/' ||
                                                                             wanted[base.size()] == '?')));
  };
  if (under(app.public_url)) return wanted;
  for (const auto& allowed : app.redirect_allow)
    if (under(allowed)) return wanted;
  return page;
}

// GET /verify: the link of the recovery mail. Answers with a redirect carrying the session (or
// the error) in the fragment, as the redirect flow of the client expects.
asio::awaitable<Response> verify_get(App& app, const Request& req) {
  const std::string target = redirect_target(app, req);
  const auto type = req.param("type").value_or("");
  const auto token = req.param("token").value_or("");
  std::string fragment;
  if (type == "recovery" && plausible_token(token)) {
    const auto hash = sha256_hex(token);
    Verified v = co_await app.with_db([&](Connection& c) { return spend_recovery(app, c, hash, ""); });
    if (v.kind == 0) {
      const auto& s = v.session;
      fragment = "access_token=" + form_encode(s["access_token"]) + "&expires_at=" + std::to_string(s["expires_at"].get<long long>()) +
                 "&expires_in=" + std::to_string(s["expires_in"].get<long long>()) + "&refresh_token=" + form_encode(s["refresh_token"]) +
                 "&token_type=bearer&type=recovery";
    }
  }
  if (fragment.empty())
    fragment = "error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+expired";
  Response r;
  r.status = 303;
  r.header("Location", target + "#" + fragment);
  r.header("Cache-Control", "no-store");
  r.header("Referrer-Policy", "no-referrer");
  co_return r;
}

// The page a recovery link lands on when no application address was named: it sets the new
// password with the session in the fragment. The sign-in form takes 8 to 12 characters.
Response recovery_page(const App& app) {
  std::string key = Json(app.publishable_key).dump();
  for (std::size_t i = 0; (i = key.find('<', i)) != std::string::npos;) key.replace(i, 1, "\\u003c");
  Response r;
  r.status = 200;
  r.header("Content-Type", "text/html; charset=utf-8");
  r.header("Cache-Control", "no-store");
  r.header("Referrer-Policy", "no-referrer");
  r.header("X-Frame-Options", "DENY");
  r.header("Content-Security-Policy",
           "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // The key is a JSON string with '<' escaped, so it cannot close the script element.
  constexpr std::string_view marker = "{{publishable_key}}";
  const std::size_t at = recovery_page_html.find(marker);
  r.body.reserve(recovery_page_html.size() + key.size());
  r.body.append(recovery_page_html.substr(0, at)).append(key).append(recovery_page_html.substr(at + marker.size()));
  return r;
}

// PUT /user, as updateUser sends it: the caller's own account only, from its own token.
asio::awaitable<Response> update_user(App& app, const Request& req) {
  auto v = user_caller(app, req);
  if (auto* r = std::get_if<Response>(&v)) co_return *r;
  const Caller& caller = std::get<Caller>(v);
  const std::string& sub = caller.sub;
  const std::string& sid = caller.sid;
  Json body = parse_body(req);
  if (!body.is_object()) co_return auth_error(400, "bad_json", "Could not parse request body as JSON");

  std::optional<std::string> email, password;
  std::optional<Json> data;
  if (body.contains("email") && !body["email"].is_null()) {
    if (!body["email"].is_string()) co_return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
    email = normalise_email(body["email"].get<std::string>());
    if (email->empty() || !valid_email(*email))
      co_return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
  }
  if (body.contains("password") && !body["password"].is_null()) {
    if (!body["password"].is_string()) co_return auth_error(422, "weak_password", "Password should be at least 6 characters.");
    password = body["password"].get<std::string>();
    if (password->size() < 6) co_return auth_error(422, "weak_password", "Password should be at least 6 characters.");
    if (password->size() > 72) co_return auth_error(422, "weak_password", "Password cannot be longer than 72 characters");
  }
  if (body.contains("data") && !body["data"].is_null()) {
    if (!body["data"].is_object()) co_return auth_error(400, "validation_failed", "User metadata must be an object");
    data = body["data"];
  }

  struct Current {
    int kind = 0;  // 0 ok, 1 no session, 2 no user
    std::string hash;
  };
  Current cur = co_await app.with_db([&](Connection& c) {
    Current o;
    begin_as(c, "service_role", kServiceClaims);
    if (!sid.empty() && !c.run("select 1 from auth.sessions where id = $1::uuid", {sid}).rows()) {
      o.kind = 1;
    } else {
      auto r = c.run(std::string("select ") + kUserColumns + " from auth.users where id = $1::uuid", {sub});
      if (!r.rows() || r.get(0, 11) == "t") o.kind = 2;
      else o.hash = r.get(0, 10);
    }
    commit(c);
    return o;
  });
  if (cur.kind == 1) co_return auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  if (cur.kind == 2) co_return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");

  std::optional<std::string> new_hash;
  if (password) {
    // One turn of the hashing queue: the comparison with the current password, then the hash.
    auto hashed = co_await app.hasher->run([&]() -> std::optional<Expected<std::string>> {
      if (!cur.hash.empty() && password_verify(cur.hash, *password)) return std::nullopt;
      return password_hash(*password);
    });
    if (!hashed) co_return hashing_busy();
    if (!*hashed) co_return auth_error(422, "same_password", "New password should be different from the old password.");
    auto& h = **hashed;
    if (!h) co_return auth_error(500, "unexpected_failure", h.error());
    new_hash = *h;
  }

  struct Out {
    int kind = 0;  // 0 ok, 1 address taken, 2 metadata too large
    Json user;
  };
  Out out = co_await app.with_db([&](Connection& c) {
    Out o;
    begin_as(c, "service_role", kServiceClaims);
    auto r = c.run("select coalesce(raw_user_meta_data, '{}')::text from auth.users where id = $1::uuid for update", {sub});
    if (data) {
      // Keys are merged into the stored metadata; a null value removes its key.
      Json meta = parse_json_standard(r.get(0, 0));
      if (!meta.is_object()) meta = Json::object();
      for (const auto& [k, val] : data->items()) {
        if (val.is_null()) meta.erase(k);
        else meta[k] = val;
      }
      const auto text = meta.dump();
      if (text.size() > 16384) {
        commit(c);
        o.kind = 2;
        return o;
      }
      c.run("update auth.users set raw_user_meta_data = $2::jsonb, updated_at = now() where id = $1::uuid", {sub, text});
    }
    if (email) {
      if (c.run("select 1 from auth.users where lower(email) = $1 and id <> $2::uuid", {*email, sub}).rows()) {
        c.exec("rollback");
        o.kind = 1;
        return o;
      }
      c.run("update auth.users set email = $2, email_change = '', email_change_sent_at = null, updated_at = now() "
            "where id = $1::uuid and email is distinct from $2",
            {sub, *email});
    }
    if (new_hash) {
      // A new password ends every other session and any recovery link still unused.
      c.run("update auth.users set encrypted_password = $2, recovery_token = '', updated_at = now() where id = $1::uuid",
            {sub, *new_hash});
      if (sid.empty()) c.run("delete from auth.sessions where user_id = $1::uuid", {sub});
      else c.run("delete from auth.sessions where user_id = $1::uuid and id <> $2::uuid", {sub, sid});
    }
    auto u = c.run(std::string("select ") + kUserColumns + " from auth.users where id = $1::uuid", {sub});
    o.user = user_json(u, 0);
    commit(c);
    return o;
  });
  if (out.kind == 1) co_return auth_error(422, "email_exists", "A user with this email address has already been registered");
  if (out.kind == 2) co_return auth_error(400, "validation_failed", "User metadata is too large");
  co_return auth_json(200, out.user);
}

}  // namespace

asio::awaitable<Response> handle_auth(App& app, Request& req) {
  const std::string sub = req.path.substr(std::string("/auth/v1").size());
  const auto m = req.method;
  // The mail's link and the page it leads to are opened in a browser, without the API key.
  try {
    // Only GET spends the token: a HEAD from a link checker must not use it up.
    if (sub == "/verify" && m == http::verb::get) co_return co_await verify_get(app, req);
  } catch (const DbException& e) {
    co_return auth_error(500, "unexpected_failure", e.error.message);
  }
  if (sub == "/recovery" && (m == http::verb::get || m == http::verb::head)) co_return recovery_page(app);
  if (!apikey_ok(app, req)) co_return auth_error(401, "no_api_key", "Invalid API key");
  try {
    if (sub == "/signup" && m == http::verb::post) co_return co_await signup(app, req);
    if (sub == "/token" && m == http::verb::post) {
      const auto grant = req.param("grant_type").value_or("");
      if (grant == "password") co_return co_await password_grant(app, req);
      if (grant == "refresh_token") co_return co_await refresh_grant(app, req);
      co_return auth_error(400, "validation_failed", "unsupported_grant_type");
    }
    if (sub == "/user" && m == http::verb::get) co_return co_await get_user(app, req);
    if (sub == "/user" && m == http::verb::put) co_return co_await update_user(app, req);
    if (sub == "/verify" && m == http::verb::post) co_return co_await verify_post(app, req);
    if (sub == "/logout" && m == http::verb::post) co_return co_await logout(app, req);
    if (sub == "/recover" && m == http::verb::post) co_return co_await recover(app, req);
    if (sub == "/health" || sub == "/settings")
      co_return auth_json(200, {{"name", "tarsels-cloud"},
                                {"external", {{"email", true}}},
                                {"disable_signup", false},
                                {"mailer_autoconfirm", true}});
  } catch (const DbException& e) {
    co_return auth_error(500, "unexpected_failure", e.error.message);
  }
  co_return auth_error(404, "not_found", "Not Found");
}

}  // namespace djt::cloud
