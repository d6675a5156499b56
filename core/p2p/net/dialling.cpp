// Dialling: a node's known and discovered addresses tried with the relay as fallback, and
// hole punching that moves a relayed connection to a direct path.
#include "p2p/net/endpoint_internal.hpp"

#include <boost/asio/redirect_error.hpp>

namespace djt::net::detail {

asio::awaitable<Expected<Connection>> EndpointCore::dial(NodeAddr node, std::string alpn) {
  auto self = shared_from_this();
  if (closed) co_return fail("endpoint closed");
  if (node.id == id) co_return fail("cannot connect to own node");
  if (alpn.empty() || alpn.size() > 255) co_return fail("invalid protocol name");
  const auto start = Clock::now();
  const auto deadline = start + options.connect_timeout;
  const bool relay_ok = options.use_relay && node.use_relay && relay.addr.has_value();

  std::vector<UdpAddress> candidates;
  auto add = [&](const UdpAddress& a) {
    if (a.port() == 0 || a.protocol() != local.protocol()) return;
    if (a == local || (a.port() == local.port() && a.address().is_loopback())) return;
    if (std::find(candidates.begin(), candidates.end(), a) == candidates.end() &&
        candidates.size() < max_dial_paths)
      candidates.push_back(a);
  };
  for (auto& a : node.direct) add(a);
  std::string lookup_error;
  if (relay_ok) {
    auto record = co_await lookup(node.id, std::min(deadline, Clock::now() + std::chrono::seconds(3)));
    if (record) {
      for (auto& a : record->direct) add(a);
    } else {
      lookup_error = record.error();
    }
  }
  if (candidates.empty() && !relay_ok)
    co_return fail(lookup_error.empty() ? "no address known for node" : lookup_error);

  auto race = std::make_shared<Signal>(strand);
  std::vector<std::shared_ptr<ConnectionCore>> attempts;
  std::string last_error;
  auto launch = [&](const UdpAddress& at, const UdpAddress& to, std::optional<NodeId> via) {
    auto c = std::make_shared<ConnectionCore>(self, false);
    c->race = race;
    auto started = c->start_client(at, to, node.id, alpn, via);
    if (!started) {
      last_error = started.error();
      return;
    }
    conns_.insert(c);
    attempts.push_back(c);
  };
  for (auto& a : candidates) launch(local, a, std::nullopt);
  bool relay_started = false;

  std::shared_ptr<ConnectionCore> winner;
  for (;;) {
    bool all_closed = true;
    for (auto& c : attempts) {
      if (c->state == ConnectionCore::State::established) {
        winner = c;
        break;
      }
      if (c->state != ConnectionCore::State::closed) all_closed = false;
      else if (!c->close_reason.empty()) last_error = c->close_reason;
    }
    if (winner) break;
    // A dialled node that proved to be someone else is not retried through the relay.
    if (last_error == "peer is not the node dialled" && all_closed) break;
    auto now = Clock::now();
    if (!relay_started && relay_ok && (now >= start + options.direct_grace || all_closed)) {
      relay_started = true;
      launch(relay.local, *relay.addr, node.id);
      continue;
    }
    if (all_closed && (relay_started || !relay_ok)) break;
    if (now >= deadline || closed) {
      last_error = closed ? "endpoint closed" : "connection timed out";
      break;
    }
    auto wake = relay_started || !relay_ok ? deadline : std::min(deadline, start + options.direct_grace);
    co_await race->wait_until(wake);
  }
  for (auto& c : attempts)
    if (c != winner) c->close(0, "superseded");
  if (!winner) {
    if (last_error.empty()) last_error = "connection failed";
    // The relay turned us down (full): that, not a time-out, is why the relay path failed.
    if (relay_started && !relay.authed && !relay.refusal.empty()) last_error = "relay refused: " + relay.refusal;
    co_return fail(last_error);
  }
  winner->race.reset();
  if (winner->relayed() && !candidates.empty()) winner->try_direct(candidates);
  co_return Connection(std::make_shared<ConnectionHandle>(winner));
}

// ---- Hole punching ----

// Home routers translate addresses and let in only answers to what went out, and a Linux
// router that first sees a datagram coming in from the peer records it as an inbound flow:
// its own datagram towards that peer must then leave from another outside port, which the
// peer never hears of. So the side behind a router sends first and the other answers only
// after it has, and the dialler never sends to an address it learnt from the relay before it
// is told to. Roles follow QUIC, where only the client moves a connection: the server opens
// its router (when it is behind one) and gives the go-ahead through the relay; the client then
// validates the direct path and moves. A client behind a router of its own sends at once as
// well: with routers on both sides a path exists only when both send about together.

void ConnectionCore::migrate_to(const UdpAddress& to, bool punched) {
  if (server || state != State::established || !relayed()) return;
  const auto now = Clock::now();
  if (!punched && now < punch_validating_until) return;
  ngtcp2_sockaddr_union la, ra;
  ngtcp2_path path;
  fill_path(path, la, ra, endpoint->local, to);
  int rv = ngtcp2_conn_initiate_migration(conn, &path, now_ts());
  if (rv == NGTCP2_ERR_INVALID_STATE && punched) {
    // The relay's rendezvous can arrive before the server's confirmation of the handshake.
    migrate_when_confirmed = to;
    return;
  }
  if (rv != 0) return;
  // A path validation lasts about three round trips on the relay (the library's own timer);
  // two seconds cover a slow relay.
  if (punched) punch_validating_until = now + std::chrono::seconds(2);
  schedule_write();
}

// A relayed connection asks to move to a direct path; QUIC validates the path first and
// stays on the relay when nothing answers.
void ConnectionCore::try_direct(std::vector<UdpAddress> candidates) {
  auto self = shared_from_this();
  asio::co_spawn(endpoint->strand,
      [self, candidates]() -> asio::awaitable<void> {
        asio::steady_timer timer(self->endpoint->strand);
        for (int round = 0; round < 4; ++round) {
          timer.expires_after(std::chrono::milliseconds(300 + 700 * round));
          error_code ec;
          co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
          if (self->state != State::established || !self->relayed()) co_return;
          for (auto& to : candidates) {
            if (!self->relayed()) co_return;
            self->migrate_to(to, false);
            // One validation at a time: give it a moment before the next candidate.
            timer.expires_after(std::chrono::milliseconds(400));
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (self->state != State::established) co_return;
          }
        }
      },
      asio::detached);
}

void EndpointCore::rendezvous(const std::shared_ptr<ConnectionCore>& conn) {
  auto self = shared_from_this();
  // Waits on the connection's own signal, which its end (or the endpoint's) wakes at once.
  asio::co_spawn(strand,
      [self, c = conn]() -> asio::awaitable<void> {
        std::chrono::milliseconds wait = first_rendezvous_wait;
        auto due = Clock::now();
        while (!self->closed && c->state == ConnectionCore::State::established && c->relayed()) {
          if (Clock::now() >= due) {
            if (self->relay.authed && self->relay.addr) {
              wire::Writer w;
              w.u8(relay_wire::punch_request);
              w.bytes(c->remote.bytes);
              while (w.data().size() < relay_wire::min_punch_request_size) w.u8(0);
              self->send_raw(*self->relay.addr, w.data());
            }
            due = Clock::now() + wait;
            wait = std::min<std::chrono::milliseconds>(wait * 2, max_rendezvous_wait);
          }
          co_await c->changed.wait_until(due);
        }
      },
      asio::detached);
}

void EndpointCore::on_punch_notice(const NodeId& peer, const UdpAddress& at) {
  if (closed || at.port() == 0 || at.protocol() != local.protocol() || at.address().is_unspecified())
    return;
  const auto now = Clock::now();
  std::optional<bool> nat;  // asked once, only when some connection acts
  std::vector<std::shared_ptr<ConnectionCore>> acting;
  for (auto& c : conns_)
    if (c->remote_known && c->remote == peer && c->state == ConnectionCore::State::established &&
        c->relayed() && now - c->punch_acted >= min_punch_interval)
      acting.push_back(c);
  for (auto& c : acting) {
    c->punch_acted = now;
    c->punch_target = at;
    if (!nat) nat = behind_nat();
    if (c->server) {
      // A few datagrams open our router towards the peer (they need not arrive); then the
      // peer may come in.
      if (*nat) {
        const std::uint8_t probe[1] = {0};
        for (int i = 0; i < 3; ++i) send_raw(at, probe);
      }
      std::array<std::uint8_t, relay_wire_overhead + punch_go_message.size()> go{};
      go[0] = relay_wire::send;
      std::memcpy(go.data() + 1, peer.bytes.data(), 32);
      std::memcpy(go.data() + relay_wire_overhead, punch_go_message.data(), punch_go_message.size());
      send_raw(*relay.addr, go);
    } else if (*nat) {
      c->go_acted = now;
      c->migrate_to(at, true);
    }
  }
}

void EndpointCore::on_punch_go(const NodeId& peer) {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<ConnectionCore>> acting;
  for (auto& c : conns_)
    if (!c->server && c->remote == peer && c->punch_target && c->relayed() &&
        now - c->go_acted >= min_punch_interval)
      acting.push_back(c);
  for (auto& c : acting) {
    c->go_acted = now;
    c->migrate_to(*c->punch_target, true);
  }
}

}  // namespace djt::net::detail
