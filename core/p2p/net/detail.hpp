#pragma once
// Inner types of the endpoint. Everything here runs on the endpoint's strand.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/net/endpoint.hpp"
#include "p2p/net/record.hpp"
#include "p2p/net/tls_identity.hpp"
#include "p2p/net/udp_batch.hpp"

namespace djt::net::detail {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

// Every connection id this node issues has this length; packets are routed by it.
inline constexpr std::size_t cid_length = 18;
// Room kept in front of every outgoing packet for the relay header.
inline constexpr std::size_t relay_wire_overhead = 33;
// QUIC packets on a path not yet probed stay at the size every QUIC path must carry.
inline constexpr std::size_t min_payload = 1200;
// Largest datagram the endpoint sends (loopback and jumbo paths reach it).
inline constexpr std::size_t max_datagram_size = 65000;
// Written, unacknowledged bytes a stream holds before writers wait, in chunks of this size.
// No more can be in flight than the peer's stream window, whose ceiling is the same.
inline constexpr std::uint64_t send_buffer_limit = 4ull << 20;
inline constexpr std::size_t tx_chunk = 256 << 10;

// The kernel's view of the path MTU towards `to` (route MTU, lowered by ICMP feedback), as a
// UDP payload size; min_payload when unknown. An upper bound only: probes confirm it.
[[nodiscard]] std::size_t route_payload(const asio::ip::udp::endpoint& to);

[[nodiscard]] ngtcp2_tstamp now_ts();

// A secret of this node for one purpose, derived from its key: what it protects (reset
// tokens, Retry tokens) stays valid across restarts and never needs storing.
[[nodiscard]] std::array<std::uint8_t, 32> derive_secret(const SecretKey& key, std::string_view label);
inline constexpr std::string_view retry_token_label = "djt-retry-token-v1";
// How long a Retry token may be echoed back.
inline constexpr std::chrono::seconds retry_token_lifetime{10};

// Runs `work` on the strand and resumes the caller on its own executor with the result.
template <class T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> work) {
  // co_spawn needs a default-constructible result.
  auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(w);
  };
  auto result = co_await asio::co_spawn(strand, wrapped(std::move(work)), asio::use_awaitable);
  co_return std::move(*result);
}

// Wakes every coroutine waiting on it; waiters re-check their condition. The timer's expiry
// is set once, so a second waiter never cancels the first.
class Signal {
 public:
  explicit Signal(const Strand& strand)
      : timer_(std::make_shared<asio::steady_timer>(strand, Clock::time_point::max())) {}
  void notify() {
    timer_->cancel();
    if (callbacks_.empty()) return;
    auto due = std::move(callbacks_);
    callbacks_.clear();
    for (auto& fn : due) fn();
  }
  asio::awaitable<void> wait();
  // Runs `fn` once, at the next notify. It may run inside a QUIC callback, so it must only
  // queue work, never call into the connection.
  void on_next(std::function<void()> fn) { callbacks_.push_back(std::move(fn)); }
  // Also wakes at `deadline`.
  asio::awaitable<void> wait_until(Clock::time_point deadline);

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::vector<std::function<void()>> callbacks_;
};

struct StreamCore {
  StreamCore(std::shared_ptr<ConnectionCore> c, std::int64_t sid, const Strand& strand)
      : conn(std::move(c)), id(sid), strand(strand), changed(strand) {}

  std::weak_ptr<ConnectionCore> conn;
  std::int64_t id;
  Strand strand;
  Signal changed;

  // Received in order, not yet read. Flow control credit returns as the reader consumes.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front = 0;  // read position inside rx.front()
  bool rx_fin = false;
  // The buffer of a read waiting for data: what arrives while nothing is queued goes straight
  // into it, saving a copy through rx.
  std::span<std::byte> direct;
  std::size_t direct_used = 0;

  // Written bytes [tx_acked, tx_end) are held until acknowledged; [tx_sent, tx_end) are not
  // yet handed to QUIC. tx.front() starts at stream offset tx_base.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0, tx_sent = 0, tx_end = 0, tx_acked = 0;
  bool fin_requested = false, fin_sent = false;
  bool data_blocked = false;  // by the peer's flow control
  bool in_sendable = false;   // queued in the connection's send rotation

  bool closed = false;  // no more traffic either way
  std::string error;    // why it ended abnormally

  // Emptied chunks kept for reuse: fresh memory for every packet (allocation, page faults,
  // the allocator trimming its heap) cost more than the copies themselves. About a send
  // buffer's or a stream window's worth (a window rarely ends on a chunk's end): a stream
  // never holds more at once, and a chunk freed here is allocated again a moment later.
  std::vector<std::vector<std::uint8_t>> spare;
  std::vector<std::uint8_t> take_chunk(std::size_t capacity) {
    while (!spare.empty()) {
      auto chunk = std::move(spare.back());
      spare.pop_back();
      if (chunk.capacity() >= capacity) return chunk;
    }
    std::vector<std::uint8_t> chunk;
    chunk.reserve(capacity);
    return chunk;
  }
  void recycle(std::vector<std::uint8_t>&& chunk) {
    if (spare.size() >= send_buffer_limit / tx_chunk + 2) return;
    chunk.clear();
    spare.push_back(std::move(chunk));
  }
};

// Last user copy gone: close gracefully.
struct ConnectionHandle {
  explicit ConnectionHandle(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  ~ConnectionHandle();
  std::shared_ptr<ConnectionCore> core;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::shared_ptr<EndpointCore> endpoint, bool server);
  ~ConnectionCore();

  // Client: dials `expected` at `remote` (through the relay when `relay_peer` is set).
  Expected<void> start_client(const UdpAddress& local, const UdpAddress& remote,
                              const NodeId& expected, std::string alpn,
                              std::optional<NodeId> relay_peer);
  // Server: from the first Initial packet. `original_dcid`: the client's first destination
  // id, recovered from a valid Retry token that `hd` carries.
  Expected<void> start_server(const ngtcp2_pkt_hd& hd, const UdpAddress& local,
                              const UdpAddress& remote, std::optional<NodeId> relay_peer,
                              const std::optional<ngtcp2_cid>& original_dcid = std::nullopt);

  void on_packet(const ngtcp2_path& path, std::span<const std::uint8_t> packet,
                 std::optional<NodeId> relay_source);
  void schedule_write();
  void write_now();
  // Immediate close with an application error code (sends CONNECTION_CLOSE).
  void close(std::uint64_t code, std::string reason);
  // Close once no stream has data the peer has not acknowledged.
  void close_when_flushed();
  // Tears down without sending anything (peer closed, idle, endpoint closing).
  void terminate(std::string reason);

  Expected<std::shared_ptr<StreamCore>> open_stream();
  void stream_consumed(StreamCore& s, std::size_t n);
  void reset_stream(StreamCore& s, std::uint64_t code);
  void mark_sendable(StreamCore& s);

  bool relayed() const;
  void update_relayed();
  void try_direct(std::vector<UdpAddress> candidates);
  // Client only: validates a direct path to `to` and moves there once it answers. `punched`:
  // towards an address the relay's rendezvous gave.
  void migrate_to(const UdpAddress& to, bool punched);

  std::shared_ptr<EndpointCore> endpoint;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::vector<std::string> scids;  // registered in the endpoint's routing table

  std::optional<NodeId> expected_peer;  // the dialler's pin
  UdpAddress first_remote;              // where the first packet came from
  // Admitted with a Retry token: the address is real. Only these count against an address,
  // or a spoofer could shut out the host whose address it borrows.
  bool proven_address = false;
  NodeId remote{};
  bool remote_known = false;
  std::string alpn;
  std::optional<NodeId> relay_peer;  // the node id the relay forwards our packets to
  std::atomic<bool> is_relayed{false};

  enum class State { handshaking, established, closed } state = State::handshaking;
  std::string close_reason;
  Signal changed;
  asio::steady_timer expiry;
  bool alarm_set = false;  // `expiry` has a wait pending, due at alarm_at
  Clock::time_point alarm_at{};
  bool write_posted = false;
  bool flush_close = false;      // close_when_flushed pending
  std::shared_ptr<Signal> race;  // a dial waiting for this attempt
  // Hole punching while relayed: the peer's address as the relay last saw it, and when this
  // side last acted on a rendezvous or a go-ahead (a relay or peer repeating them must not
  // make it send more).
  std::optional<UdpAddress> punch_target;
  Clock::time_point punch_acted{}, go_acted{};
  // A punched path being validated: other direct candidates wait, as a new migration would
  // abandon it.
  Clock::time_point punch_validating_until{};
  // A move asked for before the handshake was confirmed, made once it is.
  std::optional<UdpAddress> migrate_when_confirmed;

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::deque<std::int64_t> sendable;  // streams with data or fin to send, in turn

 private:
  Expected<void> setup_tls(bool client);
  void arm_timer();
  void handle_error(int rv);
  void on_handshake_completed();
  bool all_flushed() const;

  friend struct Callbacks;
};

// The relay session's state: where the relay is, whether it took this node, what it sees of
// it, and the requests (lookups, publications) waiting for its answer.
struct RelaySession {
  explicit RelaySession(const Strand& s) : changed(s) {}

  // Requests to the relay awaiting their answer.
  struct Pending {
    explicit Pending(const Strand& s) : done(s) {}
    Signal done;
    std::optional<std::vector<std::uint8_t>> reply;
  };

  // Wakes everything waiting on the session (the endpoint is closing).
  void wake_all() {
    changed.notify();
    for (auto& [id, p] : pending) p->done.notify();
  }

  std::optional<UdpAddress> addr;
  std::atomic<bool> authed{false};
  Clock::time_point last_heard{};
  std::optional<UdpAddress> observed;  // our address as the relay sees it
  bool record_published = false;
  bool resolve_due = true;  // resolve the relay's name before the next session
  std::string refusal;      // why the relay last turned our session down; empty once it took it
  Signal changed;
  // The placeholder local address of relayed paths: QUIC tells paths apart by address pair,
  // and moving a relayed connection to a direct path must look like a local address change.
  UdpAddress local;
  std::uint32_t next_request = 1;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
};

// Path MTU per far end: "d" + socket address for direct paths, "r" + node id through the relay.
struct PathMtuTable {
  struct Entry {
    explicit Entry(const Strand& s) : answered(std::make_shared<Signal>(s)) {}
    std::size_t confirmed = min_payload;
    std::vector<std::size_t> trying;
    std::array<std::uint8_t, 16> token{};
    std::uint64_t generation = 0;
    std::shared_ptr<Signal> answered;
  };

  static std::string direct_key(const UdpAddress& to) {
    return "d" + std::string(reinterpret_cast<const char*>(to.data()), to.size());
  }
  static std::string relayed_key(const NodeId& peer) {
    return "r" + std::string(reinterpret_cast<const char*>(peer.bytes.data()), peer.bytes.size());
  }

  Entry* find(const std::string& key) {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  }
  // Wakes every probe in flight (the endpoint is closing).
  void wake_all() {
    for (auto& [key, m] : entries) m.answered->notify();
  }
  // Paths through the relay, which moved: they are probed anew.
  void forget_relayed() {
    std::erase_if(entries, [](const auto& kv) { return kv.first.front() == 'r'; });
  }
  // The kernel refused a datagram of `size` bytes: every path that used that size or more
  // starts again from the minimum.
  void forget_at_least(std::size_t size) {
    std::erase_if(entries, [&](const auto& kv) { return kv.second.confirmed + relay_wire_overhead >= size; });
  }

  std::map<std::string, Entry> entries;
  std::uint64_t generation = 0;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor exec, SecretKey key, EndpointOptions options);

  Expected<void> open_socket();
  void start();
  void close();

  // Hands a QUIC packet to the socket, wrapped for the relay when the path is relayed.
  void send_packet(const ngtcp2_path& path, const std::optional<NodeId>& relay_peer,
                   std::span<const std::uint8_t> packet);
  void send_raw(const UdpAddress& to, std::span<const std::uint8_t> data);
  void send_segments(const UdpAddress& to, std::span<const std::uint8_t> data, std::size_t segment);
  // Collects consecutive equal-sized packets to one address into one system call.
  // `headroom`: the packet's buffer has relay_wire_overhead writable bytes in front of it.
  void queue_packet(const ngtcp2_path& path, const std::optional<NodeId>& relay_peer,
                    std::span<const std::uint8_t> packet, bool headroom = false);
  void flush_packets();
  bool send_blocked() const { return !blocked_.empty(); }
  // Largest QUIC packet proven to reach the far end of `path`; starts probing on first use.
  std::size_t path_payload(const ngtcp2_path& path, const std::optional<NodeId>& relay_peer);
  void wait_writable(std::shared_ptr<ConnectionCore> conn);

  // The stateless reset token of one of this node's connection ids. Derived from the node
  // key, so that after a restart the node can still tell peers their connection is gone.
  void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;

  void add_cid(const ngtcp2_cid& cid, std::shared_ptr<ConnectionCore> conn);
  void remove_cid(const ngtcp2_cid& cid);
  void forget(ConnectionCore& conn);
  void connection_established(const std::shared_ptr<ConnectionCore>& conn);

  // One datagram as if it had arrived on the socket from `from`. Call on the strand; the
  // fuzzer feeds its inputs through here.
  void handle_datagram(std::span<const std::uint8_t> data, const UdpAddress& from) {
    on_datagram(data, from);
  }

  asio::awaitable<Expected<Connection>> dial(NodeAddr node, std::string alpn);
  asio::awaitable<Expected<NodeRecord>> lookup(NodeId node, Clock::time_point deadline);

  std::vector<std::string> alpns() const;
  ProtocolHandler handler_for(const std::string& alpn) const;
  void set_handler(std::string alpn, ProtocolHandler handler);

  bool is_relay_path(const ngtcp2_path& path) const;

  asio::any_io_executor exec;
  Strand strand;
  SecretKey key;
  NodeId id;
  EndpointOptions options;
  std::shared_ptr<TlsIdentity> tls;
  asio::ip::udp::socket socket;
  UdpAddress local;
  bool closed = false;
  // Where the writer builds its next packet, with relay_wire_overhead writable bytes in front.
  std::uint8_t* tx_out();

  RelaySession relay;

  std::size_t handshaking = 0;

 private:
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> relay_loop();
  asio::awaitable<void> flush_blocked();
  void on_datagram(std::span<const std::uint8_t> data, const UdpAddress& from);
  void on_quic(std::span<const std::uint8_t> data, const UdpAddress& at, const UdpAddress& from,
               std::optional<NodeId> relay_source);
  void on_relay_frame(std::span<const std::uint8_t> data);
  // Pending handshakes admitted with a Retry token from `address`.
  std::size_t handshakes_from(const asio::ip::address& address) const;
  // Address validation of a direct Initial `hd` (`size` bytes) from `from`: true to open a
  // connection (with `original_dcid` set when a Retry token proved the address); false when
  // it was answered statelessly or dropped.
  bool admit_direct(const ngtcp2_pkt_hd& hd, std::size_t size, const UdpAddress& from,
                    std::optional<ngtcp2_cid>& original_dcid);
  void on_unroutable(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                     const UdpAddress& from, const std::optional<NodeId>& relay_source,
                     std::span<const std::uint8_t> dcid);
  bool is_mtu_probe(std::span<const std::uint8_t> data) const;
  void on_mtu_probe(std::span<const std::uint8_t> data, const UdpAddress& from,
                    const std::optional<NodeId>& via);
  asio::awaitable<void> probe_path(std::string key, std::uint64_t generation, UdpAddress to,
                                   std::optional<NodeId> via);
  void path_too_big(std::size_t size);
  void send_hello();
  void move_relay(const UdpAddress& to);
  void publish_record();
  std::vector<UdpAddress> direct_addresses() const;
  // This node's addresses on its interfaces, with its port; loopback ones last.
  std::vector<UdpAddress> interface_addresses() const;
  // The relay sees this node at an address none of its interfaces has: a router translates.
  bool behind_nat() const;
  // Server side of a relayed connection: asks the relay for a rendezvous with the peer now and
  // again, with back-off, while the connection stays on the relay.
  void rendezvous(const std::shared_ptr<ConnectionCore>& conn);
  void on_punch_notice(const NodeId& peer, const UdpAddress& at);
  void on_punch_go(const NodeId& peer);

 public:
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> request(
      std::vector<std::uint8_t> frame, std::uint32_t id, Clock::time_point deadline);

 private:

  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_cid_;
  std::set<std::shared_ptr<ConnectionCore>> conns_;
  struct Blocked {
    UdpAddress to;
    std::vector<std::uint8_t> bytes;
    std::size_t segment;
  };
  std::deque<Blocked> blocked_;
  struct Batch {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(70000);
    std::size_t used = 0, segment = 0, count = 0;
    UdpAddress to;
  } batch_;
  bool gso_ = true;
  // Large packets wait where they were encrypted and leave together in one system call.
  static constexpr std::size_t tx_slots = 8;
  std::vector<std::vector<std::uint8_t>> tx_slot_ = std::vector<std::vector<std::uint8_t>>(
      tx_slots, std::vector<std::uint8_t>(relay_wire_overhead + 65536));
  std::vector<udp_batch::Datagram> large_;
  std::vector<std::weak_ptr<ConnectionCore>> writers_waiting_;
  PathMtuTable mtu_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::array<std::uint8_t, 32> retry_secret_{};
  double reset_budget_ = 0;  // stateless resets that may still be sent (refills over time)
  Clock::time_point reset_refilled_{};

  mutable std::mutex handlers_mutex_;
  std::map<std::string, ProtocolHandler> handlers_;
};

}  // namespace djt::net::detail
