/*
 * Moves UDP datagrams through raw Linux socket calls. On the way in, receive_many points kernel
 * message headers at the caller's buffers, then copies lengths, senders and segment sizes into the
 * caller's records. On the way out, send passes one buffer for the kernel to cut up, while
 * send_many passes separate datagrams in groups. Coalesced runs arrive only on a socket where
 * enable_receive_coalescing has succeeded.
 */
#include "p2p/net/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace djt::net::udp_batch {

bool enable_receive_coalescing(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

long receive_many(int fd, std::span<const std::span<std::uint8_t>> buffers,
                  std::span<Received> out) {
  constexpr std::size_t most = 16;
  // The smallest of the three limits wins: with 32 buffers and 20 records, 16 messages are
  // requested, so neither span is indexed past its end.
  const std::size_t count = std::min({most, buffers.size(), out.size()});
  std::array<mmsghdr, most> msgs{};
  std::array<iovec, most> iovs{};
  std::array<sockaddr_storage, most> addrs{};
  // Aligned as a cmsghdr because the CMSG macros below read headers straight out of these bytes.
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, most> controls{};
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = {buffers[i].data(), buffers[i].size()};
    auto& h = msgs[i].msg_hdr;
    h.msg_name = &addrs[i];
    h.msg_namelen = sizeof addrs[i];
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = controls[i].bytes;
    h.msg_controllen = sizeof controls[i].bytes;
  }
  int n;
  do {
    // MSG_DONTWAIT keeps this from blocking whatever mode the socket is in; an empty queue comes
    // back as -EAGAIN.
    n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  for (int i = 0; i < n; ++i) {
    auto& h = msgs[i].msg_hdr;
    auto& r = out[i];
    r.length = (h.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
    // Without a UDP_GRO control message the whole buffer is one datagram. With one, 3000 bytes and
    // a size of 1200 mean datagrams of 1200, 1200 and 600 bytes.
    r.segment = r.length;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) r.segment = static_cast<std::size_t>(size);
      }
    }
    // Capped at the IPv6 address size, the largest the endpoint is given here; resize then fixes
    // the address length the kernel reported.
    std::size_t len = std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_in6));
    std::memcpy(r.from.data(), &addrs[i], len);
    r.from.resize(len);
  }
  return n;
}

int send(int fd, const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
         std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
  // Data that fits in one segment goes out as a plain datagram with no control message. Otherwise
  // the segment size travels as 16 bits, so it has to stay below 65536.
  if (segment < data.size()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::size_t send_many(int fd, std::span<const Datagram> datagrams) {
  constexpr std::size_t most = 16;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    std::array<mmsghdr, most> msgs{};
    std::array<iovec, most> iovs{};
    std::size_t count = std::min(most, datagrams.size() - sent);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& d = datagrams[sent + i];
      iovs[i] = {const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.to.size());
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The kernel may take fewer than offered. If it takes 5 of 16, sent grows by 5 and the next
    // pass rebuilds its headers from the sixth.
    int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sent;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

}  // namespace djt::net::udp_batch
