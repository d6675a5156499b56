/*
 * Accepts HTTP connections and carries each one from raw bytes to answer in a coroutine. A
 * connection loops over its requests: the header is read under a limit, the path picks the body
 * limit, the body is read in pieces, and the parsed message becomes a Request that is routed by
 * path prefix to the auth, rest, storage or functions handler. The Response then goes out from
 * memory or in chunks from a file. Requests over a limit are answered without being read in full
 * and end the connection, and a WebSocket upgrade on the realtime path hands the socket over for
 * good.
 */
#include "cloud/gateway/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <limits>

#include "cloud/gateway/realtime.hpp"
#include "platform/bytes.hpp"

namespace djt::cloud {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Decodes percent escapes in one pass: "a%2Fb" gives 2 * 16 + 15 = 47, a slash. An escape that is
// cut short or has a non-hex digit is kept as it stands, so decoding cannot fail. Paths are
// decoded with `plus_is_space` false, because there a plus sign is an ordinary character.
std::string url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int h = hex_digit_value(text[i + 1]);
      const int l = hex_digit_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plus_is_space) ? ' ' : c;
  }
  return out;
}

// Splits before it decodes, so an escaped "&" or "=" stays inside its key or value. Only the first
// "=" separates: "a=b=c" gives ("a", "b=c"). Empty pairs, as in "a=1&&b=2", are skipped, a key
// without "=" gets an empty value, and repeated keys are kept in the order they were sent.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(url_decode(pair), "");
      else
        out.emplace_back(url_decode(pair.substr(0, eq)), url_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Takes the message over: its body is moved, not copied, which matters for uploads. The path is
// kept both raw and decoded, and the query is cut off before decoding, so an escaped "?" remains
// part of the path.
Request make_request(http::request<http::string_body>&& msg) {
  const auto target = std::string(msg.target());
  const auto q = target.find('?');
  Request req;
  req.method = msg.method();
  req.method_text = std::string(msg.method_string());
  req.raw_path = target.substr(0, q);
  req.path = url_decode(req.raw_path, false);
  if (q != std::string::npos) req.query = parse_query(std::string_view(target).substr(q + 1));
  req.headers = msg.base();
  req.body = std::move(msg.body());
  return req;
}

namespace {

constexpr const char* kAllowHeaders =
    "authorization, apikey, content-type, x-client-info, prefer, range, accept-profile, content-profile, "
    "x-supabase-api-version, x-upsert, cache-control, x-region, accept";

// A browser may keep this answer for 86400 seconds, one day. A request header that is missing from
// `kAllowHeaders` makes the browser hold back the real cross-origin request.
Response preflight() {
  Response r;
  r.status = 200;
  r.header("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  r.header("Access-Control-Allow-Headers", kAllowHeaders);
  r.header("Access-Control-Max-Age", "86400");
  return r;
}

std::size_t body_limit_for(const App& app, std::string_view path) {
  // Uploads carry files; everything else is small JSON.
  if (path.starts_with("/storage/v1/object/")) return 64u << 20;
  return app.limits.max_body;
}

// A request the gateway will not read further (an oversized body or header), refused in the
// shape the route's client reads.
Response refusal(std::string_view path, unsigned status, const std::string& error, const std::string& message,
                 const std::string& details) {
  // Storage clients get the status a second time in the body, as text; the auth shape below
  // carries it as a number. A path with neither prefix, an empty one included, gets the last
  // shape, with a code such as "PGRST413".
  if (path.starts_with("/storage/v1/"))
    return json_response(status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
  if (path.starts_with("/auth/v1/")) {
    auto r = json_response(status, {{"code", status}, {"error_code", status == 413 ? "request_too_large" : "request_header_too_large"},
                                    {"msg", message}, {"message", message}});
    r.header("X-Supabase-Api-Version", "2024-01-01");
    return r;
  }
  return json_response(status, {{"code", "PGRST" + std::to_string(status)},
                                {"message", error},
                                {"details", details},
                                {"hint", nullptr}});
}

Response too_large(std::string_view path, std::size_t limit) {
  if (path.starts_with("/storage/v1/"))
    return refusal(path, 413, "Payload too large", "The object exceeded the maximum allowed size", "");
  if (path.starts_with("/auth/v1/")) return refusal(path, 413, "Payload too large", "Request body too large", "");
  return refusal(path, 413, "Payload too large", "", "The request body exceeds " + std::to_string(limit) + " bytes");
}

// A header over the limit: the parser has consumed nothing, so the buffer still holds the
// start of the request, from which the route's path is read. 414 when even the request line
// did not fit, else 431.
Response header_too_large(const beast::flat_buffer& buffer, std::size_t limit) {
  // A flat_buffer keeps its bytes in one contiguous block, so a single view covers everything
  // received so far.
  const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto eol = text.find("\r\n");
  const auto line = text.substr(0, eol);
  std::string path;
  // From "GET /rest/v1/x?a=1 HTTP/1.1" this takes what follows the first space up to "?" or the
  // next space: "/rest/v1/x". If the line was cut off, the path runs to the end of the buffer;
  // with no space at all it stays empty and `refusal` uses its last shape.
  if (const auto sp = line.find(' '); sp != std::string_view::npos) {
    const auto target = line.substr(sp + 1);
    path = url_decode(target.substr(0, target.find_first_of(" ?")), false);
  }
  const bool line_fits = eol != std::string_view::npos;
  const unsigned status = line_fits ? 431 : 414;
  const std::string error = line_fits ? "Request header fields too large" : "URI too long";
  return refusal(path, status, error, error,
                 "The request line and headers may take at most " + std::to_string(limit) + " bytes");
}

// Answers preflights before any handler runs, since browsers send them without credentials. The
// handlers are awaited inside the try block, so an exception that escapes one becomes a 500 and
// the connection carries on. `req` is a reference and has to outlive the coroutine;
// `serve_connection` keeps it in its own frame.
asio::awaitable<Response> route(App& app, Request& req) {
  try {
    if (req.method == http::verb::options) co_return preflight();
    const auto& p = req.path;
    if (p.starts_with("/auth/v1/")) co_return co_await handle_auth(app, req);
    if (p.starts_with("/rest/v1/")) co_return co_await handle_rest(app, req);
    if (p.starts_with("/storage/v1/")) co_return co_await handle_storage(app, req);
    if (p.starts_with("/functions/v1/")) co_return co_await handle_functions(app, req);
    if (p == "/health" || p == "/") co_return json_response(200, {{"status", "ok"}});
    co_return json_response(404, {{"message", "no Route matched with those values"}});
  } catch (const std::exception& e) {
    co_return json_response(500, {{"message", std::string("internal error: ") + e.what()}});
  }
}

// Each piece must be taken by the client within `send`: a reader that stalls loses its
// connection instead of holding it.
asio::awaitable<void> write_response(beast::tcp_stream& stream, const Response& res, unsigned version, bool keep_alive,
                                     bool head_only, std::chrono::seconds send) {
  // Shared by the string and the file message. The handler's headers come after the fixed ones,
  // and `set` replaces a field of the same name, so a handler can override a default.
  const auto set_common = [&](auto& msg) {
    msg.version(version);
    msg.result(res.status);
    msg.set(http::field::server, "tarsels-cloud");
    msg.set("Access-Control-Allow-Origin", "*");
    msg.set("Access-Control-Expose-Headers", "Content-Range, X-Supabase-Api-Version, Content-Length, Accept-Ranges");
    for (const auto& [k, v] : res.headers) msg.set(k, v);
    msg.keep_alive(keep_alive);
  };
  beast::error_code ec;
  if (!res.file) {
    http::response<http::string_body> msg;
    set_common(msg);
    if (!head_only) msg.body() = res.body;
    // The length is that of the full body even for HEAD, where the body itself is left out.
    msg.content_length(res.body.size());
    stream.expires_after(send);
    co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  std::ifstream in(*res.file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(res.file_offset));
  http::response<http::buffer_body> msg;
  set_common(msg);
  msg.content_length(res.file_length);
  // No data with `more` set tells the serializer that the body will follow in pieces, so the
  // header can go out before the first chunk is read.
  msg.body().data = nullptr;
  msg.body().more = !head_only && res.file_length > 0;
  http::response_serializer<http::buffer_body> sr{msg};
  stream.expires_after(send);
  co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || head_only) co_return;
  std::vector<char> chunk(64 * 1024);
  std::uint64_t left = res.file_length;
  while (left > 0) {
    // A file part of 150000 bytes goes out as 65536, 65536 and 18928 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    in.read(chunk.data(), static_cast<std::streamsize>(n));
    // The header has already promised `file_length` bytes, so a file that turns out shorter, or
    // did not open, can no longer become an error answer. Closing the connection is what tells the
    // client that the body is incomplete.
    if (in.gcount() != static_cast<std::streamsize>(n)) {
      stream.close();
      co_return;
    }
    left -= n;
    msg.body().data = chunk.data();
    msg.body().size = n;
    msg.body().more = left > 0;
    stream.expires_after(send);
    co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    // With `buffer_body`, need_buffer means that this chunk was written and the next one is
    // wanted; it is no failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return;
  }
  // Ends the message. For an empty range the loop above never runs, and this is the only body
  // step.
  msg.body().data = nullptr;
  msg.body().more = false;
  stream.expires_after(send);
  co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
}

// Answers a request whose rest will not be read, then reads and drops what the client still
// sends, so that it reads the answer instead of a reset connection.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, const Response& res, unsigned version,
                                       const ListenerLimits& limits) {
  beast::error_code ec;
  co_await write_response(stream, res, version, false, false, limits.send);
  // Closing only the sending side marks the end of the answer while the client's remaining bytes
  // can still be received.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once before the loop, so the ten seconds cover the whole drain and not each read.
  stream.expires_after(std::chrono::seconds(10));
  std::vector<char> sink(64 * 1024);
  for (;;) {
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

asio::awaitable<void> serve_connection(App& app, std::shared_ptr<beast::tcp_stream> connection,
                                       ConnectionTable::Ticket ticket, ListenerLimits limits) {
  auto& stream = *connection;
  // Lives outside the loop because a read may already have taken in the start of the next request,
  // which the next parser must find here. The parser itself serves one message and is made anew
  // each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(app.limits.max_header));
    // The default limit would fail the header itself on a large Content-Length; the route's
    // limit is applied below. (boost::none would not do: 1.74 compares a length with it as "greater".)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto ec = co_await read_request_header(stream, buffer, parser, ticket, limits);
    if (ec == http::error::header_limit) {
      // No version has been parsed at this point, so the answer goes out as HTTP/1.1, which Beast
      // writes as 11.
      co_await refuse_and_close(stream, header_too_large(buffer, app.limits.max_header), 11, limits);
      co_return;
    }
    if (ec) co_return;
    const auto target = std::string(parser.get().target());
    const std::string path = url_decode(target.substr(0, target.find('?')), false);

    if (websocket::is_upgrade(parser.get()) && path == "/realtime/v1/websocket") {
      // The upgrade request is read to its end, and the deadline is then lifted, before the socket
      // leaves the stream. After the release this coroutine must not touch the stream again, hence
      // the return.
      stream.expires_after(limits.request);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      stream.expires_never();
      // Named, never temporaries: GCC 12 copies a temporary request into the coroutine's
      // frame bit by bit, its strings then point into freed memory.
      auto upgraded = stream.release_socket();
      auto request = parser.release();
      co_await app.realtime->serve(std::move(upgraded), std::move(request));
      co_return;
    }

    // A body over the route's limit gets its 413 at once; the rest of it is read and dropped
    // so that the client, still sending, reads the answer instead of a reset connection.
    const auto limit = body_limit_for(app, path);
    const auto declared = parser.content_length();
    const unsigned version = parser.get().version();
    // A declared length over the limit skips reading altogether. A body without a declared length
    // is caught by the parser's own limit in the loop, and both cases meet in the check below it.
    if (!(declared && *declared > limit)) {
      parser.body_limit(limit);  // chunked bodies are counted as they arrive
      // An upload may be long, but each piece must come within the request time.
      while (!parser.is_done()) {
        stream.expires_after(limits.request);
        co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    if ((declared && *declared > limit) || ec == http::error::body_limit) {
      co_await refuse_and_close(stream, too_large(path, limit), version, limits);
      co_return;
    }
    if (ec) co_return;
    // Lifts the deadline of the last body read, so it does not run on while the handler works;
    // `write_response` sets its own for each piece.
    stream.expires_never();
    // Has to be read before `release` moves the message out of the parser.
    const bool keep_alive = parser.get().keep_alive();
    Request req = make_request(parser.release());
    // If the client is already gone the lookup fails and `peer` keeps its initial value; the
    // request is still handled.
    if (auto remote = stream.socket().remote_endpoint(ec); !ec) req.peer = remote.address().to_string();
    Response res = co_await route(app, req);
    co_await write_response(stream, res, version, keep_alive, req.method == http::verb::head, limits.send);
    if (!keep_alive) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> accept_loop(App& app, tcp::acceptor& acceptor, ConnectionTable& connections) {
  // The lambda and the connections it starts hold `app` and `connections` by reference, so both
  // must outlive every connection. The limits are copied into each coroutine.
  co_await accept_connections(acceptor, connections, [&app, &connections](auto stream, auto ticket) {
    return serve_connection(app, std::move(stream), std::move(ticket), connections.limits());
  });
}

}  // namespace djt::cloud
