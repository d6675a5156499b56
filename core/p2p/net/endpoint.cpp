// The endpoint: socket, packet routing by connection id, dialling with relay fallback, the
// relay session and discovery requests. All state below lives on the strand.
#include "p2p/net/endpoint.hpp"

#include <ifaddrs.h>
#include <nettle/hmac.h>
#include <netinet/in.h>
#include <unistd.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <cstdlib>
#include <cstring>

#include "djt/settings.hpp"
#include "p2p/net/detail.hpp"
#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/udp_batch.hpp"
#include "p2p/net/wire.hpp"

namespace djt::net {

std::string relay_address() {
  const char* env = std::getenv("DJT_P2P_RELAY");
  if (env && *env) return env;
  return settings::p2p_relay;
}

namespace detail {
namespace {

constexpr std::size_t max_handshaking = 128;
// Proven handshakes one address may hold at once: a sender that answers Retries from its own
// address and then goes silent must not take every slot.
constexpr std::size_t max_handshaking_per_address = 8;
constexpr std::size_t max_connections = 4096;
constexpr std::size_t max_blocked_packets = 4096;
constexpr std::size_t max_dial_paths = 8;
constexpr std::size_t cid_length = 18;
constexpr std::size_t max_batch_bytes = 65000;
constexpr std::size_t max_batch_segments = 64;
constexpr std::size_t max_mtu_entries = 4096;
constexpr auto relay_resolve_interval = std::chrono::seconds(10);
// Stateless resets: at most this many per second (bursts of a second's worth), and never as
// large as the packet that caused them, so that two endpoints cannot keep each other busy.
constexpr double resets_per_second = 100;
constexpr std::size_t max_reset_size = 42;
constexpr std::size_t min_reset_size = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// Path MTU probes: [0x00][request][token 16][padding], answered by [0x00][answer][token 16][size 4].
// The leading zero marks them, though QUIC may start with one too (see is_mtu_probe).
constexpr std::uint8_t probe_request = 0x50, probe_answer = 0x41;
constexpr std::size_t probe_header = 2 + 16;
// Hole punching: the server of a relayed connection tells the client through the relay that
// its own router now lets the client in ([0x00][punch_go], too short to be a probe).
constexpr std::uint8_t punch_go = 0x47;
constexpr std::array<std::uint8_t, 2> punch_go_message = {0x00, punch_go};
// Rendezvous requests while a connection stays relayed: soon, then less and less often, so
// that an attempt a router spoiled is tried again once the router has forgotten it (an
// unanswered UDP flow lives 30 s in Linux's connection tracking).
constexpr auto first_rendezvous_wait = std::chrono::seconds(1);
constexpr auto max_rendezvous_wait = std::chrono::seconds(64);
// A node acts on a rendezvous or go-ahead for one connection at most this often.
constexpr auto min_punch_interval = std::chrono::milliseconds(250);

using asio::use_awaitable;
using boost::system::error_code;

struct HostPort {
  std::string host, port;
};

Expected<HostPort> split_host_port(const std::string& text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail("invalid relay address: " + text);
    return HostPort{text.substr(1, close - 1), text.substr(close + 2)};
  }
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    return fail("invalid relay address: " + text);
  auto port = text.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535)
    return fail("invalid relay address: " + text);
  return HostPort{text.substr(0, colon), port};
}

void fill_path(ngtcp2_path& path, ngtcp2_sockaddr_union& la, ngtcp2_sockaddr_union& ra,
               const UdpAddress& local, const UdpAddress& remote) {
  std::memcpy(&la, local.data(), local.size());
  std::memcpy(&ra, remote.data(), remote.size());
  path.local = {&la.sa, static_cast<ngtcp2_socklen>(local.size())};
  path.remote = {&ra.sa, static_cast<ngtcp2_socklen>(remote.size())};
  path.user_data = nullptr;
}

bool same_addr(const ngtcp2_addr& a, const UdpAddress& b) {
  return a.addrlen == b.size() && std::memcmp(a.addr, b.data(), b.size()) == 0;
}

UdpAddress from_addr(const ngtcp2_addr& a) {
  UdpAddress out;
  std::memcpy(out.data(), a.addr, std::min<std::size_t>(a.addrlen, sizeof(sockaddr_in6)));
  return out;
}

}  // namespace

std::size_t route_payload(const UdpAddress& to) {
  const bool v4 = to.address().is_v4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return min_payload;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  int mode = v4 ? IP_PMTUDISC_DO : IPV6_PMTUDISC_DO;
  ::setsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU_DISCOVER : IPV6_MTU_DISCOVER, &mode,
               sizeof mode);
  // Connecting a UDP socket only picks the route; nothing is sent.
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0 ||
      ::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &len) != 0)
    mtu = 0;
  ::close(fd);
  const std::size_t headers = v4 ? 20 + 8 : 40 + 8;
  if (mtu <= 0 || static_cast<std::size_t>(mtu) < headers + min_payload) return min_payload;
  return std::min(static_cast<std::size_t>(mtu) - headers, max_datagram_size);
}


std::array<std::uint8_t, 32> derive_secret(const SecretKey& key, std::string_view label) {
  std::array<std::uint8_t, 32> out{};
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.bytes.size(), key.bytes.data());
  hmac_sha256_update(&ctx, label.size(), reinterpret_cast<const std::uint8_t*>(label.data()));
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

EndpointCore::EndpointCore(asio::any_io_executor executor, SecretKey secret, EndpointOptions opt)
    : exec(executor), strand(asio::make_strand(executor)), key(secret), id(public_key(secret)),
      options(std::move(opt)), socket(strand), relay_changed(strand),
      reset_secret_(derive_secret(key, "djt-stateless-reset-v1")),
      retry_secret_(derive_secret(key, retry_token_label)) {}

void EndpointCore::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

Expected<void> EndpointCore::open_socket() {
  error_code ec;
  auto address = asio::ip::make_address(options.bind_host, ec);
  if (ec) return fail("invalid bind address: " + options.bind_host);
  UdpAddress at(address, options.udp_port);
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) return fail("cannot bind UDP " + options.bind_host + ":" +
                      std::to_string(options.udp_port) + ": " + ec.message());
  socket.non_blocking(true, ec);
  // Large socket buffers absorb bursts of a fast stream; the forced variants need privileges
  // and quietly fall back to the capped ones.
  int size = 8 << 20;
  int fd = socket.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  udp_batch::enable_receive_coalescing(fd);
  // Never fragment: a datagram larger than the path allows fails here (EMSGSIZE) or is lost,
  // which is what the path MTU probes rely on.
  const bool v4 = at.address().is_v4();
  int df = v4 ? IP_PMTUDISC_DO : IPV6_PMTUDISC_DO;
  ::setsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU_DISCOVER : IPV6_MTU_DISCOVER, &df,
               sizeof df);
  local = socket.local_endpoint(ec);
  if (ec) return fail("cannot bind UDP: " + ec.message());
  relay_local_ = at.protocol() == asio::ip::udp::v4()
                     ? UdpAddress(asio::ip::address_v4::any(), 0)
                     : UdpAddress(asio::ip::address_v6::any(), 0);
  return {};
}

bool EndpointCore::is_relay_path(const ngtcp2_path& path) const {
  return relay_addr && same_addr(path.local, relay_local_) && same_addr(path.remote, *relay_addr);
}

void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(), asio::detached);
  if (options.use_relay) asio::co_spawn(strand, relay_loop(), asio::detached);
}

void EndpointCore::close() {
  if (closed) return;
  // The connections first: a closed endpoint sends nothing, and each owes its peer a close.
  auto all = conns_;
  for (auto& c : all) c->close(0, "endpoint closed");
  closed = true;
  error_code ec;
  socket.close(ec);
  // Routes still naming a connection would keep it, and through it this endpoint, alive.
  by_cid_.clear();
  conns_.clear();
  writers_waiting_.clear();
  blocked_.clear();
  large_.clear();
  relay_changed.notify();
  for (auto& [id, p] : pending_) p->done.notify();
  for (auto& [key, m] : mtu_) m.answered->notify();
}

asio::awaitable<void> EndpointCore::receive_loop() {
  auto self = shared_from_this();
  // Several datagrams per call: a fast peer sends its packets in bursts.
  constexpr std::size_t slots = 8;
  std::vector<std::uint8_t> storage(slots * (relay_wire::max_datagram + 1));
  std::array<std::span<std::uint8_t>, slots> bufs;
  for (std::size_t i = 0; i < slots; ++i)
    bufs[i] = {storage.data() + i * (relay_wire::max_datagram + 1), relay_wire::max_datagram + 1};
  std::array<udp_batch::Received, slots> got;
  std::array<std::uint8_t, 1> peek{};
  while (!closed) {
    error_code ec;
    // A peeking receive, not a readiness wait: a wait lets a datagram that lands between the
    // drain below and the next wait go unnoticed until another one comes, and a peer waiting
    // for our acknowledgement sends nothing until its loss timer fires.
    co_await socket.async_receive(asio::buffer(peek), asio::socket_base::message_peek,
                                  asio::redirect_error(use_awaitable, ec));
    if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    // Drain what is queued before yielding, so writes coalesce behind a burst of reads.
    for (int i = 0; i < 32 && !closed; ++i) {
      long count = udp_batch::receive_many(socket.native_handle(), bufs, got);
      if (count == -EAGAIN || count == -EWOULDBLOCK) break;
      if (count <= 0) continue;  // e.g. an ICMP error for an earlier datagram
      for (long k = 0; k < count && !closed; ++k) {
        const auto& r = got[static_cast<std::size_t>(k)];
        if (r.length == 0 || r.segment == 0) continue;
        for (std::size_t at = 0; at < r.length && !closed; at += r.segment)
          on_datagram({bufs[static_cast<std::size_t>(k)].data() + at, std::min(r.segment, r.length - at)},
                      r.from);
      }
      if (static_cast<std::size_t>(count) < slots) break;  // the queue is empty
    }
  }
}

void EndpointCore::on_datagram(std::span<const std::uint8_t> data, const UdpAddress& from) {
  if (data.empty()) return;
  if (relay_addr && from == *relay_addr) {
    on_relay_frame(data);
    return;
  }
  if (is_mtu_probe(data)) {
    on_mtu_probe(data, from, std::nullopt);
    return;
  }
  on_quic(data, local, from, std::nullopt);
}

// Probes start with a zero byte, but so may QUIC: ngtcp2 greases the fixed bit on half of its
// connections (RFC 9287), and header protection then leaves a zero first byte on one packet
// in 32. A datagram carrying one of our connection ids is QUIC.
bool EndpointCore::is_mtu_probe(std::span<const std::uint8_t> data) const {
  if (data.empty() || data[0] != 0) return false;
  if (data.size() <= cid_length) return true;
  return !by_cid_.contains(std::string(reinterpret_cast<const char*>(data.data() + 1), cid_length));
}

void EndpointCore::on_quic(std::span<const std::uint8_t> data, const UdpAddress& at,
                           const UdpAddress& from, std::optional<NodeId> relay_source) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cid_length) != 0) return;
  ngtcp2_sockaddr_union la, ra;
  ngtcp2_path path;
  fill_path(path, la, ra, at, from);
  auto it = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid_.end()) {
    auto conn = it->second;  // the connection may drop its own entry while reading
    conn->on_packet(path, data, relay_source);
    return;
  }
  if (!(data[0] & 0x80)) {
    on_unroutable(data, path, from, relay_source, {vc.dcid, vc.dcidlen});
    return;
  }
  // Only a client's first packet opens a connection, and only within the limits.
  if (closed || conns_.size() >= max_connections) return;
  if (alpns().empty()) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  std::optional<ngtcp2_cid> original_dcid;
  // Paths through the relay come from nodes the relay authenticated.
  if (relay_source ? handshaking >= max_handshaking
                   : !admit_direct(hd, data.size(), from, original_dcid))
    return;
  auto conn = std::make_shared<ConnectionCore>(shared_from_this(), true);
  if (!conn->start_server(hd, at, from, relay_source, original_dcid)) return;
  conns_.insert(conn);
  ++handshaking;
  conn->on_packet(path, data, relay_source);
}

std::size_t EndpointCore::handshakes_from(const asio::ip::address& address) const {
  std::size_t n = 0;
  for (const auto& c : conns_)
    n += c->proven_address && c->state == ConnectionCore::State::handshaking &&
         c->first_remote.address() == address;
  return n;
}

// Handshakes that wait for their time-out hold a slot each, and a spoofed sender never
// answers: once many are pending, a new client first echoes a token bound to its address
// (a Retry, no state kept here), and only proven addresses get the remaining slots.
bool EndpointCore::admit_direct(const ngtcp2_pkt_hd& hd, std::size_t size, const UdpAddress& from,
                                std::optional<ngtcp2_cid>& original_dcid) {
  const auto ts = now_ts();
  const auto* sa = reinterpret_cast<const ngtcp2_sockaddr*>(from.data());
  const auto salen = static_cast<ngtcp2_socklen>(from.size());
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    const auto lifetime = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(retry_token_lifetime).count());
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                         retry_secret_.size(), hd.version, sa, salen, &hd.dcid,
                                         lifetime, ts) != 0) {
      // Forged, expired or from another address: tell a real client at once, with fewer
      // bytes than it sent.
      std::array<std::uint8_t, 256> out;
      auto n = ngtcp2_crypto_write_connection_close(out.data(), std::min(out.size(), size),
                                                    hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0 && static_cast<std::size_t>(n) <= size)
        send_raw(from, {out.data(), static_cast<std::size_t>(n)});
      return false;
    }
    if (handshaking >= max_handshaking ||
        handshakes_from(from.address()) >= max_handshaking_per_address)
      return false;
    original_dcid = odcid;
    return true;
  }
  if (handshaking < std::min(options.retry_threshold, max_handshaking)) return true;
  if (hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return false;
  ngtcp2_cid retry_scid;
  retry_scid.datalen = cid_length;
  random_bytes({retry_scid.data, cid_length});
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto token_len = ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(),
                                                      retry_secret_.size(), hd.version, sa, salen,
                                                      &retry_scid, &hd.dcid, ts);
  if (token_len < 0) return false;
  std::array<std::uint8_t, 256> out;
  auto n = ngtcp2_crypto_write_retry(out.data(), std::min(out.size(), size), hd.version, &hd.scid,
                                     &retry_scid, &hd.dcid, token.data(),
                                     static_cast<std::size_t>(token_len));
  // Never more bytes back than came in: no amplification towards a spoofed sender.
  if (n > 0 && static_cast<std::size_t>(n) <= size)
    send_raw(from, {out.data(), static_cast<std::size_t>(n)});
  return false;
}

void EndpointCore::send_packet(const ngtcp2_path& path, const std::optional<NodeId>& relay_peer,
                               std::span<const std::uint8_t> packet) {
  flush_packets();
  queue_packet(path, relay_peer, packet);
  flush_packets();
}

void EndpointCore::send_raw(const UdpAddress& to, std::span<const std::uint8_t> data) {
  send_segments(to, data, data.size());
}

void EndpointCore::send_segments(const UdpAddress& to, std::span<const std::uint8_t> data,
                                 std::size_t segment) {
  if (closed || data.empty()) return;
  if (!blocked_.empty()) {
    if (blocked_.size() < max_blocked_packets)
      blocked_.push_back({to, std::vector(data.begin(), data.end()), segment});
    return;
  }
  int err = udp_batch::send(socket.native_handle(), to, data, segment);
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
    blocked_.push_back({to, std::vector(data.begin(), data.end()), segment});
    asio::co_spawn(strand, flush_blocked(), asio::detached);
  } else if (err == EMSGSIZE) {
    path_too_big(segment);
  } else if (err != 0 && segment < data.size() && gso_) {
    // No segmentation offload here: one datagram per call from now on.
    gso_ = false;
    for (std::size_t at = 0; at < data.size(); at += segment)
      send_raw(to, data.subspan(at, std::min(segment, data.size() - at)));
  }
  // Other errors (unreachable, refused) are packet loss; QUIC recovers or times out.
}

void EndpointCore::queue_packet(const ngtcp2_path& path, const std::optional<NodeId>& relay_peer,
                                std::span<const std::uint8_t> packet, bool headroom) {
  UdpAddress to;
  std::size_t header = 0;
  if (is_relay_path(path)) {
    if (!relay_peer) return;
    to = *relay_addr;
    header = relay_wire_overhead;
  } else {
    to = from_addr(path.remote);
  }
  const std::size_t size = packet.size() + header;
  auto& b = batch_;
  if (b.count > 0 && (to != b.to || size > b.segment || b.used + size > max_batch_bytes ||
                      b.count >= max_batch_segments || !gso_))
    flush_packets();
  if (headroom && b.count == 0 && 2 * size > max_batch_bytes) {
    // A large packet goes out alone anyway: send it where it was written, without a copy.
    auto* start = const_cast<std::uint8_t*>(packet.data()) - header;
    if (header) {
      start[0] = relay_wire::send;
      std::memcpy(start + 1, relay_peer->bytes.data(), 32);
    }
    large_.push_back({to, {start, size}});
    return;
  }
  if (!large_.empty()) flush_packets();  // keeps the order packets were written in
  std::uint8_t* dst = b.buffer.data() + b.used;
  if (header) {
    dst[0] = relay_wire::send;
    std::memcpy(dst + 1, relay_peer->bytes.data(), 32);
  }
  std::memcpy(dst + header, packet.data(), packet.size());
  if (b.count == 0) {
    b.to = to;
    b.segment = size;
  }
  b.used += size;
  ++b.count;
  if (size < b.segment) flush_packets();  // only the last datagram may be shorter
}

std::uint8_t* EndpointCore::tx_out() {
  if (large_.size() >= tx_slots) flush_packets();
  return tx_slot_[large_.size()].data() + relay_wire_overhead;
}

void EndpointCore::flush_packets() {
  if (!large_.empty()) {
    std::size_t sent = 0;
    if (blocked_.empty() && !closed) sent = udp_batch::send_many(socket.native_handle(), large_);
    // What the kernel did not take goes the single way, which queues, shrinks or drops it.
    for (std::size_t i = sent; i < large_.size(); ++i)
      send_segments(large_[i].to, large_[i].bytes, large_[i].bytes.size());
    large_.clear();
  }
  auto& b = batch_;
  if (b.count == 0) return;
  send_segments(b.to, {b.buffer.data(), b.used}, b.segment);
  b.count = 0;
  b.used = 0;
}

asio::awaitable<void> EndpointCore::flush_blocked() {
  auto self = shared_from_this();
  while (!blocked_.empty() && !closed) {
    error_code ec;
    co_await socket.async_wait(asio::ip::udp::socket::wait_write,
                               asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    while (!blocked_.empty()) {
      auto& item = blocked_.front();
      int err = udp_batch::send(socket.native_handle(), item.to, item.bytes, item.segment);
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) break;
      blocked_.pop_front();
    }
  }
  if (closed) blocked_.clear();
  auto waiting = std::move(writers_waiting_);
  writers_waiting_.clear();
  for (auto& w : waiting)
    if (auto c = w.lock()) c->schedule_write();
}

void EndpointCore::wait_writable(std::shared_ptr<ConnectionCore> conn) {
  writers_waiting_.push_back(conn);
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, std::shared_ptr<ConnectionCore> conn) {
  by_cid_[std::string(reinterpret_cast<const char*>(cid.data), cid.datalen)] = std::move(conn);
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) {
  by_cid_.erase(std::string(reinterpret_cast<const char*>(cid.data), cid.datalen));
}

void EndpointCore::forget(ConnectionCore& conn) {
  auto keep = conn.shared_from_this();
  for (auto& cid : conn.scids) {
    auto it = by_cid_.find(cid);
    if (it != by_cid_.end() && it->second == keep) by_cid_.erase(it);
  }
  conn.scids.clear();
  conns_.erase(keep);
  // Destroyed after the caller's frame unwinds.
  asio::post(strand, [keep] {});
}

std::vector<std::string> EndpointCore::alpns() const {
  std::lock_guard lock(handlers_mutex_);
  std::vector<std::string> out;
  for (auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

ProtocolHandler EndpointCore::handler_for(const std::string& alpn) const {
  std::lock_guard lock(handlers_mutex_);
  auto it = handlers_.find(alpn);
  return it == handlers_.end() ? ProtocolHandler{} : it->second;
}

void EndpointCore::set_handler(std::string alpn, ProtocolHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  if (handler) handlers_[std::move(alpn)] = std::move(handler);
  else handlers_.erase(alpn);
}

namespace {
asio::awaitable<void> run_handler(ProtocolHandler handler, Connection conn) {
  try {
    co_await handler(std::move(conn));
  } catch (...) {
    // A failing handler only ends its own connection.
  }
}
}  // namespace

void EndpointCore::connection_established(const std::shared_ptr<ConnectionCore>& conn) {
  auto handler = handler_for(conn->alpn);
  if (!handler) {
    conn->close(0x100, "no handler for protocol");
    return;
  }
  Connection handle(std::make_shared<ConnectionHandle>(conn));
  asio::co_spawn(exec, run_handler(std::move(handler), std::move(handle)), asio::detached);
  if (conn->relayed()) rendezvous(conn);
}

// ---- Path MTU ----

std::size_t EndpointCore::path_payload(const ngtcp2_path& path,
                                       const std::optional<NodeId>& relay_peer) {
  const bool relayed = is_relay_path(path);
  if (relayed && !relay_peer) return min_payload;
  std::string key;
  UdpAddress to;
  if (relayed) {
    key = "r" + std::string(reinterpret_cast<const char*>(relay_peer->bytes.data()), 32);
    to = *relay_addr;
  } else {
    to = from_addr(path.remote);
    key = "d" + std::string(reinterpret_cast<const char*>(to.data()), to.size());
  }
  auto it = mtu_.find(key);
  if (it != mtu_.end()) return it->second.confirmed;
  if (closed) return min_payload;
  if (mtu_.size() >= max_mtu_entries) mtu_.clear();  // a cache: live paths probe again
  auto& entry = mtu_.emplace(key, PathMtu(strand)).first->second;
  entry.generation = ++mtu_generation_;
  random_bytes(entry.token);
  asio::co_spawn(strand, probe_path(key, entry.generation, to, relayed ? relay_peer : std::nullopt),
                 asio::detached);
  return entry.confirmed;
}

// Sends probes of the kernel's bound and of the common internet size at once and keeps the
// largest that the far end answers; silence leaves the path at the minimum size.
asio::awaitable<void> EndpointCore::probe_path(std::string key, std::uint64_t generation,
                                               UdpAddress to, std::optional<NodeId> via) {
  auto self = shared_from_this();
  const std::size_t header = via ? relay_wire_overhead : 0;
  const std::size_t bound = route_payload(to);
  std::vector<std::size_t> sizes;
  if (bound >= header + min_payload) sizes.push_back(bound - header);
  if (bound >= header + 1452 && (sizes.empty() || sizes.front() != 1452)) sizes.push_back(1452);
  auto wait = std::chrono::milliseconds(100);
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto it = mtu_.find(key);
    if (closed || it == mtu_.end() || it->second.generation != generation) co_return;
    auto& entry = it->second;
    entry.trying = sizes;
    std::erase_if(entry.trying, [&](std::size_t n) { return n <= entry.confirmed; });
    if (entry.trying.empty()) co_return;
    for (auto size : entry.trying) {
      std::vector<std::uint8_t> probe(header + size, 0);
      if (via) {
        probe[0] = relay_wire::send;
        std::memcpy(probe.data() + 1, via->bytes.data(), 32);
      }
      probe[header + 1] = probe_request;
      std::memcpy(probe.data() + header + 2, entry.token.data(), entry.token.size());
      send_raw(to, probe);
    }
    auto answered = entry.answered;
    co_await answered->wait_until(Clock::now() + wait);
    wait *= 3;
  }
}

void EndpointCore::on_mtu_probe(std::span<const std::uint8_t> data, const UdpAddress& from,
                                const std::optional<NodeId>& via) {
  if (data.size() < probe_header) return;
  if (data[1] == probe_request) {
    // Only full-sized probes are answered, and with far fewer bytes: no amplification.
    if (data.size() < min_payload) return;
    wire::Writer w;
    if (via) {
      w.u8(relay_wire::send);
      w.bytes(via->bytes);
    }
    w.u8(0);
    w.u8(probe_answer);
    w.bytes(data.subspan(2, 16));
    w.u32(static_cast<std::uint32_t>(data.size()));
    send_raw(from, w.data());
    return;
  }
  if (data[1] != probe_answer || data.size() != probe_header + 4) return;
  std::string key = via ? "r" + std::string(reinterpret_cast<const char*>(via->bytes.data()), 32)
                        : "d" + std::string(reinterpret_cast<const char*>(from.data()), from.size());
  auto it = mtu_.find(key);
  if (it == mtu_.end()) return;
  auto& entry = it->second;
  if (std::memcmp(data.data() + 2, entry.token.data(), entry.token.size()) != 0) return;
  wire::Reader in(data.subspan(probe_header));
  const std::size_t size = in.u32();
  if (std::find(entry.trying.begin(), entry.trying.end(), size) == entry.trying.end()) return;
  entry.confirmed = std::max(entry.confirmed, size);
  std::erase_if(entry.trying, [&](std::size_t n) { return n <= entry.confirmed; });
  if (entry.trying.empty()) entry.answered->notify();
}

// The kernel refused a datagram as too big (the path MTU shrank): paths that used that size
// start again from the minimum and probe anew.
void EndpointCore::path_too_big(std::size_t size) {
  std::erase_if(mtu_, [&](const auto& kv) { return kv.second.confirmed + relay_wire_overhead >= size; });
}

// ---- Stateless reset ----

// A short-header packet for no connection here is either a peer's stateless reset for one of
// ours (the connections on that path recognise their token) or a peer still using a
// connection this node no longer has: it is told so at once instead of waiting for its idle
// time-out.
void EndpointCore::on_unroutable(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                                 const UdpAddress& from, const std::optional<NodeId>& relay_source,
                                 std::span<const std::uint8_t> dcid) {
  if (closed || data.size() < min_reset_size) return;
  const auto now = Clock::now();
  reset_budget_ = std::min(resets_per_second,
                           reset_budget_ + resets_per_second *
                                               std::chrono::duration<double>(now - reset_refilled_).count());
  reset_refilled_ = now;
  if (reset_budget_ < 1) return;
  reset_budget_ -= 1;

  std::vector<std::shared_ptr<ConnectionCore>> on_path;
  for (auto& c : conns_) {
    if (!c->conn || c->state != ConnectionCore::State::established) continue;
    const auto& current = *ngtcp2_conn_get_path(c->conn);
    if (relay_source ? is_relay_path(current) && c->relay_peer == relay_source
                     : !is_relay_path(current) && same_addr(current.remote, from))
      on_path.push_back(c);
  }
  bool was_reset = false;
  for (auto& c : on_path) {
    c->on_packet(path, data, relay_source);
    was_reset = was_reset || c->state == ConnectionCore::State::closed;
  }
  if (was_reset || dcid.size() != cid_length || data.size() <= min_reset_size) return;

  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  reset_token(cid, token);
  const std::size_t size = std::min(max_reset_size, data.size() - 1);
  std::array<std::uint8_t, max_reset_size> noise{};
  random_bytes(noise);
  std::array<std::uint8_t, relay_wire_overhead + max_reset_size> out{};
  const std::size_t header = relay_source ? relay_wire_overhead : 0;
  auto n = ngtcp2_pkt_write_stateless_reset(out.data() + header, size, token, noise.data(),
                                            size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  if (relay_source) {
    out[0] = relay_wire::send;
    std::memcpy(out.data() + 1, relay_source->bytes.data(), 32);
    send_raw(*relay_addr, {out.data(), header + static_cast<std::size_t>(n)});
  } else {
    send_raw(from, {out.data(), static_cast<std::size_t>(n)});
  }
}

// ---- Dialling ----

asio::awaitable<Expected<Connection>> EndpointCore::dial(NodeAddr node, std::string alpn) {
  auto self = shared_from_this();
  if (closed) co_return fail("endpoint closed");
  if (node.id == id) co_return fail("cannot connect to own node");
  if (alpn.empty() || alpn.size() > 255) co_return fail("invalid protocol name");
  const auto start = Clock::now();
  const auto deadline = start + options.connect_timeout;
  const bool relay_ok = options.use_relay && node.use_relay && relay_addr.has_value();

  std::vector<UdpAddress> candidates;
  auto add = [&](const UdpAddress& a) {
    if (a.port() == 0 || a.protocol() != local.protocol()) return;
    if (a == local || (a.port() == local.port() && a.address().is_loopback())) return;
    if (std::find(candidates.begin(), candidates.end(), a) == candidates.end() &&
        candidates.size() < max_dial_paths)
      candidates.push_back(a);
  };
  for (auto& a : node.direct) add(a);
  std::string lookup_error;
  if (relay_ok) {
    auto record = co_await lookup(node.id, std::min(deadline, Clock::now() + std::chrono::seconds(3)));
    if (record) {
      for (auto& a : record->direct) add(a);
    } else {
      lookup_error = record.error();
    }
  }
  if (candidates.empty() && !relay_ok)
    co_return fail(lookup_error.empty() ? "no address known for node" : lookup_error);

  auto race = std::make_shared<Signal>(strand);
  std::vector<std::shared_ptr<ConnectionCore>> attempts;
  std::string last_error;
  auto launch = [&](const UdpAddress& at, const UdpAddress& to, std::optional<NodeId> via) {
    auto c = std::make_shared<ConnectionCore>(self, false);
    c->race = race;
    auto started = c->start_client(at, to, node.id, alpn, via);
    if (!started) {
      last_error = started.error();
      return;
    }
    conns_.insert(c);
    attempts.push_back(c);
  };
  for (auto& a : candidates) launch(local, a, std::nullopt);
  bool relay_started = false;

  std::shared_ptr<ConnectionCore> winner;
  for (;;) {
    bool all_closed = true;
    for (auto& c : attempts) {
      if (c->state == ConnectionCore::State::established) {
        winner = c;
        break;
      }
      if (c->state != ConnectionCore::State::closed) all_closed = false;
      else if (!c->close_reason.empty()) last_error = c->close_reason;
    }
    if (winner) break;
    // A dialled node that proved to be someone else is not retried through the relay.
    if (last_error == "peer is not the node dialled" && all_closed) break;
    auto now = Clock::now();
    if (!relay_started && relay_ok && (now >= start + options.direct_grace || all_closed)) {
      relay_started = true;
      launch(relay_local_, *relay_addr, node.id);
      continue;
    }
    if (all_closed && (relay_started || !relay_ok)) break;
    if (now >= deadline || closed) {
      last_error = closed ? "endpoint closed" : "connection timed out";
      break;
    }
    auto wake = relay_started || !relay_ok ? deadline : std::min(deadline, start + options.direct_grace);
    co_await race->wait_until(wake);
  }
  for (auto& c : attempts)
    if (c != winner) c->close(0, "superseded");
  if (!winner) {
    if (last_error.empty()) last_error = "connection failed";
    co_return fail(last_error);
  }
  winner->race.reset();
  if (winner->relayed() && !candidates.empty()) winner->try_direct(candidates);
  co_return Connection(std::make_shared<ConnectionHandle>(winner));
}

// ---- Hole punching ----

// Home routers translate addresses and let in only answers to what went out, and a Linux
// router that first sees a datagram coming in from the peer records it as an inbound flow:
// its own datagram towards that peer must then leave from another outside port, which the
// peer never hears of. So the side behind a router sends first and the other answers only
// after it has, and the dialler never sends to an address it learnt from the relay before it
// is told to. Roles follow QUIC, where only the client moves a connection: the server opens
// its router (when it is behind one) and gives the go-ahead through the relay; the client then
// validates the direct path and moves. A client behind a router of its own sends at once as
// well: with routers on both sides a path exists only when both send about together.

void ConnectionCore::migrate_to(const UdpAddress& to, bool punched) {
  if (server || state != State::established || !relayed()) return;
  const auto now = Clock::now();
  if (!punched && now < punch_validating_until) return;
  ngtcp2_sockaddr_union la, ra;
  ngtcp2_path path;
  fill_path(path, la, ra, endpoint->local, to);
  int rv = ngtcp2_conn_initiate_migration(conn, &path, now_ts());
  if (rv == NGTCP2_ERR_INVALID_STATE && punched) {
    // The relay's rendezvous can arrive before the server's confirmation of the handshake.
    migrate_when_confirmed = to;
    return;
  }
  if (rv != 0) return;
  // A path validation lasts about three round trips on the relay (the library's own timer);
  // two seconds cover a slow relay.
  if (punched) punch_validating_until = now + std::chrono::seconds(2);
  schedule_write();
}

// A relayed connection asks to move to a direct path; QUIC validates the path first and
// stays on the relay when nothing answers.
void ConnectionCore::try_direct(std::vector<UdpAddress> candidates) {
  auto self = shared_from_this();
  asio::co_spawn(endpoint->strand,
      [self, candidates]() -> asio::awaitable<void> {
        asio::steady_timer timer(self->endpoint->strand);
        for (int round = 0; round < 4; ++round) {
          timer.expires_after(std::chrono::milliseconds(300 + 700 * round));
          error_code ec;
          co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
          if (self->state != State::established || !self->relayed()) co_return;
          for (auto& to : candidates) {
            if (!self->relayed()) co_return;
            self->migrate_to(to, false);
            // One validation at a time: give it a moment before the next candidate.
            timer.expires_after(std::chrono::milliseconds(400));
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (self->state != State::established) co_return;
          }
        }
      },
      asio::detached);
}

void EndpointCore::rendezvous(const std::shared_ptr<ConnectionCore>& conn) {
  auto self = shared_from_this();
  // Waits on the connection's own signal, which its end (or the endpoint's) wakes at once.
  asio::co_spawn(strand,
      [self, c = conn]() -> asio::awaitable<void> {
        std::chrono::milliseconds wait = first_rendezvous_wait;
        auto due = Clock::now();
        while (!self->closed && c->state == ConnectionCore::State::established && c->relayed()) {
          if (Clock::now() >= due) {
            if (self->relay_authed && self->relay_addr) {
              wire::Writer w;
              w.u8(relay_wire::punch_request);
              w.bytes(c->remote.bytes);
              while (w.data().size() < relay_wire::min_punch_request_size) w.u8(0);
              self->send_raw(*self->relay_addr, w.data());
            }
            due = Clock::now() + wait;
            wait = std::min<std::chrono::milliseconds>(wait * 2, max_rendezvous_wait);
          }
          co_await c->changed.wait_until(due);
        }
      },
      asio::detached);
}

void EndpointCore::on_punch_notice(const NodeId& peer, const UdpAddress& at) {
  if (closed || at.port() == 0 || at.protocol() != local.protocol() || at.address().is_unspecified())
    return;
  const auto now = Clock::now();
  std::optional<bool> nat;  // asked once, only when some connection acts
  std::vector<std::shared_ptr<ConnectionCore>> acting;
  for (auto& c : conns_)
    if (c->remote_known && c->remote == peer && c->state == ConnectionCore::State::established &&
        c->relayed() && now - c->punch_acted >= min_punch_interval)
      acting.push_back(c);
  for (auto& c : acting) {
    c->punch_acted = now;
    c->punch_target = at;
    if (!nat) nat = behind_nat();
    if (c->server) {
      // A few datagrams open our router towards the peer (they need not arrive); then the
      // peer may come in.
      if (*nat) {
        const std::uint8_t probe[1] = {0};
        for (int i = 0; i < 3; ++i) send_raw(at, probe);
      }
      std::array<std::uint8_t, relay_wire_overhead + punch_go_message.size()> go{};
      go[0] = relay_wire::send;
      std::memcpy(go.data() + 1, peer.bytes.data(), 32);
      std::memcpy(go.data() + relay_wire_overhead, punch_go_message.data(), punch_go_message.size());
      send_raw(*relay_addr, go);
    } else if (*nat) {
      c->go_acted = now;
      c->migrate_to(at, true);
    }
  }
}

void EndpointCore::on_punch_go(const NodeId& peer) {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<ConnectionCore>> acting;
  for (auto& c : conns_)
    if (!c->server && c->remote == peer && c->punch_target && c->relayed() &&
        now - c->go_acted >= min_punch_interval)
      acting.push_back(c);
  for (auto& c : acting) {
    c->go_acted = now;
    c->migrate_to(*c->punch_target, true);
  }
}

// ---- Relay session and discovery ----

// Connections carried by the old relay cannot follow: they end now rather than at their idle
// time-out, and paths through the relay are probed anew.
void EndpointCore::move_relay(const UdpAddress& to) {
  if (relay_addr) {
    std::vector<std::shared_ptr<ConnectionCore>> carried;
    for (auto& c : conns_)
      if (c->relayed()) carried.push_back(c);
    for (auto& c : carried) c->close(0, "relay moved");
    std::erase_if(mtu_, [](const auto& kv) { return kv.first.front() == 'r'; });
  }
  relay_addr = to;
  relay_authed = false;
  record_published = false;
  relay_changed.notify();
}

void EndpointCore::send_hello() {
  wire::Writer w;
  w.u8(relay_wire::hello);
  w.bytes(id.bytes);
  while (w.data().size() < relay_wire::min_hello_size) w.u8(0);
  send_raw(*relay_addr, w.data());
}

asio::awaitable<void> EndpointCore::relay_loop() {
  auto self = shared_from_this();
  auto backoff = std::chrono::milliseconds(250);
  auto last_publish = Clock::time_point{};
  auto last_resolved = Clock::time_point{};
  const std::string relay_text = options.relay.empty() ? relay_address() : options.relay;
  while (!closed) {
    // The name is resolved again for every new session and while none is up, so that a
    // relay that moved to another address is found.
    if (!relay_authed && (relay_resolve_due || Clock::now() - last_resolved >= relay_resolve_interval)) {
      relay_resolve_due = false;
      last_resolved = Clock::now();
      auto hp = split_host_port(relay_text);
      if (!hp) co_return;
      asio::ip::udp::resolver resolver(strand);
      error_code ec;
      auto results = co_await resolver.async_resolve(hp->host, hp->port,
                                                     asio::redirect_error(use_awaitable, ec));
      if (closed) break;
      std::optional<UdpAddress> found;
      if (!ec)
        for (auto& r : results)
          if (r.endpoint().protocol() == local.protocol()) {
            found = r.endpoint();
            break;
          }
      // A failed lookup keeps the last known address.
      if (found && found != relay_addr) move_relay(*found);
    }
    if (!relay_addr) {
      co_await relay_changed.wait_until(Clock::now() + std::chrono::seconds(5));
      continue;
    }
    if (!relay_authed) {
      send_hello();
      co_await relay_changed.wait_until(Clock::now() + backoff);
      if (closed) break;
      if (relay_authed) {
        backoff = std::chrono::milliseconds(250);
        last_publish = Clock::now();
        publish_record();
      } else {
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(4));
      }
      continue;
    }
    co_await relay_changed.wait_until(Clock::now() + options.keep_alive);
    if (closed || !relay_authed) continue;
    auto now = Clock::now();
    if (now - relay_last_heard > 3 * options.keep_alive) {
      // The relay went quiet: start a new session.
      relay_authed = false;
      record_published = false;
      relay_resolve_due = true;
      continue;
    }
    wire::Writer ping;
    ping.u8(relay_wire::ping);
    ping.u64(static_cast<std::uint64_t>(now.time_since_epoch().count()));
    send_raw(*relay_addr, ping.data());
    if (now - last_publish >= options.record_refresh || !record_published) {
      last_publish = now;
      publish_record();
    }
  }
}

// Only frames of their exact shape act, and only those show the relay alive: anything else
// from the relay's address (a spoofed sender, a corrupted datagram) changes nothing.
void EndpointCore::on_relay_frame(std::span<const std::uint8_t> data) {
  wire::Reader in(data);
  auto type = in.u8();
  auto heard = [&] { relay_last_heard = Clock::now(); };
  switch (type) {
    case relay_wire::recv: {
      if (data.size() < 1 + 32 + 1) return;
      heard();
      NodeId src;
      in.bytes(src.bytes);
      auto packet = in.rest();
      if (std::equal(packet.begin(), packet.end(), punch_go_message.begin(), punch_go_message.end()))
        on_punch_go(src);
      else if (is_mtu_probe(packet)) on_mtu_probe(packet, *relay_addr, src);
      else on_quic(packet, relay_local_, *relay_addr, src);
      return;
    }
    case relay_wire::challenge: {
      std::array<std::uint8_t, 32> nonce{};
      in.bytes(nonce);
      auto issued = in.u64();
      if (!in.done()) return;
      heard();
      auto sig = sign(key, relay_wire::auth_message(nonce, issued, id));
      wire::Writer w;
      w.u8(relay_wire::auth);
      w.bytes(id.bytes);
      w.bytes(nonce);
      w.u64(issued);
      w.bytes(sig);
      send_raw(*relay_addr, w.data());
      return;
    }
    case relay_wire::auth_ok: {
      auto seen = in.address();
      if (!in.done()) return;
      heard();
      bool changed = !observed || *observed != seen;
      observed = seen;
      if (!relay_authed || changed) {
        relay_authed = true;
        relay_changed.notify();
        if (changed && record_published) publish_record();
      }
      return;
    }
    case relay_wire::not_authed:
      if (data.size() != 1) return;
      heard();
      if (relay_authed) {
        relay_authed = false;
        record_published = false;
        relay_resolve_due = true;
        relay_changed.notify();
      }
      return;
    case relay_wire::punch: {
      NodeId peer;
      in.bytes(peer.bytes);
      auto at = in.address();
      if (!in.done()) return;
      heard();
      on_punch_notice(peer, at);
      return;
    }
    case relay_wire::pong:
      if (data.size() == 1 + 8) heard();
      return;
    case relay_wire::publish_ok:
    case relay_wire::refused:
    case relay_wire::found:
    case relay_wire::not_found: {
      auto request_id = in.u32();
      if (!in.ok()) return;
      if ((type == relay_wire::publish_ok || type == relay_wire::not_found) && !in.done()) return;
      heard();
      auto it = pending_.find(request_id);
      if (it == pending_.end()) return;
      it->second->reply.emplace(data.begin(), data.end());
      it->second->done.notify();
      return;
    }
    default:
      return;
  }
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> EndpointCore::request(
    std::vector<std::uint8_t> frame, std::uint32_t request_id, Clock::time_point deadline) {
  auto self = shared_from_this();
  auto pending = std::make_shared<Pending>(strand);
  pending_[request_id] = pending;
  auto wait = std::chrono::milliseconds(300);
  while (!pending->reply && !closed && Clock::now() < deadline && relay_addr) {
    send_raw(*relay_addr, frame);
    co_await pending->done.wait_until(std::min(deadline, Clock::now() + wait));
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(1));
  }
  pending_.erase(request_id);
  co_return std::move(pending->reply);
}

asio::awaitable<Expected<NodeRecord>> EndpointCore::lookup(NodeId node, Clock::time_point deadline) {
  auto self = shared_from_this();
  if (!relay_addr) co_return fail("discovery is not reachable");
  std::uint32_t request_id = next_request_++;
  wire::Writer w;
  w.u8(relay_wire::lookup);
  w.u32(request_id);
  w.bytes(node.bytes);
  auto reply = co_await request(w.take(), request_id, deadline);
  if (!reply) co_return fail("discovery lookup timed out");
  wire::Reader in(*reply);
  auto type = in.u8();
  in.u32();
  if (type == relay_wire::not_found) co_return fail("node not found in discovery");
  if (type != relay_wire::found) co_return fail("invalid discovery answer");
  // The relay is not trusted with records: check the node's own signature here too.
  auto record = decode_record(in.rest(), unix_now_ms());
  if (!record) co_return fail(record.error());
  if (record->node != node) co_return fail("invalid node record");
  co_return record;
}

// The address the relay sees is not published when a router translates it: a dialler's
// handshake sent there before this node has sent anything towards the dialler cannot come in,
// and it makes the router give this node's own later datagrams to the dialler another outside
// port. The relay hands the address over when both sides are ready (hole punching).
std::vector<UdpAddress> EndpointCore::direct_addresses() const {
  if (options.advertised) return *options.advertised;
  auto out = interface_addresses();
  if (out.size() > NodeRecord::max_direct) out.resize(NodeRecord::max_direct);
  return out;
}

std::vector<UdpAddress> EndpointCore::interface_addresses() const {
  std::vector<UdpAddress> out, loopback;
  if (local.address().is_unspecified()) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (auto* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
        UdpAddress a;
        if (it->ifa_addr->sa_family == AF_INET && local.address().is_v4()) {
          auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
          a = UdpAddress(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), local.port());
        } else if (it->ifa_addr->sa_family == AF_INET6 && local.address().is_v6()) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sin6->sin6_addr, 16);
          auto v6 = asio::ip::address_v6(b);
          if (v6.is_link_local()) continue;
          a = UdpAddress(v6, local.port());
        } else {
          continue;
        }
        (a.address().is_loopback() ? loopback : out).push_back(a);
      }
      ::freeifaddrs(list);
    }
  } else {
    out.push_back(local);
  }
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}

bool EndpointCore::behind_nat() const {
  if (!observed) return false;
  auto mine = interface_addresses();
  return std::find(mine.begin(), mine.end(), *observed) == mine.end();
}

void EndpointCore::publish_record() {
  if (!relay_addr || closed) return;
  auto self = shared_from_this();
  asio::co_spawn(strand,
      [self]() -> asio::awaitable<void> {
        auto relay_text = self->options.relay.empty() ? relay_address() : self->options.relay;
        auto record = make_record(self->key, relay_text, self->direct_addresses(), unix_now_ms());
        std::uint32_t request_id = self->next_request_++;
        wire::Writer w;
        w.u8(relay_wire::publish);
        w.u32(request_id);
        w.bytes(encode_record(record));
        auto reply = co_await self->request(w.take(), request_id,
                                            Clock::now() + std::chrono::seconds(3));
        if (reply && !reply->empty() && (*reply)[0] == relay_wire::publish_ok) {
          self->record_published = true;
          self->relay_changed.notify();
        }
      },
      asio::detached);
}

}  // namespace detail

// ---- Public handles ----

namespace {
using detail::ConnectionCore;
using detail::StreamCore;
using asio::use_awaitable;

// Reads and writes run as plain operations on the stream's strand rather than coroutines
// spawned onto it: a spawn and its completion each queue work on the pool, and on a busy stream
// those hand-offs (one thread waking the other for every few packets) cost more than the
// bytes. An operation tries on the strand at once; if it cannot finish it tries again each time
// the stream changes, and its result reaches the caller as a continuation of the current thread.
template <class Result, class Handler, class Attempt>
struct StreamOp : std::enable_shared_from_this<StreamOp<Result, Handler, Attempt>> {
  StreamOp(std::shared_ptr<StreamCore> s, Handler h, Attempt a)
      : stream(std::move(s)), handler(std::move(h)), attempt(std::move(a)),
        work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)) {}

  void step() {
    std::optional<Result> result = attempt(*stream);
    if (!result) {
      stream->changed.on_next([self = this->shared_from_this()] {
        asio::post(self->stream->strand, [self] { self->step(); });
      });
      return;
    }
    // Never inline: the caller may call again at once, and that must not nest.
    auto caller = asio::prefer(asio::require(work, asio::execution::blocking.never),
                               asio::execution::relationship.continuation);
    asio::execution::execute(caller, [h = std::move(handler), r = std::move(*result),
                                      w = std::move(work)]() mutable { std::move(h)(std::move(r)); });
  }

  std::shared_ptr<StreamCore> stream;
  Handler handler;
  Attempt attempt;
  asio::any_io_executor work;
};

template <class Result, class Attempt>
asio::awaitable<Result> stream_op(std::shared_ptr<StreamCore> s, Attempt attempt) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, std::shared_ptr<StreamCore> s, Attempt attempt) {
        using Op = StreamOp<Result, decltype(handler), Attempt>;
        auto op = std::make_shared<Op>(s, std::move(handler), std::move(attempt));
        // Runs here when the strand is free and this thread serves the pool.
        asio::execution::execute(asio::prefer(s->strand, asio::execution::blocking.possibly),
                                 [op] { op->step(); });
      },
      asio::use_awaitable, std::move(s), std::move(attempt));
}

// nullopt: nothing to hand over yet.
std::optional<Expected<std::size_t>> try_read(StreamCore& s, std::span<std::byte> buffer) {
  // Bytes delivered straight into `buffer` come before anything queued after them.
  std::size_t n = s.direct_used;
  s.direct = {};
  s.direct_used = 0;
  if (n > 0) {
    if (auto c = s.conn.lock()) c->stream_consumed(s, n);
    return Expected<std::size_t>(n);
  }
  if (!s.rx.empty()) {
    while (n < buffer.size() && !s.rx.empty()) {
      auto& front = s.rx.front();
      std::size_t take = std::min(buffer.size() - n, front.size() - s.rx_front);
      std::memcpy(buffer.data() + n, front.data() + s.rx_front, take);
      n += take;
      s.rx_front += take;
      if (s.rx_front == front.size()) {
        s.recycle(std::move(front));
        s.rx.pop_front();
        s.rx_front = 0;
      }
    }
    if (auto c = s.conn.lock()) c->stream_consumed(s, n);
    return Expected<std::size_t>(n);
  }
  if (!s.error.empty()) return Expected<std::size_t>(fail(s.error));
  if (s.rx_fin || buffer.empty()) return Expected<std::size_t>(std::size_t{0});
  if (s.closed) return Expected<std::size_t>(fail("stream closed"));
  s.direct = buffer;
  return std::nullopt;
}

// Copies into the send queue as far as the queue's bound allows; done when all is queued.
struct WriteAttempt {
  const std::uint8_t* bytes;
  std::size_t left;

  std::optional<Expected<void>> operator()(StreamCore& s) {
    while (left > 0) {
      if (!s.error.empty()) return Expected<void>(fail(s.error));
      if (s.fin_requested) return Expected<void>(fail("stream already finished"));
      auto c = s.conn.lock();
      if (!c || c->state == ConnectionCore::State::closed || s.closed)
        return Expected<void>(
            fail(c && !c->close_reason.empty() ? c->close_reason : "stream closed"));
      std::uint64_t held = s.tx_end - s.tx_acked;
      if (held >= detail::send_buffer_limit) return std::nullopt;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, detail::send_buffer_limit - held));
      std::size_t done = 0;
      while (done < n) {
        // Chunks never reallocate: QUIC points into them until the bytes are acknowledged.
        if (s.tx.empty() || s.tx.back().capacity() == s.tx.back().size())
          s.tx.push_back(s.take_chunk(detail::tx_chunk));
        auto& back = s.tx.back();
        std::size_t take = std::min(n - done, back.capacity() - back.size());
        back.insert(back.end(), bytes + done, bytes + done + take);
        done += take;
      }
      bytes += n;
      left -= n;
      s.tx_end += n;
      c->mark_sendable(s);
    }
    return Expected<void>{};
  }
};

asio::awaitable<Expected<void>> stream_finish(std::shared_ptr<StreamCore> s) {
  if (!s->fin_requested && s->error.empty()) {
    s->fin_requested = true;
    if (auto c = s->conn.lock()) c->mark_sendable(*s);
  }
  for (;;) {
    if (!s->error.empty()) co_return fail(s->error);
    if (s->fin_sent && s->tx_acked >= s->tx_end) co_return Expected<void>{};
    auto c = s->conn.lock();
    if (!c || c->state == ConnectionCore::State::closed)
      co_return fail(c && !c->close_reason.empty() ? c->close_reason : "connection closed");
    if (s->closed) co_return Expected<void>{};
    co_await s->changed.wait();
  }
}

asio::awaitable<Expected<std::shared_ptr<StreamCore>>> conn_open_stream(
    std::shared_ptr<ConnectionCore> c) {
  for (;;) {
    if (c->state == ConnectionCore::State::closed) co_return fail(c->close_reason);
    if (ngtcp2_conn_get_streams_bidi_left(c->conn) > 0) co_return c->open_stream();
    co_await c->changed.wait();
  }
}

asio::awaitable<Expected<std::shared_ptr<StreamCore>>> conn_accept_stream(
    std::shared_ptr<ConnectionCore> c) {
  for (;;) {
    if (!c->incoming.empty()) {
      auto s = c->incoming.front();
      c->incoming.pop_front();
      co_return s;
    }
    if (c->state == ConnectionCore::State::closed) co_return fail(c->close_reason);
    co_await c->changed.wait();
  }
}

asio::awaitable<std::string> conn_closed(std::shared_ptr<ConnectionCore> c) {
  while (c->state != ConnectionCore::State::closed) co_await c->changed.wait();
  co_return c->close_reason;
}

asio::awaitable<Expected<void>> wait_ready(std::shared_ptr<detail::EndpointCore> core,
                                           std::chrono::milliseconds timeout) {
  auto deadline = detail::Clock::now() + timeout;
  while (!(core->relay_authed && core->record_published)) {
    if (core->closed) co_return fail("endpoint closed");
    if (!core->options.use_relay) co_return fail("relay disabled");
    if (detail::Clock::now() >= deadline) co_return fail("relay not reachable");
    co_await core->relay_changed.wait_until(deadline);
  }
  co_return Expected<void>{};
}

}  // namespace

asio::awaitable<Expected<std::size_t>> Stream::read_some(std::span<std::byte> buffer) {
  if (!core_) co_return fail("invalid stream");
  co_return co_await stream_op<Expected<std::size_t>>(
      core_, [buffer](StreamCore& s) { return try_read(s, buffer); });
}

asio::awaitable<Expected<void>> Stream::read_exact(std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await read_some(buffer.subspan(got));
    if (!n) co_return std::move(n).take_error();
    if (*n == 0) co_return fail("stream ended early");
    got += *n;
  }
  co_return Expected<void>{};
}

asio::awaitable<Expected<void>> Stream::write(std::span<const std::byte> data) {
  if (!core_) co_return fail("invalid stream");
  co_return co_await stream_op<Expected<void>>(
      core_, WriteAttempt{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

asio::awaitable<Expected<void>> Stream::finish() {
  if (!core_) co_return fail("invalid stream");
  co_return co_await detail::on_strand(core_->strand, stream_finish(core_));
}

void Stream::reset(std::uint64_t code) {
  if (!core_) return;
  asio::post(core_->strand, [s = core_, code] {
    if (auto c = s->conn.lock()) c->reset_stream(*s, code);
  });
}

std::int64_t Stream::id() const noexcept { return core_ ? core_->id : -1; }

const NodeId& Connection::remote() const noexcept { return handle_->core->remote; }
const std::string& Connection::alpn() const noexcept { return handle_->core->alpn; }
bool Connection::relayed() const noexcept { return handle_->core->relayed(); }

asio::awaitable<Expected<Stream>> Connection::open_stream() {
  if (!handle_) co_return fail("invalid connection");
  auto s = co_await detail::on_strand(handle_->core->endpoint->strand, conn_open_stream(handle_->core));
  if (!s) co_return std::move(s).take_error();
  co_return Stream(std::move(*s), handle_);
}

asio::awaitable<Expected<Stream>> Connection::accept_stream() {
  if (!handle_) co_return fail("invalid connection");
  auto s = co_await detail::on_strand(handle_->core->endpoint->strand, conn_accept_stream(handle_->core));
  if (!s) co_return std::move(s).take_error();
  co_return Stream(std::move(*s), handle_);
}

void Connection::close(std::uint64_t code) {
  if (!handle_) return;
  asio::post(handle_->core->endpoint->strand,
             [c = handle_->core, code] { c->close(code, "closed locally"); });
}

asio::awaitable<std::string> Connection::closed() {
  if (!handle_) co_return "invalid connection";
  co_return co_await detail::on_strand(handle_->core->endpoint->strand, conn_closed(handle_->core));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() { close(); }

asio::awaitable<Expected<std::shared_ptr<Endpoint>>> Endpoint::bind(
    asio::any_io_executor executor, SecretKey key, EndpointOptions options) {
  if (options.use_relay) {
    auto relay = detail::split_host_port(options.relay.empty() ? relay_address() : options.relay);
    if (!relay) co_return std::move(relay).take_error();
  }
  auto core = std::make_shared<detail::EndpointCore>(executor, key, std::move(options));
  auto tls = TlsIdentity::create(key);
  if (!tls) co_return std::move(tls).take_error();
  core->tls = std::move(*tls);
  if (auto opened = core->open_socket(); !opened) co_return std::move(opened).take_error();
  core->start();
  co_return std::shared_ptr<Endpoint>(new Endpoint(core));
}

const NodeId& Endpoint::node_id() const noexcept { return core_->id; }

UdpAddress Endpoint::local_address() const { return core_->local; }

void Endpoint::accept(std::string alpn, ProtocolHandler handler) {
  core_->set_handler(std::move(alpn), std::move(handler));
}

asio::awaitable<Expected<Connection>> Endpoint::connect(NodeId node, std::string alpn) {
  NodeAddr addr{node, {}, true};  // named: see bind
  co_return co_await connect(std::move(addr), std::move(alpn));
}

asio::awaitable<Expected<Connection>> Endpoint::connect(NodeAddr node, std::string alpn) {
  co_return co_await detail::on_strand(core_->strand, core_->dial(std::move(node), std::move(alpn)));
}

bool Endpoint::relay_connected() const noexcept { return core_->relay_authed.load(); }

asio::awaitable<Expected<void>> Endpoint::wait_relay_ready(std::chrono::milliseconds timeout) {
  co_return co_await detail::on_strand(core_->strand, wait_ready(core_, timeout));
}

void Endpoint::close() {
  asio::post(core_->strand, [c = core_] { c->close(); });
}

void Endpoint::close_and_wait(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(core_->strand, [c = core_, done] {
    c->close();
    done->set_value();
  });
  closed.wait_for(limit);
}

}  // namespace djt::net
