/*
 * Serves local files over loopback HTTP from one event-loop thread. start binds a free port, sets
 * the token and origin, and only then spawns the accept loop and its thread. An accepted
 * connection runs a coroutine that reads a request head, passes it through check and either sends
 * a refusal or leaves the file to write_asset_response, repeating until the connection is to
 * close. url_for builds addresses with the route and token that check looks for; stop ends the
 * loop and joins the thread.
 */
#include "shell/media_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "platform/bytes.hpp"
#include "shell/asset_http.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/serve.hpp"

namespace djt::shell {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view media_route = "/asset/";
}

// Member order is destruction order reversed: the connections' frames, destroyed with the
// io_context, still find the table; the acceptor goes before its io_context.
struct MediaServer::State {
  // Held by reference, so the scope and the pool must outlive the server.
  const AccessScope& scope;
  asio::thread_pool& blocking;
  std::string page_origin;
  RequestGate gate;
  std::string origin;
  ConnectionTable connections;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Must be joined before State goes, as destroying a joinable std::thread ends the process.
  std::thread thread;

  State(const AccessScope& s, asio::thread_pool& b, std::string page, ListenerLimits limits)
      : scope(s), blocking(b), page_origin(std::move(page)), connections(limits) {}

  // Why a request is refused before any file is looked at; empty when it may go on.
  std::pair<http::status, std::string> check(const HttpRequest& req) const {
    const auto field = [&](http::field f) { return std::string_view(req[f].data(), req[f].size()); };
    const auto target = std::string_view(req.target().data(), req.target().size());
    if (!gate.host_ok(field(http::field::host))) return {http::status::forbidden, "forbidden host"};
    const auto from = field(http::field::origin);
    // A request without an Origin header passes; only a differing one is refused.
    if (!from.empty() && from != page_origin) return {http::status::forbidden, "forbidden origin"};
    if (!gate.token_ok(query_value(target, "token"))) return {http::status::forbidden, "missing or wrong access token"};
    // Tested after the token, so a caller without it gets 403 for an unknown route too, not 404.
    if (!path_of(target).starts_with(media_route)) return {http::status::not_found, "not found"};
    return {http::status::ok, {}};
  }

  asio::awaitable<void> connection(std::shared_ptr<beast::tcp_stream> connection, ConnectionTable::Ticket ticket) {
    auto& stream = *connection;
    const auto& limits = connections.limits();
    // Kept across requests: bytes read beyond one request's head may already belong to the next.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(8 * 1024);
      auto ec = co_await read_request_header(stream, buffer, parser, ticket, limits);
      if (ec || !parser.is_done()) co_return;  // a GET has no body
      // Any deadline set for the head must not run on while the answer is prepared.
      stream.expires_never();
      const auto req = parser.release();
      const auto [status, why] = check(req);
      if (status != http::status::ok) {
        auto res = text_response(req, status, why);
        stream.expires_after(limits.send);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !res.keep_alive()) co_return;
        continue;
      }
      const auto path = path_of(std::string_view(req.target().data(), req.target().size()));
      // Dropping six of the route's seven characters keeps the path's own slash: /asset/home/a.mp3
      // becomes /home/a.mp3.
      if (!co_await write_asset_response(stream, req, path.substr(media_route.size() - 1), scope, blocking, limits.send))
        co_return;
    }
  }
};

MediaServer::MediaServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

MediaServer::~MediaServer() { stop(); }

Expected<std::unique_ptr<MediaServer>> MediaServer::start(const AccessScope& scope, asio::thread_pool& blocking,
                                                          std::string page_origin, ListenerLimits limits) {
  limits.connections = std::min(limits.connections, descriptor_room(256));
  auto state = std::make_unique<State>(scope, blocking, std::move(page_origin), limits);
  // Port 0 lets the system choose; the real number is known only after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  beast::error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on 127.0.0.1: " + ec.message());
  const auto port = state->acceptor.local_endpoint().port();
  // Set before the thread starts, as the connections read it without a lock.
  state->gate = RequestGate{port, random_hex(32), {}};
  state->origin = "http://127.0.0.1:" + std::to_string(port);
  asio::co_spawn(state->io,
                 accept_connections(state->acceptor, state->connections,
                                    [s = state.get()](auto stream, auto ticket) {
                                      return s->connection(std::move(stream), std::move(ticket));
                                    }),
                 asio::detached);
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(state)));
}

const std::string& MediaServer::origin() const noexcept { return state_->origin; }

// The route's last slash is left off because the encoded path begins with one.
std::string MediaServer::url_for(const std::filesystem::path& path) const {
  return state_->origin + std::string(media_route.substr(0, media_route.size() - 1)) + encode_asset_path(path) +
         "?token=" + state_->gate.token;
}

void MediaServer::stop() {
  // After the first join the thread is no longer joinable, so a second call returns here.
  if (!state_->thread.joinable()) return;
  state_->io.stop();
  state_->thread.join();
}

}  // namespace djt::shell
