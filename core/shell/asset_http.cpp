/*
 * Answers one request for a local file on an open connection: the URL path is decoded, the file is
 * opened under the scope, and the range decides which bytes go out. A refusal is sent as one
 * complete text response, while a served file is sent as a header followed by raw pieces read from
 * disk. Opening and reading run on the blocking pool, so a slow disk does not hold up the
 * coroutine's thread. The boolean result tells the caller whether the connection may carry another
 * request.
 */
#include "shell/asset_http.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "platform/runtime.hpp"
#include "shell/asset_file.hpp"
#include "shell/asset_protocol.hpp"

namespace djt::shell {
namespace beast = boost::beast;
namespace http = beast::http;

HttpResponse text_response(const HttpRequest& req, http::status status, std::string body) {
  HttpResponse res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Comes after the body is set, because Content-Length is computed from it.
  res.prepare_payload();
  return res;
}

asio::awaitable<bool> write_asset_response(beast::tcp_stream& stream, const HttpRequest& req, std::string_view url_path,
                                           const AccessScope& scope, asio::thread_pool& blocking,
                                           std::chrono::seconds send) {
  auto refuse = [&](http::status status, std::string text) -> asio::awaitable<bool> {
    auto res = text_response(req, status, std::move(text));
    beast::error_code ec;
    stream.expires_after(send);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && res.keep_alive();
  };
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    co_return co_await refuse(http::status::method_not_allowed, "method not allowed");
  auto decoded = decode_asset_path(url_path);
  if (!decoded) co_return co_await refuse(http::status::forbidden, decoded.error());
  // The lambda borrows `scope` and `decoded`, so both must outlive the job on the pool. Whatever
  // the reason for a failed open, the status is 403; only the text differs.
  auto opened = co_await run_blocking(blocking, [&]() -> Expected<OpenAsset> { return open_asset(scope, *decoded); });
  if (!opened) co_return co_await refuse(http::status::forbidden, opened.error());
  auto file = std::move(*opened);
  const auto range =
      answer_range(std::string_view(req[http::field::range].data(), req[http::field::range].size()), file.size);
  http::response<http::empty_body> head{static_cast<http::status>(range.status), req.version()};
  head.set(http::field::content_type, media_type_for(*decoded));
  head.set(http::field::accept_ranges, "bytes");
  head.set(http::field::cache_control, "no-store");
  head.set("X-Content-Type-Options", "nosniff");
  if (!range.content_range.empty()) head.set(http::field::content_range, range.content_range);
  // Set by hand because the message type has an empty body: the file's bytes follow outside the
  // serializer, and the client finds their end by this length.
  head.content_length(range.length);
  head.keep_alive(req.keep_alive());
  http::response_serializer<http::empty_body> serializer(head);
  beast::error_code ec;
  stream.expires_after(send);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (req.method() == http::verb::head || range.status == 416) co_return head.keep_alive();
  std::uint64_t offset = range.first, left = range.length;
  while (left > 0) {
    // Keeps one piece of at most 262144 bytes in memory: with full reads, 600000 bytes go out as
    // 262144, 262144 and 75712.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 256 * 1024));
    auto got = co_await run_blocking(blocking, [&]() -> Expected<std::string> { return file.read(offset, want); });
    if (!got || got->empty()) co_return false;  // the file shrank: the length already sent is wrong
    // Restarted for each piece and after the disk read, so a long file may take far longer than
    // `send` in total.
    stream.expires_after(send);
    co_await asio::async_write(stream, asio::buffer(*got), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // Advances by what was read, not by what was asked for, so a short read continues at the right
    // byte.
    offset += got->size();
    left -= got->size();
  }
  co_return head.keep_alive();
}

}  // namespace djt::shell
