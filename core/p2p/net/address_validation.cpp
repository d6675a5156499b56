// Address validation: Retry tokens once many handshakes are pending, and stateless resets
// for packets of no connection here, both bounded so that no sender gets more bytes back
// than it sent.
#include "p2p/net/endpoint_internal.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/bytes.hpp"

namespace djt::net::detail {

void EndpointCore::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

// Handshakes that wait for their time-out hold a slot each, and a spoofed sender never
// answers: once many are pending, a new client first echoes a token bound to its address
// (a Retry, no state kept here), and only proven addresses get the remaining slots.
bool EndpointCore::admit_direct(const ngtcp2_pkt_hd& hd, std::size_t size, const UdpAddress& from,
                                std::optional<ngtcp2_cid>& original_dcid) {
  const auto ts = now_ts();
  const auto* sa = reinterpret_cast<const ngtcp2_sockaddr*>(from.data());
  const auto salen = static_cast<ngtcp2_socklen>(from.size());
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    const auto lifetime = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(retry_token_lifetime).count());
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                         retry_secret_.size(), hd.version, sa, salen, &hd.dcid,
                                         lifetime, ts) != 0) {
      // Forged, expired or from another address: tell a real client at once, with fewer
      // bytes than it sent.
      std::array<std::uint8_t, 256> out;
      auto n = ngtcp2_crypto_write_connection_close(out.data(), std::min(out.size(), size),
                                                    hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0 && static_cast<std::size_t>(n) <= size)
        send_raw(from, {out.data(), static_cast<std::size_t>(n)});
      return false;
    }
    if (handshaking >= max_handshaking ||
        handshakes_from(from.address()) >= max_handshaking_per_address)
      return false;
    original_dcid = odcid;
    return true;
  }
  if (handshaking < std::min(options.retry_threshold, max_handshaking)) return true;
  if (hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return false;
  ngtcp2_cid retry_scid;
  retry_scid.datalen = cid_length;
  random_bytes({retry_scid.data, cid_length});
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto token_len = ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(),
                                                      retry_secret_.size(), hd.version, sa, salen,
                                                      &retry_scid, &hd.dcid, ts);
  if (token_len < 0) return false;
  std::array<std::uint8_t, 256> out;
  auto n = ngtcp2_crypto_write_retry(out.data(), std::min(out.size(), size), hd.version, &hd.scid,
                                     &retry_scid, &hd.dcid, token.data(),
                                     static_cast<std::size_t>(token_len));
  // Never more bytes back than came in: no amplification towards a spoofed sender.
  if (n > 0 && static_cast<std::size_t>(n) <= size)
    send_raw(from, {out.data(), static_cast<std::size_t>(n)});
  return false;
}

// A short-header packet for no connection here is either a peer's stateless reset for one of
// ours (the connections on that path recognise their token) or a peer still using a
// connection this node no longer has: it is told so at once instead of waiting for its idle
// time-out.
void EndpointCore::on_unroutable(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                                 const UdpAddress& from, const std::optional<NodeId>& relay_source,
                                 std::span<const std::uint8_t> dcid) {
  if (closed || data.size() < min_reset_size) return;
  const auto now = Clock::now();
  reset_budget_ = std::min(resets_per_second,
                           reset_budget_ + resets_per_second *
                                               std::chrono::duration<double>(now - reset_refilled_).count());
  reset_refilled_ = now;
  if (reset_budget_ < 1) return;
  reset_budget_ -= 1;

  std::vector<std::shared_ptr<ConnectionCore>> on_path;
  for (auto& c : conns_) {
    if (!c->conn || c->state != ConnectionCore::State::established) continue;
    const auto& current = *ngtcp2_conn_get_path(c->conn);
    if (relay_source ? is_relay_path(current) && c->relay_peer == relay_source
                     : !is_relay_path(current) && same_addr(current.remote, from))
      on_path.push_back(c);
  }
  bool was_reset = false;
  for (auto& c : on_path) {
    c->on_packet(path, data, relay_source);
    was_reset = was_reset || c->state == ConnectionCore::State::closed;
  }
  if (was_reset || dcid.size() != cid_length || data.size() <= min_reset_size) return;

  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  reset_token(cid, token);
  const std::size_t size = std::min(max_reset_size, data.size() - 1);
  std::array<std::uint8_t, max_reset_size> noise{};
  random_bytes(noise);
  std::array<std::uint8_t, relay_wire_overhead + max_reset_size> out{};
  const std::size_t header = relay_source ? relay_wire_overhead : 0;
  auto n = ngtcp2_pkt_write_stateless_reset(out.data() + header, size, token, noise.data(),
                                            size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  if (relay_source) {
    out[0] = relay_wire::send;
    std::memcpy(out.data() + 1, relay_source->bytes.data(), 32);
    send_raw(*relay.addr, {out.data(), header + static_cast<std::size_t>(n)});
  } else {
    send_raw(from, {out.data(), static_cast<std::size_t>(n)});
  }
}

}  // namespace djt::net::detail
