#pragma once
// The QUIC endpoint of a node: one UDP socket, TLS 1.3 with the node's Ed25519 key, dialling
// by node id (discovery, direct paths, relay fallback) and an accept loop that hands
// incoming connections to the handler registered for their ALPN.
//
// Every operation is an Asio awaitable and may be called from any thread of the executor
// given to `bind` (a multi-threaded pool is fine): the endpoint's state lives on its own
// strand. A Stream may have one reader and one writer at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/net/identity.hpp"
#include "platform/expected.hpp"

namespace djt::net {

namespace asio = boost::asio;
using UdpAddress = asio::ip::udp::endpoint;

namespace detail {
class EndpointCore;
class ConnectionCore;
struct ConnectionHandle;
struct StreamCore;
}  // namespace detail

// The relay and discovery server as host:port: the environment variable DJT_P2P_RELAY when
// set and not empty, else the compiled-in setting.
[[nodiscard]] std::string relay_address();

struct EndpointOptions {
  // Local UDP address; port 0 picks a free port.
  std::string bind_host = "0.0.0.0";
  std::uint16_t udp_port = 0;
  // host:port of the relay and discovery server; empty means relay_address().
  std::string relay;
  // false: no relay session, no record published, dialling needs explicit addresses.
  bool use_relay = true;
  // Direct addresses published in the discovery record. Unset: the bound address (each
  // local interface address when bound to a wildcard) and the address the relay sees.
  std::optional<std::vector<UdpAddress>> advertised;
  // How long direct paths have before the relay is raced against them.
  std::chrono::milliseconds direct_grace{800};
  // Whole dial (lookup and handshake) limit.
  std::chrono::milliseconds connect_timeout{10000};
  // A connection with no traffic for this long is closed.
  std::chrono::milliseconds idle_timeout{30000};
  // QUIC keep-alive and relay ping interval.
  std::chrono::milliseconds keep_alive{5000};
  // How often the discovery record is published again.
  std::chrono::milliseconds record_refresh{60000};
  // Direct handshakes pending beyond which a new one first has to prove that it receives at
  // its address (a Retry round trip); 0 asks it of every direct handshake.
  std::size_t retry_threshold = 64;
};

// Where a node can be reached. With no direct addresses and no relay, dialling fails.
struct NodeAddr {
  NodeId id;
  std::vector<UdpAddress> direct;
  bool use_relay = true;
};

// One bidirectional QUIC stream. Copies share the same stream.
class Stream {
 public:
  Stream() = default;

  // Up to buffer.size() bytes; 0 means the peer finished its side. Fails when the stream is
  // reset or the connection closes.
  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::byte> buffer);
  // Exactly buffer.size() bytes; fails with "stream ended early" if the peer finished first.
  asio::awaitable<Expected<void>> read_exact(std::span<std::byte> buffer);
  // Queues all of `data` for sending, waiting while the send buffer is full.
  asio::awaitable<Expected<void>> write(std::span<const std::byte> data);
  // Ends the sending side and waits until the peer has acknowledged everything written.
  asio::awaitable<Expected<void>> finish();
  // Aborts both directions with an application error code; never waits.
  void reset(std::uint64_t code = 0);

  [[nodiscard]] std::int64_t id() const noexcept;
  [[nodiscard]] bool valid() const noexcept { return core_ != nullptr; }

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<detail::ConnectionHandle> owner)
      : core_(std::move(core)), owner_(std::move(owner)) {}
  std::shared_ptr<detail::StreamCore> core_;
  // Keeps the connection open while the stream is in use.
  std::shared_ptr<detail::ConnectionHandle> owner_;
};

// An authenticated connection to one node. Copies share the same connection. It closes when
// either side closes it, when it stays idle too long, when the endpoint closes, or when the
// last copy (and the last of its streams) is dropped: then, once the peer has acknowledged
// all data written, gracefully.
class Connection {
 public:
  Connection() = default;

  // The peer's node id, proven by the TLS handshake.
  [[nodiscard]] const NodeId& remote() const noexcept;
  [[nodiscard]] const std::string& alpn() const noexcept;
  // True while the packets pass through the relay.
  [[nodiscard]] bool relayed() const noexcept;

  asio::awaitable<Expected<Stream>> open_stream();
  // The next stream the peer opens; fails once the connection is closed.
  asio::awaitable<Expected<Stream>> accept_stream();
  // Closes with an application error code; pending operations fail.
  void close(std::uint64_t code = 0);
  // Completes when the connection is closed, with the reason.
  asio::awaitable<std::string> closed();

  [[nodiscard]] bool valid() const noexcept { return handle_ != nullptr; }

 private:
  friend class detail::EndpointCore;
  explicit Connection(std::shared_ptr<detail::ConnectionHandle> handle)
      : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnectionHandle> handle_;
};

// Runs for each incoming connection that negotiated the handler's ALPN, on the executor
// given to `bind`. The connection closes when the handler returns unless copies remain.
using ProtocolHandler = std::function<asio::awaitable<void>(Connection)>;

class Endpoint {
 public:
  // Binds the UDP socket, starts the relay session and publishes the discovery record.
  // A relay that does not answer is not an error: the session keeps retrying.
  // No default for `options`: GCC 12 copies a class temporary given to a coroutine inside a
  // co_await bit by bit, leaving its strings pointing into the caller's frame. Callers pass
  // a named object.
  static asio::awaitable<Expected<std::shared_ptr<Endpoint>>> bind(
      asio::any_io_executor executor, SecretKey key, EndpointOptions options);

  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  [[nodiscard]] const NodeId& node_id() const noexcept;
  // The bound UDP address (with the actual port).
  [[nodiscard]] UdpAddress local_address() const;

  // Registers (or replaces) the handler for an ALPN; incoming connections offering no
  // registered ALPN fail their handshake.
  void accept(std::string alpn, ProtocolHandler handler);

  // Dials by node id: discovery lookup, direct addresses, relay fallback.
  asio::awaitable<Expected<Connection>> connect(NodeId node, std::string alpn);
  // Dials with known addresses (discovery is asked too when the relay is usable).
  asio::awaitable<Expected<Connection>> connect(NodeAddr node, std::string alpn);
  // Waits until the relay session is authenticated and the record published.
  asio::awaitable<Expected<void>> wait_relay_ready(std::chrono::milliseconds timeout);

  // Closes every connection and the socket. Also done by the destructor.
  void close();
  // The same, returning once done (every peer has been sent its QUIC close) or after
  // `limit`. Blocks: for a thread outside the endpoint's executor.
  void close_and_wait(std::chrono::milliseconds limit);

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace djt::net
