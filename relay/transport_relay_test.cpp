// Two nodes and a relay on loopback: discovery by id, direct paths, relay fallback, and a
// relay that restarts under the nodes.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

#include "p2p/net/test_support.hpp"
#include "relay/relay_server.hpp"

namespace djt::relay {
namespace {

using namespace net::test;
using net::Connection;
using net::Endpoint;
using net::EndpointOptions;

// Hosts one relay server on loopback, driven by a single thread of its own. Once that thread runs,
// stats() and the shutdown reach the server by posting to its io_context, so their work runs on
// the thread that drives the server and needs no lock.
class Relay {
 public:
  // Port 0 lets the system pick a free port, which port() then reports; a fixed port lets a test
  // bring a relay back at an address its nodes already know. The session limit defaults to the one
  // in RelayOptions, so only a test that passes its own changes it.
  explicit Relay(std::uint16_t port = 0, std::size_t max_sessions = RelayOptions{}.max_sessions) {
    RelayOptions o;
    o.max_sessions = max_sessions;
    o.listen = {asio::ip::make_address("127.0.0.1"), port};
    o.rate_bytes_per_second = 0;
    // The server starts before the thread exists. If it fails, the throw leaves no joinable thread
    // behind, whose destructor would end the process.
    auto s = RelayServer::start(io_, o);
    if (!s) throw std::runtime_error(s.error());
    server_ = std::move(*s);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    // The server is stopped on the relay's thread, and io_.stop() follows so that run() returns
    // even if work is still pending. The join must come before the members go, since the thread
    // uses both io_ and server_.
    asio::post(io_, [this] {
      server_->stop();
      io_.stop();
    });
    thread_.join();
  }
  std::uint16_t port() const { return server_->local().port(); }
  // Blocks the caller until the relay's thread has filled the promise, which is why capturing the
  // local by reference works. Calling it from that thread would deadlock.
  RelayStats stats() {
    std::promise<RelayStats> p;
    asio::post(io_, [&] { p.set_value(server_->stats()); });
    return p.get_future().get();
  }
  std::string text() const { return "127.0.0.1:" + std::to_string(port()); }
  UdpAddress address() const { return {asio::ip::make_address("127.0.0.1"), port()}; }

 private:
  // Declared first so that it is destroyed last, after the server that was started on it.
  asio::io_context io_;
  std::unique_ptr<RelayServer> server_;
  std::thread thread_;
};

class TransportOverRelay : public ::testing::Test {
 protected:
  // Returns a node that already echoes and has had up to 10 seconds to become ready on the relay,
  // so tests can dial it by id straight away. Leaving out the advertised list keeps that option
  // unset. The readiness check is EXPECT because gtest's ASSERT macros need a function returning
  // void.
  std::shared_ptr<Endpoint> node(const std::string& relay, std::optional<std::vector<UdpAddress>> advertised = {}) {
    auto o = loopback_options(relay);
    o.advertised = std::move(advertised);
    auto ep = bind(rt, o);
    ep->accept(echo_alpn, echo_handler);
    auto ready = run(rt, ep->wait_relay_ready(std::chrono::seconds(10)));
    EXPECT_TRUE(ready.ok()) << ready.error();
    return ep;
  }
  // A node that only the relay can reach: its record names a socket that never answers, and
  // the relay sees it behind a router that lets in nothing but the relay's datagrams.
  std::shared_ptr<Endpoint> hidden_node(const Relay& relay, UdpAddress advertised) {
    // The node is given the gate's address as its relay, so its relay traffic passes through the
    // gate. The gate is therefore started and opened before node() waits for readiness, and is
    // then kept in the fixture to outlive this call.
    auto gate = std::make_unique<Gate>(gate_io);
    gate->start(relay.address());
    gate->open();
    auto ep = node("127.0.0.1:" + std::to_string(gate->address().port()),
                   std::vector<UdpAddress>{advertised});
    gates.push_back(std::move(gate));
    return ep;
  }
  std::shared_ptr<Endpoint> hidden_node(const Relay& relay) {
    return hidden_node(relay, silent.local_endpoint());
  }
  Runtime rt{2, 2};
  // Published as a node's only address: a socket that never answers.
  asio::ip::udp::socket silent{rt.workers(), {asio::ip::make_address("127.0.0.1"), 0}};
  // Declared before the gates built on it, so they are destroyed first.
  asio::io_context gate_io;
  std::vector<std::unique_ptr<Gate>> gates;
};

TEST_F(TransportOverRelay, DialsByIdDirectlyAndFallsBackToTheRelay) {
  Relay relay;
  auto reachable = node(relay.text());
  auto hidden = hidden_node(relay);
  auto dialler = node(relay.text());
  auto data = pattern(24 << 20, 5);

  auto direct = run(rt, dialler->connect(reachable->node_id(), echo_alpn));
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_FALSE(direct->relayed());
  auto back = run(rt, echo_roundtrip(*direct, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data) << "direct path delivers identical bytes";

  auto relayed = run(rt, dialler->connect(hidden->node_id(), echo_alpn));
  ASSERT_TRUE(relayed.ok()) << relayed.error();
  EXPECT_TRUE(relayed->relayed());
  EXPECT_EQ(relayed->remote(), hidden->node_id());
  back = run(rt, echo_roundtrip(*relayed, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data) << "relayed path delivers identical bytes";
}

TEST_F(TransportOverRelay, KnownDirectAddressWinsOverTheRelay) {
  Relay relay;
  auto listener = hidden_node(relay);
  auto dialler = node(relay.text());
  // The first dial passes an empty address list, which leaves the relay as the way in; the second
  // names the listener's real socket.
  auto conn = run(rt, dialler->connect(
      net::NodeAddr{listener->node_id(), {}, true}, echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(conn->relayed());
  // Learn the real address the way a later record refresh would.
  auto direct = run(rt, dialler->connect(
      net::NodeAddr{listener->node_id(), {listener->local_address()}, true}, echo_alpn));
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_FALSE(direct->relayed()) << "a working direct address wins the race";
}

TEST_F(TransportOverRelay, RelayedConnectionMovesToADirectPathMidStream) {
  Relay relay;
  asio::io_context io;
  Gate gate(io);
  // The listener has to advertise the gate's address, while the gate needs the listener's address
  // to start. So the gate is constructed first, the listener bound second, and the gate started
  // last, still closed.
  auto listener = hidden_node(relay, gate.address());
  gate.start(listener->local_address());
  auto dialler = node(relay.text());

  auto conn = run(rt, dialler->connect(listener->node_id(), echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(conn->relayed()) << "the closed router leaves only the relay";
  auto first = pattern(4 << 20, 21), rest = pattern(24 << 20, 22);
  auto stream = run(rt, conn->open_stream());
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(run(rt, stream->write(first)).ok());
  // Polls for up to 10 seconds (1000 waits of 10 ms) until the relay has forwarded at least 4 MiB.
  // Opening the gate sooner could let the first bytes take the direct path, and the test would no
  // longer cover a move in mid-stream.
  for (int i = 0; i < 1000 && relay.stats().forwarded_bytes < first.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(relay.stats().forwarded_bytes, first.size()) << "the first bytes crossed the relay";

  // The router opens (as after hole punching): the connection validates the path and moves.
  gate.open();
  for (int i = 0; i < 1000 && conn->relayed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(conn->relayed()) << "the connection moved to the direct path";

  // Both baselines are read after the move, so the traffic that crossed the relay earlier does not
  // count against the limits below.
  const auto relayed_before = relay.stats().forwarded_bytes;
  const auto direct_before = gate.bytes();
  ASSERT_TRUE(run(rt, stream->write(rest)).ok());
  ASSERT_TRUE(run(rt, stream->finish()).ok());
  auto back = run(rt, read_all(*stream));
  ASSERT_TRUE(back.ok()) << back.error();
  auto sent = first;
  sent.insert(sent.end(), rest.begin(), rest.end());
  EXPECT_TRUE(*back == sent) << "identical bytes across the move";
  // The rest went out and came back through the router; the relay saw next to nothing.
  EXPECT_GE(gate.bytes() - direct_before, rest.size() + sent.size());
  EXPECT_LT(relay.stats().forwarded_bytes - relayed_before, 1u << 20);
  EXPECT_FALSE(conn->relayed());
}

TEST_F(TransportOverRelay, RelayedConnectionMovesToTheAddressTheRelaySees) {
  Relay relay;
  // The record names a dead address; the relay sees the one that works.
  auto listener = node(relay.text(), std::vector<UdpAddress>{silent.local_endpoint()});
  auto dialler = node(relay.text());
  auto conn = run(rt, dialler->connect(listener->node_id(), echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Waits up to 5 seconds. There is no check that the connection began relayed, since it may have
  // moved before the test could look.
  for (int i = 0; i < 500 && conn->relayed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(conn->relayed()) << "the rendezvous through the relay found the direct path";
  const auto relayed_before = relay.stats().forwarded_bytes;
  auto data = pattern(8 << 20, 31);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
  // Had the echo stayed on the relay, 8 MiB each way would have added about 16 MiB, far above this
  // 1 MiB allowance.
  EXPECT_LT(relay.stats().forwarded_bytes - relayed_before, 1u << 20);
}

TEST_F(TransportOverRelay, NodesReconnectToARestartedRelay) {
  auto relay = std::make_unique<Relay>();
  // Saved before the relay goes, because the nodes and the gate keep using this address.
  auto port = relay->port();
  auto hidden = hidden_node(*relay);
  auto dialler = node(relay->text());
  // The old relay must be gone before the new one is built. Assigning directly would construct the
  // new one first, while the port was still taken.
  relay.reset();
  relay = std::make_unique<Relay>(port);

  // The nodes notice (their pings are refused), authenticate again and republish.
  Expected<Connection> conn = fail("not tried");
  for (int i = 0; i < 30 && !conn.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    conn = run(rt, dialler->connect(hidden->node_id(), echo_alpn));
  }
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_TRUE(conn->relayed());
  auto data = pattern(1 << 20, 11);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
}

TEST_F(TransportOverRelay, RelayGivenByHostName) {
  Relay relay;
  const auto by_name = "localhost:" + std::to_string(relay.port());
  auto hidden = node(by_name, std::vector<UdpAddress>{silent.local_endpoint()});
  auto dialler = node(by_name);
  auto conn = run(rt, dialler->connect(hidden->node_id(), echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Checked through the relay's counter and not through relayed(), because this listener sits
  // behind no gate and the connection may already have moved to a direct path.
  EXPECT_GT(relay.stats().forwarded_packets, 0u) << "the dial went through the relay named";
  auto data = pattern(1 << 20, 8);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
}

// A stopped node is freed like any other object: while the process runs on (its peers learn
// of the stop at once), and when the tasks holding it go with the pool on the way out.
TEST_F(TransportOverRelay, StoppedNodeIsFreedWhileRunningAndWithItsPool) {
  Relay relay;
  auto peer = node(relay.text());
  {
    auto stopping = node(relay.text());
    auto conn = run(rt, stopping->connect(peer->node_id(), echo_alpn));
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto data = pattern(1 << 20, 41);
    ASSERT_TRUE(run(rt, echo_roundtrip(*conn, data)).ok());
    stopping->close_and_wait(std::chrono::seconds(2));
    // Drops the test's handle while conn is still held, so the close reason has to arrive without
    // it.
    stopping.reset();
    auto reason = run(rt, conn->closed(), std::chrono::seconds(5));
    EXPECT_FALSE(reason.empty());
  }

  {
    // A separate pool, so that it can be stopped while the peer keeps running on rt. The node is
    // bound by hand because node() always uses rt.
    Runtime own{2, 2};
    auto leaving = bind(own, loopback_options(relay.text()));
    leaving->accept(echo_alpn, echo_handler);
    ASSERT_TRUE(run(own, leaving->wait_relay_ready(std::chrono::seconds(10))).ok());
    auto conn = run(own, leaving->connect(peer->node_id(), echo_alpn));
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto stream = run(own, conn->open_stream());
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(run(own, stream->write(pattern(64 << 10, 42))).ok());
    // A task that holds the node and its stream and never ends on its own.
    asio::co_spawn(own.workers(), [leaving, s = *stream]() mutable -> asio::awaitable<void> {
      std::vector<std::byte> buf(4096);
      for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_await asio::steady_timer(co_await asio::this_coro::executor,
                                                       std::chrono::hours(1)).async_wait(asio::use_awaitable);
      }
    }, asio::detached);
    leaving->close_and_wait(std::chrono::seconds(2));
    // With the test's own node, connection and stream handles cleared, the task's captures are
    // left to go with the pool.
    leaving.reset();
    *conn = Connection{};
    *stream = net::Stream{};
    own.stop();
  }

  // The peer carries on with others.
  auto other = node(relay.text());
  auto conn = run(rt, other->connect(peer->node_id(), echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto data = pattern(256 << 10, 43);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
}

// A full relay is no dead relay: the node turned away says why.
TEST_F(TransportOverRelay, ANodeTurnedAwayByAFullRelaySaysWhy) {
  // Room for one session. The first node is ready before node() returns, so it holds that place by
  // the time the second one tries.
  Relay relay(0, 1);
  auto first = node(relay.text());
  // Bound directly because node() expects the relay to become ready, and here it must not.
  auto late = bind(rt, loopback_options(relay.text()));
  const auto ready = run(rt, late->wait_relay_ready(std::chrono::seconds(3)));
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error(), "relay refused: relay full");
  // The id dialled belongs to a live node, so the error has to carry the relay's refusal and not a
  // failed lookup or a timeout.
  const auto dialled = run(rt, late->connect(first->node_id(), echo_alpn));
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error(), "relay refused: relay full");
}

}  // namespace
}  // namespace djt::relay
