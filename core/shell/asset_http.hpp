#pragma once
// A member's file answered over HTTP/1.1, with byte ranges so that the media element can
// seek: the one way both loopback servers (`serve` and the desktop window's media server)
// send local files.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/access_scope.hpp"

namespace djt::shell {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A short plain-text answer (errors), never cached.
[[nodiscard]] HttpResponse text_response(const HttpRequest& req, boost::beast::http::status status, std::string body);

// Answers a GET or HEAD for the file that `url_path` (percent-encoded, "/home/dj/a.mp3")
// names, when `scope` allows it and it is a regular file; anything else is refused (405 or
// 403). Disk work runs on `blocking`; the client must take each piece within `send` (a paused
// media element asks again with a range). False when the connection must close.
boost::asio::awaitable<bool> write_asset_response(boost::beast::tcp_stream& stream, const HttpRequest& req,
                                                  std::string_view url_path, const AccessScope& scope,
                                                  boost::asio::thread_pool& blocking, std::chrono::seconds send);

}  // namespace djt::shell
