// Address validation of direct handshakes: Retry under handshake pressure, tokens bound to the
// sender's address and to a short lifetime.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>

#include <boost/asio/ip/udp.hpp>

#include "p2p/net/detail.hpp"
#include "p2p/net/endpoint.hpp"
#include "p2p/net/test_support.hpp"
#include "p2p/net/tls_identity.hpp"
#include "platform/bytes.hpp"

namespace djt::net {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;

// len must fit the id's fixed array of NGTCP2_MAX_CIDLEN bytes. The default is above the minimum
// length that admit_direct wants before it answers with a Retry.
ngtcp2_cid random_cid(std::size_t len = 18) {
  ngtcp2_cid cid;
  cid.datalen = len;
  random_bytes({cid.data, len});
  return cid;
}

// A client's first Initial, built with the QUIC stack itself and optionally carrying a token:
// what a handshake that is never followed up looks like, sent from any socket.
Bytes client_initial(const UdpAddress& local, const UdpAddress& remote, const ngtcp2_cid& dcid,
                     const Bytes& token = {}) {
  // Owns the TLS and QUIC objects on each way out of the function. The connection goes first
  // because it uses the session, and the session goes before the credentials set on it.
  struct State {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_conn* conn = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ~State() {
      if (conn) ngtcp2_conn_del(conn);
      if (session) gnutls_deinit(session);
      if (cred) gnutls_certificate_free_credentials(cred);
    }
  } st;
  gnutls_certificate_allocate_credentials(&st.cred);
  // QUIC does not use the TLS EndOfEarlyData message, hence the last flag.
  gnutls_init(&st.session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_priority_set_direct(st.session, tls_priority, nullptr);
  ngtcp2_crypto_gnutls_configure_client_session(st.session);
  // The crypto helpers find the connection through the session pointer. The lambda reads conn when
  // it is called, so it can be set up here before the connection exists.
  st.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<State*>(r->user_data)->conn; };
  st.ref.user_data = &st;
  gnutls_session_set_ptr(st.session, &st.ref);
  gnutls_credentials_set(st.session, GNUTLS_CRD_CERTIFICATE, st.cred);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(echo_alpn.data())),
                       static_cast<unsigned>(echo_alpn.size())};
  gnutls_alpn_set_protocols(st.session, &proto, 1, GNUTLS_ALPN_MANDATORY);

  // ngtcp2 wants these callbacks present when a client connection is created, though several are
  // not reached here: no received packet is ever fed to this connection.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes({dest, len});
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* reset_token,
                                std::size_t len, void*) {
    *cid = random_cid(len);
    random_bytes({reset_token, NGTCP2_STATELESS_RESET_TOKENLEN});
    return 0;
  };

  ngtcp2_sockaddr_union la{}, ra{};
  std::memcpy(&la, local.data(), local.size());
  std::memcpy(&ra, remote.data(), remote.size());
  // The path only points at la and ra, so both have to stay alive while it is used.
  ngtcp2_path path{{&la.sa, static_cast<ngtcp2_socklen>(local.size())},
                   {&ra.sa, static_cast<ngtcp2_socklen>(remote.size())},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the time given to the write below.
  settings.initial_ts = detail::now_ts();
  // Borrowed from the caller. An empty vector gives length 0, which means an Initial without a
  // token.
  settings.token = {const_cast<std::uint8_t*>(token.data()), token.size()};
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 4;
  params.initial_max_data = 1 << 20;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  auto scid = random_cid();
  // The destination id is the caller's choice, because an Initial that echoes a token must be
  // addressed to the id the Retry named.
  if (ngtcp2_conn_client_new(&st.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                             &params, nullptr, &st) != 0)
    return {};
  // Has to precede the write, which is what draws the first handshake message out of the TLS
  // session.
  ngtcp2_conn_set_tls_native_handle(st.conn, st.session);
  Bytes out(1452);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The only packet this connection ever writes; on return it is deleted without telling the
  // server, which is left with a handshake nobody continues.
  auto n = ngtcp2_conn_write_pkt(st.conn, &ps.path, &pi, out.data(), out.size(), detail::now_ts());
  // On an error or nothing to send the result is empty, which exchange catches with its size
  // check.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// What the listener answered to one Initial.
enum class Answer { nothing, retry, handshake, close };

struct Reply {
  Answer kind = Answer::nothing;
  Bytes bytes;
};

Reply classify(Bytes bytes) {
  Reply r{Answer::nothing, std::move(bytes)};
  // A clear top bit means a short header, which is no answer to an Initial; the bytes are kept but
  // the kind stays nothing.
  if (r.bytes.empty() || !(r.bytes[0] & 0x80)) return r;
  // In QUIC version 1 these two bits are the long packet type, and header protection leaves them
  // readable. A first byte of 0xf5 gives 0x30 >> 4 = 3, a Retry; 0xc1 gives 0, an Initial.
  switch ((r.bytes[0] & 0x30) >> 4) {
    case 3: r.kind = Answer::retry; break;
    // A server's handshake flight is padded to a full datagram; a stateless close is tiny.
    case 0: r.kind = r.bytes.size() >= 1200 ? Answer::handshake : Answer::close; break;
    default: r.kind = Answer::handshake; break;
  }
  return r;
}

// The first datagram that arrives on `s` within `wait`.
Reply receive(asio::ip::udp::socket& s, std::chrono::milliseconds wait) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // Without the poll a silent listener would block the test for good. A time-out and a poll error
  // both come back as Answer::nothing.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
  // Larger than any UDP payload, so the datagram is never cut and its size can be relied on by
  // classify.
  Bytes buf(65536);
  UdpAddress from;
  boost::system::error_code ec;
  auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return {};
  buf.resize(n);
  return classify(std::move(buf));
}

// The two belong together: the server checks the token against the destination id of the packet
// that carries it, so scid must be that id.
struct RetryFields {
  ngtcp2_cid scid;
  Bytes token;
};

RetryFields parse_retry(const Bytes& retry) {
  // [header][token][integrity tag 16]
  ngtcp2_pkt_hd hd;
  auto header = ngtcp2_pkt_decode_hd_long(&hd, retry.data(), retry.size());
  // Ensures that the range below does not run backwards. With a 43-byte header in a 120-byte
  // datagram the token is bytes 43 to 103, 61 in all. A failed parse gives an empty token.
  if (header <= 0 || retry.size() < static_cast<std::size_t>(header) + 16) return {};
  return {hd.scid, Bytes(retry.begin() + header, retry.end() - 16)};
}

class AddressValidation : public ::testing::Test {
 protected:
  // A member of the fixture, so it outlives the sockets and endpoints that the test bodies create
  // on it.
  Runtime rt{2, 2};
  asio::ip::udp::socket socket() {
    // Port 0 lets the system pick a free one, which gives every socket an address of its own.
    return asio::ip::udp::socket(rt.workers(), {asio::ip::make_address("127.0.0.1"), 0});
  }
  // Sends an Initial from `s` and returns the answer.
  Reply exchange(asio::ip::udp::socket& s, const UdpAddress& to, const ngtcp2_cid& dcid,
                 const Bytes& token = {}) {
    auto initial = client_initial(s.local_endpoint(), to, dcid, token);
    // QUIC requires a client to pad the datagram of its Initial to at least 1200 bytes.
    EXPECT_GE(initial.size(), 1200u);
    s.send_to(asio::buffer(initial), to);
    auto reply = receive(s, std::chrono::milliseconds(2000));
    // Only the answers sent without connection state are held to the size of the request; a
    // handshake flight may be larger than one Initial.
    if (reply.kind == Answer::retry || reply.kind == Answer::close) {
      EXPECT_LE(reply.bytes.size(), initial.size()) << "no amplification";
    }
    return reply;
  }
};

TEST_F(AddressValidation, ConnectionCompletesThroughForcedRetry) {
  auto options = loopback_options();
  // With a threshold of 0 the count of pending handshakes is never below it, so each Initial
  // without a token is answered with a Retry.
  options.retry_threshold = 0;
  auto server = bind(rt, options);
  server->accept(echo_alpn, echo_handler);

  auto raw = socket();
  // The raw Initial proves that the Retry really happens; the connection below could succeed
  // without showing it.
  auto answer = exchange(raw, server->local_address(), random_cid());
  ASSERT_EQ(answer.kind, Answer::retry) << "every direct handshake is asked to prove its address";

  auto client = bind(rt);
  auto conn = run(rt, client->connect(NodeAddr{server->node_id(), {server->local_address()}, false},
                                      echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->remote(), server->node_id());
  auto data = pattern(3 << 20, 17);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
}

TEST_F(AddressValidation, FloodOfAbandonedHandshakesLeavesRoomForRealPeers) {
  auto options = loopback_options();
  options.retry_threshold = 16;
  auto server = bind(rt, options);
  server->accept(echo_alpn, echo_handler);

  // More abandoned handshakes, each from its own socket, than the listener has slots.
  constexpr int burst = 150;
  std::vector<asio::ip::udp::socket> senders;
  // The sockets stay open in the vector so that answers can be collected after the whole burst is
  // out. None of the handshakes goes on, so the first 16 use up the threshold and the other 134
  // should get a Retry.
  for (int i = 0; i < burst; ++i) {
    senders.push_back(socket());
    auto initial = client_initial(senders.back().local_endpoint(), server->local_address(), random_cid());
    senders.back().send_to(asio::buffer(initial), server->local_address());
  }
  int handshakes = 0, retries = 0;
  for (auto& s : senders) {
    auto r = receive(s, std::chrono::milliseconds(2000));
    handshakes += r.kind == Answer::handshake;
    retries += r.kind == Answer::retry;
  }
  EXPECT_EQ(handshakes, 16) << "state only up to the threshold";
  EXPECT_EQ(retries, burst - 16) << "the rest must prove their address first";

  // While those 16 are pending a new client is over the threshold too, and gets in by echoing its
  // token.
  auto client = bind(rt);
  auto conn = run(rt, client->connect(NodeAddr{server->node_id(), {server->local_address()}, false},
                                      echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto data = pattern(1 << 20, 5);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
}

TEST_F(AddressValidation, OneProvenAddressHoldsOnlyItsShareOfPendingHandshakes) {
  auto options = loopback_options();
  // Every handshake that gets a slot here has therefore echoed a token, which makes the limit per
  // address the one under test.
  options.retry_threshold = 0;
  options.connect_timeout = std::chrono::seconds(60);  // abandoned handshakes stay for the test
  auto server = bind(rt, options);
  server->accept(echo_alpn, echo_handler);
  const auto to = server->local_address();

  // One host answers every Retry from many ports, then never goes on with the handshake.
  constexpr int attempts = 20;
  std::vector<asio::ip::udp::socket> held;
  for (int i = 0; i < attempts; ++i) {
    // Another loopback address than the other tests use, with a new port each time. The share is
    // counted by address without the port, so all 20 sockets draw on one share, apart from that of
    // the real client below.
    held.emplace_back(rt.workers(), UdpAddress(asio::ip::make_address("127.0.0.2"), 0));
    auto& s = held.back();
    auto retry = exchange(s, to, random_cid());
    ASSERT_EQ(retry.kind, Answer::retry);
    auto fields = parse_retry(retry.bytes);
    // Sent from the same socket the Retry went to, since the token is bound to it. The answer is
    // not awaited here but collected below, once all attempts are out.
    auto initial = client_initial(s.local_endpoint(), to, fields.scid, fields.token);
    s.send_to(asio::buffer(initial), to);
  }
  // Initials are handled in the order sent: the first 8 are answered, the rest never.
  int handshakes = 0;
  // The first eight get ample time. The other twelve should stay silent, so a short wait each
  // keeps the total near 12 * 200 ms = 2.4 s. The 8 has to follow the limit per address if that
  // changes.
  for (std::size_t i = 0; i < held.size(); ++i)
    handshakes += receive(held[i], std::chrono::milliseconds(i < 8 ? 5000 : 200)).kind == Answer::handshake;
  EXPECT_EQ(handshakes, 8) << "that host's other proven handshakes wait for a free share";

  auto client = bind(rt);
  auto conn = run(rt, client->connect(NodeAddr{server->node_id(), {to}, false}, echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto data = pattern(1 << 20, 8);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
}

TEST_F(AddressValidation, RetryTokenIsBoundToAddressLifetimeAndNodeKey) {
  auto key = generate_secret_key();
  auto options = loopback_options();
  // Forces the Retry that fresh_retry depends on. Packets with a valid token are still admitted,
  // as they are measured against the handshake limits and not against this threshold.
  options.retry_threshold = 0;
  auto server = bind(rt, options, key);
  server->accept(echo_alpn, echo_handler);
  const auto to = server->local_address();

  // A token minted with `secret` at `age` in the past for `s`, with the Retry id it names.
  auto mint = [&](const std::array<std::uint8_t, 32>& secret, std::chrono::seconds age,
                  const asio::ip::udp::socket& s) {
    // The buffer starts at the largest token size and is cut to the real one below. odcid can be
    // any id, because verification reads it out of the token instead of comparing it.
    RetryFields f{random_cid(), Bytes(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN)};
    auto odcid = random_cid();
    auto at = s.local_endpoint();
    // The time stamp is moved back by age on the clock the server also reads, so an old token can
    // be made without waiting.
    auto n = ngtcp2_crypto_generate_retry_token(
        f.token.data(), secret.data(), secret.size(), NGTCP2_PROTO_VER_V1,
        reinterpret_cast<const ngtcp2_sockaddr*>(at.data()), static_cast<ngtcp2_socklen>(at.size()),
        &f.scid, &odcid,
        detail::now_ts() - static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(age).count()));
    // A failure leaves an empty token, which the loop at the end stops on.
    f.token.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return f;
  };
  auto fresh_retry = [&](asio::ip::udp::socket& s) {
    auto r = exchange(s, to, random_cid());
    EXPECT_EQ(r.kind, Answer::retry);
    return parse_retry(r.bytes);
  };
  // The server was bound with key, so this gives the secret it checks tokens with. The next one
  // uses the same label with an unrelated key, so only the key differs.
  const auto own = detail::derive_secret(key, detail::retry_token_label);
  const auto other = detail::derive_secret(generate_secret_key(), detail::retry_token_label);
  const auto now = std::chrono::seconds(0);
  // Two seconds past the lifetime, so the token is already expired when it is minted.
  const auto too_old = detail::retry_token_lifetime + std::chrono::seconds(2);

  using Socket = asio::ip::udp::socket;
  struct Case {
    const char* name;
    std::function<RetryFields(Socket&)> token;  // obtained at the first socket
    bool echoed_elsewhere;                       // sent back from a second socket
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"echoed by the client it was sent to", fresh_retry, false, Answer::handshake},
      {"minted now with this node's secret", [&](Socket& s) { return mint(own, now, s); }, false,
       Answer::handshake},
      {"echoed from another address", fresh_retry, true, Answer::close},
      {"altered", [&](Socket& s) {
         auto f = fresh_retry(s);
         // The flip is in the middle so that the first byte survives: admit_direct knows a Retry
         // token by it, and without it the packet would count as having no token and get a new
         // Retry instead of a close.
         if (!f.token.empty()) f.token[f.token.size() / 2] ^= 1;
         return f;
       }, false, Answer::close},
      {"expired", [&](Socket& s) { return mint(own, too_old, s); }, false, Answer::close},
      {"minted with another node's key", [&](Socket& s) { return mint(other, now, s); }, false,
       Answer::close},
  };
  for (auto& c : cases) {
    // Fresh sockets: an accepted handshake goes on sending to its client.
    auto first = socket(), second = socket();
    auto f = c.token(first);
    ASSERT_FALSE(f.token.empty()) << c.name;
    auto answer = exchange(c.echoed_elsewhere ? second : first, to, f.scid, f.token);
    EXPECT_EQ(answer.kind, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace djt::net
