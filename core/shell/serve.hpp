#pragma once
// `dj-tarsel serve`: the embedded interface, the bridge over WebSocket and local-file URLs on
// a loopback port. Access needs the random token printed at start.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/listener.hpp"
#include "shell/application.hpp"

namespace djt::shell {

struct ServeOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  // Every client is on loopback, so the address bound is the overall one: a page needs a
  // handful, and idle connections make room for new ones.
  ListenerLimits listener{.connections = 256, .per_address = 256};
};

// Accepts "127.0.0.1:PORT" or "localhost:PORT" only: serve never leaves loopback.
[[nodiscard]] Expected<std::uint16_t> parse_listen_address(std::string_view text);

// Serves until SIGINT or SIGTERM, then stops the application in order. Prints the URL with
// the token once on stdout; the first request of "/" that carries it gets the session cookie,
// and the token is spent.
int run_serve(Application& app, const ServeOptions& options);

// The checks every request passes before it is served (pure, for tests).
struct RequestGate {
  std::uint16_t port;
  std::string token;    // in the printed URL (serve: good for one exchange) or in each media URL
  std::string session;  // the cookie the token is exchanged for; empty: no cookie is good

  [[nodiscard]] bool host_ok(std::string_view host) const;
  [[nodiscard]] bool origin_ok(std::string_view origin) const;  // empty: no Origin header
  [[nodiscard]] bool cookie_ok(std::string_view cookie_header) const;
  [[nodiscard]] bool token_ok(std::string_view candidate) const;
};

// A request target's path, without the query.
[[nodiscard]] std::string_view path_of(std::string_view target);

// The value of `name` in a target's query string, undecoded (tokens are plain hex).
[[nodiscard]] std::string_view query_value(std::string_view target, std::string_view name);

inline constexpr const char* session_cookie = "djt_session";

}  // namespace djt::shell
