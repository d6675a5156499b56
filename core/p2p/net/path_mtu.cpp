// Path MTU: each path probed at the kernel's bound and at the common internet size, the
// largest answered kept; probes of the far end answered here.
#include "p2p/net/endpoint_internal.hpp"

#include <boost/asio/redirect_error.hpp>

#include "platform/bytes.hpp"

namespace djt::net::detail {

// Probes start with a zero byte, but so may QUIC: ngtcp2 greases the fixed bit on half of its
// connections (RFC 9287), and header protection then leaves a zero first byte on one packet
// in 32. A datagram carrying one of our connection ids is QUIC.
bool EndpointCore::is_mtu_probe(std::span<const std::uint8_t> data) const {
  if (data.empty() || data[0] != 0) return false;
  if (data.size() <= cid_length) return true;
  return !by_cid_.contains(std::string(reinterpret_cast<const char*>(data.data() + 1), cid_length));
}

std::size_t EndpointCore::path_payload(const ngtcp2_path& path,
                                       const std::optional<NodeId>& relay_peer) {
  const bool relayed = is_relay_path(path);
  if (relayed && !relay_peer) return min_payload;
  const UdpAddress to = relayed ? *relay.addr : from_addr(path.remote);
  std::string key = relayed ? PathMtuTable::relayed_key(*relay_peer) : PathMtuTable::direct_key(to);
  if (const auto* known = mtu_.find(key)) return known->confirmed;
  if (closed) return min_payload;
  if (mtu_.entries.size() >= max_mtu_entries) mtu_.entries.clear();  // a cache: live paths probe again
  auto& entry = mtu_.entries.emplace(key, PathMtuTable::Entry(strand)).first->second;
  entry.generation = ++mtu_.generation;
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
    auto* found = mtu_.find(key);
    if (closed || !found || found->generation != generation) co_return;
    auto& entry = *found;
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
  auto* found = mtu_.find(via ? PathMtuTable::relayed_key(*via) : PathMtuTable::direct_key(from));
  if (!found) return;
  auto& entry = *found;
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
void EndpointCore::path_too_big(std::size_t size) { mtu_.forget_at_least(size); }

}  // namespace djt::net::detail
