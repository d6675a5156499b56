#pragma once
// The relay and discovery server: authenticates nodes by a signed challenge, forwards their
// QUIC packets by destination node id without reading them, and keeps the newest validly
// signed address record of each node.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/net/identity.hpp"
#include "p2p/net/record.hpp"
#include "p2p/net/udp_batch.hpp"
#include "platform/expected.hpp"

namespace djt::relay {

namespace asio = boost::asio;
using UdpAddress = asio::ip::udp::endpoint;

struct RelayOptions {
  UdpAddress listen;
  // Bytes per second each node may push through the relay (0: unlimited); bursts up to a
  // quarter second's worth.
  std::uint64_t rate_bytes_per_second = 100ull << 20;
  std::size_t max_sessions = 20000;
  // Nodes behind one address (a club's router) share it; more is one machine making keys.
  std::size_t max_sessions_per_address = 64;
  std::size_t max_records = 100000;
  std::chrono::seconds session_timeout{60};
  std::chrono::seconds record_ttl{3600};
};

struct RelayStats {
  std::uint64_t forwarded_packets = 0;
  std::uint64_t forwarded_bytes = 0;
  std::uint64_t dropped = 0;  // unauthenticated, over the rate, unknown destination, malformed
  std::uint64_t refused_sessions = 0;  // authenticated, but the table or the address was full
};

class RelayServer {
 public:
  // Binds the UDP socket and starts serving on `io` (one thread is enough).
  static Expected<std::unique_ptr<RelayServer>> start(asio::io_context& io, RelayOptions options);
  ~RelayServer();

  [[nodiscard]] UdpAddress local() const { return local_; }
  [[nodiscard]] RelayStats stats() const { return stats_; }
  // Processes one datagram as if it had arrived from `from` (answers go out on the socket).
  // Call on the io_context's thread; the frame fuzzer feeds its inputs through here.
  void handle(std::span<std::uint8_t> datagram, const UdpAddress& from) { on_datagram(datagram, from); }
  // Closes the socket; pending work ends. Call on the io_context's thread or after it stopped.
  void stop();

 private:
  RelayServer(asio::io_context& io, RelayOptions options);
  void receive();
  // `data` is the receive buffer: forwarding rewrites its header in place.
  void on_datagram(std::span<std::uint8_t> data, const UdpAddress& from);
  void send(const UdpAddress& to, std::span<const std::uint8_t> data);
  // Forwards a packet that stays in its receive buffer: inside a receive batch it waits to go
  // out with the others in one call.
  void forward(const UdpAddress& to, std::span<const std::uint8_t> data);
  void flush_forwards();
  void sweep();
  std::array<std::uint8_t, 32> nonce_for(const UdpAddress& from, std::uint64_t issued,
                                         const net::NodeId& node) const;

  struct Session {
    net::NodeId node;
    std::chrono::steady_clock::time_point last_seen;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;
  };
  // Takes `bytes` from the session's allowance; false when the rate does not allow them.
  bool spend(Session& s, std::size_t bytes, std::chrono::steady_clock::time_point now);
  struct StoredRecord {
    std::vector<std::uint8_t> bytes;
    std::uint64_t timestamp_ms;
    std::chrono::steady_clock::time_point stored;
  };
  struct AddressHash {
    std::size_t operator()(const UdpAddress& a) const noexcept;
    std::size_t operator()(const asio::ip::address& a) const noexcept;
  };
  // Sessions come and go only through these, which keep the count per address.
  Session& open_session(const UdpAddress& from);
  void close_session(std::unordered_map<UdpAddress, Session, AddressHash>::iterator it);

  asio::io_context& io_;
  RelayOptions options_;
  asio::ip::udp::socket socket_;
  asio::steady_timer sweeper_;
  UdpAddress local_;
  static constexpr std::size_t batch_slots = 8;
  std::vector<std::uint8_t> buffer_;  // batch_slots receive buffers
  std::array<std::uint8_t, 1> peek_{};
  std::vector<net::udp_batch::Datagram> forwards_;
  bool batching_ = false;
  std::array<std::uint8_t, 32> secret_{};
  std::unordered_map<UdpAddress, Session, AddressHash> sessions_;
  std::unordered_map<net::NodeId, UdpAddress> nodes_;
  std::unordered_map<asio::ip::address, std::size_t, AddressHash> per_address_;
  std::unordered_map<net::NodeId, StoredRecord> records_;
  RelayStats stats_;
  bool stopped_ = false;
};

}  // namespace djt::relay
