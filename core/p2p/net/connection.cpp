// One QUIC connection over ngtcp2 with GnuTLS: handshake with key pinning, streams with
// flow control returned as the application reads, and the packet writer.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "p2p/net/detail.hpp"
#include "platform/bytes.hpp"

namespace djt::net::detail {
namespace {

// A reader slower than the wire (hashing and writing a download) holds a whole stream window
// unread, so the ceiling bounds a download's memory; 4 MiB still covers the delay of a
// loopback or LAN path many times over, and 80 MiB/s at 50 ms.
constexpr std::uint64_t stream_window = 2ull << 20;       // initial per-stream credit
// Twelve streams at their initial credit fill this (12 × 2 MiB = 24 MiB). Beyond that, streams
// share the connection's credit and one slow reader can hold up the others.
constexpr std::uint64_t connection_window = 24ull << 20;  // initial connection credit
constexpr std::uint64_t max_stream_window = 4ull << 20;   // auto-tuned ceiling
// Keeps the same ratio at the ceilings: twelve streams at 4 MiB each make 48 MiB.
constexpr std::uint64_t max_connection_window = 48ull << 20;
// Smallest receive chunk, so that many small frames are appended to one allocation.
constexpr std::size_t rx_chunk = 256 << 10;
constexpr std::size_t max_packets_per_write = 64;
// Per-packet costs (system calls, wake-ups) dominate with large packets: send a few at once.
constexpr std::size_t min_packets_per_write = 8;
// Paths whose packets are no larger than this keep ngtcp2's pacing; see the end of write_now.
constexpr std::size_t wide_area_payload = 1452;

// Used for this side's own id and also for the client's first destination id, which is why
// start_server can register hd.dcid for routing beside the id it makes itself.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = cid_length;
  random_bytes({cid.data, cid_length});
  return cid;
}

// `out` points into `storage`, so `storage` must outlive every use of `out`. The callers keep both
// on their stack until the ngtcp2 connection has been created.
void to_addr(const UdpAddress& ep, ngtcp2_sockaddr_union& storage, ngtcp2_addr& out) {
  std::memcpy(&storage, ep.data(), ep.size());
  out.addr = &storage.sa;
  out.addrlen = static_cast<ngtcp2_socklen>(ep.size());
}

}  // namespace

// Nanoseconds on the steady clock. arm_timer turns ngtcp2's expiry times back into Clock time
// points, so both directions must use the same clock and epoch.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        Clock::now().time_since_epoch())
                                        .count());
}

// Returns when notify cancels the timer; the resulting error is the normal wake-up and is dropped.
// A notify leaves nothing behind for later waiters, so callers check their condition first and
// then wait, without leaving the strand in between.
asio::awaitable<void> Signal::wait() {
  boost::system::error_code ec;
  auto timer = timer_;  // stays alive while waiting
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The caller is not told whether a notify or the deadline woke it, and must check both. The
// deadline works by cancelling the shared timer, so it wakes the signal's other waiters too, which
// is harmless because they re-check. Callbacks queued with on_next do not run for it. A deadline
// already past returns without suspending.
asio::awaitable<void> Signal::wait_until(Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return;
  auto alarm = std::make_shared<asio::steady_timer>(timer_->get_executor(), deadline);
  // Weak, so that a pending alarm does not prolong the life of the signal's timer.
  std::weak_ptr<asio::steady_timer> target = timer_;
  alarm->async_wait([target](boost::system::error_code ec) {
    if (ec) return;
    if (auto t = target.lock()) t->cancel();
  });
  co_await wait();
  // Without this, an alarm whose waiter was already notified would later wake whoever waits then.
  alarm->cancel();
}

// ngtcp2 callbacks: plain functions that find the ConnectionCore in user_data.
struct Callbacks {
  static ConnectionCore& of(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

  // Null once stream_close has erased the id, so each callback has to cope with a stream that is
  // gone.
  static std::shared_ptr<StreamCore> stream(ConnectionCore& c, std::int64_t id) {
    auto it = c.streams.find(id);
    return it == c.streams.end() ? nullptr : it->second;
  }

  // Delivers bytes in stream order: first into the buffer of a waiting read, the rest into rx.
  // With 100 bytes of room in `direct` and 300 arriving, 100 are copied there and 200 are queued.
  // Credit is not returned here for bytes that are kept; stream_consumed does that, and this is
  // what slows a sender down to the reader's pace.
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                              std::uint64_t, const std::uint8_t* data, std::size_t len,
                              void* user_data, void*) {
    auto& c = of(user_data);
    auto s = stream(c, id);
    if (!s || !s->error.empty()) {
      // Nobody reads it: give the credit back at once so other streams do not starve.
      ngtcp2_conn_extend_max_offset(conn, len);
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      return 0;
    }
    // Only while rx is empty: otherwise these bytes would overtake queued ones that the reader has
    // not seen yet.
    if (len > 0 && s->rx.empty() && s->direct_used < s->direct.size()) {
      std::size_t take = std::min(len, s->direct.size() - s->direct_used);
      std::memcpy(s->direct.data() + s->direct_used, data, take);
      s->direct_used += take;
      data += take;
      len -= take;
    }
    if (len > 0) {
      // A frame goes into the last chunk only if it fits whole, so a chunk never reallocates. With
      // 144 bytes left in the chunk, a frame of 1200 starts a new one.
      if (s->rx.empty() || s->rx.back().capacity() - s->rx.back().size() < len)
        s->rx.push_back(s->take_chunk(std::max(len, rx_chunk)));
      s->rx.back().insert(s->rx.back().end(), data, data + len);
    }
    // Outside the length checks, because the end of a stream may arrive in a frame without data.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->changed.notify();
    return 0;
  }

  // Frees chunks from the front once they are acknowledged to their last byte. ngtcp2 keeps
  // pointers into them for retransmission, so they must neither move nor be reused earlier. With
  // two chunks of 256 KiB and an acknowledgement up to 300 KiB, the first is recycled, tx_base
  // becomes 256 KiB and the second stays whole.
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t len, void* user_data, void*) {
    auto s = stream(of(user_data), id);
    if (!s) return 0;
    s->tx_acked = std::max(s->tx_acked, offset + len);
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked &&
           s->tx_base + s->tx.front().size() <= s->tx_sent) {
      s->tx_base += s->tx.front().size();
      s->recycle(std::move(s->tx.front()));
      s->tx.pop_front();
    }
    s->changed.notify();
    return 0;
  }

  // A stream opened by the peer is kept twice: in `streams`, where the callbacks find it, and in
  // `incoming`, until it is accepted. One that closes before being accepted leaves only the first,
  // so its data can still be read.
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto& c = of(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = std::make_shared<StreamCore>(c.shared_from_this(), id, c.endpoint->strand);
    c.streams[id] = s;
    c.incoming.push_back(s);
    c.changed.notify();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void*) {
    auto& c = of(user_data);
    if (auto s = stream(c, id)) {
      s->closed = true;
      // A close without the peer's FIN means the data is incomplete, so the reader must not take
      // it for a normal end. An error recorded earlier is kept.
      if (!s->rx_fin && s->error.empty()) s->error = "stream reset by peer";
      s->tx.clear();
      s->changed.notify();
      // Only the map's reference goes. Whoever else holds the stream can still read what is in rx.
      c.streams.erase(id);
    }
    // QUIC's stream limit counts all streams ever opened, not the open ones. Without this the peer
    // could open 64 over the connection's whole life; with it, 64 at a time.
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    c.changed.notify();
    return 0;
  }

  // Drops what was received but not read, including bytes already placed in a waiting read's
  // buffer. The first error recorded stays, so a local cause is not overwritten by the peer's
  // reaction to it.
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                          void* user_data, void*) {
    if (auto s = stream(of(user_data), id)) {
      if (s->error.empty()) s->error = "stream reset by peer";
      s->rx.clear();
      s->direct_used = 0;
      s->changed.notify();
    }
    return 0;
  }

  // The error ends both directions, although the peer only refused to receive: write_now passes
  // over a stream with an error, and recv_stream_data discards what still arrives for it.
  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                 void*) {
    if (auto s = stream(of(user_data), id)) {
      if (s->error.empty()) s->error = "stream reset by peer";
      s->changed.notify();
    }
    return 0;
  }

  // open_stream fails while the peer's stream limit is used up; this wakes those waiting on the
  // connection so that they can try again.
  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data).changed.notify();
    return 0;
  }

  // Undoes the data_blocked mark that write_now sets. The stream has left the rotation by then, so
  // it must be queued again as well.
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                    void* user_data, void*) {
    auto& c = of(user_data);
    if (auto s = stream(c, id)) {
      s->data_blocked = false;
      c.mark_sendable(*s);
    }
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }

  // ngtcp2 asks for spare ids that the peer may switch to. The id has to be in the endpoint's
  // routing table before the peer learns of it, or packets sent to it would find no connection.
  // `scids` records what this connection has registered.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user_data) {
    auto& c = of(user_data);
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    c.endpoint->reset_token(*cid, token);
    c.endpoint->add_cid(*cid, c.shared_from_this());
    c.scids.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = of(user_data);
    c.endpoint->remove_cid(*cid);
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    std::erase(c.scids, key);
    return 0;
  }

  // Only records the reason. terminate keeps a close_reason that is already set, so this text wins
  // over the general one handle_error passes.
  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                  void* user_data) {
    auto& c = of(user_data);
    if (c.close_reason.empty()) c.close_reason = "connection reset by peer";
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    of(user_data).on_handshake_completed();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto& c = of(user_data);
    // QUIC forbids migrating before the handshake is confirmed, so an earlier request waits in
    // this member. The exchange empties it, so the move is made once.
    if (auto to = std::exchange(c.migrate_when_confirmed, std::nullopt)) {
      // Not from inside the library's callback: queued on the strand.
      asio::post(c.endpoint->strand, [self = c.shared_from_this(), at = *to] {
        self->migrate_to(at, true);
      });
    }
    return 0;
  }

  // The result is not needed: update_relayed asks ngtcp2 which path is current, whether validation
  // succeeded or failed.
  static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*,
                             ngtcp2_path_validation_result, void* user_data) {
    auto& c = of(user_data);
    c.update_relayed();
    return 0;
  }

  // Reads `conn` on each call, because setup_tls fills in conn_ref before the ngtcp2 connection
  // exists.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn;
  }

  // Pins the dialler to the node it asked for; tells the listener who dialled.
  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<ConnectionCore*>(ref->user_data);
    // Both sides come through here during the handshake, and a peer without a usable node id is
    // refused whichever side it is on.
    auto id = peer_node_id(session);
    if (!id) {
      c.close_reason = "peer presented no Ed25519 node certificate";
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Set only by start_client. A listener has no expectation and accepts any node id at this
    // point.
    if (c.expected_peer && *c.expected_peer != *id) {
      // Recorded here because handle_error would otherwise report just "TLS handshake failed".
      c.close_reason = "peer is not the node dialled";
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    c.remote = *id;
    // From now on on_packet drops relayed packets that come from any other node.
    c.remote_known = true;
    return 0;
  }

  // The roles differ only in the first flight: the client sends the first Initial and may be
  // answered with a Retry, while the server derives its first keys from the Initial it receives.
  // The packet protection and TLS entries are ngtcp2's own helpers.
  static ngtcp2_callbacks make(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.path_validation = path_validation;
    cb.recv_stateless_reset = recv_stateless_reset;
    return cb;
  }
};

// The last handle may be dropped on any thread, so the close is posted to the strand. The lambda
// holds its own reference to the core, since the handle is gone when it runs.
ConnectionHandle::~ConnectionHandle() {
  auto c = core;
  asio::post(c->endpoint->strand, [c] { c->close_when_flushed(); });
}

// `ep` has been moved from when the later initialisers run, so they read the member. This relies
// on `endpoint` being declared before `changed` and `expiry` in the class.
ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> ep, bool is_server)
    : endpoint(std::move(ep)), server(is_server), changed(endpoint->strand),
      expiry(endpoint->strand) {}

// Either pointer is null if starting failed part-way. The QUIC connection goes first, since it
// refers to the TLS session.
ConnectionCore::~ConnectionCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

// Must run before the ngtcp2 connection is created, which is then given the session. On failure
// the session is left to the destructor.
Expected<void> ConnectionCore::setup_tls(bool client) {
  int rv = gnutls_init(&session, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) |
                                     GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return fail(std::string("TLS: ") + gnutls_strerror(rv));
  rv = gnutls_priority_set_direct(session, tls_priority, nullptr);
  if (rv < 0) return fail(std::string("TLS priority: ") + gnutls_strerror(rv));
  rv = client ? ngtcp2_crypto_gnutls_configure_client_session(session)
              : ngtcp2_crypto_gnutls_configure_server_session(session);
  if (rv != 0) return fail("TLS: cannot configure QUIC session");
  // GnuTLS keeps the address of conn_ref, and its callbacks find this object through it. That
  // holds because conn_ref is a member and the object stays where it was allocated.
  conn_ref.get_conn = Callbacks::get_conn;
  conn_ref.user_data = this;
  gnutls_session_set_ptr(session, &conn_ref);
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, endpoint->tls->credentials());
  if (rv < 0) return fail(std::string("TLS credentials: ") + gnutls_strerror(rv));
  gnutls_session_set_verify_function(session, Callbacks::verify_peer);
  // Without this a client could connect without a certificate, and verify_peer would have no node
  // id to read.
  if (!client) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);

  // The client offers the one protocol it dialled; the server lists all registered ones. A server
  // with none fails here instead of in the handshake. `protos` points into these strings, so they
  // must live until the call below.
  std::vector<std::string> names = client ? std::vector<std::string>{alpn} : endpoint->alpns();
  if (names.empty()) return fail("no protocol registered");
  std::vector<gnutls_datum_t> protos;
  for (auto& n : names)
    protos.push_back({reinterpret_cast<unsigned char*>(n.data()), static_cast<unsigned>(n.size())});
  rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return fail(std::string("TLS ALPN: ") + gnutls_strerror(rv));
  return {};
}

namespace {

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   const EndpointOptions& opt, std::size_t payload_bound) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // ngtcp2 widens the windows from the initial credits below up to these ceilings when the reader
  // keeps up: 2 to 4 MiB for a stream, 24 to 48 MiB for the connection.
  settings.max_window = max_connection_window;
  settings.max_stream_window = max_stream_window;
  // Packet sizes come from the endpoint's own probes of each path (the library's discovery
  // stops at 1452 bytes); the kernel's bound for the first path sizes the congestion window.
  settings.max_tx_udp_payload_size = payload_bound;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;

  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.connect_timeout).count());
  settings.rand_ctx.native_handle = nullptr;

  ngtcp2_transport_params_default(&params);
  // Local and remote refer to who opened the stream, and both kinds get the same credit.
  // Unidirectional streams get neither credit nor count, so the peer cannot open any.
  params.initial_max_stream_data_bidi_local = stream_window;
  params.initial_max_stream_data_bidi_remote = stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = connection_window;
  // Streams the peer may have open at once; stream_close hands back one for each that ends.
  params.initial_max_streams_bidi = 64;
  params.initial_max_streams_uni = 0;
  params.active_connection_id_limit = 4;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.idle_timeout).count());
}

}  // namespace

Expected<void> ConnectionCore::start_client(const UdpAddress& local, const UdpAddress& remote_addr,
                                            const NodeId& expected, std::string protocol,
                                            std::optional<NodeId> via) {
  expected_peer = expected;
  alpn = std::move(protocol);
  relay_peer = via;
  if (auto r = setup_tls(true); !r) return r;

  ngtcp2_sockaddr_union la{}, ra{};
  ngtcp2_path path{};
  to_addr(local, la, path.local);
  to_addr(remote_addr, ra, path.remote);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  // The relay header takes its bytes from the datagram: a route of 1452 leaves 1452 − 33 = 1419
  // through the relay. A route of 1200 would leave 1167, which is raised to 1200, the smallest
  // size QUIC allows a path to have.
  fill_settings(settings, params, endpoint->options,
                std::max(min_payload, route_payload(remote_addr) - (via ? relay_wire_overhead : 0)));
  ngtcp2_cid dcid = random_cid(), scid = random_cid();
  static const ngtcp2_callbacks callbacks = Callbacks::make(true);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fail(std::string("QUIC: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             endpoint->options.keep_alive)
                                             .count()));
  // Registered only now, so that a failed start leaves nothing in the routing table, and before
  // the first write, so that the answer finds its way back.
  endpoint->add_cid(scid, shared_from_this());
  scids.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  update_relayed();
  // The client speaks first. start_server has no such call, as its first write follows from
  // on_packet.
  schedule_write();
  return {};
}

Expected<void> ConnectionCore::start_server(const ngtcp2_pkt_hd& hd, const UdpAddress& local,
                                            const UdpAddress& remote_addr,
                                            std::optional<NodeId> via,
                                            const std::optional<ngtcp2_cid>& original_dcid) {
  first_remote = remote_addr;
  proven_address = original_dcid.has_value();
  relay_peer = via;
  if (auto r = setup_tls(false); !r) return r;
  ngtcp2_sockaddr_union la{}, ra{};
  ngtcp2_path path{};
  to_addr(local, la, path.local);
  to_addr(remote_addr, ra, path.remote);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, endpoint->options,
                std::max(min_payload, route_payload(remote_addr) - (via ? relay_wire_overhead : 0)));
  if (original_dcid) {
    // The client came back through a Retry: its address is proven, and the transport
    // parameters must name both ids so that it can tell the Retry was ours.
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  // The server's first id gets its reset token through the transport parameters; later ids get
  // theirs in get_new_connection_id.
  ngtcp2_cid scid = random_cid();
  params.stateless_reset_token_present = 1;
  endpoint->reset_token(scid, params.stateless_reset_token);
  static const ngtcp2_callbacks callbacks = Callbacks::make(false);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fail(std::string("QUIC: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             endpoint->options.keep_alive)
                                             .count()));
  endpoint->add_cid(scid, shared_from_this());
  scids.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  // Retransmitted Initials still carry the client's first destination id.
  endpoint->add_cid(hd.dcid, shared_from_this());
  scids.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  update_relayed();
  return {};
}

// Copies the answer into an atomic, so that relayed() can be called from outside the strand
// without touching ngtcp2.
void ConnectionCore::update_relayed() {
  if (!conn) return;
  is_relayed = endpoint->is_relay_path(*ngtcp2_conn_get_path(conn));
}

bool ConnectionCore::relayed() const { return is_relayed.load(); }

void ConnectionCore::on_packet(const ngtcp2_path& path, std::span<const std::uint8_t> packet,
                               std::optional<NodeId> relay_source) {
  if (state == State::closed || !conn) return;
  if (relay_source) {
    // Once the peer is known, only it may reach this connection through the relay.
    if (remote_known && *relay_source != remote) return;
    relay_peer = relay_source;
  }
  ngtcp2_pkt_info pi{};
  // Most callbacks above run inside this call, so streams, keys and state may have changed when it
  // returns.
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, packet.data(), packet.size(), now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  update_relayed();
  // Posted rather than written at once, so that several packets read in a row are answered by one
  // pass of the writer.
  schedule_write();
}

// The cases in the switch end without a word to the peer, because it has closed already or the
// connection timed out or is to be dropped. Any other error is announced with one CONNECTION_CLOSE
// packet before the teardown.
void ConnectionCore::handle_error(int rv) {
  if (state == State::closed) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      terminate("connection closed by peer");
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(close_reason.empty() ? "connection dropped" : close_reason);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate("connection timed out");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate("connection timed out");
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    // verify_peer may have left a more precise reason, which is kept.
    if (close_reason.empty()) close_reason = "TLS handshake failed";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    if (close_reason.empty()) close_reason = std::string("QUIC: ") + ngtcp2_strerror(rv);
  }
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), 1280, &ccerr,
                                              now_ts());
  if (n > 0) endpoint->send_packet(ps.path, relay_peer, {buf.data(), static_cast<std::size_t>(n)});
  terminate(close_reason);
}

void ConnectionCore::on_handshake_completed() {
  gnutls_datum_t proto{};
  // Replaces the client's wish with what was negotiated. On the server this is where the protocol
  // becomes known.
  if (gnutls_alpn_get_selected_protocol(session, &proto) == 0)
    alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  // Set before the counter is touched below: terminate lowers `handshaking` only in the
  // handshaking state, so each server connection is taken off the count once.
  state = State::established;
  changed.notify();
  if (race) race->notify();
  if (server) {
    if (endpoint->handshaking > 0) --endpoint->handshaking;
    endpoint->connection_established(shared_from_this());
  }
}

// Any number of calls before the writer runs lead to one pass. Posting also makes this usable from
// ngtcp2 callbacks, where writing directly would re-enter the library.
void ConnectionCore::schedule_write() {
  if (write_posted || state == State::closed) return;
  write_posted = true;
  asio::post(endpoint->strand, [self = shared_from_this()] { self->write_now(); });
}

// The flag keeps a stream from standing in the rotation twice. write_now clears it when it drops a
// stream with nothing to send.
void ConnectionCore::mark_sendable(StreamCore& s) {
  if (!s.in_sendable) {
    s.in_sendable = true;
    sendable.push_back(s.id);
  }
  schedule_write();
}

void ConnectionCore::write_now() {
  // Cleared first, so that a request made during this pass posts another one.
  write_posted = false;
  if (state == State::closed || !conn) return;
  auto& ep = *endpoint;
  // Packets already wait for the socket. Building more would only lengthen that queue, so the
  // connection asks to be called when it is writable again.
  if (ep.send_blocked()) {
    ep.wait_writable(shared_from_this());
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  // The quantum is in bytes: 65,536 gives 45 packets of 1452 bytes, but only 1 of 65,000, which is
  // raised to 8.
  const std::size_t max_udp = ep.path_payload(*ngtcp2_conn_get_path(conn), relay_peer);
  const std::size_t max_packets =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_udp, min_packets_per_write,
                              max_packets_per_write);
  std::size_t packets = 0;

  // Each round picks a stream, offers its unsent bytes and lets ngtcp2 fill the current packet.
  // With no stream to serve, id -1 still lets it send acknowledgements, handshake data and
  // retransmissions, and finish a packet left open by an earlier round.
  for (;;) {
    std::shared_ptr<StreamCore> s;
    // Streams that cannot send leave the front of the queue; the one chosen stays there. A FIN
    // alone counts as something to send.
    while (!sendable.empty()) {
      auto it = streams.find(sendable.front());
      if (it != streams.end()) {
        auto& c = it->second;
        bool has_data = c->tx_sent < c->tx_end || (c->fin_requested && !c->fin_sent);
        if (has_data && !c->data_blocked && c->error.empty() && !c->closed) {
          s = c;
          break;
        }
        c->in_sendable = false;
      }
      sendable.pop_front();
    }

    std::array<ngtcp2_vec, 16> vec;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      // Skips what was already handed over. With chunks of 100 and 200 bytes and tx_sent at 150,
      // the first is passed over and the second is offered from its byte 50, 150 bytes in all.
      std::uint64_t offset = s->tx_base;
      for (auto& chunk : s->tx) {
        std::uint64_t end = offset + chunk.size();
        if (end > s->tx_sent && nvec < vec.size()) {
          std::size_t skip = static_cast<std::size_t>(s->tx_sent > offset ? s->tx_sent - offset : 0);
          vec[nvec++] = {chunk.data() + skip, chunk.size() - skip};
        }
        offset = end;
      }
      if (s->fin_requested && offset == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }

    ngtcp2_ssize written = -1;
    // The same place until a packet is queued: ngtcp2 resumes a packet it asked to fill more.
    std::uint8_t* out = ep.tx_out();
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, max_udp, &written, flags, sid,
                                       vec.data(), nvec, ts);
    // Checked before `n`, because NGTCP2_ERR_WRITE_MORE is negative although the bytes were
    // accepted. Missing them here would send them twice.
    if (s && written >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(written);
      // The call may take only part of what was offered, so the FIN counts as sent only once
      // tx_sent has reached tx_end.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The packet has room left: rotate so other streams share it.
        if (s && !sendable.empty()) {
          sendable.pop_front();
          sendable.push_back(s->id);
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The next round drops the stream from the rotation, and extend_max_stream_data puts it
        // back.
        s->data_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The error makes the next round pass over this stream; without it the loop would pick the
        // same one again and again.
        if (s) s->error = s->error.empty() ? "stream closed" : s->error;
        continue;
      }
      // Packets already built go out ahead of the close packet that handle_error may send.
      ep.flush_packets();
      handle_error(static_cast<int>(n));
      return;
    }
    // Nothing more to send, or congestion control or pacing allows no more for now.
    if (n == 0) break;
    ep.queue_packet(ps.path, relay_peer, {out, static_cast<std::size_t>(n)}, true);
    if (++packets >= max_packets) break;
    if (ep.send_blocked()) {
      ep.wait_writable(shared_from_this());
      break;
    }
  }
  ep.flush_packets();
  // Pacing spreads bursts for the shallow queues of wide-area routers; a path that carries
  // larger packets than those is a local link where the ack clock suffices, and every pacing
  // wake-up costs as much as the packet it delays.
  if (max_udp <= wide_area_payload) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // Acknowledgements reach this check too, because on_packet schedules a write after each packet
  // it reads.
  if (flush_close && all_flushed()) {
    close(0, "closed");
    return;
  }
  arm_timer();
}

void ConnectionCore::arm_timer() {
  if (state == State::closed || !conn) return;
  // UINT64_MAX means ngtcp2 has no timer pending; a day stands in for it.
  auto expiry_ts = ngtcp2_conn_get_expiry(conn);
  // now_ts() counts the same clock from its epoch.
  auto due = expiry_ts == UINT64_MAX
                 ? Clock::now() + std::chrono::hours(24)
                 : Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                       std::chrono::nanoseconds(expiry_ts)));
  // Moving a pending alarm cancels its wait, and every cancellation is queued work that wakes
  // another thread: on a busy connection that was once per packet. An earlier alarm is kept
  // and looks again when it rings.
  if (alarm_set && alarm_at <= due) return;
  alarm_set = true;
  alarm_at = due;
  expiry.expires_at(due);
  // The weak pointer keeps a pending alarm from holding the connection alive.
  expiry.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->state == State::closed) return;
    // Cleared before arm_timer can be called below, which would otherwise take the alarm that just
    // rang for a pending one and set nothing.
    self->alarm_set = false;
    // The expiry moved while the alarm was pending. An alarm set for 10 ms with the expiry now at
    // 30 ms rings at 10 and is set again for 30.
    if (now_ts() < ngtcp2_conn_get_expiry(self->conn)) {
      self->arm_timer();
      return;
    }
    int rv = ngtcp2_conn_handle_expiry(self->conn, now_ts());
    if (rv != 0) {
      self->handle_error(rv);
      return;
    }
    self->write_now();
  });
}

// Data must be acknowledged, not merely sent, while a FIN only has to be sent. Failed and closed
// streams are skipped, since waiting for them would never end.
bool ConnectionCore::all_flushed() const {
  for (auto& [id, s] : streams) {
    if (!s->error.empty() || s->closed) continue;
    if (s->tx_acked < s->tx_end) return false;
    if (s->fin_requested && !s->fin_sent) return false;
  }
  return true;
}

void ConnectionCore::close_when_flushed() {
  if (state == State::closed) return;
  // Before the handshake completes there is no delivery to wait for, so the connection closes at
  // once.
  if (state != State::established || all_flushed()) {
    close(0, "closed");
    return;
  }
  flush_close = true;
  // A peer that never acknowledges must not hold the connection forever.
  auto guard = std::make_shared<asio::steady_timer>(endpoint->strand, endpoint->options.idle_timeout);
  // The handler holds the timer, which nothing else owns, but only a weak reference to the
  // connection. If that has closed by then, close does nothing.
  guard->async_wait([guard, weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->close(0, "closed");
  });
  schedule_write();
}

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  if (state == State::closed) return;
  // Once either side has closed, QUIC allows no new close packet from here, and only the local
  // teardown remains.
  if (conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    std::array<std::uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), 1280, &ccerr,
                                                now_ts());
    if (n > 0)
      endpoint->send_packet(ps.path, relay_peer, {buf.data(), static_cast<std::size_t>(n)});
  }
  terminate(std::move(reason));
}

// Every way of ending comes through here, and only the first call has an effect. The state changes
// before anyone is notified, so whoever wakes up sees a closed connection.
void ConnectionCore::terminate(std::string reason) {
  if (state == State::closed) return;
  if (state == State::handshaking && endpoint->handshaking > 0 && server) --endpoint->handshaking;
  state = State::closed;
  if (close_reason.empty()) close_reason = std::move(reason);
  for (auto& [id, s] : streams) {
    // A stream that received the peer's FIN and had all its data acknowledged ended normally, and
    // gets no error from the connection's end.
    if (s->error.empty() && !(s->rx_fin && s->tx_acked == s->tx_end)) s->error = close_reason;
    s->closed = true;
    s->changed.notify();
  }
  // Streams closed before being accepted are no longer in the map, so they are notified
  // separately.
  for (auto& s : incoming) s->changed.notify();
  changed.notify();
  if (race) race->notify();
  expiry.cancel();
  endpoint->forget(*this);
}

// Fails with ngtcp2's message when the peer's stream limit is used up. Nothing is sent yet: the
// peer learns of the stream from its first data or FIN.
Expected<std::shared_ptr<StreamCore>> ConnectionCore::open_stream() {
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  auto s = std::make_shared<StreamCore>(shared_from_this(), id, endpoint->strand);
  streams[id] = s;
  return s;
}

// Called for bytes the application has taken. Both limits must grow, since each received byte
// counted against the stream and the connection; the scheduled write carries the new limits to the
// peer.
void ConnectionCore::stream_consumed(StreamCore& s, std::size_t n) {
  if (state == State::closed || !conn) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_write();
}

// Ends both directions at once. The local part comes first and also works on a closed connection,
// so a waiting reader is woken in either case. Data arriving afterwards is discarded by
// recv_stream_data because of the error set here.
void ConnectionCore::reset_stream(StreamCore& s, std::uint64_t code) {
  if (s.closed) return;
  if (s.error.empty()) s.error = "stream reset";
  s.rx.clear();
  s.direct_used = 0;
  s.changed.notify();
  if (state == State::closed || !conn) return;
  ngtcp2_conn_shutdown_stream(conn, s.id, code);
  schedule_write();
}

}  // namespace djt::net::detail
