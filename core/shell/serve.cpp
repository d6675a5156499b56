/*
 * Serves the interface over HTTP and WebSocket on a loopback port. run_serve binds the port,
 * prints the URL with its token and runs one io_context until a signal stops it. Each client gets
 * a coroutine that reads a request, passes it through the gate and then trades the token, opens
 * the bridge, or sends a disk file or an embedded asset. Bridge text goes to the dispatcher, and
 * answers and application events come back as jobs posted to the loop. That keeps the session set
 * and the write queues on one thread, so they have no lock.
 */
#include "shell/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <iostream>
#include <memory>
#include <set>

#include "djt/settings.hpp"
#include "platform/bytes.hpp"
#include "platform/cloud_settings.hpp"
#include "platform/host_port.hpp"
#include "platform/runtime.hpp"
#include "shell/asset_http.hpp"
#include "shell/content_policy.hpp"
#include "shell/dispatcher.hpp"
#include "shell/embedded_assets.hpp"

namespace djt::shell {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Expected<std::uint16_t> parse_listen_address(std::string_view text) {
  auto address = parse_host_port(text, AnyPort::allowed);
  if (!address) return std::move(address).take_error();
  if (address->host != "127.0.0.1" && address->host != "localhost")
    return fail("serve listens on the loopback address 127.0.0.1 only");
  return address->port;
}

// The first pair with the name wins: in "/?a=1&token=ab" the pair "a=1" is passed over, four
// characters are dropped and "ab" is returned. A missing name and an empty value look the same to
// the caller. The result points into `target`, which must outlive it.
std::string_view query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without a further '&', `amp` is npos and substr takes the rest, so the last pair needs no
    // case of its own.
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The port is part of the match: on port 4321 "localhost:4321" passes, a bare "localhost" does
// not. A foreign name that resolves to loopback still arrives under its own name here and fails.
bool RequestGate::host_ok(std::string_view host) const {
  const auto p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

// No header passes, since browsers leave Origin out of a plain page load. The bridge asks for a
// non-empty one itself, in connection().
bool RequestGate::origin_ok(std::string_view origin) const {
  if (origin.empty()) return true;
  const auto p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

bool RequestGate::token_ok(std::string_view candidate) const { return djt::equal_constant_time(candidate, token); }

// Splits on ';' and trims leading spaces, so "a=b; djt_session=x" is tried as "a=b" and then
// "djt_session=x". The whole name must match, and a wrong value does not end the search.
bool RequestGate::cookie_ok(std::string_view header) const {
  while (!header.empty()) {
    const auto semi = header.find(';');
    auto item = header.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto eq = item.find('=');
    // The empty-session test matters: without it "djt_session=" would equal an empty session and
    // pass.
    if (eq != std::string_view::npos && item.substr(0, eq) == session_cookie && !session.empty() &&
        djt::equal_constant_time(item.substr(eq + 1), session))
      return true;
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return false;
}

namespace {

constexpr const char* asset_route = "/asset/";

using Request = HttpRequest;
using Response = HttpResponse;

// One WebSocket client of the bridge. Writes are queued on the loop thread.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  BridgeSession(tcp::socket socket, Dispatcher& dispatcher, Facilities& facilities, asio::io_context& loop)
      : ws_(std::move(socket)), dispatcher_(dispatcher), facilities_(facilities), loop_(loop) {}

  websocket::stream<tcp::socket>& stream() { return ws_; }

  // Safe from any thread.
  void send(Json message) {
    // The text is made on the caller's thread and the queue is touched on the loop. The captured
    // pointer keeps the session alive until the job has run.
    asio::post(loop_, [self = shared_from_this(), text = dump_json(message)]() mutable { self->enqueue(std::move(text)); });
  }

  // Loop thread only. Answers and events take one hop each onto the loop, so a command's
  // events leave before its answer, as they were sent.
  void enqueue(std::string text) {
    if (closed_) return;
    queue_.push_back(std::move(text));
    // A size of 1 means the queue was empty, so no drain is running. The message being written
    // stays at the front until it is done, so a call made meanwhile sees at least 2 and just
    // appends. Two writes never overlap, which a Beast stream does not allow.
    if (queue_.size() == 1) asio::co_spawn(loop_, shared_from_this()->drain(), asio::detached);
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    // The largest request is a library manifest save: about 270 bytes per file, so 100,000
    // files send some 27 MB, and the manifest may hold up to 1,000,000 entries.
    ws_.read_message_max(512u * 1024 * 1024);
    // One frame per message: split into 4 KiB frames, a page of the manifest reached the
    // browser as a hundred pieces to put back together on the page's main thread.
    ws_.auto_fragment(false);
    for (;;) {
      beast::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const auto text = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would come out glued to
      // this one.
      buffer.consume(buffer.size());
      // The callback owns a reference, so an answer that comes after the page has left still finds
      // a live object, and enqueue drops it. The session's address is the client's number, the
      // same one end_session gets below.
      dispatcher_.dispatch_text(text, [self](Json answer) { self->send(std::move(answer)); },
                                reinterpret_cast<std::uintptr_t>(this));
    }
    closed_ = true;
    // `self` still holds the session here, so no newer session can have the same address yet.
    facilities_.end_session(reinterpret_cast<std::uintptr_t>(this));
  }

 private:
  asio::awaitable<void> drain() {
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      beast::error_code ec;
      ws_.text(true);
      // The buffer points at the queued string without copying it. The string therefore stays at
      // the front until the write ends; a push_back on a deque does not move it.
      co_await ws_.async_write(asio::buffer(queue_.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // From here enqueue drops what it is given, so the cleared queue is not filled again.
        closed_ = true;
        queue_.clear();
        co_return;
      }
      queue_.pop_front();
    }
  }

  websocket::stream<tcp::socket> ws_;
  Dispatcher& dispatcher_;
  Facilities& facilities_;
  asio::io_context& loop_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

struct Server {
  Application& app;
  asio::io_context& loop;
  RequestGate gate;
  // The window's policy: the page may reach this server, the cloud and the lookup service.
  std::string csp = content_security_policy(cloud_settings().url, settings::musicbrainz_base);
  // Declared before the dispatcher, which is given its address: members are built in this order
  // and destroyed in reverse.
  Facilities facilities;
  Dispatcher dispatcher;
  std::set<std::shared_ptr<BridgeSession>> sessions;  // loop thread only
  bool token_spent = false;                            // loop thread only

  Server(Application& a, asio::io_context& l, RequestGate g)
      : app(a), loop(l), gate(std::move(g)), facilities(a.context(), nullptr),
        dispatcher(
            a.context(), a.commands(), [&l](std::function<void()> job) { asio::post(l, std::move(job)); },
            &facilities) {}

  // One post, then a direct enqueue, is the same single hop an answer takes. Calling send() here
  // would add a second hop and let an answer overtake events sent before it.
  void broadcast(const Json& message) {
    asio::post(loop, [this, text = dump_json(message)] {
      for (const auto& session : sessions) session->enqueue(text);
    });
  }

  // Serves one request of an authorised client; false when the connection must close.
  Response handle(const Request& req) {
    const auto target = std::string_view(req.target().data(), req.target().size());
    const auto path = path_of(target);
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return text_response(req, http::status::method_not_allowed, "method not allowed");
    // "/" and "/index.html" are one asset from here on, so the cache rule below treats both alike:
    // the page is fetched anew, other assets may be kept for an hour.
    std::string_view asset_path = path == "/" ? "/index.html" : path;
    const auto* asset = find_embedded_asset(asset_path);
    if (asset == nullptr) return text_response(req, http::status::not_found, "not found");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, beast::string_view(asset->mime.data(), asset->mime.size()));
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy", csp);
    res.set(http::field::cache_control, asset_path == "/index.html" ? "no-store" : "max-age=3600");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::get) res.body() = std::string(asset->data);
    res.prepare_payload();
    return res;
  }

  // A member's file from the asset scope, with byte ranges. False when the connection must
  // close.
  asio::awaitable<bool> serve_asset(beast::tcp_stream& stream, const Request& req, const ListenerLimits& limits) {
    const auto path = path_of(std::string_view(req.target().data(), req.target().size()));
    // "/asset/" has 7 characters and 6 are cut, so "/asset/home/dj/a.mp3" leaves "/home/dj/a.mp3"
    // with its leading slash.
    co_return co_await write_asset_response(stream, req, path.substr(std::string_view(asset_route).size() - 1),
                                            app.context().asset_scope, app.runtime().blocking(), limits.send);
  }

  // Trades the printed token for the session cookie, once: a copy of the URL seen later
  // (history, a screen share) opens nothing. A page that holds the cookie reloads as it likes.
  bool exchange_token(std::string_view candidate) {
    // A wrong candidate does not spend the token. Nothing is awaited between this test and the
    // assignment, so two connections cannot both win the exchange.
    if (token_spent || !gate.token_ok(candidate)) return false;
    token_spent = true;
    return true;
  }

  asio::awaitable<void> connection(std::shared_ptr<beast::tcp_stream> connection, ConnectionTable::Ticket ticket,
                                   ListenerLimits limits) {
    auto& stream = *connection;
    // Lives across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      Request req;
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      auto ec = co_await read_request_header(stream, buffer, parser, ticket, limits);
      if (ec) co_return;
      // Nothing served here takes a body: it is not read, the connection is answered and closed.
      const bool has_body = !parser.is_done();
      req = parser.release();
      if (has_body) {
        auto res = text_response(req, http::status::method_not_allowed, "method not allowed");
        // The unread body would otherwise be taken for the next request on this connection.
        res.keep_alive(false);
        stream.expires_after(limits.send);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      stream.expires_never();

      const auto target = std::string_view(req.target().data(), req.target().size());
      // An absent header reads as an empty view, which host_ok and cookie_ok refuse and origin_ok
      // passes. The views point into `req`, so they end with this turn of the loop.
      const auto host = std::string_view(req[http::field::host].data(), req[http::field::host].size());
      const auto origin = std::string_view(req[http::field::origin].data(), req[http::field::origin].size());
      const auto cookie = std::string_view(req[http::field::cookie].data(), req[http::field::cookie].size());
      Response res;
      bool authorised = gate.cookie_ok(cookie);
      // Host and origin come before the token, so a request that fails either cannot spend it.
      if (!gate.host_ok(host)) {
        res = text_response(req, http::status::forbidden, "forbidden host");
      } else if (!gate.origin_ok(origin)) {
        res = text_response(req, http::status::forbidden, "forbidden origin");
      } else if (!authorised && path_of(target) == "/" && exchange_token(query_value(target, "token"))) {
        // First load: trade the token in the URL for a cookie and drop it from the address bar.
        res = Response{http::status::see_other, req.version()};
        res.set(http::field::location, "/");
        // HttpOnly hides the cookie from the page's scripts, and SameSite=Strict keeps it off
        // requests that other sites start.
        res.set(http::field::set_cookie, std::string(session_cookie) + "=" + gate.session +
                                             "; Path=/; HttpOnly; SameSite=Strict");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
      } else if (!authorised) {
        res = text_response(req, http::status::forbidden, "missing or wrong access token");
      } else if (websocket::is_upgrade(req)) {
        // Browsers send Origin with a WebSocket handshake, so an empty one is refused here
        // although the gate lets it pass.
        if (path_of(target) != "/bridge" || origin.empty()) {
          res = text_response(req, http::status::forbidden, "forbidden");
        } else {
          // The socket leaves `stream` here, so both ways out of this branch return without using
          // it again.
          auto session = std::make_shared<BridgeSession>(stream.release_socket(), dispatcher, facilities, loop);
          co_await session->stream().async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          // Inserted after the handshake, so a broadcast cannot write to a stream that is not open
          // yet.
          sessions.insert(session);
          co_await session->read_loop();
          sessions.erase(session);
          co_return;
        }
      } else if (path_of(target).starts_with(asset_route)) {
        if (!co_await serve_asset(stream, req, limits)) co_return;
        // serve_asset has written its own response, so the shared write below is skipped.
        continue;
      } else {
        res = handle(req);
      }
      const bool keep = res.keep_alive();
      stream.expires_after(limits.send);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep) co_return;
    }
  }
};

}  // namespace

int run_serve(Application& app, const ServeOptions& options) {
  asio::io_context loop;
  tcp::acceptor acceptor(loop);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs if the ones before it succeeded, so `ec` keeps the first failure for the
  // message.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "dj-tarsel serve: cannot listen on 127.0.0.1:" << options.port << ": " << ec.message() << '\n';
    return 1;
  }
  // Read back from the socket because options.port may be 0; the gate and the printed URL need the
  // real number.
  const auto port = acceptor.local_endpoint().port();
  Server server(app, loop, RequestGate{port, random_hex(32), random_hex(32)});
  auto limits = options.listener;
  limits.connections = std::min(limits.connections, descriptor_room(256));
  ConnectionTable connections(limits);
  const int listener = app.events().attach(
      [&server](const std::string& name, const Json& payload) { server.broadcast(event_message(name, payload)); });

  asio::signal_set signals(loop, SIGINT, SIGTERM);
  // stop() makes run() return without waiting for open connections.
  signals.async_wait([&](const beast::error_code&, int) { loop.stop(); });
  asio::co_spawn(
      loop,
      accept_connections(acceptor, connections,
                         [&server, limits = connections.limits()](auto stream, auto ticket) {
                           return server.connection(std::move(stream), std::move(ticket), limits);
                         }),
      asio::detached);

  // The socket is already listening, so a client that connects on seeing this line waits in the
  // backlog until the loop runs. endl flushes, which a reader on a pipe depends on.
  std::cout << "http://127.0.0.1:" << port << "/?token=" << server.gate.token << std::endl;
  loop.run();
  // Before the server goes: commands still running answer through it.
  app.shutdown();
  // The handler refers to `server`, a local, so it has to be gone before this function returns.
  app.events().detach(listener);
  return 0;
}

}  // namespace djt::shell
