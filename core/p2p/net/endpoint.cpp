// The endpoint's core: the socket, packets routed by connection id, who may open a
// connection, and connections' lifecycle. Its other concerns have files of their own:
// path_mtu, address_validation, dialling, relay_session, endpoint_handles. All state below
// lives on the strand.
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
#include "p2p/net/endpoint_internal.hpp"
#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/udp_batch.hpp"
#include "p2p/net/wire.hpp"
#include "platform/bytes.hpp"
#include "platform/host_port.hpp"

namespace djt::net {

std::string relay_address() {
  const char* env = std::getenv("DJT_P2P_RELAY");
  if (env && *env) return env;
  return settings::p2p_relay;
}

namespace detail {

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
      options(std::move(opt)), socket(strand), relay(strand),
      reset_secret_(derive_secret(key, "djt-stateless-reset-v1")),
      retry_secret_(derive_secret(key, retry_token_label)) {}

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
  relay.local = at.protocol() == asio::ip::udp::v4()
                     ? UdpAddress(asio::ip::address_v4::any(), 0)
                     : UdpAddress(asio::ip::address_v6::any(), 0);
  return {};
}

bool EndpointCore::is_relay_path(const ngtcp2_path& path) const {
  return relay.addr && same_addr(path.local, relay.local) && same_addr(path.remote, *relay.addr);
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
  relay.wake_all();
  mtu_.wake_all();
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
  if (relay.addr && from == *relay.addr) {
    on_relay_frame(data);
    return;
  }
  if (is_mtu_probe(data)) {
    on_mtu_probe(data, from, std::nullopt);
    return;
  }
  on_quic(data, local, from, std::nullopt);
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
    to = *relay.addr;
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

}  // namespace detail
}  // namespace djt::net
