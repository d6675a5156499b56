/*
 * Runs real nodes against each other over loopback UDP and checks what each side sees: identities,
 * echoed bytes, error texts and recovery after disturbance. Most tests bind a listener and a
 * dialler on the fixture's worker pool, register a handler for a protocol name, and block the test
 * thread in run until each awaitable completes. The demultiplexing test instead drives a bare
 * endpoint core by hand on its own io_context, and the stateless reset test puts a Gate between
 * the nodes to swap the one behind an address.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "p2p/net/detail.hpp"
#include "p2p/net/endpoint.hpp"
#include "p2p/net/test_support.hpp"

namespace djt::net {
namespace {

using namespace test;

// The false leaves the relay out, so the dial has nothing but the node's UDP address to go by.
NodeAddr direct(const std::shared_ptr<Endpoint>& ep) {
  return NodeAddr{ep->node_id(), {ep->local_address()}, false};
}

class Transport : public ::testing::Test {
 protected:
  // As a fixture member this outlives the locals of a test body. Nodes from bind wait for their
  // close when released, and that needs the workers still running.
  Runtime rt{2, 2};
};

TEST_F(Transport, HandshakeAuthenticatesBothSidesAndCarriesStreams) {
  auto server = bind(rt);
  auto client = bind(rt);
  std::promise<NodeId> seen;
  // A promise can be set once, so this handler suits a single connection.
  server->accept(echo_alpn, [&seen](Connection c) -> asio::awaitable<void> {
    seen.set_value(c.remote());
    co_await echo_handler(c);
  });
  auto conn = run(rt, client->connect(direct(server), echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->remote(), server->node_id());
  EXPECT_EQ(conn->alpn(), echo_alpn);
  EXPECT_FALSE(conn->relayed());
  // Blocks until the listener's handler has run, whichever side finishes the handshake first.
  EXPECT_EQ(seen.get_future().get(), client->node_id()) << "listener learns the dialler's id";

  // Several streams on one connection, one of them larger than every flow-control window.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100'000}, std::size_t{40 << 20}}) {
    // The size doubles as the seed, so each stream carries its own bytes. Size 0 must come back as
    // an empty result, not as an error.
    auto data = pattern(size, static_cast<unsigned>(size));
    auto back = run(rt, echo_roundtrip(*conn, data));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(*back == data) << "size " << size;
  }
}

TEST_F(Transport, ReadsOfEverySizeGetTheBytesInOrder) {
  // Arriving data lands either straight in a waiting reader's buffer or in the stream's queue;
  // reads of odd sizes, some far smaller than a packet, cross every boundary between the two.
  auto server = bind(rt);
  auto client = bind(rt);
  std::promise<std::vector<std::byte>> got;
  server->accept("djt-test/sizes", [&got](Connection c) -> asio::awaitable<void> {
    auto s = co_await c.accept_stream();
    if (!s) co_return;
    std::vector<std::byte> out, buf(1 << 20);
    const std::size_t sizes[] = {1, 13, 1500, 65536, 1 << 20, 7};
    for (std::size_t i = 0;; ++i) {
      // The sizes repeat in a cycle: the sixth read asks for at most 7 bytes, the seventh for 1
      // again. A read may return less than it asked for, so the amount appended is *n.
      auto n = co_await s->read_some(std::span(buf).first(sizes[i % std::size(sizes)]));
      // An error ends the loop like the end of the stream does; the bytes missing from out then
      // fail the final comparison.
      if (!n || *n == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    got.set_value(std::move(out));
  });
  auto conn = run(rt, client->connect(direct(server), "djt-test/sizes"));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto s = run(rt, conn->open_stream());
  ASSERT_TRUE(s.ok());
  auto data = pattern(6 << 20, 5);
  // 6 MiB is 6,291,456 bytes, so this makes 20 writes of 300,001 bytes and a last one of 291,436.
  // The odd length keeps write boundaries out of step with the read sizes.
  for (std::size_t at = 0; at < data.size(); at += 300'001) {
    auto part = std::span(data).subspan(at, std::min<std::size_t>(300'001, data.size() - at));
    ASSERT_TRUE(run(rt, s->write(part)).ok());
  }
  ASSERT_TRUE(run(rt, s->finish()).ok());
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(future.get() == data);
}

TEST(TransportDemux, ZeroFirstByteWithOneOfOurConnectionIdsIsQuicNotAPathProbe) {
  // ngtcp2 clears the QUIC fixed bit on some connections, and header protection then leaves a
  // zero first byte, the mark of a path probe, on one packet in 32: such a packet must reach
  // its connection, not be answered (and lost) as a probe.
  asio::io_context io;
  auto options = loopback_options();
  options.use_relay = false;
  // Built by hand to reach add_cid. No pool runs this io_context, so its handlers run just inside
  // collect, on the test thread.
  auto core = std::make_shared<detail::EndpointCore>(io.get_executor(), generate_secret_key(), options);
  auto tls = TlsIdentity::create(core->key);
  ASSERT_TRUE(tls.ok());
  core->tls = *tls;
  ASSERT_TRUE(core->open_socket().ok());
  core->start();
  ngtcp2_cid cid{};
  // The id is the 18 bytes 0x50 to 0x61, registered for a connection that never had a handshake.
  cid.datalen = 18;
  for (std::size_t i = 0; i < cid.datalen; ++i) cid.data[i] = static_cast<std::uint8_t>(0x50 + i);
  core->add_cid(cid, std::make_shared<detail::ConnectionCore>(core, true));

  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Both datagrams will start with 0x00 0x50. From byte 2 on, the first continues the registered
  // id with 0x51, 0x52 and so on while the other holds 0x33, so it is the id that tells them
  // apart.
  std::vector<std::uint8_t> greased(1200, 0x77), probe(1200, 0x33);
  greased[0] = 0;
  std::copy(cid.data, cid.data + cid.datalen, greased.begin() + 1);  // byte 1 reads as a probe
  probe[0] = 0;
  probe[1] = 0x50;
  peer.send_to(asio::buffer(greased), core->local);
  peer.send_to(asio::buffer(probe), core->local);

  // Datagrams are handled in order: once the probe is answered, the other one was handled too.
  peer.non_blocking(true);
  std::vector<std::vector<std::uint8_t>> answers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto collect = [&] {
    io.run_for(std::chrono::milliseconds(10));
    for (;;) {
      std::array<std::uint8_t, 2048> buf;
      boost::system::error_code ec;
      auto n = peer.receive(asio::buffer(buf), 0, ec);
      // The socket is non-blocking, so an error here normally means that no answer is left to
      // read.
      if (ec) break;
      answers.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
  while (answers.empty() && std::chrono::steady_clock::now() < deadline) collect();
  // One more round after the first answer, to catch a second one that should not exist.
  collect();
  ASSERT_EQ(answers.size(), 1u) << "only the real probe is answered";
  // Bytes 2 to 17 are all 0x33 in the probe. An echo of the other datagram would hold 0x51 to 0x60
  // there.
  EXPECT_TRUE(std::equal(answers[0].begin() + 2, answers[0].begin() + 18, probe.begin() + 2))
      << "the answer echoes the probe's token";
  core->close();
}

TEST_F(Transport, DiallerRefusesAPeerWithAnotherKey) {
  auto server = bind(rt);
  auto client = bind(rt);
  server->accept(echo_alpn, echo_handler);
  // The address is the live server's but the id comes from a fresh key, so a node does answer and
  // the dialler has to turn it down by its key.
  auto impostor = public_key(generate_secret_key());
  auto conn = run(rt, client->connect(NodeAddr{impostor, {server->local_address()}, false}, echo_alpn));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "peer is not the node dialled");
}

TEST_F(Transport, RefusesUnknownProtocolOwnNodeAndNoAddress) {
  auto server = bind(rt);
  auto client = bind(rt);
  server->accept(echo_alpn, echo_handler);
  // Just the failure is checked here; the two cases below also pin the error text.
  auto unknown = run(rt, client->connect(direct(server), "djt-test/other"));
  EXPECT_FALSE(unknown.ok());
  auto self = run(rt, client->connect(direct(client), echo_alpn));
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error(), "cannot connect to own node");
  // The id is right, but there is no address and the relay is off.
  auto nowhere = run(rt, client->connect(NodeAddr{server->node_id(), {}, false}, echo_alpn));
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "no address known for node");
}

TEST_F(Transport, SilentAddressTimesOut) {
  auto client_opts = loopback_options();
  // Replaces the 8 seconds of loopback_options, and stays far below the 60 at which run aborts.
  client_opts.connect_timeout = std::chrono::milliseconds(1500);
  auto client = bind(rt, client_opts);
  // A bound socket that never answers.
  asio::ip::udp::socket sink(rt.workers(), {asio::ip::make_address("127.0.0.1"), 0});
  // The socket stays bound during the dial, so packets are swallowed without the system reporting
  // a closed port. The dial can then end by its timeout alone.
  auto conn = run(rt, client->connect(
      NodeAddr{public_key(generate_secret_key()), {sink.local_endpoint()}, false}, echo_alpn));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "connection timed out");
}

TEST_F(Transport, GarbageAndTruncatedPacketsDoNotDisturbOthers) {
  auto server = bind(rt);
  auto client = bind(rt);
  server->accept(echo_alpn, echo_handler);
  auto conn = run(rt, client->connect(direct(server), echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();

  asio::ip::udp::socket junk(rt.workers(), {asio::ip::make_address("127.0.0.1"), 0});
  // A fixed seed gives the same packets on every run.
  std::mt19937 gen(7);
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> d(1 + gen() % 1500);
    for (auto& b : d) b = static_cast<std::uint8_t>(gen());
    if (i % 3 == 0) d[0] = 0xc0;  // looks like a long-header Initial
    // Of each three packets, the first gets a long-header first byte and the third stays random.
    // The second, if longer than 1200 bytes, is cut to 1200, the least QUIC allows for a datagram
    // with a client Initial, and given the version field 0, 0, 0, 1 of QUIC version 1.
    if (i % 3 == 1 && d.size() > 1200) d.resize(1200), d[0] = 0xc3, d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
    junk.send_to(asio::buffer(d), server->local_address());
  }
  // A truncated handshake: a real client Initial cut short, and one never followed up.
  junk.send_to(asio::buffer(std::vector<std::uint8_t>{0xc3, 0, 0, 0, 1, 8}), server->local_address());

  auto data = pattern(1 << 20, 3);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
  auto fresh = run(rt, client->connect(direct(server), echo_alpn));
  EXPECT_TRUE(fresh.ok()) << "new connections still accepted";
}

TEST_F(Transport, StalledReaderDoesNotBlockOtherStreamsOrConnections) {
  auto server = bind(rt);
  auto client = bind(rt);
  std::promise<void> stalled_opened;
  server->accept("djt-test/stall", [&](Connection c) -> asio::awaitable<void> {
    // The stream stays in scope while the handler waits in closed(), so it remains open and
    // unread.
    auto s = co_await c.accept_stream();
    stalled_opened.set_value();
    // Never read: the sender runs into flow control.
    co_await c.closed();
  });
  server->accept(echo_alpn, echo_handler);
  auto slow = run(rt, client->connect(direct(server), "djt-test/stall"));
  ASSERT_TRUE(slow.ok()) << slow.error();
  auto stream = run(rt, slow->open_stream());
  ASSERT_TRUE(stream.ok());
  // Fill windows and the send buffer without waiting for it.
  auto big = std::make_shared<std::vector<std::byte>>(pattern(64 << 20, 1));
  // Detached because the write of 64 MiB may stay pending until the reset below. The coroutine
  // shares ownership of the buffer, which has to live as long as the write.
  asio::co_spawn(rt.workers(), [s = *stream, big]() mutable -> asio::awaitable<void> {
    (void)co_await s.write(*big);
  }, asio::detached);
  // The echo part starts once the listener holds the stalled stream, so the two really overlap.
  stalled_opened.get_future().wait();

  auto conn = run(rt, client->connect(direct(server), echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto data = pattern(2 << 20, 9);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data);
  // Ends the stalled stream, then its connection, which lets the handler waiting in closed()
  // return.
  stream->reset(1);
  slow->close();
}

TEST_F(Transport, PeerThatLostItsStateIsToldByAStatelessReset) {
  // Never run: Gate makes direct socket calls on its own thread and needs the context just to
  // create its sockets.
  asio::io_context io;
  Gate gate(io);
  // Kept in a variable because the restarted node must come back with the same id.
  auto key = generate_secret_key();
  auto options = loopback_options();
  options.idle_timeout = std::chrono::minutes(5);  // only the reset can end it in time
  auto server = bind(rt, options, key);
  server->accept(echo_alpn, echo_handler);
  gate.start(server->local_address());
  gate.open();
  auto client = bind(rt, options);
  // The client knows the gate's address alone, so nothing changes from its side when the target
  // does.
  const NodeAddr at_gate{server->node_id(), {gate.address()}, false};
  auto conn = run(rt, client->connect(at_gate, echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto data = pattern(1 << 20, 31);
  auto back = run(rt, echo_roundtrip(*conn, data));
  ASSERT_TRUE(back.ok() && *back == data);

  // The node restarts behind the same address with the same key and none of its state; the
  // old process says no goodbye (the router no longer reaches it).
  auto restarted = bind(rt, options, key);
  restarted->accept(echo_alpn, echo_handler);
  // From here Gate also drops what the first server sends, as it passes back datagrams from the
  // current target alone.
  gate.retarget(restarted->local_address());
  // The client still uses the old connection, which the restarted node knows nothing about. The
  // 30-second limit is far below the 5-minute idle timeout, so an error in time cannot come from
  // idling.
  back = run(rt, echo_roundtrip(*conn, data), std::chrono::seconds(30));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "connection reset by peer");

  // A node that never had the key cannot end other nodes' connections this way.
  auto second = run(rt, client->connect(at_gate, echo_alpn));
  ASSERT_TRUE(second.ok()) << second.error();
  // No key is passed, so bind generates a new one.
  auto stranger = bind(rt, options);
  gate.retarget(stranger->local_address());
  auto probe = run(rt, second->open_stream());
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(run(rt, probe->write(data)).ok());
  // Leaves time for the data to reach the stranger and for its answers to travel back through the
  // gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  gate.retarget(restarted->local_address());
  // What the stranger swallowed has to be sent again to the restarted node, or the echo could not
  // match. The lambda captures nothing and takes the stream by value, so the coroutine owns what
  // it uses.
  back = run(rt, [](Stream s) -> asio::awaitable<Expected<std::vector<std::byte>>> {
    if (auto f = co_await s.finish(); !f) co_return std::move(f).take_error();
    co_return co_await read_all(s);
  }(*probe));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == data) << "the connection survived the stranger";
}

TEST_F(Transport, PeerCloseFailsPendingOperations) {
  auto server = bind(rt);
  auto client = bind(rt);
  server->accept(echo_alpn, [](Connection c) -> asio::awaitable<void> {
    auto s = co_await c.accept_stream();
    // Closes the whole connection while the client's stream is still open, without reading or
    // answering.
    c.close(7);
  });
  auto conn = run(rt, client->connect(direct(server), echo_alpn));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto s = run(rt, conn->open_stream());
  ASSERT_TRUE(s.ok());
  // The ten bytes let the listener's accept_stream see the stream, which leads to the close.
  ASSERT_TRUE(run(rt, s->write(pattern(10, 1))).ok());
  auto read = run(rt, read_all(*s));
  // read_all returns success at a regular end of stream, so this shows that a closed connection is
  // not taken for one.
  EXPECT_FALSE(read.ok());
  auto reason = run(rt, conn->closed());
  EXPECT_EQ(reason, "connection closed by peer");
}

}  // namespace
}  // namespace djt::net
