/*
 * Encodes and decodes datagram fields in network byte order. Writer appends to a growing byte
 * vector, and Reader walks a borrowed span with the matching calls in the same order. Reader's
 * failure flag is sticky, so a caller can read a whole message and test ok() or done() once at the
 * end, before using the values. The bytes under a Reader must outlive it and any span returned by
 * rest().
 */
#pragma once
// Small big-endian reader and writer for the datagram formats of the relay and records.
#include <boost/asio/ip/udp.hpp>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace djt::net::wire {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { u8(v >> 8); u8(v & 0xff); }
  void u32(std::uint32_t v) { for (int s = 24; s >= 0; s -= 8) u8((v >> s) & 0xff); }
  void u64(std::uint64_t v) { for (int s = 56; s >= 0; s -= 8) u8((v >> s) & 0xff); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // The length prefix is a single byte, so the text may be at most 255 bytes long.
  void text8(const std::string& s) {
    u8(static_cast<std::uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // Family byte, address bytes, then port: 7 bytes in all for IPv4 and 19 for IPv6.
  void address(const boost::asio::ip::udp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v4()) { u8(4); auto b = a.to_v4().to_bytes(); bytes(b); }
    else { u8(6); auto b = a.to_v6().to_bytes(); bytes(b); }
    u16(ep.port());
  }
  std::vector<std::uint8_t>& data() { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Every read fails softly: a short or malformed input makes ok() false.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Stricter than ok(): leftover bytes after the last field also make it false.
  bool done() const { return ok_ && pos_ == in_.size(); }

  std::uint8_t u8() { return need(1) ? in_[pos_++] : 0; }
  std::uint16_t u16() { std::uint16_t v = u8(); return static_cast<std::uint16_t>(v << 8 | u8()); }
  // A short input still yields a number: with only AB CD left the result is 0xABCD0000 and ok()
  // turns false.
  std::uint32_t u32() { std::uint32_t v = 0; for (int i = 0; i < 4; ++i) v = v << 8 | u8(); return v; }
  std::uint64_t u64() { std::uint64_t v = 0; for (int i = 0; i < 8; ++i) v = v << 8 | u8(); return v; }
  template <std::size_t N>
  void bytes(std::array<std::uint8_t, N>& out) {
    if (!need(N)) return;
    std::memcpy(out.data(), in_.data() + pos_, N);
    pos_ += N;
  }
  std::span<const std::uint8_t> rest() { auto r = in_.subspan(pos_); pos_ = in_.size(); return r; }
  std::string text8() {
    std::size_t n = u8();
    if (!need(n)) return {};
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  // An unknown family fails the reader, after which the port reads as 0. A default or zero address
  // can therefore come back, and only ok() tells it from a real one.
  boost::asio::ip::udp::endpoint address() {
    std::uint8_t family = u8();
    boost::asio::ip::address a;
    if (family == 4) {
      std::array<std::uint8_t, 4> b{}; bytes(b);
      a = boost::asio::ip::address_v4(b);
    } else if (family == 6) {
      std::array<std::uint8_t, 16> b{}; bytes(b);
      a = boost::asio::ip::address_v6(b);
    } else {
      ok_ = false;
    }
    std::uint16_t port = u16();
    return {a, port};
  }

 private:
  // Compares against the bytes left instead of adding n to pos_, which cannot wrap because pos_
  // never passes the end. After one failure even a read that would fit is refused.
  bool need(std::size_t n) {
    if (!ok_ || in_.size() - pos_ < n) { ok_ = false; return false; }
    return true;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace djt::net::wire
