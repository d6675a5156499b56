// The relay session: hello and keep-alive, relayed packets in and out, moving to a relay
// that changed address, and discovery: the record this node publishes and lookups of others.
#include "p2p/net/endpoint_internal.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/redirect_error.hpp>

#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/wire.hpp"

namespace djt::net::detail {

Expected<HostPort> relay_host_port(const std::string& text) {
  auto parsed = parse_host_port(text, AnyPort::refused);
  if (!parsed) return fail("invalid relay address: " + text);
  return parsed;
}


// Connections carried by the old relay cannot follow: they end now rather than at their idle
// time-out, and paths through the relay are probed anew.
void EndpointCore::move_relay(const UdpAddress& to) {
  if (relay.addr) {
    std::vector<std::shared_ptr<ConnectionCore>> carried;
    for (auto& c : conns_)
      if (c->relayed()) carried.push_back(c);
    for (auto& c : carried) c->close(0, "relay moved");
    mtu_.forget_relayed();
  }
  relay.addr = to;
  relay.authed = false;
  relay.record_published = false;
  relay.changed.notify();
}

void EndpointCore::send_hello() {
  wire::Writer w;
  w.u8(relay_wire::hello);
  w.bytes(id.bytes);
  while (w.data().size() < relay_wire::min_hello_size) w.u8(0);
  send_raw(*relay.addr, w.data());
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
    if (!relay.authed && (relay.resolve_due || Clock::now() - last_resolved >= relay_resolve_interval)) {
      relay.resolve_due = false;
      last_resolved = Clock::now();
      auto hp = relay_host_port(relay_text);
      if (!hp) co_return;
      asio::ip::udp::resolver resolver(strand);
      error_code ec;
      auto results = co_await resolver.async_resolve(hp->host, std::to_string(hp->port),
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
      if (found && found != relay.addr) move_relay(*found);
    }
    if (!relay.addr) {
      co_await relay.changed.wait_until(Clock::now() + std::chrono::seconds(5));
      continue;
    }
    if (!relay.authed) {
      send_hello();
      co_await relay.changed.wait_until(Clock::now() + backoff);
      if (closed) break;
      if (relay.authed) {
        backoff = std::chrono::milliseconds(250);
        last_publish = Clock::now();
        publish_record();
      } else {
        // A full relay is asked again now and then, not every few seconds.
        const auto ceiling = relay.refusal.empty() ? std::chrono::seconds(4) : std::chrono::seconds(30);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, ceiling);
      }
      continue;
    }
    co_await relay.changed.wait_until(Clock::now() + options.keep_alive);
    if (closed || !relay.authed) continue;
    auto now = Clock::now();
    if (now - relay.last_heard > 3 * options.keep_alive) {
      // The relay went quiet: start a new session.
      relay.authed = false;
      relay.record_published = false;
      relay.resolve_due = true;
      continue;
    }
    wire::Writer ping;
    ping.u8(relay_wire::ping);
    ping.u64(static_cast<std::uint64_t>(now.time_since_epoch().count()));
    send_raw(*relay.addr, ping.data());
    if (now - last_publish >= options.record_refresh || !relay.record_published) {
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
  auto heard = [&] { relay.last_heard = Clock::now(); };
  switch (type) {
    case relay_wire::recv: {
      if (data.size() < 1 + 32 + 1) return;
      heard();
      NodeId src;
      in.bytes(src.bytes);
      auto packet = in.rest();
      if (std::equal(packet.begin(), packet.end(), punch_go_message.begin(), punch_go_message.end()))
        on_punch_go(src);
      else if (is_mtu_probe(packet)) on_mtu_probe(packet, *relay.addr, src);
      else on_quic(packet, relay.local, *relay.addr, src);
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
      send_raw(*relay.addr, w.data());
      return;
    }
    case relay_wire::auth_ok: {
      auto seen = in.address();
      if (!in.done()) return;
      heard();
      bool changed = !relay.observed || *relay.observed != seen;
      relay.observed = seen;
      if (!relay.authed || changed) {
        relay.refusal.clear();
        relay.authed = true;
        relay.changed.notify();
        if (changed && relay.record_published) publish_record();
      }
      return;
    }
    case relay_wire::not_authed:
      if (data.size() != 1) return;
      heard();
      if (relay.authed) {
        relay.authed = false;
        relay.record_published = false;
        relay.resolve_due = true;
        relay.changed.notify();
      }
      return;
    case relay_wire::auth_refused: {
      // A relay with no room for us is alive: say why instead of waiting for it.
      auto reason = in.rest();
      if (reason.empty() || reason.size() > 200) return;
      heard();
      relay.refusal.assign(reason.begin(), reason.end());
      return;
    }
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
      auto it = relay.pending.find(request_id);
      if (it == relay.pending.end()) return;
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
  auto pending = std::make_shared<RelaySession::Pending>(strand);
  relay.pending[request_id] = pending;
  auto wait = std::chrono::milliseconds(300);
  while (!pending->reply && !closed && Clock::now() < deadline && relay.addr) {
    send_raw(*relay.addr, frame);
    co_await pending->done.wait_until(std::min(deadline, Clock::now() + wait));
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(1));
  }
  relay.pending.erase(request_id);
  co_return std::move(pending->reply);
}

asio::awaitable<Expected<NodeRecord>> EndpointCore::lookup(NodeId node, Clock::time_point deadline) {
  auto self = shared_from_this();
  if (!relay.addr) co_return fail("discovery is not reachable");
  std::uint32_t request_id = relay.next_request++;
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
  if (!relay.observed) return false;
  auto mine = interface_addresses();
  return std::find(mine.begin(), mine.end(), *relay.observed) == mine.end();
}

void EndpointCore::publish_record() {
  if (!relay.addr || closed) return;
  auto self = shared_from_this();
  asio::co_spawn(strand,
      [self]() -> asio::awaitable<void> {
        auto relay_text = self->options.relay.empty() ? relay_address() : self->options.relay;
        auto record = make_record(self->key, relay_text, self->direct_addresses(), unix_now_ms());
        std::uint32_t request_id = self->relay.next_request++;
        wire::Writer w;
        w.u8(relay_wire::publish);
        w.u32(request_id);
        w.bytes(encode_record(record));
        auto reply = co_await self->request(w.take(), request_id,
                                            Clock::now() + std::chrono::seconds(3));
        if (reply && !reply->empty() && (*reply)[0] == relay_wire::publish_ok) {
          self->relay.record_published = true;
          self->relay.changed.notify();
        }
      },
      asio::detached);
}

}  // namespace djt::net::detail
