/*
 * Serves one UDP socket where nodes prove their id, reach each other by id and look up signed
 * address records. start() binds the socket and sets two loops going on the io_context: receive()
 * for datagrams and sweep() for ageing. receive() reads batches for on_datagram(), which answers
 * at once through send() or queues packets through forward() until flush_forwards(). A hello
 * brings a challenge, an auth that answers it opens a session, and the other requests need that
 * session. sessions_, nodes_, records_ and per_address_ have to agree and have no lock, so one
 * thread must do all the work.
 */
#include "relay/relay_server.hpp"

#include <nettle/hmac.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/wire.hpp"
#include "platform/bytes.hpp"

namespace djt::relay {

namespace wire = net::wire;
namespace rw = net::relay_wire;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::size_t RelayServer::AddressHash::operator()(const UdpAddress& a) const noexcept {
  std::size_t h = a.port();
  auto bytes = reinterpret_cast<const unsigned char*>(a.data());
  for (std::size_t i = 0; i < a.size(); ++i) h = h * 131 + bytes[i];
  return h;
}

std::size_t RelayServer::AddressHash::operator()(const asio::ip::address& a) const noexcept {
  std::size_t h = a.is_v4() ? 4 : 6;
  if (a.is_v4())
    for (auto b : a.to_v4().to_bytes()) h = h * 131 + b;
  else
    for (auto b : a.to_v6().to_bytes()) h = h * 131 + b;
  return h;
}

// try_emplace leaves an existing session alone, so a node renewing at the same address is not
// counted twice in per_address_.
RelayServer::Session& RelayServer::open_session(const UdpAddress& from) {
  auto [it, added] = sessions_.try_emplace(from);
  if (added) ++per_address_[from.address()];
  return it->second;
}

// The address is read from the entry itself, so the count is lowered before sessions_.erase()
// invalidates it. Counts that reach zero are removed, or per_address_ would grow with each address
// ever seen.
void RelayServer::close_session(std::unordered_map<UdpAddress, Session, AddressHash>::iterator it) {
  auto count = per_address_.find(it->first.address());
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  sessions_.erase(it);
}

RelayServer::RelayServer(asio::io_context& io, RelayOptions options)
    : io_(io), options_(std::move(options)), socket_(io), sweeper_(io),
      buffer_(batch_slots * (rw::max_datagram + 1)) {
  // Drawn anew for each server object: a challenge handed out before a restart no longer matches,
  // and the node has to say hello again.
  random_bytes(secret_);
}

RelayServer::~RelayServer() { stop(); }

Expected<std::unique_ptr<RelayServer>> RelayServer::start(asio::io_context& io,
                                                          RelayOptions options) {
  std::unique_ptr<RelayServer> self(new RelayServer(io, std::move(options)));
  error_code ec;
  self->socket_.open(self->options_.listen.protocol(), ec);
  if (!ec) self->socket_.bind(self->options_.listen, ec);
  if (ec)
    return fail("cannot listen on " + self->options_.listen.address().to_string() + ":" +
                std::to_string(self->options_.listen.port()) + ": " + ec.message());
  self->socket_.non_blocking(true, ec);
  // 8388608 bytes. On Linux the FORCE options may exceed the system limit but need CAP_NET_ADMIN;
  // the plain ones are the fallback and are capped at that limit.
  int size = 8 << 20;
  int fd = self->socket_.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Forwarded datagrams are never fragmented: nodes probe the path MTU end to end.
  const bool v4 = self->options_.listen.address().is_v4();
  int df = v4 ? IP_PMTUDISC_DO : IPV6_PMTUDISC_DO;
  ::setsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU_DISCOVER : IPV6_MTU_DISCOVER, &df,
               sizeof df);
  self->local_ = self->socket_.local_endpoint();
  self->receive();
  self->sweep();
  return self;
}

// May be called more than once, as the destructor calls it too. stopped_ is set first so that a
// handler already queued without an error returns early instead of starting new work.
void RelayServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  error_code ec;
  socket_.close(ec);
  sweeper_.cancel();
}

void RelayServer::receive() {
  // A peeking receive rather than a readiness wait: a datagram landing between the drain and
  // a new wait would otherwise sit unnoticed until the next one arrives.
  socket_.async_receive(asio::buffer(peek_), asio::socket_base::message_peek,
                        [this](error_code ec, std::size_t) {
    if (stopped_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      return;
    // One byte more than the largest datagram: a longer one then shows a length above max_datagram
    // and is dropped, where an exact fit would make its cut-off head look complete.
    const std::size_t slot = rw::max_datagram + 1;
    std::array<std::span<std::uint8_t>, batch_slots> bufs;
    for (std::size_t i = 0; i < batch_slots; ++i) bufs[i] = {buffer_.data() + i * slot, slot};
    std::array<net::udp_batch::Received, batch_slots> got;
    batching_ = true;
    // At most 64 rounds of 8 slots, 512 datagrams, before control returns to the io_context, so a
    // steady flood cannot hold up the sweep timer or a stop. Whatever is left completes the next
    // peek at once.
    for (int round = 0; round < 64 && !stopped_; ++round) {
      long count = net::udp_batch::receive_many(socket_.native_handle(), bufs, got);
      if (count == -EAGAIN || count == -EWOULDBLOCK) break;
      if (count <= 0) continue;  // e.g. an ICMP error for an earlier datagram
      for (long k = 0; k < count && !stopped_; ++k) {
        const auto& r = got[static_cast<std::size_t>(k)];
        if (r.length == 0 || r.length > rw::max_datagram) {
          ++stats_.dropped;
          continue;
        }
        on_datagram(bufs[static_cast<std::size_t>(k)].first(r.length), r.from);
      }
      flush_forwards();  // before the buffers are read into again
      if (static_cast<std::size_t>(count) < batch_slots) break;
    }
    batching_ = false;
    flush_forwards();
    if (!stopped_) receive();
  });
}

void RelayServer::send(const UdpAddress& to, std::span<const std::uint8_t> data) {
  error_code ec;
  socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  // A full socket buffer drops the datagram: the kernel queue is the bound, QUIC recovers.
  if (ec) ++stats_.dropped;
}

// Queued packets still lie in buffer_, so they must go out before the next receive_many(). Outside
// a batch, as when handle() is called, the data belongs to the caller and is sent right away.
void RelayServer::forward(const UdpAddress& to, std::span<const std::uint8_t> data) {
  if (!batching_) {
    send(to, data);
    return;
  }
  forwards_.push_back({to, data});
}

void RelayServer::flush_forwards() {
  if (forwards_.empty()) return;
  // After a stop in mid-batch nothing goes to send_many(); each packet falls to send(), fails on
  // the closed socket and is counted as dropped.
  std::size_t sent = stopped_ ? 0 : net::udp_batch::send_many(socket_.native_handle(), forwards_);
  // Whatever the kernel refused goes the single way, which counts what is dropped.
  for (std::size_t i = sent; i < forwards_.size(); ++i) send(forwards_[i].to, forwards_[i].bytes);
  forwards_.clear();
}

// The challenge is an HMAC over the sender's address, the time and the claimed node id. The relay
// therefore stores nothing for a hello: the auth case recomputes the value from what the node
// sends back, and a change in one of the three gives another nonce.
std::array<std::uint8_t, 32> RelayServer::nonce_for(const UdpAddress& from, std::uint64_t issued,
                                                    const net::NodeId& node) const {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, secret_.size(), secret_.data());
  hmac_sha256_update(&ctx, from.size(), reinterpret_cast<const std::uint8_t*>(from.data()));
  std::uint8_t when[8];
  for (int i = 0; i < 8; ++i) when[i] = static_cast<std::uint8_t>(issued >> (56 - 8 * i));
  hmac_sha256_update(&ctx, sizeof when, when);
  hmac_sha256_update(&ctx, node.bytes.size(), node.bytes.data());
  std::array<std::uint8_t, 32> out{};
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

void RelayServer::on_datagram(std::span<std::uint8_t> data, const UdpAddress& from) {
  wire::Reader in(data);
  const auto type = in.u8();
  const auto now = Clock::now();
  auto session = sessions_.find(from);
  // Any datagram from a session's address counts as a sign of life, even one dropped further down;
  // sweep() goes by this time.
  if (session != sessions_.end()) session->second.last_seen = now;

  // A single byte, so the answer is not longer than what prompted it. It tells a node whose
  // session is gone to authenticate again.
  auto not_authed = [&] {
    ++stats_.dropped;
    const std::uint8_t frame[1] = {rw::not_authed};
    send(from, frame);
  };

  switch (type) {
    case rw::send: {
      if (session == sessions_.end()) return not_authed();
      net::NodeId dest;
      in.bytes(dest.bytes);
      if (!in.ok() || in.left() == 0) { ++stats_.dropped; return; }
      auto& s = session->second;
      // Charged before the destination is looked up, so packets to unknown nodes use up the
      // allowance too.
      if (!spend(s, data.size(), now)) { ++stats_.dropped; return; }
      auto target = nodes_.find(dest);
      if (target == nodes_.end()) { ++stats_.dropped; return; }
      // Rewrite the header in place: same size, source instead of destination.
      data[0] = rw::recv;
      // The source id comes from the session and not from the packet, so a sender cannot name
      // another node as the source.
      std::memcpy(data.data() + 1, s.node.bytes.data(), 32);
      forward(target->second, data);
      ++stats_.forwarded_packets;
      stats_.forwarded_bytes += data.size() - rw::forward_overhead;
      return;
    }
    case rw::punch_request: {
      net::NodeId peer;
      in.bytes(peer.bytes);
      // The padding is not read: it only keeps the answer from outgrowing the question.
      if (!in.ok() || data.size() < rw::min_punch_request_size) { ++stats_.dropped; return; }
      if (session == sessions_.end()) return not_authed();
      auto& s = session->second;
      auto target = nodes_.find(peer);
      // spend() stands last, so asking for oneself or for an absent node costs no allowance.
      if (peer == s.node || target == nodes_.end() || !spend(s, rw::punch_request_cost, now)) {
        ++stats_.dropped;
        return;
      }
      // Both at once, each with the other's address as seen from here: the two nodes send
      // towards each other at about the same moment.
      const UdpAddress peer_at = target->second;
      auto notice = [&](const UdpAddress& to, const net::NodeId& other, const UdpAddress& other_at) {
        wire::Writer w;
        w.u8(rw::punch);
        w.bytes(other.bytes);
        w.address(other_at);
        send(to, w.data());
      };
      notice(peer_at, s.node, from);
      notice(from, peer, peer_at);
      return;
    }
    case rw::hello: {
      net::NodeId node;
      in.bytes(node.bytes);
      // The padding is not read: it only keeps the answer from outgrowing the question.
      if (!in.ok() || data.size() < rw::min_hello_size) { ++stats_.dropped; return; }
      auto issued = net::unix_now_ms();
      wire::Writer w;
      w.u8(rw::challenge);
      w.bytes(nonce_for(from, issued, node));
      w.u64(issued);
      send(from, w.data());
      return;
    }
    case rw::auth: {
      net::NodeId node;
      std::array<std::uint8_t, 32> nonce{};
      net::Signature sig{};
      in.bytes(node.bytes);
      in.bytes(nonce);
      auto issued = in.u64();
      in.bytes(sig);
      if (!in.done()) { ++stats_.dropped; return; }
      auto now_ms = net::unix_now_ms();
      if (issued > now_ms + 1000 || now_ms - issued > rw::challenge_lifetime_ms) {
        ++stats_.dropped;
        return;
      }
      // The cheap nonce check comes first, so the signature is verified only for a challenge made
      // here for this address and node. The loop has no early exit, so its duration does not show
      // how many bytes matched.
      auto expected = nonce_for(from, issued, node);
      unsigned char diff = 0;
      for (std::size_t i = 0; i < 32; ++i) diff |= expected[i] ^ nonce[i];
      if (diff != 0 || !net::verify(node, rw::auth_message(nonce, issued, node), sig)) {
        ++stats_.dropped;
        return;
      }
      // One session per node: a node that moved leaves its old address behind.
      auto previous = nodes_.find(node);
      const bool moved = previous != nodes_.end() && previous->second != from;
      if (session == sessions_.end()) {
        // A full relay says so: the node reports it instead of taking the relay for dead.
        // (Only a node that answered a challenge at this address hears it: no reflection.)
        const auto here = per_address_.find(from.address());
        std::size_t at_address = here == per_address_.end() ? 0 : here->second;
        // A moving node gives up its old session, so neither limit counts it. With a limit of 2
        // and 2 sessions at the address, one of them its own, 2 - 1 = 1 lets it in.
        if (moved && previous->second.address() == from.address()) --at_address;
        const char* why = nullptr;
        if (sessions_.size() - (moved ? 1 : 0) >= options_.max_sessions) why = "relay full";
        else if (at_address >= options_.max_sessions_per_address) why = "too many sessions from this address";
        if (why) {
          ++stats_.refused_sessions;
          wire::Writer w;
          w.u8(rw::auth_refused);
          w.bytes({reinterpret_cast<const std::uint8_t*>(why), std::strlen(why)});
          send(from, w.data());
          return;
        }
      }
      // Done only after the limits have passed, so a refused node keeps the session it already
      // has.
      if (moved) {
        if (auto old = sessions_.find(previous->second); old != sessions_.end()) close_session(old);
      }
      // The address now stands for a different id, so the earlier node can no longer be reached
      // here and loses its entry and record. open_session() then reuses the session.
      if (session != sessions_.end() && session->second.node != node) {
        records_.erase(session->second.node);
        nodes_.erase(session->second.node);
      }
      auto& s = open_session(from);
      s.node = node;
      s.last_seen = now;
      s.refilled = now;
      s.tokens = static_cast<double>(options_.rate_bytes_per_second / 4 + 65536);
      nodes_[node] = from;
      wire::Writer w;
      w.u8(rw::auth_ok);
      w.address(from);
      send(from, w.data());
      return;
    }
    case rw::ping: {
      if (session == sessions_.end()) return not_authed();
      std::vector<std::uint8_t> frame(data.begin(), data.end());
      frame[0] = rw::pong;
      send(from, frame);
      return;
    }
    case rw::publish: {
      auto request = in.u32();
      auto body = in.rest();
      if (!in.ok()) { ++stats_.dropped; return; }
      if (session == sessions_.end()) return not_authed();
      auto refuse = [&](const std::string& reason) {
        wire::Writer w;
        w.u8(rw::refused);
        w.u32(request);
        w.bytes({reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
        send(from, w.data());
      };
      auto record = net::decode_record(body, net::unix_now_ms());
      if (!record) return refuse(record.error());
      if (record->node != session->second.node) return refuse("record of another node");
      auto stored = records_.find(record->node);
      // An identical record passes despite its equal timestamp, so a retransmission after a lost
      // answer succeeds, and storing it again restarts its time to live. Different bytes need a
      // strictly newer timestamp.
      bool same = stored != records_.end() &&
                  std::equal(stored->second.bytes.begin(), stored->second.bytes.end(),
                             body.begin(), body.end());
      if (stored != records_.end() && !same && stored->second.timestamp_ms >= record->timestamp_ms)
        return refuse("stale record");
      if (stored == records_.end() && records_.size() >= options_.max_records)
        return refuse("directory full");
      records_[record->node] = {std::vector(body.begin(), body.end()), record->timestamp_ms, now};
      wire::Writer w;
      w.u8(rw::publish_ok);
      w.u32(request);
      send(from, w.data());
      return;
    }
    case rw::lookup: {
      auto request = in.u32();
      net::NodeId node;
      in.bytes(node.bytes);
      if (!in.done()) { ++stats_.dropped; return; }
      // Answers are larger than questions: only authenticated nodes may ask.
      if (session == sessions_.end()) return not_authed();
      wire::Writer w;
      // Only a node that agreed to be found: one here now that published its record.
      auto stored = records_.find(node);
      // The age is tested here as well, because sweep() runs only every 5 seconds and may not have
      // removed an expired record yet.
      if (stored != records_.end() && nodes_.contains(node) && now - stored->second.stored < options_.record_ttl) {
        w.u8(rw::found);
        w.u32(request);
        w.bytes(stored->second.bytes);
      } else {
        w.u8(rw::not_found);
        w.u32(request);
      }
      send(from, w.data());
      return;
    }
    default:
      ++stats_.dropped;
      return;
  }
}

// A token bucket refilled from the elapsed time on each call, without a timer. At 104857600 bytes
// per second it holds at most 104857600 / 4 + 65536 = 26279936 bytes. A refused packet takes
// nothing out.
bool RelayServer::spend(Session& s, std::size_t bytes, Clock::time_point now) {
  if (options_.rate_bytes_per_second == 0) return true;
  double rate = static_cast<double>(options_.rate_bytes_per_second);
  double elapsed = std::chrono::duration<double>(now - s.refilled).count();
  s.tokens = std::min(rate / 4 + 65536, s.tokens + elapsed * rate);
  s.refilled = now;
  if (s.tokens < static_cast<double>(bytes)) return false;
  s.tokens -= static_cast<double>(bytes);
  return true;
}

void RelayServer::sweep() {
  // The timer may have expired just before stop() cancelled it; its handler then still arrives
  // without an error.
  if (stopped_) return;
  auto now = Clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_seen > options_.session_timeout) {
      auto node = nodes_.find(it->second.node);
      if (node != nodes_.end() && node->second == it->first) {
        // Found only while present: a node that left is nobody's to look up.
        records_.erase(node->first);
        // Comes after the record is erased, because node->first is read from this very entry.
        nodes_.erase(node);
      }
      // it++ steps to the next session before close_session() erases this one and invalidates its
      // iterator.
      close_session(it++);
    } else {
      ++it;
    }
  }
  for (auto it = records_.begin(); it != records_.end();)
    it = now - it->second.stored > options_.record_ttl ? records_.erase(it) : std::next(it);
  sweeper_.expires_after(std::chrono::seconds(5));
  sweeper_.async_wait([this](error_code ec) {
    if (!ec) sweep();
  });
}

}  // namespace djt::relay
