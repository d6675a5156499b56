#pragma once
// The datagram protocol between a node and tarsels-relay, on the node's QUIC socket.
//
// A node proves its id by signing a challenge the relay derived from the node's address; only
// then may it send packets (forwarded by destination node id, opaque to the relay). Records
// are published and looked up on the same socket.
//
//   hello      node->relay  [type][node 32][padding 8+] (at least as long as a challenge)
//   challenge  relay->node  [type][nonce 32][issued ms 8]
//   auth       node->relay  [type][node 32][nonce 32][issued ms 8][signature 64]
//   auth_ok    relay->node  [type][observed address]
//   not_authed relay->node  [type]                    (sender has no session: authenticate again)
//   auth_refused relay->node [type][reason text]      (a valid auth, but the relay has no room:
//              full, or too many sessions from the sender's address; nodes that predate it
//              ignore it as an unknown type)
//   send       node->relay  [type][destination 32][QUIC packet]
//   recv       relay->node  [type][source 32][QUIC packet]
//   ping/pong  both ways    [type][token 8]
//   publish    node->relay  [type][request 4][record]
//   publish_ok relay->node  [type][request 4]
//   refused    relay->node  [type][request 4][reason text]
//   lookup     node->relay  [type][request 4][node 32]
//   found      relay->node  [type][request 4][record]
//   not_found  relay->node  [type][request 4]
//   punch_request node->relay [type][peer 32][padding] (at least as long as the answer)
//   punch      relay->node  [type][peer 32][the peer's address as the relay sees it]
//              (to both nodes at once, each naming the other: a rendezvous for hole punching)
#include <cstdint>
#include <string_view>
#include <vector>

#include "p2p/net/identity.hpp"

namespace djt::net::relay_wire {

enum Type : std::uint8_t {
  hello = 0xa1,
  challenge = 0xa2,
  auth = 0xa3,
  auth_ok = 0xa4,
  not_authed = 0xa5,
  auth_refused = 0xa6,
  send = 0xb1,
  recv = 0xb2,
  ping = 0xc1,
  pong = 0xc2,
  publish = 0xd1,
  publish_ok = 0xd2,
  refused = 0xd3,
  lookup = 0xd4,
  found = 0xd5,
  not_found = 0xd6,
  punch_request = 0xe1,
  punch = 0xe2,
};

// The largest datagram either side accepts; anything longer is dropped.
inline constexpr std::size_t max_datagram = 65535;
// Header bytes a relayed packet carries in front of the QUIC packet.
inline constexpr std::size_t forward_overhead = 33;
// The relay answers a hello with a challenge of this size and drops shorter hellos, so that a
// hello from a spoofed address never draws more bytes than it carried.
inline constexpr std::size_t challenge_size = 1 + 32 + 8;
inline constexpr std::size_t min_hello_size = challenge_size;
// A punch request is padded to the largest answer it draws (an IPv6 address).
inline constexpr std::size_t min_punch_request_size = 1 + 32 + 1 + 16 + 2;
// What a punch request costs from the sender's relay allowance: it makes the relay send twice.
inline constexpr std::size_t punch_request_cost = 2 * min_punch_request_size;
// A challenge is accepted for this long after the relay issued it.
inline constexpr std::uint64_t challenge_lifetime_ms = 30'000;

// The bytes a node signs to authenticate.
inline std::vector<std::uint8_t> auth_message(const std::array<std::uint8_t, 32>& nonce,
                                              std::uint64_t issued_ms, const NodeId& node) {
  constexpr std::string_view context = "djt-relay-auth-v1";
  std::vector<std::uint8_t> out(context.begin(), context.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(issued_ms >> s));
  out.insert(out.end(), node.bytes.begin(), node.bytes.end());
  return out;
}

}  // namespace djt::net::relay_wire
