/*
 * Runs a real relay on loopback and talks to it with hand-built datagrams, so the protocol is
 * checked byte by byte. LocalRelay serves on its own thread, while RawClient sends and waits on a
 * blocking socket in the test's thread. The free functions build requests and take the reason out
 * of a refusal. Clients authenticate before they send, publish or look up, except where a test
 * wants to see them turned away. Silence is a result too: an empty receive() shows that the relay
 * dropped something.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "p2p/net/record.hpp"
#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/test_support.hpp"
#include "p2p/net/wire.hpp"
#include "relay/relay_server.hpp"

namespace djt::relay {
namespace {

namespace rw = net::relay_wire;
using net::NodeId;
using net::SecretKey;
using Bytes = std::vector<std::uint8_t>;

// A relay on a free loopback port, served by its own thread.
class LocalRelay {
 public:
  explicit LocalRelay(std::uint16_t port = 0, RelayOptions o = {}) { start(port, o); }
  ~LocalRelay() { stop(); }
  // The socket is bound before the thread starts, so address() is valid as soon as this returns. A
  // failure throws and ends the test instead of leaving clients waiting.
  void start(std::uint16_t port, RelayOptions o = {}) {
    io_.restart();
    o.listen = {asio::ip::make_address("127.0.0.1"), port};
    auto s = RelayServer::start(io_, o);
    if (!s) throw std::runtime_error(s.error());
    server_ = std::move(*s);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server expects calls on its own thread, so the stop is posted there. The join comes before
  // reset(), or a handler could still use the server while it is destroyed. A second call finds
  // server_ empty and returns, which lets the destructor follow a manual stop.
  void stop() {
    if (!server_) return;
    asio::post(io_, [this] {
      server_->stop();
      io_.stop();
    });
    thread_.join();
    server_.reset();
  }
  UdpAddress address() const { return server_->local(); }
  std::string text() const { return "127.0.0.1:" + std::to_string(address().port()); }

 private:
  asio::io_context io_;
  std::unique_ptr<RelayServer> server_;
  std::thread thread_;
};

// A hand-driven relay client on a plain blocking socket.
class RawClient {
 public:
  explicit RawClient(UdpAddress relay, const char* from = "127.0.0.1") : relay_(relay), socket_(io_) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    // 300 ms, which is also what each check that expects silence costs in running time.
    timeval tv{0, 300'000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Bytes& frame) { socket_.send_to(asio::buffer(frame), relay_); }
  // The next datagram, or empty after a short wait.
  Bytes receive() {
    // Plain recv: Asio's blocking receive would ignore SO_RCVTIMEO and wait forever.
    Bytes buf(70000);
    // The buffer is larger than any UDP payload, so nothing is cut off. A timeout gives -1 and
    // becomes an empty vector; relay answers carry at least a type byte, so the two cannot be
    // confused.
    auto n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Walks through the whole handshake: hello, challenge, signed auth. The relay's final answer
  // stays in last_answer, so a test can read the reason for a refusal.
  bool authenticate(const SecretKey& key) {
    auto id = net::public_key(key);
    send(hello_frame(id));
    auto challenge = receive();
    // 41 = 1 type byte + 32 nonce bytes + 8 bytes of issue time. After a timeout the size test
    // fails first, so challenge[0] is not read.
    if (challenge.size() != 41 || challenge[0] != rw::challenge) return false;
    net::wire::Reader in(challenge);
    in.u8();
    std::array<std::uint8_t, 32> nonce{};
    in.bytes(nonce);
    auto issued = in.u64();
    send(auth_frame(key, nonce, issued));
    last_answer = receive();
    return !last_answer.empty() && last_answer[0] == rw::auth_ok;
  }
  Bytes last_answer;  // to the last auth
  static Bytes auth_frame(const SecretKey& key, const std::array<std::uint8_t, 32>& nonce,
                          std::uint64_t issued) {
    auto id = net::public_key(key);
    net::wire::Writer w;
    w.u8(rw::auth);
    w.bytes(id.bytes);
    w.bytes(nonce);
    w.u64(issued);
    w.bytes(net::sign(key, rw::auth_message(nonce, issued, id)));
    return w.take();
  }
  UdpAddress local() const { return socket_.local_endpoint(); }
  static Bytes hello_frame(const NodeId& id, std::size_t size = rw::min_hello_size) {
    // At least 33 bytes at first, so that the type and the 32-byte id fit, then cut to `size`: a
    // size of 1 leaves only the type byte.
    Bytes b(std::max<std::size_t>(size, 33), 0);
    b[0] = rw::hello;
    std::copy(id.bytes.begin(), id.bytes.end(), b.begin() + 1);
    b.resize(size);
    return b;
  }

 private:
  asio::io_context io_;
  UdpAddress relay_;
  asio::ip::udp::socket socket_;
};

// send, recv and punch_request share this layout. In a send the id is the destination, in a recv
// it is the source.
Bytes frame(std::uint8_t type, const NodeId& node, const Bytes& payload = {}) {
  net::wire::Writer w;
  w.u8(type);
  w.bytes(node.bytes);
  w.bytes(payload);
  return w.take();
}

TEST(RelayServer, AuthenticatesWithSignedChallengeOnly) {
  LocalRelay relay;
  auto key = net::generate_secret_key();
  auto id = net::public_key(key);
  RawClient client(relay.address()), other(relay.address());

  client.send(frame(rw::send, id, {1, 2, 3}));
  EXPECT_EQ(client.receive(), Bytes{rw::not_authed}) << "unauthenticated traffic is refused";

  // A hello shorter than the challenge would answer it with more bytes than it carried.
  for (std::size_t size : {std::size_t{1}, std::size_t{33}, rw::min_hello_size - 1}) {
    client.send(RawClient::hello_frame(id, size));
    EXPECT_TRUE(client.receive().empty()) << "hello of " << size << " bytes";
  }
  client.send(RawClient::hello_frame(id, 1200));
  EXPECT_EQ(client.receive().size(), rw::challenge_size) << "longer padding is fine";

  // A challenge answered with a signature by another key.
  client.send(RawClient::hello_frame(id));
  // This one challenge serves the rest of the test. The relay stores none and recomputes the
  // nonce, so it can be tried with a forged signature, from another address and at last correctly.
  auto challenge = client.receive();
  ASSERT_EQ(challenge.size(), rw::challenge_size);
  net::wire::Reader in(challenge);
  in.u8();
  std::array<std::uint8_t, 32> nonce{};
  in.bytes(nonce);
  auto issued = in.u64();
  auto forged = RawClient::auth_frame(net::generate_secret_key(), nonce, issued);
  // Bytes 1 to 32 hold the node id. With the claimed id in place the nonce matches, so the frame
  // gets as far as the signature check and fails there.
  std::copy(id.bytes.begin(), id.bytes.end(), forged.begin() + 1);
  client.send(forged);
  EXPECT_TRUE(client.receive().empty()) << "forged signature";
  // The right answer replayed from another address.
  other.send(RawClient::auth_frame(key, nonce, issued));
  EXPECT_TRUE(other.receive().empty()) << "challenge bound to the address it was sent to";
  // Garbage of every length is dropped silently.
  for (std::size_t n = 1; n < 200; n += 7) {
    Bytes junk(n, static_cast<std::uint8_t>(n));
    junk[0] = rw::auth;
    client.send(junk);
  }
  EXPECT_TRUE(client.receive().empty());

  client.send(RawClient::auth_frame(key, nonce, issued));
  auto ok = client.receive();
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(ok[0], rw::auth_ok);
  net::wire::Reader seen(ok);
  seen.u8();
  EXPECT_EQ(seen.address(), client.local()) << "tells the node its observed address";
}

TEST(RelayServer, ForwardsOpaquePacketsBetweenAuthenticatedNodes) {
  LocalRelay relay;
  auto ka = net::generate_secret_key(), kb = net::generate_secret_key();
  RawClient a(relay.address()), b(relay.address());
  ASSERT_TRUE(a.authenticate(ka));
  ASSERT_TRUE(b.authenticate(kb));
  Bytes payload(1200);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  a.send(frame(rw::send, net::public_key(kb), payload));
  EXPECT_EQ(b.receive(), frame(rw::recv, net::public_key(ka), payload))
      << "delivered with the authenticated source id";
  a.send(frame(rw::send, net::public_key(net::generate_secret_key()), payload));
  EXPECT_TRUE(b.receive().empty()) << "unknown destination dropped";
  a.send(frame(rw::send, net::public_key(kb)));
  EXPECT_TRUE(b.receive().empty()) << "empty packet dropped";
}

Bytes publish(std::uint32_t request, const net::NodeRecord& r) {
  net::wire::Writer w;
  w.u8(rw::publish);
  w.u32(request);
  w.bytes(net::encode_record(r));
  return w.take();
}

Bytes lookup(std::uint32_t request, const NodeId& node) {
  net::wire::Writer w;
  w.u8(rw::lookup);
  w.u32(request);
  w.bytes(node.bytes);
  return w.take();
}

// The reason follows 1 type byte and 4 bytes of request number, hence 5. A timeout or another type
// gives a marker text, so the comparison fails readably instead of reading past the end.
std::string refusal(const Bytes& answer) {
  if (answer.size() < 5 || answer[0] != rw::refused) return "(not refused)";
  return {answer.begin() + 5, answer.end()};
}

TEST(RelayServer, RendezvousTellsBothNodesTheOthersAddressAtOnce) {
  LocalRelay relay;
  auto ka = net::generate_secret_key(), kb = net::generate_secret_key();
  RawClient a(relay.address()), b(relay.address()), stranger(relay.address());
  ASSERT_TRUE(a.authenticate(ka));
  ASSERT_TRUE(b.authenticate(kb));
  auto notice = [](const SecretKey& about, const UdpAddress& at) {
    net::wire::Writer w;
    w.u8(rw::punch);
    w.bytes(net::public_key(about).bytes);
    w.address(at);
    return w.take();
  };
  // 33 = type byte plus node id, so the frame is exactly min_punch_request_size long. The request
  // sent later with one byte less is dropped.
  const auto pad = Bytes(rw::min_punch_request_size - 33, 0);
  a.send(frame(rw::punch_request, net::public_key(kb), pad));
  EXPECT_EQ(b.receive(), notice(ka, a.local())) << "the named node learns the asker's address";
  auto answer = a.receive();
  EXPECT_EQ(answer, notice(kb, b.local())) << "the asker learns the named node's address";
  EXPECT_LE(answer.size(), rw::min_punch_request_size) << "never more bytes back than asked with";

  a.send(frame(rw::punch_request, net::public_key(kb), Bytes(pad.size() - 1, 0)));
  EXPECT_TRUE(b.receive().empty()) << "an unpadded request is dropped";
  a.send(frame(rw::punch_request, net::public_key(net::generate_secret_key()), pad));
  EXPECT_TRUE(a.receive().empty()) << "a node without a session is not found";
  a.send(frame(rw::punch_request, net::public_key(ka), pad));
  EXPECT_TRUE(a.receive().empty()) << "no rendezvous with oneself";
  stranger.send(frame(rw::punch_request, net::public_key(kb), pad));
  EXPECT_EQ(stranger.receive(), Bytes{rw::not_authed});
  EXPECT_TRUE(b.receive().empty()) << "a stranger learns nothing and tells nothing";
}

TEST(RelayDiscovery, KeepsNewestValidRecordAndRefusesReplaysAndForgeries) {
  LocalRelay relay;
  auto key = net::generate_secret_key();
  auto id = net::public_key(key);
  RawClient node(relay.address()), asker(relay.address());
  auto now = net::unix_now_ms();
  auto rec = net::make_record(key, relay.text(), {node.local()}, now);

  node.send(publish(1, rec));
  EXPECT_EQ(node.receive(), Bytes{rw::not_authed}) << "publishing needs a session";
  ASSERT_TRUE(node.authenticate(key));
  node.send(publish(2, rec));
  EXPECT_EQ(node.receive(), (Bytes{rw::publish_ok, 0, 0, 0, 2}));
  // The timestamp is equal, not newer; it passes only because the relay compares the whole record
  // and finds the same bytes.
  node.send(publish(3, rec));
  EXPECT_EQ(node.receive(), (Bytes{rw::publish_ok, 0, 0, 0, 3})) << "a retransmission is fine";

  auto older = net::make_record(key, relay.text(), {}, now - 1000);
  node.send(publish(4, older));
  EXPECT_EQ(refusal(node.receive()), "stale record") << "replayed older record";
  auto future = net::make_record(key, relay.text(), {}, now + 600'000);
  node.send(publish(5, future));
  EXPECT_EQ(refusal(node.receive()), "record from the future");
  auto forged = rec;
  // Changed after signing, so the signature no longer fits the content.
  forged.timestamp_ms += 5000;
  node.send(publish(6, forged));
  EXPECT_EQ(refusal(node.receive()), "bad record signature");
  // Correctly signed by its own key; it is refused only because the session belongs to another
  // node.
  auto foreign = net::make_record(net::generate_secret_key(), relay.text(), {}, now);
  node.send(publish(7, foreign));
  EXPECT_EQ(refusal(node.receive()), "record of another node");

  auto newer = net::make_record(key, relay.text(), {node.local(), asker.local()}, now + 10);
  node.send(publish(8, newer));
  EXPECT_EQ(node.receive(), (Bytes{rw::publish_ok, 0, 0, 0, 8}));

  asker.send(lookup(9, id));
  EXPECT_EQ(asker.receive(), Bytes{rw::not_authed}) << "lookups need a session";
  ASSERT_TRUE(asker.authenticate(net::generate_secret_key()));
  asker.send(lookup(10, id));
  auto answer = asker.receive();
  ASSERT_GT(answer.size(), 5u);
  EXPECT_EQ(answer[0], rw::found);
  // Behind the type and the request number comes the record as it was published, so the asker can
  // check the node's own signature instead of taking the relay's word.
  auto got = net::decode_record({answer.data() + 5, answer.size() - 5}, net::unix_now_ms());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->timestamp_ms, now + 10) << "the newest record wins";
  EXPECT_EQ(got->direct.size(), 2u);
  asker.send(lookup(11, net::public_key(net::generate_secret_key())));
  EXPECT_EQ(asker.receive(), (Bytes{rw::not_found, 0, 0, 0, 11}));
}

// Sessions are bounded per address and overall, and a node turned away hears why.
TEST(RelayServer, FullTableOrAddressAnswersARefusal) {
  RelayOptions o;
  o.max_sessions = 3;
  o.max_sessions_per_address = 2;
  LocalRelay relay(0, o);
  const auto refused = [](const std::string& why) {
    Bytes b{rw::auth_refused};
    b.insert(b.end(), why.begin(), why.end());
    return b;
  };
  RawClient a(relay.address()), b(relay.address()), c(relay.address()), d(relay.address(), "127.0.0.2"),
      e(relay.address(), "127.0.0.3");
  const auto ka = net::generate_secret_key();
  ASSERT_TRUE(a.authenticate(ka));
  ASSERT_TRUE(b.authenticate(net::generate_secret_key()));
  EXPECT_FALSE(c.authenticate(net::generate_secret_key()));
  EXPECT_EQ(c.last_answer, refused("too many sessions from this address"));
  ASSERT_TRUE(d.authenticate(net::generate_secret_key())) << "another address still gets in";
  EXPECT_FALSE(e.authenticate(net::generate_secret_key()));
  EXPECT_EQ(e.last_answer, refused("relay full"));
  // A session already exists at this address, so the relay skips both limits, although both are
  // reached.
  EXPECT_TRUE(a.authenticate(ka)) << "a node that holds a session renews it";
  // A node that moves to a full address's other port takes its own session along.
  RawClient moved(relay.address());
  // The session being left is not counted: 3 - 1 = 2 is below 3 overall, and 2 - 1 = 1 is below 2
  // for the address.
  EXPECT_TRUE(moved.authenticate(ka));
}

// Look-ups answer for nodes present and published only: a key that stops being used at an
// address takes its record along.
TEST(RelayDiscovery, ANodeThatLeftIsNotFound) {
  LocalRelay relay;
  const auto key = net::generate_secret_key();
  RawClient node(relay.address()), asker(relay.address());
  ASSERT_TRUE(node.authenticate(key));
  node.send(publish(1, net::make_record(key, relay.text(), {node.local()}, net::unix_now_ms())));
  ASSERT_EQ(node.receive(), (Bytes{rw::publish_ok, 0, 0, 0, 1}));
  ASSERT_TRUE(asker.authenticate(net::generate_secret_key()));
  asker.send(lookup(2, net::public_key(key)));
  EXPECT_EQ(asker.receive().at(0), rw::found);
  // Same socket, new key: the relay finds this address under another id and erases the first node
  // from nodes_ and records_.
  ASSERT_TRUE(node.authenticate(net::generate_secret_key())) << "the address now speaks for another node";
  asker.send(lookup(3, net::public_key(key)));
  EXPECT_EQ(asker.receive(), (Bytes{rw::not_found, 0, 0, 0, 3}));
}

}  // namespace
}  // namespace djt::relay
