#pragma once
// A node's signed address record, as published to and returned by the discovery directory.
// Whoever relays it, the signature proves the node wrote it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "p2p/net/identity.hpp"
#include "platform/expected.hpp"

namespace djt::net {

struct NodeRecord {
  NodeId node;
  std::string relay;                                 // host:port, at most 255 bytes
  std::vector<boost::asio::ip::udp::endpoint> direct;  // at most max_direct
  std::uint64_t timestamp_ms = 0;                    // when the node signed it
  Signature signature{};

  static constexpr std::size_t max_direct = 16;
  // How far ahead of the reader's clock a record may be dated.
  static constexpr std::uint64_t max_clock_skew_ms = 60'000;
};

// Fills in the node id and signature. Addresses beyond max_direct are left out.
[[nodiscard]] NodeRecord make_record(const SecretKey& key, std::string relay,
                                     std::vector<boost::asio::ip::udp::endpoint> direct,
                                     std::uint64_t timestamp_ms);
[[nodiscard]] std::vector<std::uint8_t> encode_record(const NodeRecord& record);
// Parses and checks the signature and that the record is not dated after now + skew.
// Errors: "invalid node record", "bad record signature", "record from the future".
[[nodiscard]] Expected<NodeRecord> decode_record(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t now_ms);

[[nodiscard]] std::uint64_t unix_now_ms();

}  // namespace djt::net
