#pragma once
// The targets that stand in for a peer of a UDP program read its answers from a socket.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <vector>

namespace djt::fuzz {

// Every datagram waiting on `socket` (non-blocking), each cut at `max_size` + 1 bytes so that
// an oversized one shows.
inline std::vector<std::vector<std::uint8_t>> drain_datagrams(boost::asio::ip::udp::socket& socket,
                                                              std::size_t max_size) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> buf(max_size + 1);
  for (;;) {
    boost::system::error_code ec;
    boost::asio::ip::udp::endpoint from;
    const auto n = socket.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) return out;
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace djt::fuzz
