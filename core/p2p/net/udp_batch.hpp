#pragma once
// Batched UDP on Linux: several equal-sized datagrams in one system call each way (segment
// offload when sending, receive coalescing when reading). Without kernel support both fall
// back to one datagram per call.
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace djt::net::udp_batch {

// Asks the kernel to hand over coalesced datagrams; false when unsupported.
bool enable_receive_coalescing(int fd);

// Sends `data` as datagrams of `segment` bytes (the last may be shorter) in one call.
// Returns 0 or errno.
int send(int fd, const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
         std::size_t segment);

// One datagram (or coalesced run) read by receive_many.
struct Received {
  boost::asio::ip::udp::endpoint from;
  std::size_t length = 0;   // bytes in the buffer, 0 when it was unusable (truncated)
  std::size_t segment = 0;  // size of each datagram in the run
};

// Reads up to `out.size()` datagrams in one call, the i-th into buffers[i]. Returns how many
// were read, or -errno (-EAGAIN when none was waiting).
long receive_many(int fd, std::span<const std::span<std::uint8_t>> buffers,
                  std::span<Received> out);

struct Datagram {
  boost::asio::ip::udp::endpoint to;
  std::span<const std::uint8_t> bytes;
};

// Sends whole datagrams, possibly to different addresses, in as few calls as the kernel
// takes. Returns how many went out; the first one refused stops the rest.
std::size_t send_many(int fd, std::span<const Datagram> datagrams);

}  // namespace djt::net::udp_batch
