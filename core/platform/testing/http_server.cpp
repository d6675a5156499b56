/*
 * Serves blocking HTTP over loopback with one accept thread and one thread per connection. A
 * connection thread parses a request, logs it, calls the handler and writes the reply, looping
 * while the connection is kept alive. The mutex guards the log, the thread list and the open
 * descriptors, which the accept thread, the connection threads and the test's own thread share.
 * Teardown ends the accept thread first, then shuts the open sockets down and joins the rest.
 */
#include "platform/testing/http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace djt::testing {
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct HttpServer::Impl {
  Handler handler;
  net::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::vector<HttpRequest> log;
  std::vector<std::thread> connections;
  std::vector<int> open_fds;

  void serve(tcp::socket socket) {
    // Outlives each request, because a read may already hold the first bytes of the next one.
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& message = parser.get();
      HttpRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header keeps only its last value.
        request.headers[name] = std::string(field.value());
      }
      request.body = message.body();
      {
        std::lock_guard lock(mutex);
        // Logged before the handler runs, so requests with dropped or broken replies are recorded
        // too.
        log.push_back(request);
      }
      // Called without the lock, so handlers of different connections may run at the same time.
      const HttpReply reply = handler(request);
      if (reply.drop) break;
      if (reply.raw) {
        net::write(socket, net::buffer(*reply.raw), ec);
        break;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      std::vector<net::const_buffer> pieces{net::buffer(head), net::buffer(reply.body)};
      net::write(socket, pieces, ec);
      if (ec || !message.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard lock(mutex);
    // Removed while the socket is still open; once closed, its number could be reused and the
    // destructor would shut down an unrelated descriptor.
    std::erase(open_fds, socket.native_handle());
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose a free one, read back below.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      tcp::socket socket(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(socket, ec);
      // Tested before ec, so that either the wake-up connection or a failed accept ends the loop
      // during teardown.
      if (impl->stopping) break;
      if (ec) continue;
      std::lock_guard lock(impl->mutex);
      impl->open_fds.push_back(socket.native_handle());
      impl->connections.emplace_back([impl, s = std::move(socket)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  {
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins happen without the lock, which serve() needs in order to finish.
    threads = std::move(impl_->connections);
  }
  for (auto& thread : threads) thread.join();
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
unsigned short HttpServer::port() const { return impl_->port; }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

unsigned short unused_port() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace djt::testing
