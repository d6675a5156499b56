/*
 * Adapts a connected local socket to the ByteStream interface. Socket errors in reads and writes
 * are turned into failed results instead of exceptions, and the end of the peer's data becomes a
 * read of zero bytes. The object owns its socket, which closes when the stream is destroyed.
 */
#pragma once
// A ByteStream over a local stream socket: lets the blob protocol run between two stores in
// one process (tests, benchmarks).
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "p2p/byte_stream.hpp"

namespace djt::p2p {

class SocketStream final : public ByteStream {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}

  // May return fewer bytes than asked for. The buffer should not be empty, since a zero-byte read
  // would look like the end of the stream.
  boost::asio::awaitable<Expected<std::size_t>> read_some(std::span<std::byte> buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(ec.message());
    co_return n;
  }
  boost::asio::awaitable<Expected<void>> write(std::span<const std::byte> data) override {
    boost::system::error_code ec;
    // Unlike a single read, this continues until all the data is written or an error occurs.
    co_await boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return Expected<void>{};
  }
  // Shuts only the sending side: the peer sees the end of the data while its answer can still be
  // read here. A shutdown error is ignored, so this reports success regardless.
  boost::asio::awaitable<Expected<void>> finish() override {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    co_return Expected<void>{};
  }
  void reset() override {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
  }

 private:
  Socket socket_;
};

}  // namespace djt::p2p
