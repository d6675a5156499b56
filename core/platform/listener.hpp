#pragma once
// What every TCP listener of ours admits and how long it waits: connections at once, overall
// and per address; seconds for a request to start and to arrive; and an accept loop that makes
// room or backs off when the process is out of descriptors instead of spinning.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace djt {

namespace asio = boost::asio;

struct ListenerLimits {
  std::size_t connections = 1024;  // at once, every address together
  std::size_t per_address = 64;    // at once from one address
  std::chrono::seconds idle{15};     // for the first byte of a request, kept-alive ones included
  std::chrono::seconds request{10};  // for the rest of its line and header fields; between pieces of a body
  std::chrono::seconds send{60};     // for the client to take each piece of an answer
};

// Connections the process's descriptor limit leaves room for once `reserve` descriptors are
// kept for files, the database and the like; never less than a few.
[[nodiscard]] std::size_t descriptor_room(std::size_t reserve);

// Knows the open connections of one listener, by address, and which of them wait for a
// request: those are closed, the longest waiting first, to make room for a newcomer at a bound
// or when descriptors run out. A connection busy with a request is never closed for room.
// Thread-safe.
class ConnectionTable {
  struct Shared;

 public:
  explicit ConnectionTable(ListenerLimits limits);
  ~ConnectionTable();

  // A connection's place; it leaves the table when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket();
    // True while the connection waits for (the header of) a request: it may then be closed.
    void waiting(bool yes);

   private:
    friend class ConnectionTable;
    Ticket(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };

  // A place for a connection from `address`, waiting for its first request; none when that
  // address, or the listener, is full of busy connections. `close` (called at most once, on
  // any thread) closes the connection when it must make room.
  [[nodiscard]] std::optional<Ticket> admit(const asio::ip::address& address, std::function<void()> close);
  // Closes the longest-waiting connection; false when none waits.
  bool shed_one();

  [[nodiscard]] const ListenerLimits& limits() const noexcept { return limits_; }
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t from(const asio::ip::address& address) const;
  // Connections closed to make room, and newcomers refused, since the start.
  [[nodiscard]] std::uint64_t shed() const;
  [[nodiscard]] std::uint64_t refused() const;

 private:
  ListenerLimits limits_;
  std::shared_ptr<Shared> shared_;
};

using ServeConnection =
    std::function<asio::awaitable<void>(std::shared_ptr<boost::beast::tcp_stream>, ConnectionTable::Ticket)>;

// Accepts on `acceptor` until it closes, each connection on a strand of its own, admitted by
// `table`, and spawns `serve` for it. Out of descriptors it closes a waiting connection, or
// takes the next pending one with a spare descriptor and closes it at once, then waits a short
// delay that grows (10 ms doubling up to 1 s) while the shortage lasts.
asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, ConnectionTable& table,
                                         ServeConnection serve);

// Reads the header of the next request: its first byte within `limits.idle`, the rest within
// `limits.request`; the connection counts as waiting meanwhile.
template <class Parser>
asio::awaitable<boost::beast::error_code> read_request_header(boost::beast::tcp_stream& stream,
                                                              boost::beast::flat_buffer& buffer, Parser& parser,
                                                              ConnectionTable::Ticket& ticket,
                                                              const ListenerLimits& limits) {
  boost::beast::error_code ec;
  ticket.waiting(true);
  if (buffer.size() == 0) {
    // One byte: an idle connection holds no buffer, and the parser then gets the request's
    // start with as much of the rest as has come, as it would have without this wait.
    stream.expires_after(limits.idle);
    const auto n = co_await stream.async_read_some(buffer.prepare(1), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return ec;
  }
  stream.expires_after(limits.request);
  co_await boost::beast::http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  ticket.waiting(false);
  co_return ec;
}

}  // namespace djt
