#pragma once
// What the endpoint's files share beyond the inner types: limits, wire constants of its own
// small messages, and address helpers. Everything runs on the endpoint's strand.
#include <netinet/in.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "p2p/net/detail.hpp"
#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/wire.hpp"
#include "platform/host_port.hpp"

namespace djt::net::detail {

inline constexpr std::size_t max_handshaking = 128;
// Proven handshakes one address may hold at once: a sender that answers Retries from its own
// address and then goes silent must not take every slot.
inline constexpr std::size_t max_handshaking_per_address = 8;
inline constexpr std::size_t max_connections = 4096;
inline constexpr std::size_t max_blocked_packets = 4096;
inline constexpr std::size_t max_dial_paths = 8;
inline constexpr std::size_t max_batch_bytes = 65000;
inline constexpr std::size_t max_batch_segments = 64;
inline constexpr std::size_t max_mtu_entries = 4096;
inline constexpr auto relay_resolve_interval = std::chrono::seconds(10);
// Stateless resets: at most this many per second (bursts of a second's worth), and never as
// large as the packet that caused them, so that two endpoints cannot keep each other busy.
inline constexpr double resets_per_second = 100;
inline constexpr std::size_t max_reset_size = 42;
inline constexpr std::size_t min_reset_size = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// Path MTU probes: [0x00][request][token 16][padding], answered by [0x00][answer][token 16][size 4].
// The leading zero marks them, though QUIC may start with one too (see is_mtu_probe).
inline constexpr std::uint8_t probe_request = 0x50, probe_answer = 0x41;
inline constexpr std::size_t probe_header = 2 + 16;
// Hole punching: the server of a relayed connection tells the client through the relay that
// its own router now lets the client in ([0x00][punch_go], too short to be a probe).
inline constexpr std::uint8_t punch_go = 0x47;
inline constexpr std::array<std::uint8_t, 2> punch_go_message = {0x00, punch_go};
// Rendezvous requests while a connection stays relayed: soon, then less and less often, so
// that an attempt a router spoiled is tried again once the router has forgotten it (an
// unanswered UDP flow lives 30 s in Linux's connection tracking).
inline constexpr auto first_rendezvous_wait = std::chrono::seconds(1);
inline constexpr auto max_rendezvous_wait = std::chrono::seconds(64);
// A node acts on a rendezvous or go-ahead for one connection at most this often.
inline constexpr auto min_punch_interval = std::chrono::milliseconds(250);

using asio::use_awaitable;
using boost::system::error_code;

// The relay's address from the options or the settings, or "invalid relay address: TEXT".
[[nodiscard]] Expected<HostPort> relay_host_port(const std::string& text);

inline void fill_path(ngtcp2_path& path, ngtcp2_sockaddr_union& la, ngtcp2_sockaddr_union& ra,
               const UdpAddress& local, const UdpAddress& remote) {
  std::memcpy(&la, local.data(), local.size());
  std::memcpy(&ra, remote.data(), remote.size());
  path.local = {&la.sa, static_cast<ngtcp2_socklen>(local.size())};
  path.remote = {&ra.sa, static_cast<ngtcp2_socklen>(remote.size())};
  path.user_data = nullptr;
}

inline bool same_addr(const ngtcp2_addr& a, const UdpAddress& b) {
  return a.addrlen == b.size() && std::memcmp(a.addr, b.data(), b.size()) == 0;
}

inline UdpAddress from_addr(const ngtcp2_addr& a) {
  UdpAddress out;
  std::memcpy(out.data(), a.addr, std::min<std::size_t>(a.addrlen, sizeof(sockaddr_in6)));
  return out;
}

}  // namespace djt::net::detail
